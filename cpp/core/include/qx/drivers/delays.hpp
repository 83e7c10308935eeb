// Delay estimation: the dead time of every MV/CV pair from a ladder of trial delays. For each CV
// an order-30 ARX model is fitted per trial delay (the same delay on every MV), simulated on the
// CV's usable samples and scored by a delay-penalised simulation error (qx/estimation/delay_tests.hpp);
// the best trial delay is then refined per MV from the step responses of the chosen model.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "qx/drivers/cv_steps.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/estimation/delay_tests.hpp"
#include "qx/host.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// Longest delay a non-integrating pair gets from the refinement, in down-sampled samples.
inline constexpr std::int32_t longest_refined_delay = 120;

// The trial delays for a CV of n usable down-sampled samples: 18 from 1 to 120, the first 15 below
// 2000 samples and the first 13 below 1000.
std::vector<std::int64_t> trial_delays(Index n_samples);

// Index of the chosen trial among errors in ladder order: a trial takes over when 0.99 times its
// error is below the smallest error so far; -1 when no error is finite.
Index choose_delay_trial(const std::vector<double>& errors);

// Extra delays of every MV from the 1000-sample step responses of the chosen model.
std::vector<std::int32_t> extra_delays(const ArxModel& model);

// The screening of every CV's usable data for the delay tests (screen_usable_data): an MV that
// hardly moves in a CV's usable data is left out of its tests and gets the CV's trial delay.
void screen_for_delay_tests(std::vector<CvUsableData>& cvs, const Mat& U, Host& host);

// All trials of one CV (labels.cv_k) in ladder order, on the MVs `inputs` (ascending; the others
// get zero B rows). Per trial, through `host` in ladder order: a check for an interrupt, a debug
// line, the model's warnings and progress `delta_progress`; the first one's line comes before the
// set-up of the tests, which all trials share. The trials run side by side (numerics/parallel.hpp),
// and the first that fails ends the ladder there. Errors name the CV. A failure hands the tests'
// buffers to a thread that frees them (release_in_background), along with `budget`, the share of
// the memory budget that counts them, if any.
std::vector<DelayTrial> test_cv_delays(const Mat& U, const Vec& y, const UsableSamples& usable,
                                       const std::vector<Index>& inputs, const std::vector<std::int64_t>& ladder,
                                       const RecordLabels& labels, double delta_progress, Host& host,
                                       std::shared_ptr<const BudgetShare> budget = nullptr);

// Row of the result for one CV from its trials: the chosen trial delay on every MV of an
// integrating CV, else the chosen delay plus the extra delay, at most 120. ValueError when no trial
// has a finite error; a RuntimeWarning when every trial was unusable, since the delays are then no
// estimates. Progress 5 / ny at the end.
std::vector<std::int32_t> refine_cv_delays(const std::vector<DelayTrial>& trials, bool integrating,
                                           const RecordLabels& labels, Index ny, Host& host);

// ny x nu delays in samples of the input data.
using DelayMatrix = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The whole estimation on the record as the caller gave it: opens the record (open_record, progress
// 1, reading the CVs' arguments from `arguments`), screens every CV's usable data
// (screen_for_delay_tests), tests each CV's ladder of trial delays as one step of `run_step` (with
// `trial_host`), refines every CV's delays (progress 100) and scales them back by the factor.
DelayMatrix estimate_delays(PlantRecord& record, CallArguments& arguments, Host& host, Host& trial_host,
                            const CvStepRunner& run_step);

}  // namespace qx
