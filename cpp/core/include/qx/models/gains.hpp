// Steady-state gain analysis: gains in scaled units and the singular values that show how well
// a set of CVs can be moved independently by a set of MVs.
#pragma once

#include <optional>

#include "qx/types.hpp"

namespace qx {

// Gain_n = diag(1 / STDy) Gain diag(STDu) (ny x nu), the scaling of the model scaling's D matrix.
// STDy entries must be nonzero and finite, STDu entries finite, the lengths those of Gain's
// columns (STDu) and rows (STDy); ValueError otherwise.
Mat scaled_gains(const Mat& gain, const Vec& std_u, const Vec& std_y);

// The min(m, n) singular values of an m x n matrix in descending order. Non-finite entries raise
// LinAlgError "SVD did not converge".
Vec singular_values(const Mat& M);

// Rows `cvnumb` of G (all columns), or the cross selection of rows `cvnumb` and columns `mvnumb`.
// Numbers are truncated toward zero; negative ones count from the end. One outside the matrix
// raises IndexError naming cvnumb or mvnumb, columns without rows ValueError "cvnumb must be
// provided when mvnumb is provided".
Mat gain_selection(const Mat& G, const std::optional<Vec>& cvnumb, const std::optional<Vec>& mvnumb);

}  // namespace qx
