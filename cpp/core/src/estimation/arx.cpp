#include "qx/estimation/arx.hpp"

#include <algorithm>
#include <complex>
#include <optional>
#include <string>
#include <unsupported/Eigen/FFT>

#include "qx/errors.hpp"
#include "qx/numerics/batched_fft.hpp"
#include "qx/numerics/buffer_pool.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// Blocks of the lagged sums summed on their own before their sum is added to the total. Fixed, so that
// the partial sums and the order in which they are added do not depend on the number of threads.
constexpr Index kBlocksPerTask = 8;

// Work items of the lagged sums' products of spectra: pieces of the pairs of signals.
constexpr Index kPairPieces = 64;

// The blocks' spectra of the lagged sums held at once, at most (or one group's).
constexpr Index kRoundBytes = Index{8} << 20;

// Below this many lags the lagged sums are formed as plain products rather than by FFT.
constexpr Index kFewestLagsForFft = 8;

// Rows per work item when the signals of a slice are gathered.
constexpr Index kCopyRows = 16384;

// The signals of one slice, time-major: signal b at time t is data[t * p + b].
struct Signals {
    std::vector<double> data;
    Index rows = 0, p = 0;
    double operator()(Index t, Index b) const { return data[static_cast<std::size_t>(t * p + b)]; }
    // Zero beyond the last row.
    double padded(Index t, Index b) const { return t < rows ? (*this)(t, b) : 0.0; }
};

// Signal 0 is y, signal 1 + j is MV j shifted down by its delay inside the slice, read back to
// `history` rows before the slice and zeros in front of that. `storage` is the buffer to fill
// (every entry is written).
Signals slice_signals(const ConstMatRef& U, const ConstVecRef& y, RowRange rows, Index history,
                      const std::vector<std::int64_t>& delays, std::vector<double> storage = {}) {
    Signals x;
    x.rows = rows.size();
    x.p = U.cols() + 1;
    x.data = std::move(storage);
    x.data.resize(static_cast<std::size_t>(x.rows * x.p));
    // Row t of the slice reads MV j at slice row t - shift[j]; rows before -history are zeros.
    std::vector<Index> shift(static_cast<std::size_t>(U.cols()));
    for (Index j = 0; j < U.cols(); ++j)
        shift[static_cast<std::size_t>(j)] =
            std::clamp<std::int64_t>(delays[static_cast<std::size_t>(j)], 0, x.rows + history);
    const Index chunks = (x.rows + kCopyRows - 1) / kCopyRows;
    parallel_for(chunks, [&](Index k) {
        for (Index t = k * kCopyRows; t < std::min(x.rows, (k + 1) * kCopyRows); ++t) {
            double* row = x.data.data() + t * x.p;
            row[0] = y[rows.begin + t];
            for (Index j = 0; j < U.cols(); ++j) {
                const Index d = shift[static_cast<std::size_t>(j)];
                row[1 + j] = t + history >= d ? U(rows.begin + t - d, j) : 0.0;
            }
        }
    });
    return x;
}

// (pr, pi) += conj(ar + i ai) (sr + i si), elementwise over n frequencies.
void multiply_add(const double* __restrict ar, const double* __restrict ai, const double* __restrict sr,
                  const double* __restrict si, double* __restrict pr, double* __restrict pi, Index n) {
    for (Index f = 0; f < n; ++f) {
        pr[f] += ar[f] * sr[f] + ai[f] * si[f];
        pi[f] += ar[f] * si[f] - ai[f] * sr[f];
    }
}

