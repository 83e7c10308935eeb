#include "qx/frequency/loworder.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "qx/errors.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/frequency/reduction.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// Candidate orders and pass counts: an integrating CV keeps to low orders, and lower orders get
// more passes because their reweighting moves further.
constexpr Index kMaxOrderIntegrating = 7, kPassConstantIntegrating = 7;
constexpr Index kMaxOrder = 12, kPassConstant = 10;
constexpr Index kPassOffset = 15;

// A simulation error this large counts as diverged and scores kDivergedScore.
constexpr double kDivergenceLimit = 1e31, kDivergedScore = 1e30;
// An error variance this many times the CV's own marks a useless model, scored this many times worse.
constexpr double kUselessRatio = 30.0, kUselessFactor = 30.0;
constexpr double kOrderPenalty = 0.01;
// The criterion skips at most this many start-up samples of the simulation (a tenth of the data).
constexpr Index kMaxStartup = 100;

void check_bounds(const Mat& bounds) {
    for (Index j = 0; j < bounds.cols(); ++j)
        for (Index f = 0; f < bounds.rows(); ++f) {
            const double b = bounds(f, j);
            if (!(b > 0.0) || !std::isfinite(b))
                throw ValueError("BNDk must hold positive finite bounds: entry (" + std::to_string(f) + ", " +
                                 std::to_string(j) + ") is " + std::to_string(b));
        }
}

// Positions of the usable samples (rows) that the criterion counts: all but the simulation's
// start-up, up to a tenth of the data at the start of the first interval and restarts.simulation
// at every later one.
std::vector<Index> criterion_positions(const std::vector<Index>& rows, const IntervalRestarts& restarts) {
    const auto N = static_cast<Index>(rows.size());
    const Index startup = std::min(static_cast<Index>(std::nearbyint(static_cast<double>(N) / 10.0)), kMaxStartup);
    const Index start = std::max<Index>(startup - 1, 0);
    if (restarts.simulation > 0) return positions_after_startups(rows, start, restarts.simulation);
    std::vector<Index> kept;
    for (Index i = start; i < N; ++i) kept.push_back(i);
    return kept;
}

// The final-prediction-error criterion of a candidate with p parameters (p < N) from its simulation
// error e over the usable samples, counted at the positions `kept`; var_y is the variance of the
// whole CV.
double criterion(const Vec& e, const std::vector<Index>& kept, Index n, Index p, double var_y) {
    for (Index i = 0; i < e.size(); ++i)
        if (!(std::fabs(e[i]) < kDivergenceLimit)) return kDivergedScore;
    const Index N = e.size();
    const double fpe_factor = static_cast<double>(N + p) / static_cast<double>(N - p);
    const double FOEk = fpe_factor * numpy_var(take_rows(e, kept), 0);
    double score = FOEk * (1.0 + kOrderPenalty * static_cast<double>(n));
    if (numpy_var(e, 0) / var_y > kUselessRatio) score = score * kUselessFactor;
    return score;
}

// numpy.argmin: the first NaN if there is one, else the first smallest value.
Index argmin(const std::vector<double>& values) {
    Index best = 0;
    for (Index i = 0; i < static_cast<Index>(values.size()); ++i) {
        if (std::isnan(values[i])) return i;
        if (values[i] < values[best]) best = i;
    }
    return best;
}

}  // namespace

LowOrderModel low_order_model(const Vec& Ah, const Mat& Bh, const Mat& U, const Vec& y,
                              const std::vector<Index>& delays, const IVec& samples, const Mat& bounds, const Vec& w,
                              bool integrating) {
    usable_rows(samples, y.size());  // the sample numbers are checked before the model
    return low_order_model(Ah, Bh, U, y, delays, samples, bounds, w, integrating,
                           arx_prediction_errors(Ah, Bh, U, y, delays));
}

