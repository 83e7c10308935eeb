#include "qx/models/modelconv.hpp"

#include <cmath>
#include <string>

#include "qx/errors.hpp"
#include "qx/models/appended.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// NumPy's refusal of a matrix product whose inner sizes differ.
ValueError product_mismatch(Index inner_left, Index inner_right) {
    return ValueError("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                      "(n?,k),(k,m?)->(n?,m?) (size " + std::to_string(inner_right) + " is different from " +
                      std::to_string(inner_left) + ")");
}

}  // namespace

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

UnscaledModel unscale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y) {
    for (Index j = 0; j < std_u.size(); ++j)
        if (!std::isfinite(std_u[j]) || std_u[j] == 0.0)
            throw ValueError("STDu[" + std::to_string(j) + "] = " + float_text(std_u[j]) +
                             " cannot unscale an input: it must be nonzero and finite");
    for (Index k = 0; k < std_y.size(); ++k)
        if (!std::isfinite(std_y[k]))
            throw ValueError("STDy[" + std::to_string(k) + "] = " + float_text(std_y[k]) +
                             " cannot unscale an output: it must be finite");
    if (b.cols() != std_u.size()) throw product_mismatch(b.cols(), std_u.size());
    if (std_y.size() != c.rows()) throw product_mismatch(std_y.size(), c.rows());
    if (std_y.size() != d.rows()) throw product_mismatch(std_y.size(), d.rows());
    if (d.cols() != std_u.size()) throw product_mismatch(d.cols(), std_u.size());
    const SharedUnscaling s = unscale_shared(b, NdMat{c, 2}, NdMat{d, 2}, std_u, std_y);
    return {s.B, s.C.values, s.D.values};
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
