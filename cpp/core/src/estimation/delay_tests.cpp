#include "qx/estimation/delay_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/highpass.hpp"

namespace qx {

namespace {

constexpr double diverged_residual = 1e10;
constexpr Index fir_chunk = 4096;

}  // namespace

double delay_trial_error(const Vec& y, const Vec& simulated, const IVec& samples, std::int64_t dly) {
    const Index count = samples.size();
    Vec e(count), yu(count);
    for (Index i = 0; i < count; ++i) {
        const Index t = samples[i] - 1;
        yu[i] = y[t];
        e[i] = y[t] - simulated[t];
    }
    for (Index i = 0; i < count; ++i)
        if (std::abs(e[i]) > diverged_residual) return unusable_delay_error;
    // A single remaining residual has no spread to score.
    const std::int64_t start = dly + kSimulationStartupAfterDelay;
    if (start >= count || count - start < 2) return unusable_delay_error;
    return numpy_var(e.data() + start, count - start, 0) * (1.0 + 0.01 * static_cast<double>(dly)) /
           numpy_var(yu, 0);
}

CvDelayTests::CvDelayTests(const Mat& U, const Vec& y, const UsableSamples& usable, std::int64_t max_delay,
                           const RecordLabels& labels, Host& host)
    : samples_(usable.samples), max_delay_(max_delay) {
    ArxWorkspace products;  // shared by the pieces' lagged products
    const Index N = U.rows();
    if (y.size() != N)
        throw ValueError("the CV has " + std::to_string(y.size()) + " samples, the MVs " + std::to_string(N));
    const double band = highpass_band(N);
    y_ = prepare_usable_cv(y, usable, band, labels).filtered.col(0);
    U_ = prepare_usable_mvs(U, usable, band, labels).filtered;
    pieces_ = equation_pieces(usable.intervals, N);
    for (const EquationPiece& piece : pieces_) {
        if (piece.rows.size() <= delay_model_order) {
            products_.emplace_back();
            continue;
        }
        host.check_interrupt();
        products_.push_back(lagged_products(U_, y_, piece.rows, delay_model_order + max_delay_, &products));
        ++usable_slices_;
    }
    if (usable_slices_ == 0)
        require_slice_longer_than(usable_slice_rows(usable.intervals, N), delay_model_order,
                                  arx_first_samples_skipped, "the order-30 delay models");
}

// Normal matrix of the regressors y(t - i), u_j(t - dly - i), i = 0 .. 30, over the equations
// t = first + 30 .. Nsl - 1 of every piece, each weighted as equation_pieces says: a piece that
// starts an experiment has first = 0 and its MVs shifted inside it with zeros in front, one that
// continues an experiment has first = dly, so that no lag reaches before it (arx_slices). Along a
// diagonal of a block the window slides by one sample, so each diagonal starts from the piece's
// lagged product minus the terms outside the window and then moves by one edge term per entry.
void CvDelayTests::normal_matrix(std::int64_t dly, Eigen::Map<Mat> G) const {
    const Index m = delay_model_order, n = m + 1, p = U_.cols() + 1;
    G.setZero();
    for (std::size_t s = 0; s < pieces_.size(); ++s) {
        const RowRange rows = pieces_[s].rows;
        const Index Nsl = rows.size();
        const Index first = pieces_[s].continues ? dly : 0;
        if (Nsl <= first + m) continue;
        const LaggedProducts& P = products_[s];
        const Index d = std::min<Index>(dly, Nsl);
        const double weight = pieces_[s].weight;
        const double* ys = y_.data() + rows.begin;
        auto signal = [&](Index a) { return a == 0 ? ys : U_.col(a - 1).data() + rows.begin; };
        for (Index a = 0; a < p; ++a) {
            cancellation_point();
            const double* xa = signal(a);
            const Index Da = a == 0 ? 0 : d;
            for (Index b = a; b < p; ++b) {
                const double* xb = signal(b);
                const Index Db = b == 0 ? 0 : d;
                for (Index delta = (a == b ? 0 : -m); delta <= m; ++delta) {
                    const Index i0 = std::max<Index>(0, -delta);
                    const Index l = delta + Db - Da;  // sum over s of x_a(s) x_b(s - l)
                    const auto term = [&](Index t) { return xa[t] * xb[t - l]; };
                    Index lo = std::max({first + m - i0 - Da, Index{0}, l});
                    Index hi = Nsl - 1 - i0 - Da;
                    double W = 0.0;
                    if (lo <= hi) {
                        const Index first = std::max<Index>(0, l), last = std::min(Nsl - 1, Nsl - 1 + l);
                        if (hi - lo + 1 <= (lo - first) + (last - hi)) {
                            for (Index t = lo; t <= hi; ++t) W += term(t);
                        } else {
                            W = l >= 0 ? P(a, b, l) : P(b, a, -l);
                            for (Index t = first; t < lo; ++t) W -= term(t);
                            for (Index t = hi + 1; t <= last; ++t) W -= term(t);
                        }
                    }
                    for (Index i = i0; i <= m && i + delta <= m; ++i) {
                        G(a * n + i, b * n + i + delta) += weight * W;
                        if (lo > hi) continue;  // the window stays empty
                        const Index lo_next = std::max({first + m - i - 1 - Da, Index{0}, l});
                        W -= term(hi);
                        if (lo_next < lo) W += term(lo_next);
                        lo = lo_next;
                        --hi;
                        if (lo > hi) W = 0.0;
                    }
                }
            }
        }
    }
    for (Index c = 0; c < G.cols(); ++c)
        for (Index r = c + 1; r < G.rows(); ++r) G(r, c) = G(c, r);
}

DelayTrial CvDelayTests::run(std::int64_t dly, Host& host) const {
    if (dly < 0 || dly > max_delay_)
        throw ValueError("trial delay " + std::to_string(dly) + " is outside 0 .. " + std::to_string(max_delay_));
    const Index N = U_.rows(), nu = U_.cols();
    DelayTrial trial;
    trial.dly = dly;
    {
        const Index size = (nu + 1) * (delay_model_order + 1);
        BufferPool::Lease buffer = trial_buffers_.borrow(static_cast<std::size_t>(size * size));
        const Eigen::Map<Mat> G(buffer.data(), size, size);
        normal_matrix(dly, G);
        trial.model = solve_window_normal_matrix(G, delay_model_order, nu, host, [&] { normal_matrix(dly, G); });
    }
    const ArxModel& model = trial.model;

    // Every MV carries the same delay, so the simulation is that of the undelayed MVs, shifted:
    // sum_j B_j u_j first, then the common denominator.
    Vec v = Vec::Zero(N);
    for (Index t0 = 0; t0 < N; t0 += fir_chunk) {
        cancellation_point();
        const Index t1 = std::min(N, t0 + fir_chunk);
        for (Index j = 0; j < nu; ++j) {
            const double* u = U_.col(j).data();
            for (Index i = 0; i < model.B.cols(); ++i) {
                const double c = model.B(j, i);
                for (Index t = std::max(t0, i); t < t1; ++t) v[t] += c * u[t - i];
            }
        }
    }
    const Vec w = lfilter(Vec::Ones(1), model.A, v);
    const Index d = std::min<Index>(dly, N);
    Vec simulated = Vec::Zero(N);
    if (w.head(N - d).allFinite())
        simulated.tail(N - d) = w.head(N - d);
    else
        simulated.setConstant(std::numeric_limits<double>::infinity());
    trial.err = delay_trial_error(y_, simulated, samples_, dly);
    return trial;
}

}  // namespace qx