LowOrderModel low_order_model(const Vec& Ah, const Mat& Bh, const Mat& U, const Vec& y,
                              const std::vector<Index>& delays, const IVec& samples, const Mat& bounds, const Vec& w,
                              bool integrating, const Vec& residual, const IntervalRestarts& restarts) {
    if (residual.size() != y.size())
        throw ValueError("low_order_model: the prediction errors must have one entry per sample of y");
    const std::vector<Index> rows = usable_rows(samples, y.size());
    const Index N = static_cast<Index>(rows.size());
    const Index hi_ord = Ah.size() - 1;
    Index max_order = integrating ? kMaxOrderIntegrating : kMaxOrder;
    Index pass_constant = integrating ? kPassConstantIntegrating : kPassConstant;
    if (hi_ord <= kMaxOrder) {
        max_order = hi_ord;
        pass_constant = kPassConstant;
    }
    const Index nu = U.cols();

    const Index lam_start = std::min(std::max<Index>(hi_ord, 0), N);
    double lam = 0.0;
    if (restarts.prediction > 0) {
        std::vector<Index> counted;
        for (const Index i : positions_after_startups(rows, lam_start, restarts.prediction))
            counted.push_back(rows[static_cast<std::size_t>(i)]);
        lam = numpy_var(take_rows(residual, counted), 0);
    } else {
        const Vec usable_residual = take_rows(residual, rows);
        lam = numpy_var(usable_residual.data() + lam_start, N - lam_start, 0);
    }

    // The bound table is the reduction's weighting: it must fit the MVs and the grid, and a bound
    // that is not a positive number would give an infinite or meaningless weight.
    check_reduction_arguments(nu, w.size(), bounds, bounds, 1, 1);
    check_bounds(bounds);
    // Later passes weigh by 1/bounds, the first by the noise level over the bounds.
    const Mat weight = bounds.cwiseInverse();
    Vec one = Vec::Zero(Ah.size());
    one[0] = 1.0;
    const CVec noise_response = rational_response(one, Ah, w);
    Mat weight1(w.size(), nu);
    for (Index f = 0; f < w.size(); ++f) {
        const double Atf = std::hypot(noise_response[f].real(), noise_response[f].imag());
        const double noise_level = std::sqrt(Atf * Atf * lam);
        for (Index j = 0; j < nu; ++j) weight1(f, j) = noise_level / bounds(f, j);
    }

    if (max_order < 1) throw ValueError("attempt to get argmin of an empty sequence");
    // A candidate needs fewer parameters than samples for its criterion to mean anything; the
    // parameter count grows with the order, so the feasible candidates are the lowest ones.
    Index max_feasible = 0;
    while (max_feasible < max_order && (nu + 1) * (max_feasible + 2) < N) ++max_feasible;
    if (max_feasible == 0)
        throw ValueError("Not enough data for any candidate order: every candidate has at least as many "
                         "parameters as there are usable samples (" +
                         std::to_string(N) + ")");

    const ReductionGrid grid = reduction_grid(Ah, Bh, w, std::min(max_feasible, hi_ord - 1));
    const double var_y = numpy_var(y, 0);
    std::vector<double> scores(max_order, std::numeric_limits<double>::infinity());
    std::vector<LowOrderModel> candidates(max_order);
    // The candidates are independent: each is reduced on its own thread, and all are simulated at once.
    parallel_for(max_feasible, [&](Index c) {
        const Index n = c + 1;
        if (n < hi_ord) {
            BoxJenkinsFit fit = reduce_on_grid(grid, weight, weight1, n, pass_constant + kPassOffset - n, false);
            candidates[c] = {std::move(fit.A), std::move(fit.B)};
        } else {
            candidates[c] = {Ah, Bh};
        }
    });
    std::vector<Vec> A;
    std::vector<Mat> B;
    for (Index c = 0; c < max_feasible; ++c) {
        A.push_back(candidates[c].A);
        B.push_back(candidates[c].B);
    }
    const Mat simulated = simulate_miso_models(A, B, U, delays);
    const std::vector<Index> kept = criterion_positions(rows, restarts);
    parallel_for(max_feasible, [&](Index c) {
        Vec error(N);
        for (Index i = 0; i < N; ++i) error[i] = y[rows[i]] - simulated(rows[i], c);
        scores[c] = criterion(error, kept, c + 1, (nu + 1) * (c + 2), var_y);
    });
    return candidates[argmin(scores)];
}

}  // namespace qx
