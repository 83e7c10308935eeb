/*
 * Wraps Eigen's partial-pivot LU and divide-and-conquer SVD into square solves, inverses and least
 * squares. lu_factor flags an exact zero on the U diagonal as singular; solve_with_rcond refuses
 * such a factor and otherwise returns the solution with Eigen's reciprocal condition estimate,
 * which callers can test with is_ill_conditioned and report with ill_conditioned_message. lstsq
 * drops singular values at or below a cutoff relative to the largest, and the two cutoff helpers
 * supply such ratios.
 */
#include "qx/linalg.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "qx/errors.hpp"

namespace qx {

static void require_square(const Mat& A) {
    if (A.rows() != A.cols()) throw LinAlgError("Last 2 dimensions of the array must be square");
}

LuResult lu_factor(const Mat& A) {
    require_square(A);
    LuResult f{Eigen::PartialPivLU<Mat>(A), false};
    const auto& lu = f.lu.matrixLU();
    for (Index i = 0; i < lu.rows(); ++i)
        if (lu(i, i) == 0.0) f.singular = true;
    return f;
}

double lu_rcond(const LuResult& f) {
    if (f.singular) return 0.0;
    // An empty matrix reports infinity instead of asking Eigen for an estimate.
    if (f.lu.rows() == 0) return std::numeric_limits<double>::infinity();
    return f.lu.rcond();
}

SolveResult solve_with_rcond(const Mat& A, const Mat& B) {
    require_square(A);
    if (B.rows() != A.rows())
        throw ValueError("solve: the right-hand side has " + std::to_string(B.rows()) + " rows, expected " +
                         std::to_string(A.rows()));
    const LuResult f = lu_factor(A);
    if (f.singular) throw LinAlgError("Singular matrix");
    return {f.lu.solve(B), lu_rcond(f)};
}

Mat solve(const Mat& A, const Mat& B) { return solve_with_rcond(A, B).x; }

// Written as a negated >= so that a NaN rcond also counts as ill-conditioned; 1e-20 is flagged,
// 1e-10 is not.
bool is_ill_conditioned(double rcond) { return !(rcond >= std::numeric_limits<double>::epsilon()); }

std::string ill_conditioned_message(double rcond) {
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", rcond);
    return std::string("Ill-conditioned matrix (rcond=") + number + "): result may not be accurate.";
}

Mat inv(const Mat& A) { return solve(A, Mat::Identity(A.rows(), A.cols())); }

LstsqResult lstsq(const Mat& A, const Mat& B, double cutoff_ratio) {
    if (B.rows() != A.rows())
        throw ValueError("Incompatible dimensions: A has " + std::to_string(A.rows()) + " rows, b has " +
                         std::to_string(B.rows()));
    LstsqResult r;
    // With no entries there is no largest singular value to scale the cutoff, so the answer is all
    // zeros of shape A.cols by B.cols.
    if (A.size() == 0) {
        r.x = Mat::Zero(A.cols(), B.cols());
        r.rank = 0;
        return r;
    }
    Eigen::BDCSVD<Mat> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    r.singular_values = svd.singularValues();
    // Singular values come sorted descending, so element 0 is the largest; values 4 and 1e-17 with
    // ratio 2.22e-16 give a threshold near 8.9e-16 and rank 1.
    const double threshold = cutoff_ratio * r.singular_values[0];
    r.rank = 0;
    Vec inverse = Vec::Zero(r.singular_values.size());
    for (Index i = 0; i < r.singular_values.size(); ++i)
        if (r.singular_values[i] > threshold) {
            inverse[i] = 1.0 / r.singular_values[i];
            ++r.rank;
        }
    // Applied right to left, so U^T B is formed first and the intermediate has only min(rows,
    // cols) rows.
    r.x = svd.matrixV() * inverse.asDiagonal() * (svd.matrixU().transpose() * B);
    return r;
}

double scipy_lstsq_cutoff() { return std::numeric_limits<double>::epsilon(); }

double numpy_lstsq_cutoff(Index rows, Index cols) {
    return std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(rows, cols));
}

}  // namespace qx
