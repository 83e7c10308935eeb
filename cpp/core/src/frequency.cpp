#include "qx/frequency.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "qx/batched_fft.hpp"
#include "qx/errors.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/parallel.hpp"

namespace qx {

namespace {

constexpr double pi = 3.14159265358979323846;

// Smallest length >= n of the form 2^a 3^b 5^c with a >= 2: kissfft handles these radices well and
// a multiple of 4 takes its fast real-input path in both directions.
Index correlation_fft_length(Index n) {
    Index best = 4;
    while (best < n) best *= 2;
    for (Index p5 = 1; 4 * p5 < best; p5 *= 5)
        for (Index p35 = p5; 4 * p35 < best; p35 *= 3) {
            Index len = 4 * p35;
            while (len < n) len *= 2;
            best = std::min(best, len);
        }
    return best;
}

// Lags per work item of the cosine and sine tables.
constexpr Index kLagsPerItem = 512;

// The transforms of one length on one worker thread, with a buffer for both passes.
struct FftWorker {
    BatchedRealFft fft;
    std::vector<double> samples;  // one stretch of len per lane
    FftWorker(Index len, Index lanes) : fft(len), samples(static_cast<std::size_t>(lanes * len), 0.0) {}
};

// A 64-bit fingerprint of the bits of n samples: four interleaved multiply-xor chains, so that a
// long record is read at memory speed.
std::uint64_t fingerprint(const double* x, Index n) {
    std::uint64_t h[4] = {0x243f6a8885a308d3u, 0x13198a2e03707344u, 0xa4093822299f31d0u, 0x082efa98ec4e6c89u};
    const auto mix = [](std::uint64_t state, double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        state = (state ^ bits) * 0x9e3779b97f4a7c15u;
        return state ^ (state >> 31);
    };
    Index i = 0;
    for (; i + 4 <= n; i += 4)
        for (int c = 0; c < 4; ++c) h[c] = mix(h[c], x[i + c]);
    for (; i < n; ++i) h[0] = mix(h[0], x[i]);
    std::uint64_t out = static_cast<std::uint64_t>(n);
    for (const std::uint64_t chain : h) out = (out ^ chain) * 0xbf58476d1ce4e5b9u;
    return out;
}

}  // namespace

struct CrossSpectraCache::State {
    // The kept spectra and sums hold for these samples, lags and window.
    Index samples = -1, lags = -1;
    LagWindow window = LagWindow::hann;
    struct Signal {
        std::uint64_t fingerprint = 0;
        CVec spectrum;
    };
    std::map<Index, Signal> signals;
    // The columns of weighted_lag_sums of the shared pair (id of signal i, id of signal j), i > j.
    struct PairSums {
        Vec sum, difference;
        Vec re, im;  // their products with the kept cosine and sine tables; empty when not formed
    };
    std::map<std::pair<Index, Index>, PairSums> pairs;

    // Buffers reused from call to call: the transforms of length fft_length per worker, the spectra
    // of the signals of one call, the lag sums of all pairs.
    Index fft_length = 0;
    std::vector<std::optional<FftWorker>> workers;
    std::vector<CVec> own_spectra;
    Mat sum, difference;

    // The cosine and sine tables of the frequencies table_w at table_lags lags (one block of them).
    Vec table_w;
    Index table_lags = -1;
    Mat cosines, sines;
    // The ids of the call whose products the pairs keep: a product is reused only in the same layout
    // of columns, where the same kernel forms it.
    std::vector<Index> product_ids;

