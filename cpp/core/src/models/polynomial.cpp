/*
 * Polynomial tools on coefficient vectors in descending powers, following NumPy's conventions.
 * roots uses a balanced companion matrix, poly expands roots, convolution is full, and
 * characteristic polynomials come from eigenvalues. On these sit ARMAX helpers: reflecting roots
 * into the unit circle, converting ARMAX polynomials to an observer canonical form and back,
 * Box-Jenkins to ARMAX by convolution, and steady-state gains with a gain-changing filter. Both
 * observer-form converters share one layout: A's first column holds minus the denominator tail,
 * and A's superdiagonal holds ones.
 */
#include "qx/models/polynomial.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// Diagonal similarity scaling by powers of two (the scaling half of LAPACK's balancing, which
// numpy.roots gets through geev): exact, and it keeps the companion matrix's eigenvalues accurate
// when the coefficients span many orders of magnitude.
void balance(Mat& M) {
    // For each index, finds a power of two f that brings column norm c and row norm r within a
    // factor of 2. Example: c = 1, r = 16 gives f = 4 and c = r = 4. It applies f only if c + r
    // falls below 95% of before; here 8 < 16.15. Sweeps stop after one with no change, or after
    // 100.
    const Index n = M.rows();
    bool converged = false;
    for (int sweep = 0; !converged && sweep < 100; ++sweep) {
        converged = true;
        for (Index i = 0; i < n; ++i) {
            double c = M.col(i).norm(), r = M.row(i).norm();
            // stableNorm rescales to avoid overflow when the plain norm is infinite.
            if (!std::isfinite(c)) c = M.col(i).stableNorm();
            if (!std::isfinite(r)) r = M.row(i).stableNorm();
            // A norm beyond the double range would keep the scaling loops below from ending.
            if (c == 0.0 || r == 0.0 || !std::isfinite(c + r)) continue;
            const double total = c + r;
            double f = 1.0;
            while (c < r / 2.0) {
                f *= 2.0;
                c *= 2.0;
                r /= 2.0;
            }
            while (c / 2.0 >= r) {
                f /= 2.0;
                c /= 2.0;
                r *= 2.0;
            }
            if (c + r >= 0.95 * total) continue;
            // Dividing the row and multiplying the column by the same power of two is an exact
            // similarity, so the eigenvalues are unchanged.
            M.row(i) /= f;
            M.col(i) *= f;
            converged = false;
        }
    }
}

template <class V>
V convolve_full(const V& a, const V& b) {
    // Empty operands are refused. The result has length a + b − 1, for example [1, 2]∗[1, 3] = [1,
    // 5, 6].
    if (a.size() == 0) throw ValueError("a cannot be empty");
    if (b.size() == 0) throw ValueError("v cannot be empty");
    V out = V::Zero(a.size() + b.size() - 1);
    for (Index i = 0; i < a.size(); ++i)
        for (Index j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
    return out;
}

Vec padded(const Vec& v, Index length) {
    Vec out = Vec::Zero(length);
    out.head(v.size()) = v;
    return out;
}

Mat padded_columns(const Mat& m, Index cols) {
    Mat out = Mat::Zero(m.rows(), cols);
    out.leftCols(m.cols()) = m;
    return out;
}

// numpy.allclose(x, reference) at its default tolerances, for one entry; NaN is never close.
bool close_to(double x, double reference) {
    return std::abs(x - reference) <= 1e-08 + 1e-05 * std::abs(reference);
}

}  // namespace