// S(b, c, j) = sum over t = max(first, j) .. rows - 1 of x_b(t) x_c(t - j), for j = 0 .. L, in
// work.sums.
//
// The bulk, t >= T0 = max(first, L), comes from the two-sided correlations
// Q_bc(l) = sum_{t >= T0} x_b(t) x_c(t + l), |l| <= L, of every unordered pair b <= c, computed
// block by block: the conjugate spectrum of a block of x_b times the spectrum of x_c from L
// samples before to L after the block, summed over all blocks in the frequency domain and
// transformed back once per pair. The blocks' transforms run side by side, a round of fixed groups
// at a time, then pieces of the pairs sum the products group by group; rows t < T0 (short lags only)
// are added directly.
class LaggedSums {
public:
    LaggedSums(const Signals& x, Index L, Index first, ArxWorkspace& work) : L_(L), p_(x.p), sums_(work.sums) {
        sums_.assign(static_cast<std::size_t>(p_ * p_ * (L + 1)), 0.0);
        const Index T0 = std::max(first, L);
        if (T0 < x.rows) {
            if (L < kFewestLagsForFft)
                add_bulk_products(x, T0);
            else
                add_bulk(x, T0, work);
        }
        for (Index j = 0; j <= L; ++j) {
            cancellation_point();
            for (Index t = std::max(first, j); t < std::min(T0, x.rows); ++t)
                for (Index b = 0; b < p_; ++b)
                    for (Index c = 0; c < p_; ++c) at(b, c, j) += x(t, b) * x(t - j, c);
        }
    }
    double operator()(Index b, Index c, Index j) const {
        return sums_[static_cast<std::size_t>((b * p_ + c) * (L_ + 1) + j)];
    }

private:
    double& at(Index b, Index c, Index j) { return sums_[static_cast<std::size_t>((b * p_ + c) * (L_ + 1) + j)]; }

    // For few lags plain products are cheaper: the matrix whose row t holds x(t - L), ..., x(t)
    // side by side is a strided view of the time-major signals, so each row chunk is one product.
    void add_bulk_products(const Signals& x, Index T0) {
        using RowMajorMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        using StridedRows = Eigen::Map<const RowMajorMat, 0, Eigen::OuterStride<>>;
        const Index chunk = kBlocksPerTask * 512;
        const Index tasks = (x.rows - T0 + chunk - 1) / chunk;
        std::vector<Mat> partial(static_cast<std::size_t>(tasks));
        parallel_for(tasks, [&](Index k) {
            const Index begin = T0 + k * chunk, end = std::min(x.rows, begin + chunk);
            const StridedRows now(x.data.data() + begin * p_, end - begin, p_, Eigen::OuterStride<>(p_));
            const StridedRows lagged(x.data.data() + (begin - L_) * p_, end - begin, (L_ + 1) * p_,
                                     Eigen::OuterStride<>(p_));
            partial[static_cast<std::size_t>(k)].noalias() = now.transpose() * lagged;
        });
        for (const Mat& part : partial)
            for (Index b = 0; b < p_; ++b)
                for (Index c = 0; c < p_; ++c)
                    for (Index j = 0; j <= L_; ++j) at(b, c, j) += part(b, (L_ - j) * p_ + c);
    }