    void forget_signals() {
        signals.clear();
        pairs.clear();
    }
};

CrossSpectraCache::CrossSpectraCache() : state_(std::make_unique<State>()) {}
CrossSpectraCache::~CrossSpectraCache() = default;
CrossSpectraCache::CrossSpectraCache(CrossSpectraCache&&) noexcept = default;
CrossSpectraCache& CrossSpectraCache::operator=(CrossSpectraCache&&) noexcept = default;
void CrossSpectraCache::forget_signals() { state_->forget_signals(); }

namespace {

using CacheState = CrossSpectraCache::State;

// Lag-window weighted sums of the lagged products of the signals for lags 0 .. lags - 1, for every
// pair i >= j (pair index i*(i+1)/2 + j), into state.sum and state.difference: with
// C_ij(tau) = (1/N) sum_t u_i(t) u_j(t + tau), sum(tau, p) = W(tau) (C_ij(tau) + C_ji(tau)) and
// difference(tau, p) = W(tau) (C_ij(tau) - C_ji(tau)).
//
// Circular correlation by FFT over a length that leaves lags - 1 zeros beyond the data, so no
// product wraps around: one forward transform per signal, one inverse per pair, of which only the
// first and last lags samples are formed. The transforms give Eigen::FFT's values exactly, so the
// sums do not depend on how the work is batched or on the number of threads; hence a pair of
// shared signals (ids >= 0) takes the sums the state kept from an earlier call, and a shared
// signal its spectrum.
void weighted_lag_sums(const SignalColumns& U, const Vec& W, const std::vector<Index>& ids, CacheState& state) {
    const Index lanes = BatchedRealFft::lanes();
    const Index n = U.samples, nu = static_cast<Index>(U.columns.size()), pairs = nu * (nu + 1) / 2;
    const Index lags = W.size(), len = correlation_fft_length(n + lags - 1), half = len / 2 + 1;
    const auto id = [&](Index i) { return ids[static_cast<std::size_t>(i)]; };

    // Shared signals whose samples changed since they were kept are dropped with their pairs.
    std::vector<std::uint64_t> prints(static_cast<std::size_t>(nu));
    parallel_for(nu, [&](Index i) {
        if (id(i) >= 0) prints[static_cast<std::size_t>(i)] = fingerprint(U.columns[static_cast<std::size_t>(i)], n);
    });
    for (Index i = 0; i < nu; ++i) {
        if (id(i) < 0) continue;
        const auto kept = state.signals.find(id(i));
        if (kept == state.signals.end() || kept->second.fingerprint == prints[static_cast<std::size_t>(i)]) continue;
        state.signals.erase(kept);
        std::erase_if(state.pairs, [&](const auto& entry) {
            return entry.first.first == id(i) || entry.first.second == id(i);
        });
    }

    std::vector<std::pair<Index, Index>> pair_signals;
    for (Index i = 0; i < nu; ++i)
        for (Index j = 0; j <= i; ++j) pair_signals.emplace_back(i, j);
    const auto kept_pair = [&](Index p) -> const CacheState::PairSums* {
        const auto [i, j] = pair_signals[static_cast<std::size_t>(p)];
        if (id(i) < 0 || id(j) < 0) return nullptr;
        const auto found = state.pairs.find({id(i), id(j)});
        return found == state.pairs.end() ? nullptr : &found->second;
    };
    // The pairs to transform, and the signals whose spectra are not kept.
    std::vector<Index> missing_pairs, missing_signals;
    for (Index p = 0; p < pairs; ++p)
        if (kept_pair(p) == nullptr) missing_pairs.push_back(p);
    for (Index i = 0; i < nu; ++i)
        if (id(i) < 0 || state.signals.count(id(i)) == 0) missing_signals.push_back(i);

    if (state.fft_length != len) {
        state.workers.clear();
        state.fft_length = len;
    }
    const Index largest = std::max<Index>(static_cast<Index>(std::max(missing_pairs.size(), missing_signals.size())), 1);
    const Index workers = std::min<Index>(worker_count(), (largest + lanes - 1) / lanes);
    if (static_cast<Index>(state.workers.size()) < workers) state.workers.resize(static_cast<std::size_t>(workers));
    // work(worker, first, count) for batches of up to `lanes` consecutive items.
    const auto for_each_batch = [&](Index items, const auto& work) {
        const Index batches = (items + lanes - 1) / lanes, threads = std::min(workers, batches);
        parallel_for(threads, [&](Index w) {
            std::optional<FftWorker>& worker = state.workers[static_cast<std::size_t>(w)];
            if (!worker) worker.emplace(len, lanes);
            for (Index b = w; b < batches; b += threads)
                work(*worker, b * lanes, static_cast<int>(std::min(lanes, items - b * lanes)));
        });
    };

    // Where the spectrum of signal i lives: kept in the state, or in this call's buffers.
    if (state.own_spectra.size() < missing_signals.size()) state.own_spectra.resize(missing_signals.size());
    std::vector<Complex*> spectrum(static_cast<std::size_t>(nu));
    for (std::size_t s = 0; s < missing_signals.size(); ++s) {
        const Index i = missing_signals[s];
        CVec& buffer = id(i) >= 0 ? state.signals[id(i)].spectrum : state.own_spectra[s];
        buffer.resize(half);
        spectrum[static_cast<std::size_t>(i)] = buffer.data();
        if (id(i) >= 0) state.signals[id(i)].fingerprint = prints[static_cast<std::size_t>(i)];
    }
    for (Index i = 0; i < nu; ++i)
        if (spectrum[static_cast<std::size_t>(i)] == nullptr)
            spectrum[static_cast<std::size_t>(i)] = state.signals.at(id(i)).spectrum.data();

    for_each_batch(static_cast<Index>(missing_signals.size()), [&](FftWorker& worker, Index first, int count) {
        const double* samples[BatchedRealFft::kMaxLanes];
        Complex* spectra[BatchedRealFft::kMaxLanes];
        for (int l = 0; l < count; ++l) {
            const Index i = missing_signals[static_cast<std::size_t>(first + l)];
            const double* column = U.columns[static_cast<std::size_t>(i)];
            double* lane = worker.samples.data() + l * len;
            std::copy(column, column + n, lane);
            std::fill(lane + n, lane + len, 0.0);
            samples[l] = lane;
            spectra[l] = spectrum[static_cast<std::size_t>(i)];
        }
        worker.fft.forward(count, samples, spectra);
    });

    state.sum.resize(lags, pairs);
    state.difference.resize(lags, pairs);
    for_each_batch(static_cast<Index>(missing_pairs.size()), [&](FftWorker& worker, Index first, int count) {
        const Complex *a[BatchedRealFft::kMaxLanes], *b[BatchedRealFft::kMaxLanes];
        double* samples[BatchedRealFft::kMaxLanes];
        for (int l = 0; l < count; ++l) {
            const auto [i, j] = pair_signals[static_cast<std::size_t>(missing_pairs[static_cast<std::size_t>(first + l)])];
            a[l] = spectrum[static_cast<std::size_t>(i)];
            b[l] = spectrum[static_cast<std::size_t>(j)];
            samples[l] = worker.samples.data() + l * len;
        }
        worker.fft.inverse_of_products(count, a, b, lags, lags - 1, samples);
        for (int l = 0; l < count; ++l) {
            const Index p = missing_pairs[static_cast<std::size_t>(first + l)];
            // samples[tau] = sum_t u_i(t) u_j(t + tau); samples[len - tau] = sum_t u_j(t) u_i(t + tau).
            const double* s = samples[l];
            for (Index tau = 0; tau < lags; ++tau) {
                const double forward = s[tau] / static_cast<double>(n);
                const double backward = s[tau == 0 ? 0 : len - tau] / static_cast<double>(n);
                state.sum(tau, p) = W[tau] * (forward + backward);
                state.difference(tau, p) = W[tau] * (forward - backward);
            }
        }
    });

    for (Index p = 0; p < pairs; ++p) {
        const auto [i, j] = pair_signals[static_cast<std::size_t>(p)];
        if (const CacheState::PairSums* kept = kept_pair(p)) {
            state.sum.col(p) = kept->sum;
            state.difference.col(p) = kept->difference;
        } else if (id(i) >= 0 && id(j) >= 0) {
            state.pairs[{id(i), id(j)}] = {state.sum.col(p), state.difference.col(p), Vec(), Vec()};
        }
    }
}

// Per pair index of a call: the kept sums of a pair of shared signals whose products are kept too,
// else null.
std::vector<const CacheState::PairSums*> product_pairs(const std::vector<Index>& ids, Index nu,
                                                       const CacheState& state) {
    std::vector<const CacheState::PairSums*> out;
    for (Index i = 0; i < nu; ++i)
        for (Index j = 0; j <= i; ++j) {
            const Index a = ids[static_cast<std::size_t>(i)], b = ids[static_cast<std::size_t>(j)];
            const auto found = a >= 0 && b >= 0 ? state.pairs.find({a, b}) : state.pairs.end();
            out.push_back(found != state.pairs.end() && found->second.re.size() > 0 ? &found->second
                                                                                    : nullptr);
        }
    return out;
}

// Keeps the formed products (columns `first` on) of the pairs of shared signals.
void keep_products(const Mat& re, const Mat& im, Index first, const std::vector<Index>& ids, Index nu,
                   CacheState& state) {
    for (Index i = 0, p = 0; i < nu; ++i)
        for (Index j = 0; j <= i; ++j, ++p) {
            const Index a = ids[static_cast<std::size_t>(i)], b = ids[static_cast<std::size_t>(j)];
            if (p < first || a < 0 || b < 0) continue;
            const auto found = state.pairs.find({a, b});
            if (found == state.pairs.end()) continue;
            found->second.re = re.col(p - first);
            found->second.im = im.col(p - first);
        }
}

}  // namespace

LagWindow parse_lag_window(const std::string& letter) {
    if (letter == "H" || letter == "h") return LagWindow::hann;
    if (letter == "P" || letter == "p") return LagWindow::parzen;
    if (letter == "R" || letter == "r") return LagWindow::rectangular;
    throw ValueError("Window type not correct");
}

Index spectrum_lag_count(Index samples, Index requested) {
    const Index cap = samples / 3 + (samples % 3 == 2 ? 1 : 0);  // round(samples / 3); never a half
    const Index lags = std::min(requested, cap);
    return lags % 2 == 0 ? lags + 1 : lags;
}

Vec lag_window(LagWindow window, Index lags) {
    Vec W = Vec::Ones(lags);
    if (lags == 1 || window == LagWindow::rectangular) return W;
    const double last = static_cast<double>(lags - 1);
    const Index middle = (lags - 1) / 2;
    for (Index tau = 0; tau < lags; ++tau) {
        const double t = static_cast<double>(tau);
        const double x = t / last;
        if (window == LagWindow::hann)
            W[tau] = 0.5 * std::cos(t * pi / last) + 0.5;
        else if (tau <= middle)
            W[tau] = 1.0 - 6.0 * (t * t / (last * last)) * (1.0 - x);
        else
            W[tau] = 2.0 * std::pow(1.0 - x, 3);
    }
    return W;
}

CMat cross_spectra(const Mat& U, Index requested_lags, const Vec& w, LagWindow window) {
    SignalColumns columns{{}, U.rows()};
    for (Index j = 0; j < U.cols(); ++j) columns.columns.push_back(U.col(j).data());
    return cross_spectra(columns, requested_lags, w, window);
}

CMat cross_spectra(const SignalColumns& U, Index requested_lags, const Vec& w, LagWindow window) {
    CrossSpectraCache unshared;
    return cross_spectra(U, requested_lags, w, window, std::vector<Index>(U.columns.size(), -1), unshared);
}

CMat cross_spectra(const SignalColumns& U, Index requested_lags, const Vec& w, LagWindow window,
                   const std::vector<Index>& ids, CrossSpectraCache& cache) {
    require_nonnegative_dimensions({requested_lags});
    const Index n = U.samples, nu = static_cast<Index>(U.columns.size()), nw = w.size();
    if (n == 0) throw ValueError("U holds no samples: the covariances are undefined");
    if (static_cast<Index>(ids.size()) != nu) throw ValueError("cross_spectra: one id per signal is needed");
    std::vector<Index> shared;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(shared), [](Index id) { return id >= 0; });
    std::sort(shared.begin(), shared.end());
    if (std::adjacent_find(shared.begin(), shared.end()) != shared.end())
        throw ValueError("cross_spectra: two signals share an id");
    const Index lags = spectrum_lag_count(n, requested_lags);
    Vec W = lag_window(window, lags);
    W[0] *= 0.5;

