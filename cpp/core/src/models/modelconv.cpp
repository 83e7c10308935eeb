#include "qx/models/modelconv.hpp"

#include <algorithm>
#include <string>

namespace qx {

ObserverForm miso_state_space(const Vec& Apl, const Mat& Bpl, const std::optional<Vec>& Cpl) {
    const Index length = std::max({Apl.size(), Bpl.cols(), Cpl ? Cpl->size() : Index(0)});
    if (length > 1) return armax_to_observer_form(Apl, Bpl, Cpl);
    // The conversion needs one state. A static model gets one that nothing excites (a zero
    // numerator coefficient at lag 1), which is dropped again; the checks of the polynomials run
    // as for any model.
    Mat padded = Mat::Zero(Bpl.rows(), 2);
    padded.leftCols(Bpl.cols()) = Bpl;
    const ObserverForm first_order = armax_to_observer_form(Apl, padded, Cpl);
    return {Mat(0, 0), Mat(0, Bpl.rows()), first_order.D, Vec(0)};
}

std::string state_space_mismatch(const MatrixShape& A, const MatrixShape& B, const MatrixShape& C,
                                 const MatrixShape& D) {
    const auto flat = [](char name) { return std::string(1, name) + " must be a 2-D matrix."; };
    if (A.ndim < 2) return flat('A');
    if (A.rows != A.cols) return "A matrix must be square.";
    const Index n = A.rows;
    if (B.ndim < 1) return flat('B');
    if (B.rows != n) return "B must have the same number of rows as A.";
    if (C.ndim < 2) return flat('C');
    if (C.cols != n) return "C must have the same number of columns as A.";
    if (D.ndim < 1) return flat('D');
    const std::string d_message = "Dimensions of D must match C(rows) and B(cols).";
    if (D.rows != C.rows) return d_message;
    if (D.ndim < 2) return flat('D');
    if (B.ndim < 2) return flat('B');
    if (D.cols != B.cols) return d_message;
    return "";
}

}  // namespace qx
