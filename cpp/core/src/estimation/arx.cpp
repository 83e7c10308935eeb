#include "qx/estimation/arx.hpp"

#include <algorithm>
#include <complex>
#include <string>
#include <unsupported/Eigen/FFT>

#include "qx/errors.hpp"
#include "qx/numerics/batched_fft.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// Blocks of the lagged sums per work item. Fixed, so that the partial sums and the order in which
// they are added do not depend on the number of threads.
constexpr Index kBlocksPerTask = 8;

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

// S(b, c, j) = sum over t = max(first, j) .. rows - 1 of x_b(t) x_c(t - j), for j = 0 .. L.
//
// The bulk, t >= T0 = max(first, L), comes from the two-sided correlations
// Q_bc(l) = sum_{t >= T0} x_b(t) x_c(t + l), |l| <= L, of every unordered pair b <= c, computed
// block by block: the conjugate spectrum of a block of x_b times the spectrum of x_c from L
// samples before to L after the block, summed over all blocks in the frequency domain and
// transformed back once per pair. Blocks run in
// parallel in fixed groups. Rows t < T0 (short lags only) are added directly.
class LaggedSums {
public:
    LaggedSums(const Signals& x, Index L, Index first) : L_(L), p_(x.p) {
        sums_.assign(static_cast<std::size_t>(p_ * p_ * (L + 1)), 0.0);
        const Index T0 = std::max(first, L);
        if (T0 < x.rows) {
            if (L < kFewestLagsForFft)
                add_bulk_products(x, T0);
            else
                add_bulk(x, T0);
        }
        for (Index j = 0; j <= L; ++j)
            for (Index t = std::max(first, j); t < std::min(T0, x.rows); ++t)
                for (Index b = 0; b < p_; ++b)
                    for (Index c = 0; c < p_; ++c) at(b, c, j) += x(t, b) * x(t - j, c);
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

    void add_bulk(const Signals& x, Index T0) {
        Index F = 256;
        while (F < 8 * L_) F *= 2;
        const Index B = F - 2 * L_, bins = F / 2 + 1, pairs = p_ * (p_ + 1) / 2;
        const Index blocks = (x.rows - T0 + B - 1) / B;
        const Index tasks = (blocks + kBlocksPerTask - 1) / kBlocksPerTask;
        // The cross-spectra of all pairs summed over every block, real parts then imaginary parts:
        // each task sums those of its blocks, and the tasks' sums are added in task order.
        std::vector<double> total(static_cast<std::size_t>(2 * pairs * bins), 0.0);
        InOrderSum<std::vector<double>> sum(tasks, [&](const std::vector<double>& part) {
            for (std::size_t i = 0; i < total.size(); ++i) total[i] += part[i];
        });
        parallel_for(tasks, [&](Index task) {
            // Eigen::FFT's half spectra, several signals per call.
            BatchedRealFft fft(F);
            const Index lanes = BatchedRealFft::lanes();
            std::vector<double> in(static_cast<std::size_t>(lanes * F));
            std::vector<std::complex<double>> out(static_cast<std::size_t>(lanes * bins));
            // a_b: the block of signal b; s_c: signal c from L before to L after the block.
            std::vector<double> a_re(static_cast<std::size_t>(p_ * bins)), a_im(a_re.size()), s_re(a_re.size()),
                s_im(a_re.size());
            // The spectra of samples from .. from + length - 1 (zero beyond the data) of every signal.
            auto transform = [&](Index from, Index length, double* re, double* im) {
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
            std::vector<double> acc(total.size(), 0.0);
            const Index last = std::min(blocks, (task + 1) * kBlocksPerTask);
            for (Index k = task * kBlocksPerTask; k < last; ++k) {
                const Index t = T0 + k * B;
                transform(t, B, a_re.data(), a_im.data());
                transform(t - L_, B + 2 * L_, s_re.data(), s_im.data());
                Index pair = 0;
                for (Index b = 0; b < p_; ++b)
                    for (Index c = b; c < p_; ++c, ++pair) {
                        multiply_add(&a_re[static_cast<std::size_t>(b * bins)], &a_im[static_cast<std::size_t>(b * bins)],
                                     &s_re[static_cast<std::size_t>(c * bins)], &s_im[static_cast<std::size_t>(c * bins)],
                                     &acc[static_cast<std::size_t>(pair * bins)],
                                     &acc[static_cast<std::size_t>((pairs + pair) * bins)], bins);
                    }
            }
            sum.hand_over(task, std::move(acc));
        });

        Eigen::FFT<double> fft;
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(bins));
        std::vector<double> corr(static_cast<std::size_t>(F));
        Index pair = 0;
        for (Index b = 0; b < p_; ++b)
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
    }

    Index L_, p_;
    std::vector<double> sums_;
};

// Gram matrix of the order-L regressors over the window t = L .. rows - 1 (rows > L):
// G(b (L+1) + i, c (L+1) + j) = sum_t x_b(t - i) x_c(t - j). Along each diagonal of a block the
// window slides by one sample, so every entry follows from a lagged sum by edge corrections.
Mat window_gram(const Signals& x, const LaggedSums& sums, Index L) {
    const Index n = L + 1, p = x.p, last = x.rows - 1;
    Mat G(p * n, p * n);
    for (Index b = 0; b < p; ++b)
        for (Index c = 0; c < p; ++c)
            for (Index lag = 0; lag <= L; ++lag) {
                double value = sums(b, c, lag);
                for (Index i = 0; i + lag <= L; ++i) {
                    G(b * n + i, c * n + i + lag) = value;
                    if (i + lag < L)
                        value += x(L - 1 - i, b) * x(L - 1 - i - lag, c) - x(last - i, b) * x(last - i - lag, c);
                }
            }
    for (Index b = 0; b < p; ++b)
        for (Index c = 0; c < p; ++c)
            for (Index i = 1; i < n; ++i)
                for (Index j = 0; j < i; ++j) G(b * n + i, c * n + j) = G(c * n + j, b * n + i);
    return G;
}

// Gram matrix of the order-m regressors over the rows t = from .. to - 1 (all t >= m).
Mat rows_gram(const Signals& x, Index m, Index from, Index to) {
    const Index n = m + 1;
    Mat E(std::max<Index>(0, to - from), x.p * n);
    for (Index t = from; t < to; ++t)
        for (Index b = 0; b < x.p; ++b)
            for (Index i = 0; i < n; ++i) E(t - from, b * n + i) = x(t - i, b);
    return E.transpose() * E;
}

Mat lag_block_rows(const Mat& G, Index n_full, Index n_sub, Index blocks) {
    Mat out(blocks * n_sub, blocks * n_sub);
    for (Index b = 0; b < blocks; ++b)
        for (Index c = 0; c < blocks; ++c) out.block(b * n_sub, c * n_sub, n_sub, n_sub) =
            G.block(b * n_full, c * n_full, n_sub, n_sub);
    return out;
}

// The solution v (v[0] = 1) of a window's weighted normal equations G v = 0 in rows 1 .. end.
// Regressors without energy (zero diagonal: the signal is zero at every time used) are left out
// and get coefficient 0.
SystemSolution solve_window_gram(const Mat& G) {
    std::vector<Index> keep;
    for (Index r = 1; r < G.rows(); ++r)
        if (G(r, r) != 0.0) keep.push_back(r);
    const Index m = static_cast<Index>(keep.size());
    Mat M(m, m);
    Vec rhs(m);
    for (Index j = 0; j < m; ++j) {
        rhs[j] = -G(keep[j], 0);
        for (Index i = 0; i < m; ++i) M(i, j) = G(keep[i], keep[j]);
    }
    SystemSolution out = solve_or_lstsq(M, rhs, true);
    Vec v = Vec::Zero(G.rows());
    v[0] = 1.0;
    for (Index i = 0; i < m; ++i) v[keep[i]] = out.x[i];
    out.x = std::move(v);
    return out;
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
        const LuResult f = lu_factor(M);
        if (!f.singular) return {f.lu.solve(rhs), lu_rcond(f), true};
    }
    return {lstsq(M, rhs, scipy_lstsq_cutoff()).x.col(0), 0.0, false};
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
    const Index p = U.cols() + 1;
    std::vector<Mat> G;
    std::vector<bool> served(distinct.size(), false);
    for (Index m : distinct) G.push_back(Mat::Zero(p * (m + 1), p * (m + 1)));