    void add_bulk(const Signals& x, Index T0, ArxWorkspace& work) {
        Index F = 256;
        while (F < 8 * L_) F *= 2;
        const Index B = F - 2 * L_, bins = F / 2 + 1, pairs = p_ * (p_ + 1) / 2;
        const Index blocks = (x.rows - T0 + B - 1) / B;
        // The cross-spectra of all pairs summed over every block, real parts then imaginary parts: the
        // blocks' spectra summed in fixed groups of blocks, each group's sum added in group order.
        std::vector<double>& total = work.spectra;
        total.assign(static_cast<std::size_t>(2 * pairs * bins), 0.0);
        // The spectra of the blocks of a round of groups, per block a_b (the block of signal b) and s_c
        // (signal c from L before to L after the block), real and imaginary parts of every signal. A
        // round holds as many groups as fit in kRoundBytes (at least one): each round's blocks are
        // transformed side by side, then its pairs are summed, so that few signals, whose groups are
        // short work, do not wait at the end of every group.
        const Index per_block = 4 * p_ * bins;
        const Index round_groups =
            std::clamp<Index>(kRoundBytes / static_cast<Index>(sizeof(double) * kBlocksPerTask * per_block), 1, 64);
        double* round_spectra =
            work_buffer(work.block_spectra, static_cast<std::size_t>(round_groups * kBlocksPerTask * per_block));
        std::vector<std::pair<Index, Index>> pair_signals;
        for (Index b = 0; b < p_; ++b)
            for (Index c = b; c < p_; ++c) pair_signals.emplace_back(b, c);
        const Index pieces = std::min(pairs, kPairPieces), lanes = BatchedRealFft::lanes();
        for (Index round = 0; round * round_groups * kBlocksPerTask < blocks; ++round) {
            const Index first_block = round * round_groups * kBlocksPerTask;
            const Index round_blocks = std::min(blocks - first_block, round_groups * kBlocksPerTask);
            parallel_for(round_blocks, [&](Index k) {
                cancellation_point();
                BatchedRealFft fft(F);
                std::vector<double> in(static_cast<std::size_t>(lanes * F));
                std::vector<std::complex<double>> out(static_cast<std::size_t>(lanes * bins));
                // The spectra of samples from .. from + length - 1 (zero beyond the data) of every signal.
                const auto transform = [&](Index from, Index length, double* re, double* im) {
                    const Index valid = std::clamp<Index>(x.rows - from, 0, length);
                    for (Index first = 0; first < p_; first += lanes) {
                        const int count = static_cast<int>(std::min(lanes, p_ - first));
                        const double* samples[BatchedRealFft::kMaxLanes];
                        std::complex<double>* spectra[BatchedRealFft::kMaxLanes];
                        for (int l = 0; l < count; ++l) {
                            double* lane = in.data() + l * F;
                            const double* source = x.data.data() + from * p_ + first + l;
                            for (Index v = 0; v < valid; ++v) lane[v] = source[v * p_];
                            std::fill(lane + valid, lane + F, 0.0);
                            samples[l] = lane;
                            spectra[l] = out.data() + l * bins;
                        }
                        fft.forward(count, samples, spectra);
                        for (int l = 0; l < count; ++l)
                            for (Index f = 0; f < bins; ++f) {
                                re[(first + l) * bins + f] = spectra[l][f].real();
                                im[(first + l) * bins + f] = spectra[l][f].imag();
                            }
                    }
                };
                double* block = round_spectra + k * per_block;
                const Index t = T0 + (first_block + k) * B;
                transform(t, B, block, block + p_ * bins);
                transform(t - L_, B + 2 * L_, block + 2 * p_ * bins, block + 3 * p_ * bins);
            });
            // Each piece of pairs sums each group's blocks from zero, block by block, then adds the group's
            // sums, group after group.
            parallel_for(pieces, [&](Index piece) {
                cancellation_point();
                std::vector<double> acc(static_cast<std::size_t>(2 * bins));
                for (Index pair = piece * pairs / pieces; pair < (piece + 1) * pairs / pieces; ++pair) {
                    const auto [b, c] = pair_signals[static_cast<std::size_t>(pair)];
                    double* re = total.data() + pair * bins;
                    double* im = total.data() + (pairs + pair) * bins;
                    for (Index k0 = 0; k0 < round_blocks; k0 += kBlocksPerTask) {
                        std::fill(acc.begin(), acc.end(), 0.0);
                        for (Index k = k0; k < std::min(round_blocks, k0 + kBlocksPerTask); ++k) {
                            const double* block = round_spectra + k * per_block;
                            multiply_add(block + b * bins, block + (p_ + b) * bins, block + (2 * p_ + c) * bins,
                                         block + (3 * p_ + c) * bins, acc.data(), acc.data() + bins, bins);
                        }
                        for (Index f = 0; f < bins; ++f) {
                            re[f] += acc[static_cast<std::size_t>(f)];
                            im[f] += acc[static_cast<std::size_t>(bins + f)];
                        }
                    }
                }
            });
        }
        // Each signal b's pairs (b, c >= b) write S(b, c, .) and S(c, b, .) only.
        parallel_for(p_, [&](Index b) {
            cancellation_point();
            Eigen::FFT<double> fft;
            fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
            std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(bins));
            std::vector<double> corr(static_cast<std::size_t>(F));
            Index pair = b * p_ - b * (b - 1) / 2;
            for (Index c = b; c < p_; ++c, ++pair) {
                for (Index f = 0; f < bins; ++f)
                    spectrum[static_cast<std::size_t>(f)] = {total[static_cast<std::size_t>(pair * bins + f)],
                                                             total[static_cast<std::size_t>((pairs + pair) * bins + f)]};
                fft.inv(corr.data(), spectrum.data(), F);
                // corr[L + l] = Q_bc(l).
                for (Index j = 0; j <= L_; ++j) {
                    at(b, c, j) += corr[static_cast<std::size_t>(L_ - j)];
                    if (c == b) continue;
                    double edge = 0.0;  // S(c, b, j) reaches back to t - j >= T0 - j
                    for (Index s = T0 - j; s < T0; ++s) edge += x(s, b) * x.padded(s + j, c);
                    at(c, b, j) += corr[static_cast<std::size_t>(L_ + j)] + edge;
                }
            }
        });
    }

    Index L_, p_;
    std::vector<double>& sums_;
};

