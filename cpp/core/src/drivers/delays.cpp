#include "qx/drivers/delays.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

namespace {

constexpr std::array<std::int64_t, 18> ladder{1, 3, 5, 7, 9, 11, 13, 15, 18, 22, 28, 32, 40, 50, 65, 80, 100, 120};
constexpr double diverged_residual = 1e10;
constexpr Index step_length = 1000;
constexpr Index fir_chunk = 4096;

}  // namespace

std::vector<std::int64_t> trial_delays(Index n_samples) {
    const std::size_t count = n_samples < 1000 ? 13 : n_samples < 2000 ? 15 : ladder.size();
    return {ladder.begin(), ladder.begin() + static_cast<std::ptrdiff_t>(count)};
}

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
    const std::int64_t start = dly + 99;
    if (start >= count || count - start < 2) return unusable_delay_error;
    return numpy_var(e.data() + start, count - start, 0) * (1.0 + 0.01 * static_cast<double>(dly)) /
           numpy_var(yu, 0);
}

CvDelayTests::CvDelayTests(const Mat& U, const Vec& y, const UsableSamples& usable, std::int64_t max_delay,
                           const RecordLabels& labels, Host& host)
    : samples_(usable.samples), max_delay_(max_delay) {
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
        products_.push_back(lagged_products(U_, y_, piece.rows, delay_model_order + max_delay_));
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
Mat CvDelayTests::normal_matrix(std::int64_t dly) const {
    const Index m = delay_model_order, n = m + 1, p = U_.cols() + 1;
    Mat G = Mat::Zero(p * n, p * n);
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
    return G;
}

DelayTrial CvDelayTests::run(std::int64_t dly, Host& host) const {
    if (dly < 0 || dly > max_delay_)
        throw ValueError("trial delay " + std::to_string(dly) + " is outside 0 .. " + std::to_string(max_delay_));
    const Index N = U_.rows(), nu = U_.cols();
    DelayTrial trial;
    trial.dly = dly;
    trial.model = solve_window_normal_matrix(normal_matrix(dly), delay_model_order, nu, host);
    const ArxModel& model = trial.model;

    // Every MV carries the same delay, so the simulation is that of the undelayed MVs, shifted:
    // sum_j B_j u_j first, then the common denominator.
    Vec v = Vec::Zero(N);
    for (Index t0 = 0; t0 < N; t0 += fir_chunk) {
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

Index choose_delay_trial(const std::vector<double>& errors) {
    double err_min = std::numeric_limits<double>::infinity();
    Index chosen = -1;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const double err = errors[i];
        if (0.99 * err < err_min) {
            chosen = static_cast<Index>(i);
            if (err < err_min) err_min = err;
        }
    }
    return chosen;
}

std::vector<std::int32_t> extra_delays(const ArxModel& model) {
    const Index nu = model.B.rows();
    const Vec ones = Vec::Ones(step_length);
    Mat steps(step_length, nu);
    for (Index j = 0; j < nu; ++j) steps.col(j) = lfilter(Vec(model.B.row(j).transpose()), model.A, ones).cwiseAbs();
    const double stpmax = nu > 0 ? steps.maxCoeff() : 0.0;
    std::vector<std::int32_t> extra(static_cast<std::size_t>(nu), 0);
    for (Index j = 0; j < nu; ++j) {
        const auto s = steps.col(j);
        const double peak = s.maxCoeff();
        if (!(peak > 0.15 * stpmax)) continue;
        Index p = 0;
        for (Index t = 1; t < step_length; ++t)
            if (s[t] > s[p]) p = t;
        if (p == 0) continue;
        Index p0 = -1;
        for (Index t = 0; t < p && p0 < 0; ++t)
            if (s[t] > 0.07 * peak) p0 = t;
        if (p0 <= 0) continue;
        Index q = -1;
        for (Index t = p0; t >= 0 && q < 0; --t)
            if (s[t] <= 0.03 * peak) q = t;
        if (q >= 0) extra[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(std::max<Index>(q - 3, 0));
    }
    return extra;
}

namespace {

// The MVs whose delays the trials of one CV can tell: those that move inside its usable data. The
// others are left out with a RuntimeWarning; a CV left without MVs is refused.
std::vector<Index> moving_mvs(const Mat& U, const UsableSamples& usable, const RecordLabels& labels, Host& host) {
    std::vector<Index> all(static_cast<std::size_t>(U.cols()));
    for (Index j = 0; j < U.cols(); ++j) all[static_cast<std::size_t>(j)] = j;
    if (usable.samples.size() == 0) return all;  // the preparation names that fault itself
    const std::vector<Index> still = still_columns(U, all, usable.intervals);
    if (still.empty()) return all;
    if (still.size() == all.size())
        throw ValueError(still_mvs_text(still, labels, "this CV") + ": no MV is left to estimate its delays");
    host.warn(WarningKind::runtime, still_mvs_text(still, labels, labels.cv()) +
                                        ": the delay tests leave " + (still.size() > 1 ? "them" : "it") +
                                        " out, and " + (still.size() > 1 ? "they get" : "it gets") +
                                        " the CV's trial delay");
    std::vector<Index> moving;
    std::set_difference(all.begin(), all.end(), still.begin(), still.end(), std::back_inserter(moving));
    return moving;
}

}  // namespace

std::vector<DelayTrial> test_cv_delays(const Mat& U, const Vec& y, const UsableSamples& usable,
                                       const std::vector<std::int64_t>& delays, const RecordLabels& labels,
                                       double delta_progress, Host& host) {
    std::vector<DelayTrial> trials;
    if (delays.empty()) return trials;
    const auto announce = [&](std::int64_t dly) {
        host.check_interrupt();
        host.log(LogLevel::debug, "Identifying CV " + std::to_string(labels.cv_k + 1) + " and Delay " +
                                      std::to_string(dly) + " (PID " + std::to_string(::getpid()) + ")...");
    };
    // The first trial sets up what all of them read.
    announce(delays.front());
    std::vector<Index> inputs;
    Mat moving;  // the MVs that move, where some do not
    std::optional<CvDelayTests> tests;
    naming_cv(labels, [&] {
        warn_if_few_usable_samples(usable, labels, host);
        inputs = moving_mvs(U, usable, labels, host);
        const bool all = static_cast<Index>(inputs.size()) == U.cols();
        if (!all) moving = U(Eigen::all, inputs);
        const std::int64_t longest = *std::max_element(delays.begin(), delays.end());
        tests.emplace(all ? U : moving, y, usable, longest, labels, host);
    });
    // The trials are independent: run them side by side, each recording what it reports, then report
    // in ladder order, stopping at the first trial that failed as one trial after another would.
    const auto count = static_cast<Index>(delays.size());
    std::vector<DelayTrial> runs(delays.size());
    std::vector<RecordedHost> recorded(delays.size());
    std::vector<std::exception_ptr> errors(delays.size());
    parallel_for(count, [&](Index i) {
        const auto at = static_cast<std::size_t>(i);
        try {
            runs[at] = naming_cv(labels, [&] { return tests->run(delays[at], recorded[at]); });
        } catch (...) {
            errors[at] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < delays.size(); ++i) {
        if (i > 0) announce(delays[i]);
        recorded[i].replay(host);
        if (errors[i]) std::rethrow_exception(errors[i]);
        DelayTrial& trial = runs[i];
        if (static_cast<Index>(inputs.size()) != U.cols()) {
            // An MV left out has a zero B row, as an MV a model does not use.
            Mat B = Mat::Zero(U.cols(), trial.model.B.cols());
            for (std::size_t j = 0; j < inputs.size(); ++j)
                B.row(inputs[j]) = trial.model.B.row(static_cast<Index>(j));
            trial.model.B = std::move(B);
        }
        trials.push_back(std::move(trial));
        host.progress_delta(delta_progress);
    }
    return trials;
}

std::vector<std::int32_t> refine_cv_delays(const std::vector<DelayTrial>& trials, bool integrating,
                                           const RecordLabels& labels, Index ny, Host& host) {
    std::vector<double> errors;
    for (const DelayTrial& t : trials) errors.push_back(t.err);
    const Index chosen = choose_delay_trial(errors);
    if (chosen < 0)
        throw ValueError("No valid delay model for " + labels.cv() +
                         ": every trial delay gave a non-finite error");
    const DelayTrial& best = trials[static_cast<std::size_t>(chosen)];
    if (std::all_of(errors.begin(), errors.end(), [](double e) { return e == unusable_delay_error; }))
        host.warn(
            WarningKind::runtime,
            labels.cv() +
                ": no trial delay fitted (every trial model diverged or left too few residuals), so its "
                "delays are not estimates: the longest trial delay " +
                std::to_string(best.dly) + " is returned");
    const std::vector<std::int32_t> extra = extra_delays(best.model);
    const auto chosen_delay = static_cast<std::int32_t>(best.dly);
    std::vector<std::int32_t> row(extra.size(), chosen_delay);
    if (!integrating)
        for (std::size_t j = 0; j < extra.size(); ++j) row[j] = std::min(chosen_delay + extra[j], longest_refined_delay);
    host.progress_delta(5.0 / static_cast<double>(ny));
    return row;
}

DelayMatrix estimate_delays(const DelayEstimationInput& input, Host& host, Host& trial_host,
                            const CvStepRunner& run_step) {
    const ParallelSection workers;
    const PlantRecord& record = input.record;
    const auto factor = static_cast<std::int64_t>(normalize_sampling_factor(static_cast<double>(input.Tfactor)));
    require_equal_sample_counts(record);
    // Still at the rate of the caller's data, so the warning quotes the rows as they were given.
    warn_ignored_slice_rows(record, host);
    const RecordAtRate rate(record, factor);
    host.progress(1.0);
    const std::vector<CvUsableData> cvs = rate.usable_data();
    for (const CvUsableData& cv : cvs) warn_too_short_stretches(cv, host);
    const auto ny = static_cast<Index>(cvs.size());
    if (input.integrating.size() < cvs.size()) throw IndexError("list index out of range");

    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    // The CVs' trials run side by side, each CV holding a few copies of the MVs (the filtered MVs,
    // the MVs that move, the simulations of its trials).
    std::vector<std::vector<DelayTrial>> trials(cvs.size());
    const double cv_bytes =
        4.0 * sizeof(double) * static_cast<double>(rate.samples()) * static_cast<double>(rate.U().cols() + 1);
    const Index slots = concurrent_cvs(ny, cv_bytes);
    run_cv_steps(0, ny, slots, run_step, trial_host, [&](Index k, Index, Host& cv_host) {
        const CvUsableData& cv = cvs[static_cast<std::size_t>(k)];
        // The ladder follows the samples the CV has: excluded ones are no data.
        const std::vector<std::int64_t> ladder = trial_delays(cv.usable.samples.size());
        const double delta = 94.0 / (static_cast<double>(ny) * static_cast<double>(ladder.size()));
        const Vec y = rate.Y().col(k);
        trials[static_cast<std::size_t>(k)] =
            test_cv_delays(rate.U(), y, cv.usable, ladder, cv.labels, delta, cv_host);
    });

    DelayMatrix delays(ny, rate.U().cols());
    for (Index k = 0; k < ny; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const std::vector<std::int32_t> row =
            refine_cv_delays(trials[at], input.integrating[at], cvs[at].labels, ny, host);
        for (Index j = 0; j < delays.cols(); ++j) delays(k, j) = row[static_cast<std::size_t>(j)];
    }
    host.progress(100.0);
    if (factor > 1)
        for (Index k = 0; k < ny; ++k)
            for (Index j = 0; j < delays.cols(); ++j)
                delays(k, j) = static_cast<std::int32_t>(delays(k, j) * factor);
    return delays;
}

}  // namespace qx