    CacheState& state = *cache.state_;
    if (state.samples != n || state.lags != lags || state.window != window) {
        state.forget_signals();
        state.samples = n;
        state.lags = lags;
        state.window = window;
    }
    // With a = W' C_ij and b = W' C_ji: sum_tau a e^{-jw tau} + b e^{+jw tau} =
    // sum_tau (a + b) cos(w tau) - j sum_tau (a - b) sin(w tau), two real products over all pairs.
    weighted_lag_sums(U, W, ids, state);
    const Mat &sum = state.sum, &difference = state.difference;

    CMat FIu(nw, nu * nu);
    constexpr Index block = 256;  // frequencies per block: bounds the cosine and sine tables
    for (Index k0 = 0; k0 < nw; k0 += block) {
        const Index rows = std::min(block, nw - k0);
        // A single block's tables are kept for the next call on the same frequencies and lags.
        const bool kept = nw <= block && state.table_lags == lags && state.table_w.size() == nw &&
                          std::equal(w.begin(), w.end(), state.table_w.begin());
        Mat &cosines = state.cosines, &sines = state.sines;
        if (!kept) {
            cosines.resize(rows, lags);
            sines.resize(rows, lags);
            parallel_for((lags + kLagsPerItem - 1) / kLagsPerItem, [&](Index item) {
                for (Index tau = item * kLagsPerItem; tau < std::min(lags, (item + 1) * kLagsPerItem); ++tau)
                    for (Index k = 0; k < rows; ++k) {
                        const double angle = w[k0 + k] * static_cast<double>(tau);
                        cosines(k, tau) = std::cos(angle);
                        sines(k, tau) = std::sin(angle);
                    }
            });
            state.table_lags = nw <= block ? lags : -1;
            state.table_w = w;
        }
        if (!kept || ids != state.product_ids)
            for (auto& entry : state.pairs) entry.second.re.resize(0), entry.second.im.resize(0);
        // The products of pairs whose sums and tables are both kept are kept too. Columns from
        // `first` on are formed, `first` a multiple of the product's panel width of 4 columns, so
        // that every column is formed by the same kernel, with the same sums, as in the product of
        // all columns (one-column and one-row products take other kernels: those form everything).
        const std::vector<const CacheState::PairSums*> kept_products = product_pairs(ids, nu, state);
        const Index pairs = sum.cols();
        Index first = 0;
        if (nw <= block && rows > 1 && pairs > 1) {
            while (first < pairs && kept_products[static_cast<std::size_t>(first)] != nullptr) ++first;
            first -= first % 4;
            if (pairs - first < 2) first = 0;
        }
        Mat re, im;
        parallel_for(2, [&](Index item) {
            if (item == 0)
                re.noalias() = cosines * sum.rightCols(pairs - first);
            else
                im.noalias() = sines * difference.rightCols(pairs - first);
        });
        const auto value = [&](const Mat& formed, Index k, Index p, bool imaginary) {
            if (p >= first) return formed(k, p - first);
            const CacheState::PairSums& kept_pair = *kept_products[static_cast<std::size_t>(p)];
            return imaginary ? kept_pair.im[k] : kept_pair.re[k];
        };
        if (nw <= block) {
            keep_products(re, im, first, ids, nu, state);
            state.product_ids = ids;
        }
        for (Index i = 0, p = 0; i < nu; ++i)
            for (Index j = 0; j <= i; ++j, ++p)
                for (Index k = 0; k < rows; ++k) {
                    if (i == j) {
                        FIu(k0 + k, i * nu + i) = Complex(value(re, k, p, false), 0.0);
                    } else {
                        const Complex entry(value(re, k, p, false), -value(im, k, p, true));
                        FIu(k0 + k, i * nu + j) = entry;
                        FIu(k0 + k, j * nu + i) = std::conj(entry);
                    }
                }
    }
    return FIu;
}