// `buffer` viewed as a rows x cols matrix, grown (without copying what it held) where it is smaller.
template <class Allocator>
Eigen::Map<Mat> matrix_in(std::vector<double, Allocator>& buffer, Index rows, Index cols) {
    return Eigen::Map<Mat>(work_buffer(buffer, static_cast<std::size_t>(rows * cols)), rows, cols);
}

// The normal matrix of order `order` of a fit, kept in the caller's workspace.
struct NormalMatrix {
    std::size_t slot;  // of the fit's distinct orders
    Index order;
    Eigen::Map<Mat> G;
};

// Adds `weight` times the Gram matrix of the order-L regressors over the window t = L .. rows - 1
// (rows > L), W(b (L+1) + i, c (L+1) + j) = sum_t x_b(t - i) x_c(t - j), to every normal matrix of
// `targets`: those of orders m <= L take the entries with i, j <= m. Along each diagonal of a block the
// window slides by one sample, so every entry follows from a lagged sum by edge corrections; an entry
// below the diagonal of a block is the one above the diagonal of the transposed block. The signals b
// are worked on side by side: b's entries are the blocks (b, c) on and above their diagonals and the
// blocks (c, b) below them, which no other b writes, and each gets one term.
void add_window_gram(const Signals& x, const LaggedSums& sums, Index L, double weight,
                     const std::vector<NormalMatrix>& targets) {
    const Index p = x.p, last = x.rows - 1;
    parallel_for(p, [&](Index b) {
        cancellation_point();
        for (Index c = 0; c < p; ++c)
            for (Index lag = 0; lag <= L; ++lag) {
                double value = sums(b, c, lag);
                for (Index i = 0; i + lag <= L; ++i) {
                    for (const NormalMatrix& target : targets) {
                        if (i + lag > target.order) continue;
                        const Index n = target.order + 1;
                        Eigen::Map<Mat> G = target.G;
                        G(b * n + i, c * n + i + lag) += weight * value;
                        if (lag > 0) G(c * n + i + lag, b * n + i) += weight * value;
                    }
                    if (i + lag < L)
                        value += x(L - 1 - i, b) * x(L - 1 - i - lag, c) - x(last - i, b) * x(last - i - lag, c);
                }
            }
    });
}

// Adds `weight` times the Gram matrix of the order-m regressors over the rows t = m .. to - 1 to G:
// the equations an order below the window's takes before the window. The Gram matrix is a product of
// its own, as Eigen's product kernel sums it, formed in G itself where G is still zero (0 + w g is
// g w + 0, the sign of a zero included), else in `product`.
void add_rows_gram(const Signals& x, Index m, Index to, double weight, Eigen::Map<Mat> G, bool G_is_zero,
                   UnsetBuffer& product) {
    const Index n = m + 1;
    Mat E(std::max<Index>(0, to - m), x.p * n);
    for (Index t = m; t < to; ++t)
        for (Index b = 0; b < x.p; ++b)
            for (Index i = 0; i < n; ++i) E(t - m, b * n + i) = x(t - i, b);
    if (G_is_zero) {
        G.noalias() = E.transpose() * E;
        G.array() = G.array() * weight + 0.0;
        return;
    }
    Eigen::Map<Mat> gram = matrix_in(product, G.rows(), G.cols());
    gram.noalias() = E.transpose() * E;
    G += weight * gram;
}

