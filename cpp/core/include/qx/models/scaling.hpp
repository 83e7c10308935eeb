// Scaling of state-space models between engineering units and the scaled signals u / STDu and
// y / STDy that models are identified from: one model into scaled units and back, appended models
// back with one scaling per MV and per CV or with each CV's own MV scalings, and CV-wise frequency
// tables back. A never changes.
#pragma once

#include <vector>

#include "qx/models/statespace.hpp"
#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// B, C and D of a model brought to other units (A stays as it is).
struct RescaledModel {
    Mat B, C, D;
};

// The model (a, b, c, d) for scaled signals u / STDu and y / STDy: B = b diag(STDu),
// C = diag(1 / STDy) c, D = diag(1 / STDy) d diag(STDu). Lengths must match the inputs and
// outputs, STDy entries must be nonzero and finite, STDu entries finite (ValueError).
RescaledModel scale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y);

// A model of scaled signals u / STDu and y / STDy in engineering units: B = b diag(1/STDu),
// C = diag(STDy) c, D = diag(STDy) d diag(1/STDu). An STDu entry that is zero or not finite, or an
// STDy entry that is not finite, raises ValueError naming it; lengths that do not fit raise the
// ValueError of the matrix product.
RescaledModel unscale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y);

// A one- or two-dimensional array; a vector (ndim 1) is held as a single row.
struct NdMat {
    Mat values;
    int ndim;
};

// NumPy's RuntimeWarning for dividing by MV scalings of which one is zero. The toolkit's
// unscaling functions below report it first, where NumPy divides by the scalings.
void warn_on_zero_scaling(const Mat& stdu, WarningSink& warnings);

// A model of scaled data in engineering units with one scaling per MV and one per CV:
// B diag(1/STDu), diag(STDy) C, diag(STDy) D diag(1/STDu). A scaling of one entry acts as a plain
// factor, so single-MV and single-CV models keep their shapes; c and d may be vectors (one CV).
// The form with `warnings` is the toolkit's unscale, which reports a zero scaling.
struct SharedUnscaling {
    Mat B;
    NdMat C, D;
};
SharedUnscaling unscale_shared(const Mat& b, const NdMat& c, const NdMat& d, const Vec& stdu,
                               const Vec& stdy);
SharedUnscaling unscale_shared(const Mat& b, const NdMat& c, const NdMat& d, const Vec& stdu, const Vec& stdy,
                               WarningSink& warnings);

// The checks that precede the per-CV unscaling, in order.
void check_per_cv_scaling(Index ny, Index ords_count, Index stdu_rows);

// An appended model (A n x n, B n x nu, C ny x n, D ny x nu) unscaled CV by CV: row i of stdu
// (ny x nu) holds the MV scalings of CV i, stdy[i] its own. The result has the input's layout. A
// zero among the scalings of the ny CVs is reported before any check.
StateSpace unscale_per_cv(const Mat& a, const Mat& b, const Mat& c, const Mat& d,
                          const std::vector<Index>& ords, const Mat& stdu, const Vec& stdy,
                          WarningSink& warnings);

// A CvWiseTable (column k * nu + j for CV k, MV j) of the scaled model in engineering units:
// column k * nu + j times stdy[k] / stdu(r, j), r = k when per_cv (stdu ny x nu), else r = 0
// (stdu a single row for all CVs).
Mat unscale_table(const Mat& table, const Mat& stdu, bool per_cv, const Vec& stdy);
CMat unscale_table(const CMat& table, const Mat& stdu, bool per_cv, const Vec& stdy);

}  // namespace qx
