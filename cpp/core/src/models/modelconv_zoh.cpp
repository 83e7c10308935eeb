// The zero-order-hold continuous equivalent, kept apart from the other model conversions because
// it builds on the transfer-function conversions' state-space code.
#include <cmath>
#include <vector>

#include "qx/errors.hpp"
#include "qx/models/c2d.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

// Checks Ts, shapes and finiteness, then continualises only the columns of B that have a nonzero
// entry. This keeps zoh_continualize's block rows equally wide. The negative-axis test is always
// on here.
std::pair<Mat, Mat> zoh_continuous_model(const Mat& A, const Mat& B, double Ts, WarningSink& warnings) {
    if (!(Ts > 0.0) || !std::isfinite(Ts))
        throw ValueError("Ts must be a positive, finite sampling time, not " + float_text(Ts));
    if (A.rows() != A.cols()) throw ValueError("Matrix A must be square.");
    if (B.rows() != A.rows())
        throw ValueError("B has " + std::to_string(B.rows()) + " rows, A has " + std::to_string(A.rows()));
    require_finite(A, B);
    std::vector<Index> acting;
    for (Index j = 0; j < B.cols(); ++j)
        if ((B.col(j).array() != 0.0).any()) acting.push_back(j);
    Mat selected(B.rows(), static_cast<Index>(acting.size()));
    for (std::size_t i = 0; i < acting.size(); ++i) selected.col(static_cast<Index>(i)) = B.col(acting[i]);
    double logm_error = 0.0;
    auto [Ac, Bc_acting] = zoh_continualize(A, selected, Ts, logm_error, true);
    // Columns of B that are entirely zero stay zero in the continuous B, in their original
    // positions.
    Mat Bc = Mat::Zero(B.rows(), B.cols());
    for (std::size_t i = 0; i < acting.size(); ++i) Bc.col(acting[i]) = Bc_acting.col(static_cast<Index>(i));
    warn_if_logm_inaccurate(logm_error, warnings);
    return {std::move(Ac), std::move(Bc)};
}

}  // namespace qx
