// The zero-order-hold continuous equivalent, kept apart from the other model conversions because
// it builds on the transfer-function conversions' state-space code.
#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <vector>

#include "qx/c2d.hpp"
#include "qx/errors.hpp"
#include "qx/modelconv.hpp"

namespace qx {

namespace {

// A real logarithm of A exists only when no eigenvalue lies at 0 or on the negative real axis.
// Singularity is judged by the singular values (a chain of pure delays has eigenvalues that
// rounding spreads far from 0, but it stays exactly rank-deficient); a repeated negative pole is
// split by rounding into a pair with a tiny imaginary part, hence the tolerance.
void require_real_logarithm(const Mat& A) {
    const Index n = A.rows();
    if (n == 0) return;
    const double eps = std::numeric_limits<double>::epsilon();
    const Vec sv = Eigen::JacobiSVD<Mat>(A).singularValues();
    if (sv[n - 1] <= sv[0] * eps * static_cast<double>(n))
        throw ValueError("The discrete model has no continuous-time equivalent: it has a pole at z = 0");
    const CVec poles = Eigen::EigenSolver<Mat>(A, false).eigenvalues();
    for (Index i = 0; i < n; ++i) {
        const auto p = poles[i];
        if (p.real() < 0.0 && std::abs(p.imag()) <= 1e-6 * std::max(1.0, std::abs(p)))
            throw ValueError("The discrete model has no continuous-time equivalent: its pole " +
                             float_text(p.real()) + " lies on the negative real axis");
    }
}

}  // namespace

ZohContinuous zoh_continuous_model(const Mat& A, const Mat& B, double Ts) {
    if (!(Ts > 0.0) || !std::isfinite(Ts))
        throw ValueError("Ts must be a positive, finite sampling time, not " + float_text(Ts));
    if (A.rows() != A.cols()) throw ValueError("Matrix A must be square.");
    if (B.rows() != A.rows())
        throw ValueError("B has " + std::to_string(B.rows()) + " rows, A has " + std::to_string(A.rows()));
    if (!A.allFinite() || !B.allFinite()) throw ValueError("array must not contain infs or NaNs");
    require_real_logarithm(A);
    std::vector<Index> acting;
    for (Index j = 0; j < B.cols(); ++j)
        if ((B.col(j).array() != 0.0).any()) acting.push_back(j);
    Mat selected(B.rows(), static_cast<Index>(acting.size()));
    for (std::size_t i = 0; i < acting.size(); ++i) selected.col(static_cast<Index>(i)) = B.col(acting[i]);
    ZohContinuous out;
    auto [Ac, Bc] = zoh_continualize(A, selected, Ts, out.logm_error);
    out.A = std::move(Ac);
    out.B = Mat::Zero(B.rows(), B.cols());
    for (std::size_t i = 0; i < acting.size(); ++i) out.B.col(acting[i]) = Bc.col(static_cast<Index>(i));
    return out;
}

}  // namespace qx