CMat inverse_spectrum_diagonal(const CMat& FIu, Index nu) {
    if (nu < 0 || FIu.cols() != nu * nu) throw ValueError("Dimension of FIu not compatible with nu");
    CMat diagonal(FIu.rows(), nu);
    // One frequency per work item; a singular matrix at any of them raises (the first one's error).
    parallel_for(FIu.rows(), [&](Index k) {
        CMat matrix(nu, nu);
        for (Index i = 0; i < nu; ++i)
            for (Index j = 0; j < nu; ++j) matrix(i, j) = FIu(k, i * nu + j);
        const Eigen::PartialPivLU<CMat> lu(matrix);
        for (Index i = 0; i < nu; ++i)
            if (lu.matrixLU()(i, i) == Complex(0.0, 0.0)) throw LinAlgError("Singular matrix");
        diagonal.row(k) = lu.inverse().diagonal().transpose();
    });
    return diagonal;
}

CVec unit_circle(const Vec& w) {
    CVec z(w.size());
    for (Index k = 0; k < w.size(); ++k) z[k] = Complex(std::cos(w[k]), std::sin(w[k]));
    return z;
}

CVec polyval(const Vec& c, const CVec& z) {
    CVec y = CVec::Zero(z.size());
    for (Index k = 0; k < z.size(); ++k) {
        double re = 0.0, im = 0.0;
        const double zr = z[k].real(), zi = z[k].imag();
        for (Index i = 0; i < c.size(); ++i) {
            const double next_re = re * zr - im * zi + c[i];
            im = re * zi + im * zr;
            re = next_re;
        }
        y[k] = Complex(re, im);
    }
    return y;
}

