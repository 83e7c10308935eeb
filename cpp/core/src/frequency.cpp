#include "qx/frequency.hpp"

#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/parallel.hpp"

namespace qx {

namespace {

constexpr double pi = 3.14159265358979323846;

// Smallest length >= n of the form 2^a 3^b 5^c with a >= 2: kissfft handles these radices well and
// a multiple of 4 takes its fast real-input path in both directions.
Index fft_length(Index n) {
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

// Blocks transformed per round: bounds the memory of the block spectra at a few blocks' worth per
// signal, whatever the record length.
constexpr Index kBlocksPerRound = 4;
// Frequency bins per work item of the products: the spectra of a round at these bins stay in cache
// while every pair is formed.
constexpr Index kBinsPerItem = 64;
// Lags per work item of the cosine and sine tables.
constexpr Index kLagsPerItem = 512;

// What one thread needs for transforms of one length: its FFT plans and buffers.
struct Transform {
    Eigen::FFT<double> fft;
    std::vector<double> samples;
    CVec spectrum;
    explicit Transform(Index len) : samples(static_cast<std::size_t>(len)), spectrum(len / 2 + 1) {
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    }
    // spectrum = the half spectrum of samples.
    void forward() { fft.fwd(spectrum.data(), samples.data(), static_cast<int>(samples.size())); }
    // samples = the inverse of the half spectrum.
    void inverse() { fft.inv(samples.data(), spectrum.data(), static_cast<int>(samples.size())); }
};

// One Transform of length len for every worker thread; they keep their plans for all the rounds
// of a computation.
std::vector<Transform> worker_transforms(Index len) {
    std::vector<Transform> transforms;
    transforms.reserve(static_cast<std::size_t>(worker_count()));
    for (int worker = 0; worker < worker_count(); ++worker) transforms.emplace_back(len);
    return transforms;
}

// Runs work(transform, item) for items 0 .. items - 1, each worker thread with its own Transform.
// Every item writes only its own results, so they do not depend on the number of threads.
template <class Work>
void for_each_transform(std::vector<Transform>& transforms, Index items, const Work& work) {
    const Index workers = std::min<Index>(static_cast<Index>(transforms.size()), items);
    parallel_for(workers, [&](Index worker) {
        Transform& transform = transforms[static_cast<std::size_t>(worker)];
        for (Index item = worker; item < items; item += workers) work(transform, item);
    });
}

// sum += conj(a_k) s_k over the bins of one group for the blocks k = 0 .. K - 1 in turn; a and s
// hold the real and the imaginary row of each block.
template <int K>
void add_products(const double* const* a, const double* const* s, double* __restrict sum_re,
                  double* __restrict sum_im) {
    for (Index f = 0; f < kBinsPerItem; ++f) {
        double re = sum_re[f], im = sum_im[f];
        for (int k = 0; k < K; ++k) {
            const double ar = a[2 * k][f], ai = a[2 * k + 1][f], sr = s[2 * k][f], si = s[2 * k + 1][f];
            re += ar * sr + ai * si;
            im += ar * si - ai * sr;
        }
        sum_re[f] = re;
        sum_im[f] = im;
    }
}

// Half spectra of `rows` signals, stored by groups of kBinsPerItem bins: within a group each row
// holds its real parts, then its imaginary parts. The products over the bins of one group then read
// one contiguous stretch of memory, and they vectorise.
struct Spectra {
    Index rows, bins, groups;
    std::vector<double> data;
    Spectra(Index rows_, Index bins_)
        : rows(rows_), bins(bins_), groups((bins_ + kBinsPerItem - 1) / kBinsPerItem),
          data(static_cast<std::size_t>(2 * rows_ * groups * kBinsPerItem), 0.0) {}
    double* re(Index group, Index row) { return data.data() + (group * rows + row) * 2 * kBinsPerItem; }
    double* im(Index group, Index row) { return re(group, row) + kBinsPerItem; }
    void set(Index row, const CVec& values) {
        for (Index f = 0; f < bins; ++f) {
            const Index group = f / kBinsPerItem, bin = f % kBinsPerItem;
            re(group, row)[bin] = values[f].real();
            im(group, row)[bin] = values[f].imag();
        }
    }
    void get(Index row, CVec& values) {
        for (Index f = 0; f < bins; ++f) {
            const Index group = f / kBinsPerItem, bin = f % kBinsPerItem;
            values[f] = Complex(re(group, row)[bin], im(group, row)[bin]);
        }
    }
};

// Lag-window weighted sums of the lagged products of the signals for lags 0 .. lags - 1, for every
// pair i >= j (pair index i*(i+1)/2 + j): with C_ij(tau) = (1/N) sum_t u_i(t) u_j(t + tau),
// sum(tau, p) = W(tau) (C_ij(tau) + C_ji(tau)) and difference(tau, p) = W(tau) (C_ij(tau) - C_ji(tau)).
//
// The record is cut into blocks of B >= lags samples. Over a transform length of 3B, the circular
// correlation of block k of u_i with the window of u_j that runs from one block before to one block
// after it holds, at offsets -B .. B - 1, exactly the products of block k with every sample within
// lags of it; the window's spectrum is the sum of the three block spectra, each turned by its
// offset. So one transform per block and signal serves every pair, the products of all blocks are
// summed in the frequency domain (block by block, in block order, whatever the threads) and each
// pair is transformed back once, at a length that grows with the lag count rather than with N.
void weighted_lag_sums(const SignalColumns& U, const Vec& W, Mat& sum, Mat& difference) {
    const Index n = U.samples, nu = static_cast<Index>(U.columns.size()), pairs = nu * (nu + 1) / 2;
    const Index lags = W.size(), B = fft_length(lags), len = 3 * B, bins = len / 2 + 1;
    const Index blocks = (n + B - 1) / B;
    std::vector<std::pair<Index, Index>> pair_signals;
    for (Index i = 0; i < nu; ++i)
        for (Index j = 0; j <= i; ++j) pair_signals.emplace_back(i, j);

    // A block one block later turns by e^{-2 pi i f B / len} = e^{-2 pi i f / 3} at bin f.
    const double turn_re[3] = {1.0, -0.5, -0.5};
    const double turn_im[3] = {0.0, -std::sqrt(3.0) / 2.0, std::sqrt(3.0) / 2.0};
    // A round forms the products of kBlocksPerRound blocks and needs the spectra of one block more
    // on either side; block k (-1 <= k <= blocks, all zeros outside the record) stays in slot
    // (k + 1) mod slots for as long as it is needed.
    const Index slots = kBlocksPerRound + 2;
    const auto row = [&](Index k, Index signal) { return ((k + 1) % slots) * nu + signal; };
    Spectra held(slots * nu, bins), sums(pairs, bins);
    std::vector<Transform> transforms = worker_transforms(len);
    for (Index first = 0; first < blocks; first += kBlocksPerRound) {
        const Index last = std::min(blocks, first + kBlocksPerRound), count = last - first;
        // Blocks first - 1 and first came with the last round.
        const Index from = first == 0 ? -1 : first + 1;
        for_each_transform(transforms, (last + 1 - from) * nu, [&](Transform& t, Index item) {
            const Index k = from + item / nu, signal = item % nu;
            if (k < 0 || k >= blocks) {
                t.spectrum.setZero();
            } else {
                const Index begin = k * B, length = std::min(B, n - begin);
                const double* column = U.columns[static_cast<std::size_t>(signal)];
                std::copy(column + begin, column + begin + length, t.samples.begin());
                std::fill(t.samples.begin() + length, t.samples.end(), 0.0);
                t.forward();
            }
            held.set(row(k, signal), t.spectrum);
        });
        parallel_for(held.groups, [&](Index group) {
            const Index f0 = group * kBinsPerItem;
            // Window spectra of the round's blocks at these bins: block k - 1 at offset -B, block k
            // at 0, block k + 1 at B.
            Spectra window(count * nu, kBinsPerItem);
            for (Index k = first; k < last; ++k)
                for (Index signal = 0; signal < nu; ++signal) {
                    const Index b = row(k - 1, signal), c = row(k, signal), a = row(k + 1, signal);
                    const double *br = held.re(group, b), *bi = held.im(group, b);
                    const double *cr = held.re(group, c), *ci = held.im(group, c);
                    const double *ar = held.re(group, a), *ai = held.im(group, a);
                    const Index out = (k - first) * nu + signal;
                    double *out_re = window.re(0, out), *out_im = window.im(0, out);
                    for (Index f = 0; f < kBinsPerItem; ++f) {
                        const double tr = turn_re[(f0 + f) % 3], ti = turn_im[(f0 + f) % 3];
                        // conj(turn) * before + now + turn * after
                        out_re[f] = (tr * br[f] + ti * bi[f]) + cr[f] + (tr * ar[f] - ti * ai[f]);
                        out_im[f] = (tr * bi[f] - ti * br[f]) + ci[f] + (tr * ai[f] + ti * ar[f]);
                    }
                }
            for (Index p = 0; p < pairs; ++p) {
                const auto [i, j] = pair_signals[static_cast<std::size_t>(p)];
                const double* a[2 * kBlocksPerRound];
                const double* w[2 * kBlocksPerRound];
                for (Index k = 0; k < count; ++k) {
                    a[2 * k] = held.re(group, row(first + k, i));
                    a[2 * k + 1] = held.im(group, row(first + k, i));
                    w[2 * k] = window.re(0, k * nu + j);
                    w[2 * k + 1] = window.im(0, k * nu + j);
                }
                if (count == kBlocksPerRound) {
                    add_products<kBlocksPerRound>(a, w, sums.re(group, p), sums.im(group, p));
                } else {
                    for (Index k = 0; k < count; ++k)
                        add_products<1>(a + 2 * k, w + 2 * k, sums.re(group, p), sums.im(group, p));
                }
            }
        });
    }

    sum.resize(lags, pairs);
    difference.resize(lags, pairs);
    for_each_transform(transforms, pairs, [&](Transform& t, Index p) {
        sums.get(p, t.spectrum);
        t.inverse();
        // samples[tau] = sum_t u_i(t) u_j(t + tau); samples[len - tau] = sum_t u_j(t) u_i(t + tau).
        const auto sample = [&](Index index) { return t.samples[static_cast<std::size_t>(index)]; };
        for (Index tau = 0; tau < lags; ++tau) {
            const double forward = sample(tau) / static_cast<double>(n);
            const double backward = sample(tau == 0 ? 0 : len - tau) / static_cast<double>(n);
            sum(tau, p) = W[tau] * (forward + backward);
            difference(tau, p) = W[tau] * (forward - backward);
        }
    });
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
    if (requested_lags < 0) throw ValueError("negative dimensions are not allowed");
    const Index n = U.samples, nu = static_cast<Index>(U.columns.size()), nw = w.size();
    if (n == 0) throw ValueError("U holds no samples: the covariances are undefined");
    const Index lags = spectrum_lag_count(n, requested_lags);
    Vec W = lag_window(window, lags);
    W[0] *= 0.5;

    // With a = W' C_ij and b = W' C_ji: sum_tau a e^{-jw tau} + b e^{+jw tau} =
    // sum_tau (a + b) cos(w tau) - j sum_tau (a - b) sin(w tau), two real products over all pairs.
    Mat sum, difference;
    weighted_lag_sums(U, W, sum, difference);

    CMat FIu(nw, nu * nu);
    constexpr Index block = 256;  // frequencies per block: bounds the cosine and sine tables
    for (Index k0 = 0; k0 < nw; k0 += block) {
        const Index rows = std::min(block, nw - k0);
        Mat cosines(rows, lags), sines(rows, lags);
        parallel_for((lags + kLagsPerItem - 1) / kLagsPerItem, [&](Index item) {
            for (Index tau = item * kLagsPerItem; tau < std::min(lags, (item + 1) * kLagsPerItem); ++tau)
                for (Index k = 0; k < rows; ++k) {
                    const double angle = w[k0 + k] * static_cast<double>(tau);
                    cosines(k, tau) = std::cos(angle);
                    sines(k, tau) = std::sin(angle);
                }
        });
        Mat re, im;
        parallel_for(2, [&](Index item) {
            if (item == 0)
                re.noalias() = cosines * sum;
            else
                im.noalias() = sines * difference;
        });
        for (Index i = 0, p = 0; i < nu; ++i)
            for (Index j = 0; j <= i; ++j, ++p)
                for (Index k = 0; k < rows; ++k) {
                    if (i == j) {
                        FIu(k0 + k, i * nu + i) = Complex(re(k, p), 0.0);
                    } else {
                        const Complex value(re(k, p), -im(k, p));
                        FIu(k0 + k, i * nu + j) = value;
                        FIu(k0 + k, j * nu + i) = std::conj(value);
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

}  // namespace qx
