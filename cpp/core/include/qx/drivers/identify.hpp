// Online identification: one multivariable model from plant test data. For every CV, in turn, the
// data are centred, scaled, high-pass filtered and dithered; ARX models of orders 20, 30 and 40 are
// fitted and the final prediction error picks one; its error bounds and grades and a low-order
// model follow. The low-order models are joined into one state-space model at the rate of the
// input data, in engineering units, and checked by gains, step responses, model lengths and an
// open-loop simulation of every CV.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qx/drivers/plant_record.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/host.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/models/statespace.hpp"
#include "qx/signals/dataprep.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// The frequency grid of the identification: 100 linear points pi * (1e-6 .. 1) followed by 75
// logarithmic points pi * 10^(-4 .. 0).
inline constexpr Index identification_grid_points = 175;
// Leading grid points handed to the low-order fit: all of them, since the linear part alone has a
// single point below 0.03 rad/sample, too coarse for slow plants.
inline constexpr Index low_order_grid_points = 175;
// Floor of the low-pass weighting of the error bounds.
inline constexpr double bound_weight_floor = 0.1;
// Length of the step responses of the result.
inline constexpr Index step_response_length = 6000;

Vec identification_grid();

// The stored noise sequence brought to n values (repeated from its start or cut), coloured by
// 1 / (1 - 0.8 q^-1) and divided by its sample standard deviation. ValueError when the result
// has no spread.
Vec dither_sequence(const Vec& noise, Index n);

// ---- Per-CV identification ------------------------------------------------------------------

struct CvTask {
    RecordLabels labels;                  // the CV's number cv_k (0-based), and the names and
                                          // down-sampling step that messages use
    const Mat* Y = nullptr;               // N x ny CV data, shared by all tasks
    Index y_column = 0;                   // this CV's column of Y
    const Mat* U = nullptr;               // N x nu, shared by all tasks
    Vec delays;                           // nu delays as given; only the used MVs' are read
    std::vector<Index> mv_ind;            // MVs the model uses, ascending
    std::vector<Index> mvs_left_out;      // MVs that hardly move inside the usable data, ascending
    UsableSamples usable;                 // 1-based intervals and sample numbers
    std::array<Index, 2> mv_size_shape{};  // the step sizes' shape: checked, their values have no effect
    std::int64_t cv_int = 0;
    double delta_progress = 0.0;

    auto y() const { return Y->col(y_column); }  // the CV's N samples
};

// Results for all nu MVs: MVs the model does not use get the grade ' ', nonD 1, ratio 0 and zero
// rows or columns elsewhere.
struct CvResult {
    Index cv_k = 0;
    Vec MeanUk, STDuk;  // every MV's moments over the usable samples (no number where it has none)
    std::vector<Index> still;  // MVs the model does not use that hardly move inside the usable data
    double MeanYk = 0.0, STDyk = 0.0;
    std::vector<char> grade, grade_future;
    Vec nonD, ratio_future;
    Vec w;
    Vec low_order_A;     // the low-order model's A row
    Mat low_order_B;     // its B rows, nu x nb
    CMat response;       // grid points x nu
    Mat bnd, bnd_future;
    std::vector<Index> inputs;  // the MVs the model uses, ascending
};

// `noise` is the stored dither sequence. Reports progress (delta_progress) once, at the end.
// Errors name the CV. The CV's excluded samples, and the MVs' samples outside its usable
// intervals, are never read; a value that is not finite inside them raises ValueError naming it.
CvResult identify_single_cv(const CvTask& task, const Vec& noise, Host& host);

// Final prediction error (Nk + p) / (Nk - p) * tail variance of an order's simulation error,
// p = (nv + 1)(n + 1); an order with p >= Nk cannot be fitted (+inf).
double final_prediction_error(Index usable, Index n_mvs, Index order, double tail_variance);

// Sample variance of e at the positions `kept` (ascending) that it reaches; 1e20 when fewer than
// two remain.
double tail_variance(const Vec& e, const std::vector<Index>& kept);

// ---- Internal routine ---------------------------------------------------------------------

// The arguments of one identification, converted once by the caller, at the rate of the input
// data. The core never writes them.
struct IdentificationInput {
    PlantRecord record;                // the data, each CV's slices and the names
    std::vector<Index> mv_size_shape;  // the step sizes' shape as given; their values have no effect
    IMat Delay;                        // ny x nu whole samples, as adjusted by the caller
    Mat Expect;                        // ny x nu, read only with use_expect
    std::vector<std::int64_t> CV_INT;
    double Tfactor = 1.0;
    bool use_expect = false;
};

