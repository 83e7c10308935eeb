// Lag-window cross-spectra of signals, with the cache that calls on partly the same signals share,
// and the diagonal of the inverse spectrum matrix.
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/numerics/batched_fft.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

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
// Frequencies per block of the lag-to-frequency products: bounds the cosine and sine tables.
constexpr Index kFrequencyBlock = 256;
// Columns per work item of the lag-to-frequency products (whole panels, see kProductPanelWidth).
constexpr Index kColumnsPerItem = 128;

// Eigen's matrix product kernel forms the columns of its right-hand side in panels of this many
// columns, and the last columns that fill no panel one by one. The depth blocks it splits a product
// into depend on the depth alone, and its column blocks are whole panels. A column of a product over
// the columns from a multiple of the panel width on is therefore formed with the same sums as in the
// product over all columns, which is what lets kept products stand in for formed ones.
constexpr Index kProductPanelWidth = 4;
static_assert(Eigen::internal::gebp_traits<double, double>::nr == kProductPanelWidth,
              "the kept lag-to-frequency products assume Eigen's product panels of 4 columns");
static_assert(kColumnsPerItem % kProductPanelWidth == 0, "the products' pieces are whole panels");

// The transforms of one length on one worker thread, with a buffer for both passes.
struct FftWorker {
    BatchedRealFft fft;
    std::vector<double> samples;  // one stretch of len per lane
    FftWorker(Index len, Index lanes) : fft(len), samples(static_cast<std::size_t>(lanes * len), 0.0) {}
};

}  // namespace

struct CrossSpectraCache::State {
    // The key of every kept spectrum and pair: the samples, lag count and window they were formed
    // for (samples -1: none), written once a call's lag sums are complete.
    Index samples = -1, lags = -1;
    LagWindow window = LagWindow::hann;
    // The spectra of the shared signals by id, each written to the map once its transform is done
    // and never changed after: a copy of the cache reads the same ones.
    std::map<Index, std::shared_ptr<const CVec>> spectra;
    // The columns of the lag sums of the shared pair (id of signal i, id of signal j), i >= j, never
    // changed once kept: a copy of the cache reads the same ones.
    struct PairSums {
        std::shared_ptr<const Vec> sum, difference;
        Vec re, im;  // their products with the kept cosine and sine tables; empty when not formed
    };
    std::map<std::pair<Index, Index>, PairSums> pairs;

    // Buffers reused from call to call: the transforms of length fft_length per worker, the spectra
    // of the signals a call transforms, the lag sums of the pairs whose products a call forms (the
    // pairs from `formed_from` on).
    Index fft_length = 0;
    std::vector<std::optional<FftWorker>> workers;
    std::vector<CVec> own_spectra;
    Mat sum, difference;
    Index formed_from = 0;

    // The cosine and sine tables of the frequencies table_w at table_lags lags (one block of them;
    // table_lags -1: not kept).
    Vec table_w;
    Index table_lags = -1;
    Mat cosines, sines;
    // The ids of the call whose products the pairs keep: a product is reused only in the same layout
    // of columns, where the same kernel forms it.
    std::vector<Index> product_ids;

#ifdef QX_CHECK_CACHE_KEYS
    // The samples each shared signal's id stood for when its work was kept (see check_signal_ids).
    std::map<Index, std::uint64_t> fingerprints;
#endif

    void forget_signals() {
        spectra.clear();
        pairs.clear();
#ifdef QX_CHECK_CACHE_KEYS
        fingerprints.clear();
#endif
    }
};

CrossSpectraCache::CrossSpectraCache() : state_(std::make_unique<State>()) {}
CrossSpectraCache::~CrossSpectraCache() = default;
CrossSpectraCache::CrossSpectraCache(CrossSpectraCache&&) noexcept = default;
CrossSpectraCache::CrossSpectraCache(const CrossSpectraCache& other) : state_(std::make_unique<State>()) {
    const State& from = *other.state_;
    State& to = *state_;
    to.samples = from.samples;
    to.lags = from.lags;
    to.window = from.window;
    to.spectra = from.spectra;
    to.pairs = from.pairs;
    to.table_w = from.table_w;
    to.table_lags = from.table_lags;
    to.cosines = from.cosines;
    to.sines = from.sines;
    to.product_ids = from.product_ids;
#ifdef QX_CHECK_CACHE_KEYS
    to.fingerprints = from.fingerprints;
#endif
}
CrossSpectraCache& CrossSpectraCache::operator=(CrossSpectraCache&&) noexcept = default;
void CrossSpectraCache::forget_signals() { state_->forget_signals(); }

