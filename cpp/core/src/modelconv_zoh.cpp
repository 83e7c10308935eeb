// The zero-order-hold continuous equivalent, kept apart from the other model conversions because
// it builds on the transfer-function conversions' state-space code.
#include <cmath>
#include <vector>

#include "qx/c2d.hpp"
#include "qx/errors.hpp"
#include "qx/modelconv.hpp"
#include "qx/numpy_compat.hpp"

namespace qx {

ZohContinuous zoh_continuous_model(const Mat& A, const Mat& B, double Ts) {
    // Written with negation so that NaN fails too; infinity is rejected by the finiteness test.
    if (!(Ts > 0.0) || !std::isfinite(Ts))
        throw ValueError("Ts must be a positive, finite sampling time, not " + float_text(Ts));
    if (A.rows() != A.cols()) throw ValueError("Matrix A must be square.");
    if (B.rows() != A.rows())
        throw ValueError("B has " + std::to_string(B.rows()) + " rows, A has " + std::to_string(A.rows()));
    require_finite(A, B);
    // Indices of inputs whose B column has a nonzero entry; all-zero columns are left out of the
    // conversion.
    std::vector<Index> acting;
    for (Index j = 0; j < B.cols(); ++j)
        if ((B.col(j).array() != 0.0).any()) acting.push_back(j);
    Mat selected(B.rows(), static_cast<Index>(acting.size()));
    for (std::size_t i = 0; i < acting.size(); ++i) selected.col(static_cast<Index>(i)) = B.col(acting[i]);
    ZohContinuous out;
    auto [Ac, Bc] = zoh_continualize(A, selected, Ts, out.logm_error, true);
    out.A = std::move(Ac);
    out.B = Mat::Zero(B.rows(), B.cols());
    // Results go back to their original positions, so an all-zero B column stays all zero; acting
    // {0, 2} out of 3 puts Bc columns 0 and 1 into columns 0 and 2.
    for (std::size_t i = 0; i < acting.size(); ++i) out.B.col(acting[i]) = Bc.col(static_cast<Index>(i));
    return out;
}

}  // namespace qx
