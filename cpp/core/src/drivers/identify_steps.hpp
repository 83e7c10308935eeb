// The steps of the identification and the pieces they share, for its own sources (and the core's
// native checks): callers use qx/drivers/identify.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/host.hpp"
#include "qx/models/statespace.hpp"
#include "qx/types.hpp"

namespace qx {

// Leading grid points handed to the low-order fit: all of them, since the linear part alone has a
// single point below 0.03 rad/sample, too coarse for slow plants.
inline constexpr Index low_order_grid_points = 175;
// Floor of the low-pass weighting of the error bounds.
inline constexpr double bound_weight_floor = 0.1;

// The stored noise sequence brought to n values (repeated from its start or cut), coloured by
// 1 / (1 - 0.8 q^-1) and divided by its sample standard deviation. ValueError when the result
// has no spread.
Vec dither_sequence(const Vec& noise, Index n);

// Final prediction error (Nk + p) / (Nk - p) * tail variance of an order's simulation error,
// p = (nv + 1)(n + 1); an order with p >= Nk cannot be fitted (+inf).
double final_prediction_error(Index usable, Index n_mvs, Index order, double tail_variance);

// Sample variance of e at the positions `kept` (ascending) that it reaches; 1e20 when fewer than
// two remain.
double tail_variance(const Vec& e, const std::vector<Index>& kept);

// The identification's progress in percent: 0 once the factor is valid; then points added: 1 once
// the record is open, 98 shared by the CVs (each adds its share when its identification ends) and
// 1 once their models are joined; 100 at the end.
struct IdentificationProgress {
    double start = 0.0, opened = 1.0, cvs = 98.0, joined = 1.0, end = 100.0;
};
inline constexpr IdentificationProgress identification_progress{};

// The steps of identify_model, in its order:
//
// The opening of the record for the identification: progress as identification_progress says, and
// the checks of the step sizes' shape and the delays' (check_identification_sizes) before the
// delays are brought to the rate of the work (delays_at_rate, into `delays`).
RecordOpening identification_opening(const IdentificationInput& input, IMat& delays);

// ValueError when the step sizes' shape differs from the MV data's, or the delays do not have one
// row per CV and one column per MV.
void check_identification_sizes(const IdentificationInput& input);

// The adjusted delays in whole samples at the rate of the work: rounded (matlab_round) after
// down-sampling.
IMat delays_at_rate(const IMat& Delay, std::int64_t factor);

// One task per CV of the open record, with the delays at the rate of the work: refuses a value
// that is not finite in what a CV's identification reads, then screens every CV's usable data
// (screen_usable_data: the few-usable-samples warning, and the MVs that hardly move left out of
// its model with a RuntimeWarning).
std::vector<CvTask> prepare_identification(const IdentificationInput& input, OpenRecord& open, const IMat& delays,
                                           Host& host);

// The bytes that the identification of the tasks holds (tasks not empty): per CV worked on at once,
// and once for what the slots share where they start from the first task's prepared work (`shared`:
// later tasks have its usable intervals). Each slot keeps the record's MVs prepared for its CVs'
// intervals, every MV whatever the models take, and the spectra of its models' MVs, unless the
// slots share them.
struct IdentificationBytes {
    double per_cv = 0.0, shared = 0.0;
};
IdentificationBytes identification_bytes(const std::vector<CvTask>& tasks, bool shared);

// The identification of every task, several at a time (run_cv_steps), each reported as one step of
// `run_step` in task order; the MVs prepared for one CV, their spectra and the work buffers serve
// the next CV that runs in the same slot. Logs the start of the run.
std::vector<CvResult> identify_cvs(const std::vector<CvTask>& tasks, Host& host, Host& cv_host,
                                   const CvStepRunner& run_step, const NoiseSource& stored_noise);

// Joins the per-CV results (in CV order) into one model; `factor` is the down-sampling factor
// of the work. Errors name the CV.
MimoModelSet assemble_model(const std::vector<CvResult>& results, const IdentificationInput& input,
                            std::int64_t factor, Index nu, Host& host);

// ---- Pieces shared by the steps above ------------------------------------------------------

// Step responses of length `length` to every input from a zero state, column k nu + j for output
// k and input j, each shifted down by delays(k, j) samples (ValueError "Invalid delay Delay[k,j] =
// d" for a delay below 0 or not below `length`).
RowMat step_responses(const StateSpace& model, Index length, const IMat& delays);
// The same into `out`, whose rows give the length (ny nu columns; any values on entry).
void step_responses(const StateSpace& model, const IMat& delays, Eigen::Ref<RowMat> out);

}  // namespace qx