// The normal matrices of the fit's distinct orders (ascending, the window's order last) that `form`
// marks, in work.normal: each the weighted sum over the slices of its regressors' Gram matrix over the
// slice's equations. Whether each order has an equation in some slice.
std::vector<bool> form_normal_matrices(const ConstMatRef& U, const ConstVecRef& y, const std::vector<ArxSlice>& slices,
                                       const std::vector<std::int64_t>& delays, const std::vector<Index>& distinct,
                                       const std::vector<bool>& form, Host& host, ArxWorkspace& work) {
    const Index p = U.cols() + 1, L = distinct.back();
    work.normal.resize(distinct.size());
    std::vector<NormalMatrix> targets;
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        if (!form[k]) continue;
        const Index n = p * (distinct[k] + 1);
        targets.push_back({k, distinct[k], matrix_in(work.normal[k], n, n)});
        // Zeroed side by side, a piece of columns per item: the first fit of a workspace touches the
        // matrices' pages here.
        constexpr Index kColumnsPerItem = 64;
        Eigen::Map<Mat>& G = targets.back().G;
        parallel_for((n + kColumnsPerItem - 1) / kColumnsPerItem, [&](Index item) {
            cancellation_point();
            const Index first = item * kColumnsPerItem;
            G.middleCols(first, std::min(kColumnsPerItem, n - first)).setZero();
        });
    }
    std::vector<bool> served(distinct.size(), false);
    if (targets.empty()) return served;
    for (const ArxSlice& slice : slices) {
        const Index Nsl = slice.rows.size();
        if (Nsl <= targets.front().order) continue;  // no equation for any order
        host.check_interrupt();
        Signals x = slice_signals(U, y, slice.rows, slice.history, delays, std::move(work.signals));
        for (const NormalMatrix& target : targets) {
            const Index m = target.order;
            if (Nsl <= m) continue;
            cancellation_point();
            // The order-m window also takes the equations t = m .. L - 1. A slice adds to G only where it
            // has an equation for its order: before the first such slice G is zero.
            if (m < L)
                add_rows_gram(x, m, std::min(L, Nsl), slice.weight, target.G, !served[target.slot], work.rows_product);
            served[target.slot] = true;
        }
        if (Nsl > L) add_window_gram(x, LaggedSums(x, L, L, work), L, slice.weight, targets);
        work.signals = std::move(x.data);
    }
    return served;
}

// The rows and columns of the window's equations G v = 0 that are solved for: 1 .. end, less the
// regressors without energy (zero diagonal: the signal is zero at every time used).
std::vector<Index> kept_regressors(const Eigen::Map<Mat>& G) {
    std::vector<Index> keep;
    for (Index r = 1; r < G.rows(); ++r)
        if (G(r, r) != 0.0) keep.push_back(r);
    return keep;
}

Vec window_rhs(const Eigen::Map<Mat>& G, const std::vector<Index>& keep) {
    Vec rhs(static_cast<Index>(keep.size()));
    for (Index j = 0; j < rhs.size(); ++j) rhs[j] = -G(keep[static_cast<std::size_t>(j)], 0);
    return rhs;
}

// The solution v (v[0] = 1) of the window's equations from that of the kept regressors; the others get 0.
SystemSolution with_every_regressor(SystemSolution kept, const std::vector<Index>& keep, Index size) {
    Vec v = Vec::Zero(size);
    v[0] = 1.0;
    for (std::size_t i = 0; i < keep.size(); ++i) v[keep[i]] = kept.x[static_cast<Index>(i)];
    kept.x = std::move(v);
    return kept;
}

// A square system solve_or_lstsq does not solve by Cholesky: LU, else least squares when exactly singular.
SystemSolution lu_or_lstsq(const Mat& M, const Vec& rhs) {
    if (M.rows() == M.cols()) {
        const LuResult f = lu_factor(M);
        if (!f.singular) return {f.lu.solve(rhs), lu_rcond(f), true};
    }
    return {lstsq(M, rhs, scipy_lstsq_cutoff()).x.col(0), 0.0, false};
}

// The window's equations solved as solve_or_lstsq solves the kept regressors' system M, by Cholesky in
// place of G (overwritten); none where the factorisation fails. M = G(keep, keep) is moved to the leading
// block of G's storage: its entry (i, j) comes from (keep[i], keep[j]), which lies after it in
// column-major order, so walking M in that order reads no entry it has overwritten.
std::optional<SystemSolution> solve_window_gram_in_place(Eigen::Map<Mat> G) {
    const std::vector<Index> keep = kept_regressors(G);
    const auto m = static_cast<Index>(keep.size());
    const Vec rhs = window_rhs(G, keep);
    for (Index j = 0; j < m; ++j) {
        if (j % 64 == 0) cancellation_point();
        for (Index i = 0; i < m; ++i) G(i, j) = G(keep[static_cast<std::size_t>(i)], keep[static_cast<std::size_t>(j)]);
    }
    Eigen::Map<Mat, 0, Eigen::OuterStride<>> M(G.data(), m, m, Eigen::OuterStride<>(G.rows()));
    // require_finite(M, rhs), a piece of columns at a time.
    for (Index j = 0; j < m; j += 64) {
        cancellation_point();
        require_finite(M.middleCols(j, std::min<Index>(64, m - j)));
    }
    require_finite(rhs);
    if (m == 0) return with_every_regressor({Vec(0), 1.0, true}, keep, G.rows());
    const CholeskyInPlace llt(M);
    if (!llt.positive_definite()) return std::nullopt;
    return with_every_regressor({llt.solve(rhs), llt.rcond(), true}, keep, G.rows());
}

