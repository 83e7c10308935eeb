#include "qx/drivers/delays.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "qx/drivers/cv_steps.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

namespace {

constexpr std::array<std::int64_t, 18> ladder{1, 3, 5, 7, 9, 11, 13, 15, 18, 22, 28, 32, 40, 50, 65, 80, 100, 120};
constexpr Index step_length = 1000;

// What the delay tests hold, measured by the peak memory of estdelayon on 100 MVs x 16 CVs of 50,000
// samples on 8 processors beside the record: 0.83 GB with one CV at a time, 1.71 GB with eight (1.33
// and 1.45 GB with two and four). The trials' normal matrices (78 MB each there) are borrowed one per
// thread at work, whatever the CVs at once: 8 of them make most of what one CV alone held. Each
// further CV added 126 MB, 25 bytes per sample and MV (or CV): its filtered MVs, its slices' lagged
// products and the signals and spectra they are summed from.
constexpr double kDelayCvBytesPerValue = 25.0;

// The delay estimation's progress in percent: 1 once the record is open; then points added: 94
// shared by the trials of all CVs and 5 shared by the CVs' refinements; 100 at the end.
struct DelayProgress {
    double opened = 1.0, trials = 94.0, refinement = 5.0, end = 100.0;
};
constexpr DelayProgress delay_progress{};

}  // namespace

std::vector<std::int64_t> trial_delays(Index n_samples) {
    const std::size_t count = n_samples < 1000 ? 13 : n_samples < 2000 ? 15 : ladder.size();
    return {ladder.begin(), ladder.begin() + static_cast<std::ptrdiff_t>(count)};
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

std::string tests_leave_out(bool several) {
    return std::string("the delay tests leave ") + (several ? "them out, and they get" : "it out, and it gets") +
           " the CV's trial delay";
}

}  // namespace

void screen_for_delay_tests(std::vector<CvUsableData>& cvs, const Mat& U, Host& host) {
    screen_usable_data(cvs, U, {tests_leave_out, "no MV is left to estimate its delays"}, host);
}