CVec rational_response(const Vec& b, const Vec& a, const Vec& w) {
    const CVec z = unit_circle(w);
    const CVec num = polyval(b, z), den = polyval(a, z);
    CVec response(z.size());
    for (Index k = 0; k < z.size(); ++k) response[k] = complex_divide(num[k], den[k]);
    return response;
}

Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run) {
    if (w.size() > 0 && (run <= 0 || w.size() % run != 0))
        throw ValueError("bode: the frequencies do not split into runs of the given length");
    const CVec response = rational_response(b, a, w);
    Bode result{Vec(w.size()), Vec(w.size())};
    Vec angle(w.size());
    for (Index k = 0; k < w.size(); ++k) {
        result.magnitude[k] = std::hypot(response[k].real(), response[k].imag());
        angle[k] = std::atan2(response[k].imag(), response[k].real());
    }
    // numpy.unwrap with period 2 pi: each step is brought into [-pi, pi) (a step of exactly +pi
    // stays +pi) unless it is already smaller than pi in magnitude; corrections accumulate.
    for (Index start = 0; start < w.size(); start += run) {
        double correction = 0.0;
        result.phase_degrees[start] = angle[start];
        for (Index k = start + 1; k < start + run; ++k) {
            const double step = angle[k] - angle[k - 1];
            double wrapped = std::fmod(step + pi, 2.0 * pi);  // a modulo that takes the divisor's sign
            if (wrapped < 0.0) wrapped += 2.0 * pi;
            wrapped -= pi;
            if (wrapped == -pi && step > 0.0) wrapped = pi;
            double step_correction = wrapped - step;
            if (std::fabs(step) < pi) step_correction = 0.0;
            correction += step_correction;
            result.phase_degrees[k] = angle[k] + correction;
        }
    }
    for (Index k = 0; k < w.size(); ++k) result.phase_degrees[k] = result.phase_degrees[k] * 180.0 / pi;
    return result;
}

CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w) {
    const Index length = std::max(a.size(), B.cols());
    Vec a_padded = Vec::Zero(length);
    a_padded.head(a.size()) = a;
    const CVec z = unit_circle(w);
    const CVec den = polyval(a_padded, z);
    CMat response(w.size(), B.rows());
    Vec b_padded = Vec::Zero(length);
    for (Index k = 0; k < B.rows(); ++k) {
        b_padded.head(B.cols()) = B.row(k).transpose();
        const CVec num = polyval(b_padded, z);
        for (Index i = 0; i < w.size(); ++i) response(i, k) = complex_divide(num[i], den[i]);
    }
    return response;
}

namespace {

void warn_unless_finite(bool finite, WarningSink& warnings) {
    if (!finite)
        warnings.warn(WarningKind::runtime,
                      "divide by zero encountered in divide: the denominator vanishes at a frequency");
}

}  // namespace

Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run, WarningSink& warnings) {
    Bode result = bode(b, a, w, run);
    warn_unless_finite(result.magnitude.allFinite(), warnings);
    return result;
}

CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w, WarningSink& warnings) {
    CMat response = miso_frequency_response(a, B, w);
    warn_unless_finite(response.allFinite(), warnings);
    return response;
}

}  // namespace qx