// The window's equations of a G whose Cholesky factorisation failed, as solve_or_lstsq goes on.
SystemSolution solve_window_gram_without_cholesky(const Eigen::Map<Mat>& G) {
    const std::vector<Index> keep = kept_regressors(G);
    return with_every_regressor(lu_or_lstsq(G(keep, keep), window_rhs(G, keep)), keep, G.rows());
}

}  // namespace

SystemSolution solve_or_lstsq(const Mat& M, const Vec& rhs, bool symmetric) {
    require_finite(M, rhs);
    if (M.rows() == M.cols()) {
        if (M.rows() == 0) return {Vec(0), 1.0, true};
        if (symmetric) {
            const Eigen::LLT<Mat> llt(M);
            if (llt.info() == Eigen::Success) return {llt.solve(rhs), llt.rcond(), true};
        }
    }
    return lu_or_lstsq(M, rhs);
}

void warn_if_ill_conditioned(const SystemSolution& s, WarningSink& warnings) {
    if (s.direct) warn_if_ill_conditioned(s.rcond, warnings);
}

ArxModel model_from_solution(const Vec& v, Index n, Index nuo) {
    ArxModel model;
    model.A = v.head(std::min(n, v.size()));
    model.B = Mat::Zero(nuo, n);
    for (Index j = 0; j < nuo; ++j) {
        const Index have = std::clamp<Index>(v.size() - (j + 1) * n, 0, n);
        if (have < n)
            throw ValueError("could not broadcast input array from shape " + shape_text({have}) + " into shape " +
                             shape_text({n}));
        model.B.row(j) = -v.segment((j + 1) * n, n).transpose();
    }
    return model;
}

std::vector<RowRange> slice_rows(const std::vector<std::array<std::int64_t, 2>>& intervals, std::int64_t Nini,
                                 Index n_samples) {
    std::vector<RowRange> rows;
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        const auto [s1, s2] = intervals[k];
        if (s1 < 1 || s2 < 1)
            throw ValueError("sample numbers in SlInd start at 1; row " + std::to_string(k) + " is [" +
                             std::to_string(s1) + ", " + std::to_string(s2) + "]");
        const std::int64_t begin = s1 - 1 + (k == 0 ? Nini : 0);
        if (begin < 0)
            throw ValueError("Nini = " + std::to_string(Nini) + " moves the first slice before the first sample");
        const Index end = std::min<std::int64_t>(s2, n_samples);
        rows.push_back({std::min<Index>(begin, end), end});
    }
    return rows;
}

void require_slice_longer_than(const std::vector<RowRange>& slices, Index order, std::int64_t skipped,
                               const std::string& models) {
    Index longest = 0;
    for (const RowRange& r : slices) longest = std::max(longest, r.size());
    if (longest > order) return;
    throw ValueError("its usable data are too short for " + models + ": once the first " +
                     std::to_string(skipped) +
                     " samples of the first usable interval are skipped, the longest usable stretch holds " +
                     std::to_string(longest) + " samples, and the model needs more than " +
                     std::to_string(order) + " (exclude less, or use a longer test)");
}

std::vector<ArxSlice> own_rows_slices(const std::vector<RowRange>& slices) {
    std::vector<ArxSlice> out;
    for (const RowRange& rows : slices) out.push_back({rows, 0, static_cast<double>(slice_fft_length(rows.size()))});
    return out;
}