std::vector<DelayTrial> test_cv_delays(const Mat& U, const Vec& y, const UsableSamples& usable,
                                       const std::vector<Index>& inputs, const std::vector<std::int64_t>& delays,
                                       const RecordLabels& labels, double delta_progress, Host& host,
                                       std::shared_ptr<const BudgetShare> budget) {
    std::vector<DelayTrial> trials;
    if (delays.empty()) return trials;
    const auto announce = [&](std::int64_t dly) {
        host.check_interrupt();
        host.log(LogLevel::debug, "Identifying CV " + std::to_string(labels.cv_k + 1) + " and Delay " +
                                      std::to_string(dly) + " (PID " + std::to_string(::getpid()) + ")...");
    };
    // The first trial sets up what all of them read.
    announce(delays.front());
    const bool all = static_cast<Index>(inputs.size()) == U.cols();
    Mat moving;  // the MVs that move, where some do not
    std::unique_ptr<CvDelayTests> tests;
    naming_cv(labels, [&] {
        if (!all) moving = U(Eigen::all, inputs);
        const std::int64_t longest = *std::max_element(delays.begin(), delays.end());
        tests = std::make_unique<CvDelayTests>(all ? U : moving, y, usable, longest, labels, host);
    });
    // The trials are independent: run them side by side, each recording what it reports, and report
    // them in ladder order, ending at the first trial that fails as one trial after another would.
    std::vector<DelayTrial> runs(delays.size());
    try {
        parallel_for_recorded(
            static_cast<Index>(delays.size()), static_cast<Index>(delays.size()),
            [&](Index i, Index, Host& trial_host) {
                const auto at = static_cast<std::size_t>(i);
                runs[at] = naming_cv(labels, [&] { return tests->run(delays[at], trial_host); });
            },
            [&](Index i, const RecordedItem& trial_calls) {
                const auto at = static_cast<std::size_t>(i);
                if (i > 0) announce(delays[at]);
                trial_calls.replay(host);
                DelayTrial& trial = runs[at];
                if (!all) {
                    // An MV left out has a zero B row, as an MV a model does not use.
                    Mat B = Mat::Zero(U.cols(), trial.model.B.cols());
                    for (std::size_t j = 0; j < inputs.size(); ++j)
                        B.row(inputs[j]) = trial.model.B.row(static_cast<Index>(j));
                    trial.model.B = std::move(B);
                }
                trials.push_back(std::move(trial));
                host.progress_delta(delta_progress);
            });
    } catch (...) {
        // Ctrl-C or a failing trial: raise now, and let the CV's products and normal matrices go back
        // to the kernel meanwhile, the call's share of the budget kept until they are gone.
        release_in_background(std::move(tests), std::move(budget));
        throw;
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
    host.progress_delta(delay_progress.refinement / static_cast<double>(ny));
    return row;
}

DelayMatrix estimate_delays(PlantRecord& record, CallArguments& arguments, Host& host, Host& trial_host,
                            const CvStepRunner& run_step) {
    OpenRecord open = open_record(record, arguments, {std::nullopt, delay_progress.opened, {}}, host);
    screen_for_delay_tests(open.cvs, open.rate.U(), host);
    const RecordAtRate& rate = open.rate;
    const std::vector<CvUsableData>& cvs = open.cvs;
    const auto ny = static_cast<Index>(cvs.size());

    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    // The CVs' trials run side by side: each CV at once holds its buffers, and the trials at work a
    // normal matrix per worker.
    std::vector<std::vector<DelayTrial>> trials(cvs.size());
    const auto signals = static_cast<double>(rate.U().cols() + 1);
    const double cv_bytes = kDelayCvBytesPerValue * static_cast<double>(rate.samples()) * signals;
    const double unknowns = static_cast<double>(delay_model_order + 1) * signals;
    const double trial_bytes = sizeof(double) * unknowns * unknowns * static_cast<double>(worker_count());
    ConcurrentCvs slots(ny, cv_bytes, trial_bytes);
    // The call's share of the budget, which the CVs' tests handed to threads of their own by an error
    // or an interrupt keep until they are freed: given back when the last of them is done.
    const auto budget = std::make_shared<const BudgetShare>(slots.take_share());
    run_cv_steps(0, ny, slots.count(), run_step, trial_host, [&](Index k, Index, Host& cv_host) {
        const CvUsableData& cv = cvs[static_cast<std::size_t>(k)];
        // The ladder follows the samples the CV has: excluded ones are no data.
        const std::vector<std::int64_t> ladder = trial_delays(cv.usable.samples.size());
        const double delta =
            delay_progress.trials / (static_cast<double>(ny) * static_cast<double>(ladder.size()));
        const Vec y = rate.Y().col(k);
        trials[static_cast<std::size_t>(k)] =
            test_cv_delays(rate.U(), y, cv.usable, cv.inputs, ladder, cv.labels, delta, cv_host, budget);
    });

    DelayMatrix delays(ny, rate.U().cols());
    for (Index k = 0; k < ny; ++k) {
        const auto at = static_cast<std::size_t>(k);
        const std::vector<std::int32_t> row =
            refine_cv_delays(trials[at], record.cvs[at].integrating, cvs[at].labels, ny, host);
        for (Index j = 0; j < delays.cols(); ++j) delays(k, j) = row[static_cast<std::size_t>(j)];
    }
    host.progress(delay_progress.end);
    const std::int64_t factor = rate.factor();
    if (factor > 1)
        for (Index k = 0; k < ny; ++k)
            for (Index j = 0; j < delays.cols(); ++j)
                delays(k, j) = static_cast<std::int32_t>(delays(k, j) * factor);
    return delays;
}

}  // namespace qx
