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

#include "qx/drivers/cv_steps.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/host.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/models/statespace.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// The frequency grid of the identification: 100 linear points pi * (1e-6 .. 1) followed by 75
// logarithmic points pi * 10^(-4 .. 0).
inline constexpr Index identification_grid_points = 175;

Vec identification_grid();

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
    bool integrating = false;             // an integrating CV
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
    IMat intervals;             // the usable intervals it was identified from, at the rate of the work
};

// `noise` is the stored dither sequence. Reports progress (delta_progress) once, at the end.
// Errors name the CV. The CV's excluded samples, and the MVs' samples outside its usable
// intervals, are never read; a value that is not finite inside them raises ValueError naming it.
CvResult identify_single_cv(const CvTask& task, const Vec& noise, Host& host);

// ---- The identification --------------------------------------------------------------------

// The arguments of one identification, converted once by the caller, at the rate of the input
// data. The core never writes them but for the CVs' arguments, which the opening of the record
// reads into it.
struct IdentificationInput {
    PlantRecord record;                // the data, the names, the factor and each CV's arguments
    std::vector<Index> mv_size_shape;  // the step sizes' shape as given; their values have no effect
    IMat Delay;                        // ny x nu whole samples, as adjusted by the caller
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
    std::vector<IMat> cv_intervals;  // the usable intervals it was identified from, at the rate of the work
    Vec std_u_scale;  // the MVs' scale factors in the model: STDu, and 1 for an MV that scales no model
};

// The whole identification up to the joined model: opens the record (open_record, reading the
// CVs' arguments from `arguments`), prepares one task per CV, identifies every CV as one step of
// `run_step` (with `cv_host`) and joins the results. `host` takes the call's own lines, warnings
// and progress.
MimoModelSet identify_model(IdentificationInput& input, CallArguments& arguments, Host& host, Host& cv_host,
                            const CvStepRunner& run_step, const NoiseSource& stored_noise);

// ---- Post-processing ----------------------------------------------------------------------

// Length of the step responses of the result.
inline constexpr Index step_response_length = 6000;

struct IdentPostResults {
    Mat Gain_n, Gain;
    Vec CVLGTH;
    double LGTHmax = 100.0;
    Vec CVError;
};

// `model.BND` and `model.BNDF` are weighted in place. Reads the input's data, at the rate of the
// input data, its down-sampling factor, integrating flags and adjusted delays: the input of an
// identify_model that returned `model`, whose usable intervals the simulation check reads. The
// simulated CVs go into CVsim (N x ny, any strides) and the step responses into STP
// (step_response_length x ny nu, row after row), each a size that the caller's own array takes
// (STP is 0.96 GB at 100 MVs x 200 CVs).
IdentPostResults post_process(MimoModelSet& model, const IdentificationInput& input, MatRef CVsim,
                              Eigen::Ref<RowMat> STP);

}  // namespace qx
