// Appended state-space models: the MISO models of ny CVs joined into one model (A and C
// block-diagonal, B and D stacked), taken apart again, and brought from scaled data back to
// engineering units together with CV-wise frequency tables.
#pragma once

#include <functional>
#include <vector>

#include "qx/models/statespace.hpp"
#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// [[A1, 0], [0, A2]].
Mat block_diagonal(const Mat& A1, const Mat& A2);

// The consistency checks of an appended model (A n x n, B n x nu, C ny x n, D ny x nu, ny orders
// summing to n, none negative), in order, each raising its own ValueError. `size(matrix, axis)`
// (matrix 0..3 for A, B, C, D) is called only when a check needs that size, so an argument that
// lacks a dimension is reported at the check that reads it.
using ShapeReader = std::function<Index(int matrix, int axis)>;
void check_appended_model(const ShapeReader& size, const std::vector<Index>& ords);

// The states of CV k: the first one and their number. k follows Python's indexing of the orders
// (-ny <= k < ny); any other k raises IndexError.
struct StateBlock {
    Index first;
    Index order;
};
StateBlock cv_state_block(const std::vector<Index>& ords, Index k);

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