// Leading zeros lower the degree, and each trailing zero contributes a zero root after the
// companion eigenvalues. Example: [0, 1, −3, 2, 0] gives degree 2, so the companion [[3, −2], [1,
// 0]] yields 1 and 2, then one trailing 0 is appended.
CVec roots(const Vec& p) {
    require_linalg_finite(p);
    Index first = 0, last = p.size() - 1;
    while (first < p.size() && p[first] == 0.0) ++first;
    if (first == p.size()) return CVec(0);
    while (p[last] == 0.0) --last;
    const Index trailing = p.size() - 1 - last;
    const Index degree = last - first;
    CVec out = CVec::Zero(degree + trailing);
    if (degree > 0) {
        Mat companion = Mat::Zero(degree, degree);
        for (Index j = 0; j < degree; ++j) companion(0, j) = -p[first + 1 + j] / p[first];
        for (Index i = 1; i < degree; ++i) companion(i, i - 1) = 1.0;
        balance(companion);
        Eigen::EigenSolver<Mat> solver(companion, false);
        if (solver.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
        out.head(degree) = solver.eigenvalues();
    }
    return out;
}

// Multiplies out the product of (x − z_k) one root at a time. Zeros 1 and 2 give [1, −1] and then
// [1, −3, 2].
CVec poly(const CVec& zeros) {
    CVec a = CVec::Ones(1);
    for (Index k = 0; k < zeros.size(); ++k) {
        CVec next(a.size() + 1);
        next[0] = a[0];
        for (Index i = 1; i < a.size(); ++i) next[i] = a[i] + (-zeros[k]) * a[i - 1];
        next[a.size()] = (-zeros[k]) * a[a.size() - 1];
        a = std::move(next);
    }
    return a;
}

Vec convolve(const Vec& a, const Vec& b) { return convolve_full(a, b); }

CVec convolve(const CVec& a, const CVec& b) { return convolve_full(a, b); }

// Roots outside the unit circle move to 1/conj(r); for example, 2 becomes 0.5. Roots inside are
// kept (mirror 0). Roots on the circle are kept too, since mirror 0.5 averages r with 1/conj(r),
// which equals r. Roots of modulus up to epsilon are skipped. The size-1 check comes first, so a
// scalar raises ValueError, not IndexError.
Vec reflect_unstable_roots(const Vec& A) {
    if (A.size() == 1) throw ValueError("A is a scalar");
    if (A.size() == 0) throw IndexError(index_error_text(0, 0, 0));
    if (!(A[0] == 1.0)) throw ValueError("A is not monic");
    CVec r = roots(A);
    const double eps = std::numeric_limits<double>::epsilon();
    for (Index i = 0; i < r.size(); ++i) {
        const double modulus = std::abs(r[i]);
        if (!(modulus > eps)) continue;
        const double sign = modulus > 1.0 ? 1.0 : (modulus < 1.0 ? -1.0 : 0.0);
        const double mirror = 0.5 * (sign + 1.0);
        r[i] = (1.0 - mirror) * r[i] + mirror / std::conj(r[i]);
    }
    return poly(r).real();
}

void check_monic_armax(const Vec& Apl, const std::optional<Vec>& Cpl) {
    if (Apl.size() == 0) throw IndexError(index_error_text(0, 0, 0));
    if (!(Apl[0] == 1.0)) throw ValueError("Apl is not monic (leading coef. is not unity)");
    if (!Cpl) return;
    if (Cpl->size() == 0) throw IndexError(index_error_text(0, 0, 0));
    if (!((*Cpl)[0] == 1.0)) throw ValueError("Cpl is not monic (leading coef. is not unity)");
}

// Pads every polynomial to a common length L, giving n = L − 1 states. B(i, k) = b_k[i+1] −
// a[i+1]·b_k[0] and D = b[:, 0]. Example: Apl = [1, −0.5] and Bpl = [[0, 2]] give A = [[0.5]], B =
// [[2]] and D = 0.
ObserverForm armax_to_observer_form(const Vec& Apl, const Mat& Bpl, const std::optional<Vec>& Cpl) {
    check_monic_armax(Apl, Cpl);
    Index length = std::max(Apl.size(), Bpl.cols());
    Vec c;
    if (Cpl) {
        length = std::max(length, Cpl->size());
        c = padded(*Cpl, length);
    }
    const Vec a = padded(Apl, length);
    const Mat b = padded_columns(Bpl, length);
    const Index n = length - 1, nu = b.rows();
    // Every polynomial having length 1 leaves no state, which is refused.
    if (n == 0) throw IndexError(index_error_text(0, 1, 0));

    ObserverForm f;
    f.A = Mat::Zero(n, n);
    f.A.col(0) = -a.tail(n);
    for (Index i = 0; i + 1 < n; ++i) f.A(i, i + 1) = 1.0;
    f.B.resize(n, nu);
    for (Index k = 0; k < nu; ++k)
        for (Index i = 0; i < n; ++i) f.B(i, k) = b(k, i + 1) - a[i + 1] * b(k, 0);
    f.D = b.col(0);
    f.K = Cpl ? Vec(c.tail(n) - a.tail(n)) : Vec::Zero(n);
    return f;
}

ArmaxPolynomials observer_form_to_armax(const Mat& A, const Mat& B, const Vec& C, const Vec& D,
                                        const std::optional<Vec>& K) {
    const Index n = A.rows(), nu = B.cols();
    require_nonnegative_dimensions({n - 1});  // the shift part of the observer form
    bool observer_form = A.cols() == n;
    // Checks the rows above the last and the columns after the first against the shifted identity,
    // using numpy.allclose tolerances. Column 0 is free because it holds the denominator.
    for (Index i = 0; observer_form && i + 1 < n; ++i)
        for (Index j = 1; j < n; ++j)
            if (!close_to(A(i, j), j == i + 1 ? 1.0 : 0.0)) observer_form = false;
    if (!observer_form) throw ValueError("The A matrix is not in observer canonical form");
    bool c_form = C.size() == n;
    for (Index i = 1; c_form && i < n; ++i) c_form = close_to(C[i], 0.0);
    if (!c_form) throw ValueError("The C vector is not in observer canonical form");
    if (B.rows() != n)
        throw ValueError("B has " + std::to_string(B.rows()) + " rows, expected " + std::to_string(n));
    if (D.size() != nu)
        throw ValueError("D has " + std::to_string(D.size()) + " entries, expected " + std::to_string(nu));
    if (K && K->size() != n)
        throw ValueError("K has " + std::to_string(K->size()) + " entries, expected " + std::to_string(n));

    // y = c0 x1 + D u + e: the output factor scales everything that reaches y through the states.
    const double c0 = C[0];
    const Mat Bw = c0 != 1.0 ? Mat(B * c0) : B;

    ArmaxPolynomials p;
    p.A.resize(n + 1);
    p.A[0] = 1.0;
    p.A.tail(n) = -A.col(0);
    p.B.resize(nu, n + 1);
    for (Index k = 0; k < nu; ++k) {
        p.B(k, 0) = D[k];
        // Inverts armax_to_observer_form's B rule: b[i] = B(i−1) + a[i]·D.
        for (Index i = 1; i <= n; ++i) p.B(k, i) = Bw(i - 1, k) + p.A[i] * D[k];
    }
    if (K) {
        const Vec Kw = c0 != 1.0 ? Vec(*K * c0) : *K;
        p.C = Vec(n + 1);
        (*p.C)[0] = 1.0;
        // The noise polynomial is recovered as K + a tail, the inverse of K = c tail − a tail.
        p.C->tail(n) = Kw + p.A.tail(n);
    }
    return p;
}

// Multiplies the Box-Jenkins model through by Abj·Dbj: A = Abj∗Dbj, each B row = Bbj row ∗ Dbj,
// and C = Abj∗Cbj.
ArmaxPolynomials box_jenkins_to_armax(const Vec& Abj, const Mat& Bbj, const Vec& Cbj, const Vec& Dbj) {
    if (Abj.size() == 0 || Bbj.rows() == 0 || Cbj.size() == 0 || Dbj.size() == 0)
        throw ValueError(not_enough_inputs_message);
    ArmaxPolynomials p;
    p.A = convolve(Abj, Dbj);
    p.B.resize(Bbj.rows(), Bbj.cols() + Dbj.size() - 1);
    for (Index k = 0; k < Bbj.rows(); ++k)
        p.B.row(k) = convolve(Vec(Bbj.row(k).transpose()), Dbj).transpose();
    p.C = convolve(Abj, Cbj);
    return p;
}

// Steady-state gain at z = 1 is C(I − A)⁻¹B + D. Example: scalar A = 0.5, B = 2, C = 1, D = 0
// gives 4.
Vec miso_gains(const Mat& A, const Mat& B, const Vec& C, const Vec& D) {
    const Index n = A.rows();
    if (A.cols() != n)
        throw ValueError("A must be square, got " + std::to_string(n) + " x " + std::to_string(A.cols()));
    if (C.size() != n)
        throw ValueError("C has " + std::to_string(C.size()) + " entries, expected " + std::to_string(n));
    if (B.rows() != n)
        throw ValueError("B has " + std::to_string(B.rows()) + " rows, expected " + std::to_string(n));
    if (D.size() != B.cols())
        throw ValueError("D has " + std::to_string(D.size()) + " entries, expected " +
                         std::to_string(B.cols()));
    const RowVec left = C.transpose() * inv(Mat::Identity(n, n) - A);
    return (left * B).transpose() + D;
}

// Adds a first-order term change·(1 − pole)z⁻¹/(1 − pole·z⁻¹), whose gain at z = 1 is exactly
// change. Both polynomials are multiplied by the new pole factor. Example: present gain 4, target
// 5 and pole 0.9 give the numerator [0, 0.1], whose gain is 0.1/0.1 = 1.
ObserverForm modify_gains(const Mat& A, const Mat& B, const Vec& C, const Vec& D, const Vec& new_gain,
                          double pole) {
    const Vec present = miso_gains(A, B, C, D);
    const ArmaxPolynomials p = observer_form_to_armax(A, B, C, D, std::nullopt);
    const Index nu = B.cols();
    if (new_gain.size() != 1 && new_gain.size() != nu)
        throw ValueError("NewGain has " + std::to_string(new_gain.size()) + " entries, expected 1 or " +
                         std::to_string(nu));
    const Vec added_pole = (Vec(2) << 1.0, -pole).finished();
    const Vec new_a = convolve(p.A, added_pole);
    Mat new_b = Mat::Zero(nu, p.B.cols() + 1);
    for (Index j = 0; j < nu; ++j) {
        const double change = (new_gain.size() == 1 ? new_gain[0] : new_gain[j]) - present[j];
        const Vec added_numerator = (Vec(2) << 0.0, change * (1.0 - pole)).finished();
        new_b.row(j) =
            (convolve(Vec(p.B.row(j).transpose()), added_pole) + convolve(added_numerator, p.A)).transpose();
    }
    return armax_to_observer_form(new_a, new_b, std::nullopt);
}

Vec characteristic_polynomial(const Mat& A) {
    require_linalg_square(A);
    require_linalg_finite(A);
    // An empty matrix has characteristic polynomial [1].
    if (A.size() == 0) return Vec::Ones(1);
    Mat balanced = A;
    balance(balanced);
    Eigen::EigenSolver<Mat> solver(balanced, false);
    if (solver.info() != Eigen::Success) throw LinAlgError("Eigenvalues did not converge");
    return poly(solver.eigenvalues()).real();
}

}  // namespace qx
