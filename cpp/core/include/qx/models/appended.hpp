// Appended state-space models: the MISO models of ny CVs joined into one model (A and C
// block-diagonal, B and D stacked) and taken apart again. Their unscaling is in
// qx/models/scaling.hpp.
#pragma once

#include <functional>
#include <vector>

#include "qx/types.hpp"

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

}  // namespace qx
