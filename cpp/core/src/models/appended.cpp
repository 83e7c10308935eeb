/*
 * Supports a state-space model built by stacking per-output blocks: block_diagonal joins two
 * systems' matrices, check_appended_model checks A, B, C, D shapes against one order per output in
 * ords, and cv_state_block locates one output's run of states.
 */
#include "qx/models/appended.hpp"

#include <string>

#include "qx/errors.hpp"

namespace qx {

Mat block_diagonal(const Mat& A1, const Mat& A2) {
    // Off-diagonal blocks stay zero; 2x2 and 1x3 give a 3x5 result with A2 in row 2, columns 2 to
    // 4.
    Mat out = Mat::Zero(A1.rows() + A2.rows(), A1.cols() + A2.cols());
    out.topLeftCorner(A1.rows(), A1.cols()) = A1;
    out.bottomRightCorner(A2.rows(), A2.cols()) = A2;
    return out;
}

// size is called with a matrix index from the enum below, 0 for A through 3 for D, and an axis.
void check_appended_model(const ShapeReader& size, const std::vector<Index>& ords) {
    enum { A, B, C, D };
    if (size(A, 0) != size(A, 1)) throw ValueError("A is not square");
    if (size(A, 0) != size(B, 0)) throw ValueError("A and B not compatible");
    if (size(A, 0) != size(C, 1)) throw ValueError("A and C not compatible");
    if (size(C, 0) != size(D, 0)) throw ValueError("C and D not compatible");
    if (size(B, 1) != size(D, 1)) throw ValueError("B and D not compatible");
    if (size(C, 0) != static_cast<Index>(ords.size())) throw ValueError("C and ORDS not compatible");
    Index total = 0;
    bool negative = false;
    for (Index o : ords) {
        total += o;
        negative = negative || o < 0;
    }
    // A negative order would make the CV blocks overlap; such orders are no orders of A either.
    if (negative || size(A, 0) != total) throw ValueError("Orders in A and ORDS are not compatible");
}

StateBlock cv_state_block(const std::vector<Index>& ords, Index k) {
    const Index ny = static_cast<Index>(ords.size());
    if (k < -ny || k >= ny) throw IndexError("index " + std::to_string(k) + " is out of range for " +
                                             std::to_string(ny) + " orders");
    // Negative k counts from the end as in Python indexing, so k = -1 selects the last output.
    if (k < 0) k += ny;
    Index first = 0;
    // The block starts after all earlier orders; ords {2, 3, 1} and k = 2 give first 5 and length
    // 1.
    for (Index i = 0; i < k; ++i) first += ords[i];
    return {first, ords[k]};
}

}  // namespace qx