namespace {

using CacheState = CrossSpectraCache::State;

// One call's share of the lag sums: its signals and their ids, the transform length, every pair
// (i, j), i >= j, by pair index i*(i+1)/2 + j, and what the cache does not hold.
struct LagSumsPlan {
    const SignalColumns& U;
    const std::vector<Index>& ids;
    Index lags, len;
    std::vector<std::pair<Index, Index>> pair_signals;
    std::vector<Index> missing_pairs;    // pair indices to correlate
    std::vector<Index> missing_signals;  // signals to transform: not shared, or not kept
    std::vector<const Complex*> spectrum;  // where the spectrum of every signal lives in this call

    Index id(Index i) const { return ids[static_cast<std::size_t>(i)]; }
};

// The kept sums of pair p of a plan, or null (also for an entry whose sums an interrupted call left
// unwritten).
const CacheState::PairSums* kept_pair(const LagSumsPlan& plan, Index p, const CacheState& state) {
    const auto [i, j] = plan.pair_signals[static_cast<std::size_t>(p)];
    if (plan.id(i) < 0 || plan.id(j) < 0) return nullptr;
    const auto found = state.pairs.find({plan.id(i), plan.id(j)});
    return found == state.pairs.end() || !found->second.sum || !found->second.difference ? nullptr : &found->second;
}

LagSumsPlan plan_lag_sums(const SignalColumns& U, Index lags, const std::vector<Index>& ids,
                          const CacheState& state) {
    const Index nu = static_cast<Index>(U.columns.size());
    LagSumsPlan plan{U, ids, lags, correlation_fft_length(U.samples + lags - 1), {}, {}, {}, {}};
    for (Index i = 0; i < nu; ++i)
        for (Index j = 0; j <= i; ++j) plan.pair_signals.emplace_back(i, j);
    for (Index p = 0; p < static_cast<Index>(plan.pair_signals.size()); ++p)
        if (kept_pair(plan, p, state) == nullptr) plan.missing_pairs.push_back(p);
    for (Index i = 0; i < nu; ++i)
        if (plan.id(i) < 0 || state.spectra.count(plan.id(i)) == 0) plan.missing_signals.push_back(i);
    return plan;
}

// Worker threads for the larger of the two passes, each with its transforms made on first use.
Index prepare_workers(const LagSumsPlan& plan, CacheState& state) {
    if (state.fft_length != plan.len) {
        state.workers.clear();
        state.fft_length = plan.len;
    }
    const Index lanes = BatchedRealFft::lanes();
    const Index largest = std::max<Index>(
        static_cast<Index>(std::max(plan.missing_pairs.size(), plan.missing_signals.size())), 1);
    const Index workers = std::min<Index>(worker_count(), (largest + lanes - 1) / lanes);
    if (static_cast<Index>(state.workers.size()) < workers)
        state.workers.resize(static_cast<std::size_t>(workers));
    return workers;
}

// work(worker, first, count) for batches of up to lanes() consecutive items, on `workers` threads.
template <class Work>
void for_each_batch(Index items, Index workers, Index len, CacheState& state, const Work& work) {
    const Index lanes = BatchedRealFft::lanes();
    const Index batches = (items + lanes - 1) / lanes, threads = std::min(workers, batches);
    parallel_for(threads, [&](Index w) {
        std::optional<FftWorker>& worker = state.workers[static_cast<std::size_t>(w)];
        if (!worker) worker.emplace(len, lanes);
        for (Index b = w; b < batches; b += threads) {
            cancellation_point();
            work(*worker, b * lanes, static_cast<int>(std::min(lanes, items - b * lanes)));
        }
    });
}

// Points every signal at its spectrum: the kept one of a shared signal, else a buffer of this call.
void place_spectra(LagSumsPlan& plan, CacheState& state) {
    const Index nu = static_cast<Index>(plan.U.columns.size());
    if (state.own_spectra.size() < plan.missing_signals.size())
        state.own_spectra.resize(plan.missing_signals.size());
    plan.spectrum.assign(static_cast<std::size_t>(nu), nullptr);
    for (std::size_t s = 0; s < plan.missing_signals.size(); ++s) {
        CVec& buffer = state.own_spectra[s];
        buffer.resize(plan.len / 2 + 1);
        plan.spectrum[static_cast<std::size_t>(plan.missing_signals[s])] = buffer.data();
    }
    for (Index i = 0; i < nu; ++i)
        if (plan.spectrum[static_cast<std::size_t>(i)] == nullptr)
            plan.spectrum[static_cast<std::size_t>(i)] = state.spectra.at(plan.id(i))->data();
}

// The half spectra of the signals the cache does not hold, zero-padded to the transform length.
void transform_signals(const LagSumsPlan& plan, Index workers, CacheState& state) {
    const Index n = plan.U.samples, len = plan.len;
    for_each_batch(static_cast<Index>(plan.missing_signals.size()), workers, len, state,
                   [&](FftWorker& worker, Index first, int count) {
                       const double* samples[BatchedRealFft::kMaxLanes];
                       Complex* spectra[BatchedRealFft::kMaxLanes];
                       for (int l = 0; l < count; ++l) {
                           const auto s = static_cast<std::size_t>(first + l);
                           const auto i = static_cast<std::size_t>(plan.missing_signals[s]);
                           const double* column = plan.U.columns[i];
                           double* lane = worker.samples.data() + l * len;
                           std::copy(column, column + n, lane);
                           std::fill(lane + n, lane + len, 0.0);
                           samples[l] = lane;
                           spectra[l] = state.own_spectra[s].data();
                       }
                       worker.fft.forward(count, samples, spectra);
                   });
}

// Hands the complete spectra of the shared signals to the cache. Moving a vector keeps its
// storage, so the plan's pointers stay valid.
void keep_spectra(const LagSumsPlan& plan, CacheState& state) {
    for (std::size_t s = 0; s < plan.missing_signals.size(); ++s) {
        const Index id = plan.id(plan.missing_signals[s]);
        if (id >= 0) state.spectra.emplace(id, std::make_shared<const CVec>(std::move(state.own_spectra[s])));
    }
}

// The weighted lag sums of the pairs the cache does not hold, into state.sum and state.difference,
// by inverse transforms of the spectra's products of which only the first and last lags samples
// are formed. The cache holds the pairs before state.formed_from.
void correlate_pairs(const LagSumsPlan& plan, const Vec& W, Index workers, CacheState& state) {
    const Index n = plan.U.samples, len = plan.len, lags = plan.lags;
    for_each_batch(static_cast<Index>(plan.missing_pairs.size()), workers, len, state,
                   [&](FftWorker& worker, Index first, int count) {
                       const Complex *a[BatchedRealFft::kMaxLanes], *b[BatchedRealFft::kMaxLanes];
                       double* samples[BatchedRealFft::kMaxLanes];
                       for (int l = 0; l < count; ++l) {
                           const auto [i, j] = plan.pair_signals[static_cast<std::size_t>(
                               plan.missing_pairs[static_cast<std::size_t>(first + l)])];
                           a[l] = plan.spectrum[static_cast<std::size_t>(i)];
                           b[l] = plan.spectrum[static_cast<std::size_t>(j)];
                           samples[l] = worker.samples.data() + l * len;
                       }
                       worker.fft.inverse_of_products(count, a, b, lags, lags - 1, samples);
                       for (int l = 0; l < count; ++l) {
                           const Index p = plan.missing_pairs[static_cast<std::size_t>(first + l)] - state.formed_from;
                           // samples[tau] = sum_t u_i(t) u_j(t + tau);
                           // samples[len - tau] = sum_t u_j(t) u_i(t + tau).
                           const double* s = samples[l];
                           for (Index tau = 0; tau < lags; ++tau) {
                               const double forward = s[tau] / static_cast<double>(n);
                               const double backward = s[tau == 0 ? 0 : len - tau] / static_cast<double>(n);
                               state.sum(tau, p) = W[tau] * (forward + backward);
                               state.difference(tau, p) = W[tau] * (forward - backward);
                           }
                       }
                   });
}

// Copies the kept sums into the columns of the pairs whose products are formed and keeps the new sums
// of the shared pairs. The entries of the new pairs are made first, one thread at a time; the copies,
// each into a column or an entry of its own, are made side by side (at 100 MVs and 200,000 samples
// they are about 0.5 GB).
void merge_kept_pairs(const LagSumsPlan& plan, CacheState& state) {
    const Index pairs = static_cast<Index>(plan.pair_signals.size()), first = state.formed_from;
    std::vector<const CacheState::PairSums*> kept(static_cast<std::size_t>(std::max<Index>(pairs - first, 0)));
    std::vector<CacheState::PairSums*> keep(kept.size(), nullptr);
    for (Index p = first; p < pairs; ++p) {
        const auto [i, j] = plan.pair_signals[static_cast<std::size_t>(p)];
        const auto at = static_cast<std::size_t>(p - first);
        kept[at] = kept_pair(plan, p, state);
        if (kept[at] == nullptr && plan.id(i) >= 0 && plan.id(j) >= 0)
            keep[at] = &(state.pairs[{plan.id(i), plan.id(j)}] = CacheState::PairSums{});
    }
    constexpr Index kPairsPerItem = 64;
    parallel_for((pairs - first + kPairsPerItem - 1) / kPairsPerItem, [&](Index item) {
        cancellation_point();
        for (Index column = item * kPairsPerItem; column < std::min(pairs - first, (item + 1) * kPairsPerItem);
             ++column) {
            const auto at = static_cast<std::size_t>(column);
            if (kept[at] != nullptr) {
                state.sum.col(column) = *kept[at]->sum;
                state.difference.col(column) = *kept[at]->difference;
            } else if (keep[at] != nullptr) {
                keep[at]->sum = std::make_shared<const Vec>(state.sum.col(column));
                keep[at]->difference = std::make_shared<const Vec>(state.difference.col(column));
            }
        }
    });
}

// Lag-window weighted sums of the lagged products of the signals for lags 0 .. lags - 1, for every
// pair i >= j (pair index i*(i+1)/2 + j) from state.formed_from on, into state.sum and
// state.difference (column p - formed_from): with
// C_ij(tau) = (1/N) sum_t u_i(t) u_j(t + tau), sum(tau, p) = W(tau) (C_ij(tau) + C_ji(tau)) and
// difference(tau, p) = W(tau) (C_ij(tau) - C_ji(tau)).
//
// Circular correlation by FFT over a length that leaves lags - 1 zeros beyond the data, so no
// product wraps around: one forward transform per signal, one inverse per pair. The transforms give
// Eigen::FFT's values exactly, so the sums do not depend on how the work is batched or on the
// number of threads; hence a pair of shared signals (ids >= 0) takes the sums the state kept from an
// earlier call, and a shared signal its spectrum. Each is kept only once it is complete.
void weighted_lag_sums(const SignalColumns& U, const Vec& W, const std::vector<Index>& ids,
                       CacheState& state) {
    LagSumsPlan plan = plan_lag_sums(U, W.size(), ids, state);
    const Index workers = prepare_workers(plan, state);
    place_spectra(plan, state);
    transform_signals(plan, workers, state);
    keep_spectra(plan, state);
    const Index formed = static_cast<Index>(plan.pair_signals.size()) - state.formed_from;
    state.sum.resize(plan.lags, formed);
    state.difference.resize(plan.lags, formed);
    correlate_pairs(plan, W, workers, state);
    merge_kept_pairs(plan, state);
}

#ifdef QX_CHECK_CACHE_KEYS
// The caller's promise that an id names the same samples as long as the cache keeps its work,
// checked where checking is cheap next to the work (the sanitizers' build): a fingerprint of each
// shared signal's samples is kept with its work and compared whenever the id comes again.
std::uint64_t fingerprint(const double* x, Index n) {
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a over the bytes of the samples
    const auto* bytes = reinterpret_cast<const unsigned char*>(x);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * sizeof(double); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

void check_signal_ids(const SignalColumns& U, const std::vector<Index>& ids, const CacheState& state) {
    for (std::size_t c = 0; c < ids.size(); ++c) {
        const auto kept = state.fingerprints.find(ids[c]);
        if (ids[c] >= 0 && kept != state.fingerprints.end() && kept->second != fingerprint(U.columns[c], U.samples))
            throw AssertionError("cross_spectra: the cache keeps the work of signal " + std::to_string(ids[c]) +
                                 " for other samples than those it is given now");
    }
}

void keep_fingerprints(const SignalColumns& U, const std::vector<Index>& ids, CacheState& state) {
    for (std::size_t c = 0; c < ids.size(); ++c)
        if (ids[c] >= 0) state.fingerprints[ids[c]] = fingerprint(U.columns[c], U.samples);
}
#endif

// Whether the kept cosine and sine tables are those of the frequencies w at `lags` lags.
bool tables_kept(const CacheState& state, const Vec& w, Index lags) {
    return w.size() <= kFrequencyBlock && state.table_lags == lags && state.table_w.size() == w.size() &&
           std::equal(w.begin(), w.end(), state.table_w.begin());
}

// cos(w tau) and sin(w tau) for the `rows` frequencies from k0 on and every lag. A single block's
// tables are kept for the next call on the same frequencies and lags: their key is cleared before
// they are overwritten and written once they are complete.
void fill_tables(const Vec& w, Index k0, Index rows, Index lags, CacheState& state) {
    state.table_lags = -1;
    Mat &cosines = state.cosines, &sines = state.sines;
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
    state.table_w = w;
    state.table_lags = w.size() <= kFrequencyBlock ? lags : -1;
}

void forget_products(CacheState& state) {
    for (auto& entry : state.pairs) entry.second.re.resize(0), entry.second.im.resize(0);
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

// The first column of the products to form: the products of a leading run of pairs are kept, up to
// a whole number of panels, so that every formed column is formed by the same kernel, with the same
// sums, as in the product of all columns. Products of one column or one row take other kernels, and
// products over fewer lags than EIGEN_GEMM_TO_COEFFBASED_THRESHOLD may be summed coefficient by
// coefficient: those form everything.
Index first_formed_column(const std::vector<const CacheState::PairSums*>& kept_products, Index rows,
                          Index lags) {
    const Index pairs = static_cast<Index>(kept_products.size());
    if (rows < 2 || pairs < 2 || lags < EIGEN_GEMM_TO_COEFFBASED_THRESHOLD) return 0;
    Index first = 0;
    while (first < pairs && kept_products[static_cast<std::size_t>(first)] != nullptr) ++first;
    first -= first % kProductPanelWidth;
    return pairs - first < 2 ? 0 : first;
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
    state.product_ids = ids;
}

// Rows k0 .. k0 + rows - 1 of the spectra from the products: formed ones from column `first` on,
// kept ones before it.
void write_spectra_rows(const Mat& re, const Mat& im, Index first,
                        const std::vector<const CacheState::PairSums*>& kept_products, Index k0, Index rows,
                        Index nu, CMat& FIu) {
    const auto value = [&](const Mat& formed, Index k, Index p, bool imaginary) {
        if (p >= first) return formed(k, p - first);
        const CacheState::PairSums& kept_pair = *kept_products[static_cast<std::size_t>(p)];
        return imaginary ? kept_pair.im[k] : kept_pair.re[k];
    };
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

// The first column of the products a call forms (first_formed_column), decided before its lag sums,
// which are formed from there on: the products of the pairs before it are kept only for a single
// block of frequencies, with the tables of these frequencies and lags, and for the same ids.
Index first_formed_pair(const Vec& w, Index lags, const std::vector<Index>& ids, Index nu, const CacheState& state) {
    if (w.size() > kFrequencyBlock || !tables_kept(state, w, lags) || ids != state.product_ids) return 0;
    return first_formed_column(product_pairs(ids, nu, state), w.size(), lags);
}

// With a = W' C_ij and b = W' C_ji: sum_tau a e^{-jw tau} + b e^{+jw tau} =
// sum_tau (a + b) cos(w tau) - j sum_tau (a - b) sin(w tau), two real products over the pairs from
// state.formed_from on, one block of frequencies at a time. Where first_formed_column lets products of
// whole panels stand in for the product of all columns, each product is formed in pieces of whole
// panels, as work items short enough for an interruption to stop soon.
CMat lag_sums_to_spectra(const Vec& w, Index lags, const std::vector<Index>& ids, Index nu,
                         CacheState& state) {
    const Index nw = w.size(), first = state.formed_from, formed = state.sum.cols();
    const bool single_block = nw <= kFrequencyBlock;
    CMat FIu(nw, nu * nu);
    for (Index k0 = 0; k0 < nw; k0 += kFrequencyBlock) {
        const Index rows = std::min(kFrequencyBlock, nw - k0);
        const bool kept = tables_kept(state, w, lags);
        if (!kept) fill_tables(w, k0, rows, lags, state);
        if (!kept || ids != state.product_ids) forget_products(state);
        const std::vector<const CacheState::PairSums*> kept_products = product_pairs(ids, nu, state);
        const bool in_pieces = rows >= 2 && lags >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
        const Index pieces = in_pieces ? std::max<Index>(formed / kColumnsPerItem, 1) : 1;
        Mat re(rows, formed), im(rows, formed);
        parallel_for(2 * pieces, [&](Index item) {
            // The last piece takes the columns that fill no piece of their own.
            const Index piece = item / 2, from = piece * kColumnsPerItem;
            const Index count = piece + 1 == pieces ? formed - from : kColumnsPerItem;
            if (item % 2 == 0)
                re.middleCols(from, count).noalias() = state.cosines * state.sum.middleCols(from, count);
            else
                im.middleCols(from, count).noalias() = state.sines * state.difference.middleCols(from, count);
        });
        if (single_block) keep_products(re, im, first, ids, nu, state);
        write_spectra_rows(re, im, first, kept_products, k0, rows, nu, FIu);
    }
    return FIu;
}

// One id per signal, no id >= 0 twice.
void check_ids(const std::vector<Index>& ids, Index nu) {
    if (static_cast<Index>(ids.size()) != nu) throw ValueError("cross_spectra: one id per signal is needed");
    std::vector<Index> shared;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(shared), [](Index id) { return id >= 0; });
    std::sort(shared.begin(), shared.end());
    if (std::adjacent_find(shared.begin(), shared.end()) != shared.end())
        throw ValueError("cross_spectra: two signals share an id");
}

}  // namespace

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
    const Index n = U.samples, nu = static_cast<Index>(U.columns.size());
    if (n == 0) throw ValueError("U holds no samples: the covariances are undefined");
    check_ids(ids, nu);
    const Index lags = spectrum_lag_count(n, requested_lags);
    Vec W = lag_window(window, lags);
    W[0] *= 0.5;

    CacheState& state = *cache.state_;
    if (state.samples != n || state.lags != lags || state.window != window) {
        state.forget_signals();
        state.samples = -1;
    }
#ifdef QX_CHECK_CACHE_KEYS
    check_signal_ids(U, ids, state);
#endif
    state.formed_from = first_formed_pair(w, lags, ids, nu, state);
    weighted_lag_sums(U, W, ids, state);
#ifdef QX_CHECK_CACHE_KEYS
    keep_fingerprints(U, ids, state);
#endif
    state.samples = n;
    state.lags = lags;
    state.window = window;
    return lag_sums_to_spectra(w, lags, ids, nu, state);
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

}  // namespace qx