std::vector<ArxModel> estimate_arx(const ConstMatRef& U, const ConstVecRef& y,
                                   const std::vector<ArxSlice>& slices,
                                   const std::vector<std::int64_t>& delays, const std::vector<Index>& orders,
                                   Host& host, ArxWorkspace* workspace) {
    if (U.rows() != y.size()) throw ValueError("U and Y must have the same number of samples");
    if (static_cast<Index>(delays.size()) < U.cols()) throw IndexError("Delay has fewer entries than U has columns");
    for (Index m : orders)
        if (m < 0) throw ValueError("model orders must be at least 0, got " + std::to_string(m));
    for (const ArxSlice& s : slices) {
        const RowRange& r = s.rows;
        if (r.begin < 0 || r.begin > r.end || r.end > U.rows() || s.history < 0 || s.history > r.begin)
            throw IndexError("slice rows out of range");
    }

    std::vector<Index> distinct(orders);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ArxWorkspace local;
    ArxWorkspace& work = workspace ? *workspace : local;
    const std::vector<bool> every(distinct.size(), true);
    const std::vector<bool> served =
        distinct.empty() ? every : form_normal_matrices(U, y, slices, delays, distinct, every, host, work);

    auto slot = [&](Index m) {
        return static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), m) - distinct.begin());
    };
    for (Index m : orders) {
        if (slices.empty()) throw AxisError("SlInd holds no slice: no data for the order-" + std::to_string(m) + " model");
        if (!served[slot(m)])
            throw ValueError("no slice of SlInd has data for the order-" + std::to_string(m) +
                             " model: each slice needs more than " + std::to_string(m) + " samples");
    }
    // The systems are independent: solve them side by side, each in its normal matrix, in the order the
    // models come (the first failure is the first model's), then warn in that order.
    std::vector<std::size_t> solved;
    for (Index m : orders)
        if (std::find(solved.begin(), solved.end(), slot(m)) == solved.end()) solved.push_back(slot(m));
    const Index p = U.cols() + 1;
    const auto normal = [&](std::size_t k) {
        return matrix_in(work.normal[k], p * (distinct[k] + 1), p * (distinct[k] + 1));
    };
    std::vector<std::optional<SystemSolution>> solutions(distinct.size());
    parallel_for(static_cast<Index>(solved.size()), [&](Index i) {
        const std::size_t k = solved[static_cast<std::size_t>(i)];
        solutions[k] = solve_window_gram_in_place(normal(k));
    });
    // A system whose Cholesky factorisation failed is formed again for the factorisations that follow.
    for (std::size_t k : solved) {
        if (solutions[k]) continue;
        std::vector<bool> only(distinct.size(), false);
        only[k] = true;
        form_normal_matrices(U, y, slices, delays, distinct, only, host, work);
        solutions[k] = solve_window_gram_without_cholesky(normal(k));
    }
    std::vector<ArxModel> models;
    for (Index m : orders) {
        const SystemSolution& solution = *solutions[slot(m)];
        warn_if_ill_conditioned(solution, host);
        models.push_back(model_from_solution(solution.x, m + 1, U.cols()));
    }
    return models;
}

LaggedProducts lagged_products(const ConstMatRef& U, const ConstVecRef& y, RowRange rows, Index max_lag,
                               ArxWorkspace* workspace) {
    ArxWorkspace local;
    ArxWorkspace& work = workspace ? *workspace : local;
    const std::vector<std::int64_t> none(static_cast<std::size_t>(U.cols()), 0);
    Signals x = slice_signals(U, y, rows, 0, none, std::move(work.signals));
    const LaggedSums sums(x, max_lag, 0, work);
    work.signals = std::move(x.data);
    // The sums' layout is that of the lagged products.
    return {x.p, max_lag, work.sums};
}

ArxModel solve_window_normal_matrix(Eigen::Map<Mat> G, Index order, Index nu, Host& host,
                                    const std::function<void()>& form_again) {
    std::optional<SystemSolution> solution = solve_window_gram_in_place(G);
    if (!solution) {
        form_again();
        solution = solve_window_gram_without_cholesky(G);
    }
    warn_if_ill_conditioned(*solution, host);
    return model_from_solution(solution->x, order + 1, nu);
}

Index slice_fft_length(Index n_samples) {
    Index N1 = 1;
    while (N1 < n_samples) N1 *= 2;
    return N1;
}

}  // namespace qx
