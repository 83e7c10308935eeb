/*
 * Converts linear models between continuous and discrete time, either by zero-order hold or by the
 * Tustin bilinear map. Zero-order hold uses the matrix exponential and the matrix logarithm of a
 * block matrix. The file also converts between transfer-function coefficients and
 * controllable-canonical state space. The transfer-function entry points first discretise or
 * continualise A and B (or the whole model for Tustin), then pass the result to ss2tf, which
 * builds denominator and numerator from characteristic polynomials. Shape checks raise ValueError
 * in NumPy's wording before any arithmetic. The zoh inverse also refuses poles with no real
 * logarithm and reports its logarithm error estimate for a warning.
 */
#include "qx/models/c2d.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "qx/errors.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

void require_square(const Mat& A) {
    if (A.rows() != A.cols()) throw ValueError("Matrix A must be square.");
}

// Products of the Tustin formulas: a mismatch is the error of the matrix product.
void require_product(const Mat& left, const Mat& right) {
    if (left.cols() != right.rows())
        throw ValueError("matmul: operands with shapes " + shape_text({left.rows(), left.cols()}) + " and " +
                         shape_text({right.rows(), right.cols()}) + " do not conform");
}

// Checks in this order, throwing on the first failure: A is square, A's columns match B's rows,
// C's columns match A's rows, and D is C's rows by B's columns.
void require_conforming(const StateSpace& ss) {
    require_square(ss.A);
    require_product(ss.A, ss.B);
    require_product(ss.C, ss.A);
    if (ss.D.rows() != ss.C.rows() || ss.D.cols() != ss.B.cols())
        throw ValueError("operands could not be broadcast together with shapes " +
                         shape_text({ss.D.rows(), ss.D.cols()}) + " and (" +
                         std::to_string(ss.C.rows()) + ", " + std::to_string(ss.B.cols()) + ")");
}

std::string mismatch_text(int dimension, Index first, Index second) {
    return "all the input array dimensions except for the concatenation axis must match exactly, but along "
           "dimension " + std::to_string(dimension) + ", the array at index 0 has size " + std::to_string(first) +
           " and the array at index 1 has size " + std::to_string(second);
}

// [[top_left, top_right], [bottom_left, bottom_right]] as numpy.block assembles it.
Mat block(const Mat& top_left, const Mat& top_right, const Mat& bottom_left, const Mat& bottom_right) {
    // Only two rules are checked: the top blocks share a height (reported as dimension 0), and
    // both block rows have the same total width (reported as dimension 1).
    const Index top_width = top_left.cols() + top_right.cols();
    const Index bottom_width = bottom_left.cols() + bottom_right.cols();
    if (top_left.rows() != top_right.rows())
        throw ValueError(mismatch_text(0, top_left.rows(), top_right.rows()));
    if (top_width != bottom_width)
        throw ValueError(mismatch_text(1, top_width, bottom_width));
    Mat out(top_left.rows() + bottom_left.rows(), top_width);
    out << top_left, top_right, bottom_left, bottom_right;
    return out;
}

constexpr const char* pole_at_zero_message =
    "The discrete model has no continuous-time equivalent: it has a pole at z = 0";

// A discrete pole p is the image exp(s Ts) of a real continuous pole s only where a logarithm of
// the pole exists: never at z = 0, and for a single real pole never on the negative axis (a
// complex pair there has a real logarithm). Judged to working precision and componentwise, since
// the entries of a model are what is known: a pole at 0 is an A that a relative change of n
// rounding units in its entries can make singular; a pole on the negative axis is one within its
// reach of the real axis there (a pair that rounding split off a repeated pole).
void require_continuous_poles(const Mat& A, bool refuse_negative_axis) {
    // The tolerance is n half-epsilons. For n = 4 it is about 4.44e-16, so a componentwise
    // condition of about 2.25e15 or more counts as singular.
    const double unit = 0.5 * std::numeric_limits<double>::epsilon() * static_cast<double>(A.rows());
    if (componentwise_condition(A) * unit >= 1.0) throw ValueError(pole_at_zero_message);
    if (!refuse_negative_axis) return;
    // A pole with negative real part whose imaginary part lies within its reach counts as real.
    // For example, -0.5 ± 1e-12i with a reach of 1e-10 is refused.
    for (const EigenvalueReach& pole : eigenvalue_reach(A))
        if (pole.value.real() < 0.0 && std::abs(pole.value.imag()) <= pole.reach)
            throw ValueError("The discrete model has no continuous-time equivalent: its pole " +
                             float_text(pole.value.real()) + " lies on the negative real axis");
}

}  // namespace