    if (!distinct.empty()) {
        const Index L = distinct.back();
        ArxWorkspace local;
        std::vector<double>& buffer = (workspace ? *workspace : local).signals;
        for (const ArxSlice& slice : slices) {
            const Index Nsl = slice.rows.size();
            if (Nsl <= distinct.front()) continue;  // no equation for any order
            host.check_interrupt();
            Signals x = slice_signals(U, y, slice.rows, slice.history, delays, std::move(buffer));
            const double weight = slice.weight;
            Mat top;
            if (Nsl > L) top = window_gram(x, LaggedSums(x, L, L), L);
            for (std::size_t k = 0; k < distinct.size(); ++k) {
                const Index m = distinct[k];
                if (Nsl <= m) continue;
                // The order-m window also takes the equations t = m .. L - 1.
                if (m < L) G[k] += weight * rows_gram(x, m, m, std::min(L, Nsl));
                if (Nsl > L) G[k] += weight * (m < L ? lag_block_rows(top, L + 1, m + 1, p) : top);
                served[k] = true;
            }
            buffer = std::move(x.data);
        }
    }

    auto slot = [&](Index m) {
        return static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), m) - distinct.begin());
    };
    for (Index m : orders) {
        if (slices.empty()) throw AxisError("SlInd holds no slice: no data for the order-" + std::to_string(m) + " model");
        if (!served[slot(m)])
            throw ValueError("no slice of SlInd has data for the order-" + std::to_string(m) +
                             " model: each slice needs more than " + std::to_string(m) + " samples");
    }
    // The systems are independent: solve them side by side, then warn in the order of the models.
    std::vector<SystemSolution> solutions(orders.size());
    parallel_for(static_cast<Index>(orders.size()), [&](Index k) {
        solutions[static_cast<std::size_t>(k)] = solve_window_gram(G[slot(orders[static_cast<std::size_t>(k)])]);
    });
    std::vector<ArxModel> models;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        warn_if_ill_conditioned(solutions[k], host);
        models.push_back(model_from_solution(solutions[k].x, orders[k] + 1, U.cols()));
    }
    return models;
}

LaggedProducts lagged_products(const ConstMatRef& U, const ConstVecRef& y, RowRange rows, Index max_lag) {
    const std::vector<std::int64_t> none(static_cast<std::size_t>(U.cols()), 0);
    const Signals x = slice_signals(U, y, rows, 0, none);
    const LaggedSums s(x, max_lag, 0);
    LaggedProducts out{x.p, max_lag, std::vector<double>(static_cast<std::size_t>(x.p * x.p * (max_lag + 1)))};
    for (Index a = 0; a < x.p; ++a)
        for (Index b = 0; b < x.p; ++b)
            for (Index l = 0; l <= max_lag; ++l)
                out.sums[static_cast<std::size_t>((a * x.p + b) * (max_lag + 1) + l)] = s(a, b, l);
    return out;
}

ArxModel solve_window_normal_matrix(const Mat& G, Index order, Index nu, Host& host) {
    const SystemSolution solution = solve_window_gram(G);
    warn_if_ill_conditioned(solution, host);
    return model_from_solution(solution.x, order + 1, nu);
}

Index slice_fft_length(Index n_samples) {
    Index N1 = 1;
    while (N1 < n_samples) N1 *= 2;
    return N1;
}

}  // namespace qx
