// Delay estimation: the dead time of every MV/CV pair from a ladder of trial delays. For each CV
// an order-30 ARX model is fitted per trial delay (the same delay on every MV), simulated on the
// CV's usable samples and scored by a delay-penalised simulation error; the best trial delay is
// then refined per MV from the step responses of the chosen model.
//
// All trials of one CV start from the same pre-processed data and shift every MV by the same
// delay, so their normal equations follow from lagged products computed once per CV: the CV-CV
// block does not move, the MV-MV blocks change only by edge terms and the CV-MV blocks read the
// products at lags shifted by the delay.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "qx/drivers/plant_record.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/host.hpp"
#include "qx/signals/dataprep.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

inline constexpr Index delay_model_order = 30;
// Score of a trial whose model diverged or left too few residuals.
inline constexpr double unusable_delay_error = 1e5;
// Longest delay a non-integrating pair gets from the refinement, in down-sampled samples.
inline constexpr std::int32_t longest_refined_delay = 120;

// The trial delays for a CV of n usable down-sampled samples: 18 from 1 to 120, the first 15 below
// 2000 samples and the first 13 below 1000.
std::vector<std::int64_t> trial_delays(Index n_samples);

// Error of a trial from the filtered CV and its simulation at the usable samples (1-based): the
// population variance of the residuals without their first dly + 99, times 1 + 0.01 dly, over that
// of the CV; 1e5 when a residual exceeds 1e10 in magnitude or fewer than two remain.
double delay_trial_error(const Vec& y, const Vec& simulated, const IVec& samples, std::int64_t dly);

struct DelayTrial {
    std::int64_t dly = 0;
    ArxModel model;
    double err = 0.0;
};

// One CV's data, pre-processed once as the identification reads them (see usable_signals.hpp:
// excluded samples are never read), and the lagged products of its slices up to the model order
// plus `max_delay`. A value that is not finite inside the usable intervals raises ValueError.
class CvDelayTests {
public:
    CvDelayTests(const Mat& U, const Vec& y, const UsableSamples& usable, std::int64_t max_delay,
                 const RecordLabels& labels, Host& host);

    // The fitted, simulated and scored trial `dly` (0 .. max_delay).
    DelayTrial run(std::int64_t dly, Host& host) const;

private:
    Mat normal_matrix(std::int64_t dly) const;

    Mat U_;
    Vec y_;
    IVec samples_;
    std::vector<EquationPiece> pieces_;
    std::vector<LaggedProducts> products_;
    std::int64_t max_delay_ = 0;
    Index usable_slices_ = 0;
};

// Index of the chosen trial among errors in ladder order: a trial takes over when 0.99 times its
// error is below the smallest error so far; -1 when no error is finite.
Index choose_delay_trial(const std::vector<double>& errors);

// Extra delays of every MV from the 1000-sample step responses of the chosen model.
std::vector<std::int32_t> extra_delays(const ArxModel& model);

// All trials of one CV (labels.cv_k) in ladder order. Per trial, through `host` in ladder order:
// a check for an interrupt, a debug line, the model's warnings and progress `delta_progress`; the
// first one's line comes before the set-up of the tests, which all trials share. The trials run
// side by side (numerics/parallel.hpp), and the first that fails ends the ladder there. Errors name
// the CV.
std::vector<DelayTrial> test_cv_delays(const Mat& U, const Vec& y, const UsableSamples& usable,
                                       const std::vector<std::int64_t>& ladder, const RecordLabels& labels,
                                       double delta_progress, Host& host);

// Row of the result for one CV from its trials: the chosen trial delay on every MV of an
// integrating CV, else the chosen delay plus the extra delay, at most 120. ValueError when no trial
// has a finite error; a RuntimeWarning when every trial was unusable, since the delays are then no
// estimates. Progress 5 / ny at the end.
std::vector<std::int32_t> refine_cv_delays(const std::vector<DelayTrial>& trials, bool integrating,
                                           const RecordLabels& labels, Index ny, Host& host);

// The arguments of one delay estimation, converted once by the caller, at the rate of the input
// data. The core never writes them.
struct DelayEstimationInput {
    PlantRecord record;             // the data, each CV's slices and the names
    std::vector<bool> integrating;  // per CV: CV_INT == 1
    std::int64_t Tfactor = 1;
};

// ny x nu delays in samples of the input data.
using DelayMatrix = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The whole estimation: normalises the factor, checks the sample counts, warns of ignored slice
// rows, down-samples (progress 1), finds every CV's usable data, tests the CVs' ladders of trial
// delays side by side, each reported as one step of `run_step` (with `trial_host`) in CV order
// (run_cv_steps), refines every CV's delays (progress 100) and scales them back by the factor.
DelayMatrix estimate_delays(const DelayEstimationInput& input, Host& host, Host& trial_host,
                            const CvStepRunner& run_step);

}  // namespace qx