// Exponentiates [[A, B], [0, 0]]·Ts. The top-left n×n block is exp(A Ts), and the top-right n×nu
// block is the input matrix integrated over one held step. B must have n rows or block throws.
std::pair<Mat, Mat> zoh_discretize(const Mat& A, const Mat& B, double Ts) {
    require_square(A);
    const Index n = A.rows(), nu = B.cols();
    const Mat S = expm(Mat(block(A, B, Mat::Zero(nu, n), Mat::Zero(nu, nu)) * Ts));
    return {S.topLeftCorner(n, n), S.topRightCorner(n, nu)};
}

// With P = (I − A Ts/2)⁻¹, the result is Ad = (I + A Ts/2)P, Bd = P B, Cd = Ts C P and Dd = D + Cd
// B/2. Example: scalar A = −2 and Ts = 0.5 give P = 1/1.5 and Ad = 0.5/1.5 = 1/3.
StateSpace tustin_discretize(const StateSpace& ss, double Ts) {
    require_conforming(ss);
    const Index n = ss.A.rows();
    const Mat I = Mat::Identity(n, n);
    const Mat half_step = ss.A * Ts / 2.0;
    const Mat P = inv(I - half_step);
    StateSpace d;
    d.A = (I + half_step) * P;
    d.B = P * ss.B;
    d.C = (Ts * ss.C) * P;
    d.D = (d.C * ss.B) / 2.0 + ss.D;
    return d;
}

// Inverts zoh_discretize: the logarithm of [[Ad, Bd], [0, I]] divided by Ts holds A top-left and B
// top-right. Only B's columns with a nonzero entry enter the top row, while the bottom row stays
// nu wide. If any column of B is all zero, the row widths differ and block throws.
// zoh_continuous_model therefore passes only acting columns.
std::pair<Mat, Mat> zoh_continualize(const Mat& A, const Mat& B, double Ts, double& logm_error,
                                     bool refuse_negative_axis) {
    require_square(A);
    const Index n = A.rows(), nu = B.cols();
    Index selected = 0;
    Mat nonzero_columns(B.rows(), nu);
    for (Index j = 0; j < nu; ++j)
        if ((B.col(j).array() != 0.0).any()) nonzero_columns.col(selected++) = B.col(j);
    const Mat M = block(A, nonzero_columns.leftCols(selected), Mat::Zero(nu, n), Mat::Identity(nu, nu));
    // The pole check runs after block has accepted the shapes and before logm is attempted.
    require_continuous_poles(A, refuse_negative_axis);
    const CMat F = logm(M);
    // An exactly zero eigenvalue of the block matrix's own Schur form.
    if (!F.allFinite()) throw ValueError(pole_at_zero_message);
    // The error estimate goes out through logm_error; the caller decides whether to warn.
    logm_error = logm_error_estimate(M, F);
    // Only the real part of the logarithm is kept; its imaginary part is dropped.
    const Mat s = F.real() / Ts;
    return {s.topLeftCorner(n, n), s.topRightCorner(n, nu)};
}

// Inverts tustin_discretize with R = 2/Ts and P = (I + Ad)⁻¹. Continuing the example above, Ad =
// 1/3 and Ts = 0.5 give R = 4, P = 0.75 and A = 4·(1/3 − 1)·0.75 = −2.
StateSpace tustin_continualize(const StateSpace& ss, double Ts) {
    require_conforming(ss);
    // Ts is tested only after the shapes have passed, so a shape error takes precedence over
    // division by zero.
    if (Ts == 0.0) throw ZeroDivisionError("float division by zero");
    const Index n = ss.A.rows();
    const Mat I = Mat::Identity(n, n);
    const double R = 2.0 / Ts;
    const Mat P = inv(I + ss.A);
    StateSpace c;
    c.A = R * (ss.A - I) * P;
    c.B = 2.0 * P * ss.B;
    c.C = R * ss.C * P;
    c.D = ss.D - ss.C * P * ss.B;
    return c;
}

// An all-zero vector yields an empty one; tf2ss refuses that case before calling here.
Vec trim_leading_zeros(const Vec& p) {
    Index first = 0;
    while (first < p.size() && p[first] == 0.0) ++first;
    return p.tail(p.size() - first);
}