// The stored dither sequence, read once per identification by the thread that runs it, before the
// CVs' work; a failure to read it is reported in the first CV's step.
using NoiseSource = std::function<Vec()>;

// The model of an identification, in engineering units, at the rate of the input data.
struct MimoModelSet {
    Mat A, B, C, D;
    std::vector<Index> ORDS;
    std::vector<char> Grade, GradeF;  // ny x nu, row-major
    Mat FRQ, BND;
    Vec w;
    Mat BNDF;
    Vec NewMVsize, MeanU, STDu, MeanY, STDy;
    Mat ModelWght;
    // Not results: what the post-processing needs of the model (row or entry k for CV k).
    Mat MeanUk;                                // ny x nu: the MV means the model was fitted around
    std::vector<std::vector<Index>> cv_inputs;  // the MVs the model uses
    Vec std_u_scale;  // the MVs' scale factors in the model: STDu, and 1 for an MV that scales no model
};

// The whole identification up to the joined model: checks the input, down-samples it, prepares
// one task per CV, identifies every CV as one step of `run_step` (with `cv_host`) and joins the
// results. `host` takes the call's own lines, warnings and progress.
MimoModelSet identify_model(const IdentificationInput& input, Host& host, Host& cv_host,
                            const CvStepRunner& run_step, const NoiseSource& stored_noise);

// The steps of identify_model, in its order:
//
// Normalises the factor, reports progress 0 and checks the sizes; returns the factor.
std::int64_t check_identification_input(const IdentificationInput& input, Host& host);

// The adjusted delays in whole samples at the rate of the work: rounded (matlab_round) after
// down-sampling.
IMat delays_at_rate(const IMat& Delay, std::int64_t factor);

// One task per CV on the record at the rate of the work, with the delays at that rate: refuses a value that is not finite in
// what a CV's identification reads, warns of CVs with few usable samples, and leaves out of a
// CV's model (with a RuntimeWarning) an MV that hardly moves inside its usable data.
std::vector<CvTask> prepare_identification(const IdentificationInput& input, const RecordAtRate& rate,
                                           const IMat& delays, Host& host);

// The identification of every task, several at a time (run_cv_steps), each reported as one step of
// `run_step` in task order; the MVs prepared for one CV, their spectra and the work buffers serve
// the next CV that runs in the same slot. Logs the start of the run.
std::vector<CvResult> identify_cvs(const std::vector<CvTask>& tasks, Host& host, Host& cv_host,
                                   const CvStepRunner& run_step, const NoiseSource& stored_noise);

// Joins the per-CV results (in CV order) into one model; `factor` is the down-sampling factor
// of the work. Errors name the CV.
MimoModelSet assemble_model(const std::vector<CvResult>& results, const IdentificationInput& input,
                            std::int64_t factor, Index nu, Host& host);

// ---- Post-processing ----------------------------------------------------------------------

struct IdentPostResults {
    Mat Gain_n, STP, Gain;
    Vec CVLGTH;
    double LGTHmax = 100.0;
    Vec CVError;
};

// `model.BND` and `model.BNDF` are weighted in place. Reads the input's data and slices, at the
// rate of the input data, its CV_INT and its adjusted delays. The simulated CVs go into CVsim
// (N x ny, any strides), a record's size that the caller's own array takes.
IdentPostResults post_process(MimoModelSet& model, const IdentificationInput& input, MatRef CVsim);

// ---- Pieces shared by the steps above ------------------------------------------------------

// One model sample of T input samples to one input sample by the Tustin transformation there and
// back.
StateSpace resample_tustin(const StateSpace& model, double T);

// A CV's observer canonical form as a model with the output row C = [1, 0, ..., 0].
StateSpace observer_model(const ObserverForm& form);

// The same transfer functions in observer canonical form, for any realisation of a single-output
// model: A's characteristic polynomial over one numerator per input, the lag-0 coefficients being
// D. The order stays n, and inputs without effect keep zero numerators. ValueError for shapes that
// do not fit.
StateSpace observer_canonical_form(const StateSpace& model);

// Step responses of length `length` to every input from a zero state, column k nu + j for output
// k and input j, each shifted down by delays(k, j) samples (ValueError "Invalid delay Delay[k,j] =
// d" for a delay below 0 or not below `length`).
Mat step_responses(const StateSpace& model, Index length, const IMat& delays);

}  // namespace qx
