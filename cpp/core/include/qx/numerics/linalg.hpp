// Dense linear algebra with the conventions of LAPACK as NumPy and SciPy call it: an exactly zero
// pivot means singular (LinAlgError "Singular matrix"), least squares gives the minimum-norm
// solution with an explicit singular-value cut-off.
#pragma once

#include <complex>
#include <vector>

#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// LU factorisation with partial pivoting (getrf); `singular` is set when a pivot is exactly zero. It is
// Eigen::PartialPivLU's bit for bit, and stops at a cancellation point (parallel.hpp) before each block
// of columns, where large matrices have the update of the trailing rows formed side by side.
struct LuResult {
    Eigen::PartialPivLU<Mat> lu;
    bool singular = false;
    double l1_norm = 0.0;  // of the matrix factored, for the condition estimate
};
LuResult lu_factor(const Mat& A);

// The Cholesky factorisation A = L L^T of a symmetric matrix, formed in place of the lower triangle
// that A's storage holds (the strict upper triangle is neither read nor written), by the very steps of
// Eigen::LLT<Mat>: the factor, the solutions and rcond are those of an LLT of a copy of A, bit for bit,
// whatever the storage's column stride (its blocks of columns and its products do not depend on it).
// The storage need not be a matrix of its own, so that a normal matrix of thousands of unknowns is
// factored where it was formed rather than in two copies. A factorisation of that size takes seconds:
// the update of the rows below each block of columns runs as work items side by side (parallel.hpp),
// and a cancellation point between the blocks lets a work item stop part-way.
class CholeskyInPlace {
public:
    using Storage = Eigen::Ref<Mat, 0, Eigen::OuterStride<>>;
    using MatrixType = Mat;  // for Eigen's condition estimate, which takes the object as a decomposition
    using Scalar = double;
    using RealScalar = double;

    explicit CholeskyInPlace(Storage A);

    // False when a pivot is not positive (Eigen's NumericalIssue): then nothing else is defined.
    bool positive_definite() const { return positive_definite_; }
    // The solution of A x = b.
    template <class Rhs>
    Vec solve(const Eigen::MatrixBase<Rhs>& b) const {
        Vec x = b;
        solve_in_place(x);
        return x;
    }
    // LLT::rcond: the reciprocal condition number in the 1-norm, estimated.
    double rcond() const;

    Index rows() const { return L_.rows(); }
    Index cols() const { return L_.cols(); }
    const CholeskyInPlace& adjoint() const { return *this; }

private:
    void solve_in_place(Vec& x) const;

    Storage L_;
    double l1_norm_ = 0.0;
    bool positive_definite_ = false;
};

// Reciprocal condition number in the 1-norm from an LU factorisation (gecon's estimate), as
// PartialPivLU::rcond forms it, with a cancellation point before each of its solves.
double lu_rcond(const LuResult& f);

// Solution of A X = B for square A (numpy.linalg.solve / scipy.linalg.solve); throws LinAlgError
// "Singular matrix" on an exactly zero pivot, ValueError on shape mismatch.
Mat solve(const Mat& A, const Mat& B);

// solve() together with the reciprocal condition number of A, for callers that warn as
// scipy.linalg.solve does when A is ill-conditioned.
struct SolveResult {
    Mat x;
    double rcond;
};
SolveResult solve_with_rcond(const Mat& A, const Mat& B);

// scipy.linalg.solve's LinAlgWarning for an ill-conditioned matrix (rcond below machine epsilon,
// or NaN), in its words.
void warn_if_ill_conditioned(double rcond, WarningSink& warnings);

// Inverse of a square matrix, with the same singularity rule.
Mat inv(const Mat& A);

struct LstsqResult {
    Mat x;        // minimum-norm solution, n x k
    Index rank;   // singular values above the cut-off
    Vec singular_values;
};

// Minimum-norm least-squares solution of A X = B through the SVD: singular values at or below
// cutoff_ratio * largest are treated as zero (SciPy's gelsd default: eps; NumPy's lstsq with
// rcond=None: eps * max(m, n)).
LstsqResult lstsq(const Mat& A, const Mat& B, double cutoff_ratio);

// The cut-off ratios of the two library defaults.
double scipy_lstsq_cutoff();
double numpy_lstsq_cutoff(Index rows, Index cols);

// Matrix exponential (Pade approximation with scaling and squaring, as scipy.linalg.expm).
Mat expm(const Mat& A);
CMat expm(const CMat& A);

// Principal matrix logarithm (inverse scaling and squaring on the Schur form, as
// scipy.linalg.logm, in real arithmetic on the real Schur form unless A has a real eigenvalue on
// the negative axis). The Schur form is never reordered and its diagonal blocks are computed from
// closed forms, so a tiny eigenvalue beside eigenvalues near 1 keeps its full relative accuracy.
// The result is complex: a real matrix with eigenvalues on the negative real axis has no real
// logarithm. An exactly zero eigenvalue gives -inf in every entry. Non-finite input raises
// require_finite's ValueError.
CMat logm(const Mat& A);

// The eigenvalues of A, each with its reach: how far, to first order, a relative change of n
// rounding units in every entry of A can move it (n u |y|^T |A| |x| / |y^H x| with its left and
// right eigenvectors y and x; huge for a repeated eigenvalue with a single eigenvector). An
// eigenvalue within its reach of a point lies at that point to working precision; a pair that
// rounding split off a repeated real eigenvalue lies on the real axis. The eigenvalues of
// 1 x 1 blocks of the Schur form are refined by the Rayleigh quotients of their eigenvectors,
// which keeps a tiny one accurate relative to itself even where A is not triangular.
struct EigenvalueReach {
    std::complex<double> value;
    double reach;
};
std::vector<EigenvalueReach> eigenvalue_reach(const Mat& A);

// The spectral radius of |A^-1| |A|: its inverse bounds from below the smallest relative change of
// the entries of A (each by that fraction of itself at most) that makes A singular, and bounds that
// change from above within a factor of about 6 n (Bauer, Skeel, Rump). Infinite for a zero pivot.
// Componentwise, so diag(0.9, 1e-17) counts as well away from singular and a chain of delays,
// rotated or not, as singular.
double componentwise_condition(const Mat& A);

// scipy.linalg.logm's accuracy check: ||expm(F) - A||_1 / ||A||_1, and its RuntimeWarning, in its
// words, when the estimate is not finite or at least 1000 eps.
double logm_error_estimate(const Mat& A, const CMat& F);
void warn_if_logm_inaccurate(double error_estimate, WarningSink& warnings);

// Minimum-norm least-squares solution as LAPACK's gelsy finds it: QR with column pivoting, the
// rank decided by incremental condition estimation of R (the leading columns are kept while their
// estimated condition stays below 1 / rcond), then a complete orthogonal factorisation of the
// leading rank rows. singular_values stays empty.
LstsqResult lstsq_gelsy(const Mat& A, const Mat& B, double rcond);

// A X = B as a left matrix division: the LU solution for a square A without an exactly zero pivot
// (warning as scipy.linalg.solve does when A is ill-conditioned), otherwise gelsy's minimum-norm
// least-squares solution with rcond = eps. Non-finite entries raise require_finite's ValueError,
// rows that differ raise ValueError.
Mat left_divide(const Mat& A, const Mat& B, WarningSink& warnings);

}  // namespace qx