// Builds the controllable canonical form after dividing num and den by den's leading nonzero
// coefficient. Example: num [0, 1, 2] and den [1, 3, 2] give M = 2 and K = 3, D = 0, A = [[−3,
// −2], [1, 0]], B = [1; 0] and C = [1, 2].
StateSpace tf2ss(const Mat& num_in, const Vec& den_in, bool& badly_conditioned) {
    badly_conditioned = false;
    if ((den_in.array() == 0.0).all()) throw ValueError("Denominator must have at least on nonzero element.");
    const Vec den_trimmed = trim_leading_zeros(den_in);
    const double lead = den_trimmed[0];
    const Vec den = den_trimmed / lead;
    Mat num = num_in / lead;
    Index small = 0;
    while (small < num.cols() && (num.col(small).array().abs() <= 1e-14).all()) ++small;
    if (small > 0) {
        badly_conditioned = true;
        // When every column is negligible, the last one is kept so the numerator is never emptied
        // by trimming.
        if (small == num.cols()) --small;
        num = Mat(num.rightCols(num.cols() - small));
    }
    const Index M = num.cols(), K = den.size();
    if (M > K) throw ValueError("Improper transfer function. `num` is longer than `den`.");
    StateSpace ss;
    // M is zero only when num arrived with no columns.
    if (M == 0) {
        ss.A = ss.B = ss.C = ss.D = Mat(0, 0);
        return ss;
    }
    Mat padded = Mat::Zero(num.rows(), K);
    padded.rightCols(M) = num;
    ss.D = padded.col(0);
    // A constant denominator means a static gain: D carries it, with one unexcited zero state.
    if (K == 1) {
        ss.A = ss.B = Mat::Zero(1, 1);
        ss.C = Mat::Zero(num.rows(), 1);
        return ss;
    }
    const Index n = K - 1;
    ss.A = Mat::Zero(n, n);
    ss.A.row(0) = -den.tail(n).transpose();
    for (Index i = 1; i < n; ++i) ss.A(i, i - 1) = 1.0;
    ss.B = Mat::Zero(n, 1);
    ss.B(0, 0) = 1.0;
    // C is the padded numerator tail minus D times the denominator tail. This removes the direct
    // feed-through part.
    ss.C = padded.rightCols(n) - padded.col(0) * den.tail(n).transpose();
    return ss;
}

StateSpace tf2ss(const Vec& num, const Vec& den, bool& badly_conditioned) {
    return tf2ss(Mat(num.transpose()), den, badly_conditioned);
}

StateSpace tf2ss(const Mat& num, const Vec& den, WarningSink& warnings) {
    bool badly_conditioned = false;
    StateSpace ss = tf2ss(num, den, badly_conditioned);
    if (badly_conditioned)
        warnings.warn(WarningKind::bad_coefficients,
                      "Badly conditioned filter coefficients (numerator): the results may be meaningless");
    return ss;
}

StateSpace tf2ss(const Vec& num, const Vec& den, WarningSink& warnings) {
    return tf2ss(Mat(num.transpose()), den, warnings);
}

// Uses only the first input and first output. By the determinant lemma, det(sI − A + B C) = det(sI
// − A)(1 + C(sI − A)⁻¹B). So the numerator is char(A − B C) + (D − 1)·char(A).
TransferFunction ss2tf(const StateSpace& ss, Host* host) {
    if (ss.B.cols() == 0 || ss.C.rows() == 0 || ss.D.size() == 0)
        throw ValueError("System does not have the input specified.");
    TransferFunction tf;
    tf.a = characteristic_polynomial(ss.A);
    // A host, when given, can interrupt between the two eigenvalue computations.
    if (host) host->check_interrupt();
    const Mat closed = ss.A - ss.B.leftCols(1) * ss.C.topRows(1);
    tf.b = characteristic_polynomial(closed) + (ss.D(0, 0) - 1.0) * tf.a;
    return tf;
}

TransferFunction c2d_transfer_function(const StateSpace& ss, double Ts, const std::string& method) {
    if (method == "zoh") {
        auto [Ad, Bd] = zoh_discretize(ss.A, ss.B, Ts);
        return ss2tf({Ad, Bd, ss.C, ss.D});
    }
    if (method == "tustin") return ss2tf(tustin_discretize(ss, Ts));
    throw ValueError(c2dm2_method_message);
}

TransferFunction d2c_transfer_function(const StateSpace& ss, double Ts, const std::string& method,
                                       WarningSink& warnings) {
    if (method == "zoh") {
        double logm_error = 0.0;
        auto [Ac, Bc] = zoh_continualize(ss.A, ss.B, Ts, logm_error);
        TransferFunction tf = ss2tf({Ac, Bc, ss.C, ss.D});
        // The warning is issued only after ss2tf succeeds, so a failing conversion produces no
        // warning.
        warn_if_logm_inaccurate(logm_error, warnings);
        return tf;
    }
    if (method == "tustin") return ss2tf(tustin_continualize(ss, Ts));
    throw ValueError(d2cm2_method_message);
}

}  // namespace qx
