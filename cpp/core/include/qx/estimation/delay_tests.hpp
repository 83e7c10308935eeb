// The trial delays of one CV: for each, an order-30 ARX model with the same delay on every MV,
// simulated on the CV's usable samples and scored by a delay-penalised simulation error.
//
// All trials of one CV start from the same pre-processed data and shift every MV by the same
// delay, so their normal equations follow from lagged products computed once per CV: the CV-CV
// block does not move, the MV-MV blocks change only by edge terms and the CV-MV blocks read the
// products at lags shifted by the delay.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/estimation/arx.hpp"
#include "qx/estimation/equation_pieces.hpp"
#include "qx/host.hpp"
#include "qx/numerics/buffer_pool.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

inline constexpr Index delay_model_order = 30;
// Score of a trial whose model diverged or left too few residuals.
inline constexpr double unusable_delay_error = 1e5;

// Error of a trial from the filtered CV and its simulation at the usable samples (1-based): the
// population variance of the residuals without their first dly + kSimulationStartupAfterDelay,
// times 1 + 0.01 dly, over that of the CV; 1e5 when a residual exceeds 1e10 in magnitude or fewer
// than two remain.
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
    void normal_matrix(std::int64_t dly, Eigen::Map<Mat> G) const;

    Mat U_;
    Vec y_;
    IVec samples_;
    std::vector<EquationPiece> pieces_;
    std::vector<LaggedProducts> products_;
    std::int64_t max_delay_ = 0;
    Index usable_slices_ = 0;
    // The normal matrices of the trials running: each trial borrows one while it solves it, so that the
    // CV's trials map about one per thread at work rather than one each.
    mutable BufferPool trial_buffers_;
};

}  // namespace qx
