// The transfer-function discretisations of scipy.signal.cont2discrete beyond zero-order hold:
// first-order hold, impulse invariance and the generalized bilinear transform.
#include <string>

#include "qx/errors.hpp"
#include "qx/models/c2d.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

enum class Rule { zoh, foh, impulse, gbt };

struct Method {
    Rule rule;
    double alpha = 0.0;  // weight of the new state in the generalized bilinear transform
};

Method parse_method(const std::string& name) {
    if (name == "gbt")
        throw ValueError("Alpha parameter must be specified for the generalized bilinear transform (gbt) method");
    if (name == "bilinear" || name == "tustin") return {Rule::gbt, 0.5};
    if (name == "euler" || name == "forward_diff") return {Rule::gbt, 0.0};
    if (name == "backward_diff") return {Rule::gbt, 1.0};
    if (name == "zoh") return {Rule::zoh};
    if (name == "foh") return {Rule::foh};
    if (name == "impulse") return {Rule::impulse};
    throw ValueError("Unknown transformation method '" + name + "'");
}

// scipy.linalg.solve: finite operands only, and a warning when the matrix is ill-conditioned.
Mat checked_solve(const Mat& A, const Mat& B, WarningSink& warnings) {
    require_finite(A, B);
    SolveResult r = solve_with_rcond(A, B);
    warn_if_ill_conditioned(r.rcond, warnings);
    return std::move(r.x);
}

StateSpace generalized_bilinear(const StateSpace& ss, double dt, double alpha, WarningSink& warnings) {
    const Mat I = Mat::Identity(ss.A.rows(), ss.A.rows());
    const Mat ima = I - (alpha * dt) * ss.A;
    StateSpace d;
    d.A = checked_solve(ima, I + ((1.0 - alpha) * dt) * ss.A, warnings);
    d.B = checked_solve(ima, dt * ss.B, warnings);
    d.C = checked_solve(ima.transpose(), ss.C.transpose(), warnings).transpose();
    d.D = ss.D + alpha * (ss.C * d.B);
    return d;
}

// expm of [[A dt, B dt, 0], [0, 0, I], [0, 0, 0]] holds Ad, the hold's two input matrices and the
// feed-through correction.
StateSpace first_order_hold(const StateSpace& ss, double dt) {
    const Index n = ss.A.rows(), m = ss.B.cols();
    Mat em = Mat::Zero(n + 2 * m, n + 2 * m);
    em.topLeftCorner(n, n) = ss.A * dt;
    em.block(0, n, n, m) = ss.B * dt;
    em.block(n, n + m, m, m) = Mat::Identity(m, m);
    const Mat ms = expm(em);
    const Mat ms11 = ms.topLeftCorner(n, n), ms12 = ms.block(0, n, n, m), ms13 = ms.block(0, n + m, n, m);
    return {ms11, ms12 - ms13 + ms11 * ms13, ss.C, ss.D + ss.C * ms13};
}

StateSpace impulse_invariant(const StateSpace& ss, double dt) {
    if (!(ss.D.array().abs() <= 1e-8).all())
        throw ValueError("Impulse method is only applicable to strictly proper systems");
    const Mat ad = expm(Mat(ss.A * dt));
    return {ad, (ad * ss.B) * dt, ss.C, (ss.C * ss.B) * dt};
}

// An empty numerator gives a model without states, inputs or outputs; each rule fails on it where
// SciPy's does.
[[noreturn]] void reject_empty_model(Rule rule) {
    switch (rule) {
        case Rule::zoh:
        case Rule::foh: throw IndexError("tuple index out of range");
        case Rule::impulse: throw LinAlgError("The input array must be at least two-dimensional");
        case Rule::gbt: break;
    }
    throw ValueError("System does not have the input specified.");
}

}  // namespace

TransferFunction cont2discrete_tf(const Mat& num, const Vec& den, double dt, const std::string& method,
                                  WarningSink& warnings) {
    const StateSpace ss = tf2ss(num, den, warnings);
    if (num.rows() == 0) throw IndexError(index_error_text(0, 0, 0));
    const Method m = parse_method(method);
    if (ss.B.size() == 0) reject_empty_model(m.rule);
    StateSpace d;
    switch (m.rule) {
        case Rule::zoh: {
            auto [Ad, Bd] = zoh_discretize(ss.A, ss.B, dt);
            d = {std::move(Ad), std::move(Bd), ss.C, ss.D};
            break;
        }
        case Rule::foh: d = first_order_hold(ss, dt); break;
        case Rule::impulse: d = impulse_invariant(ss, dt); break;
        case Rule::gbt: d = generalized_bilinear(ss, dt, m.alpha, warnings); break;
    }
    // Every output's numerator is formed from its row of C, so a non-finite row fails as row 0 would.
    require_linalg_finite(d.C);
    return ss2tf(d);
}

}  // namespace qx
