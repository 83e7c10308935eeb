#include "qx/estimation/oefit.hpp"

#include <algorithm>
#include <cmath>

#include "qx/errors.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

namespace {

constexpr Index prefiltered_passes = 5;
constexpr Index warmup_samples = 50;

// The simulation starts settled: 50 input samples held at `level` lead into x, their outputs dropped.
Vec filter_from_level(const Vec& b, const Vec& a, const Vec& x, double level) {
    check_filter_coefficients(b, a);
    Vec state = Vec::Zero(std::max(b.size(), a.size()) - 1);
    const Vec held = Vec::Constant(warmup_samples, level);
    Vec dropped(warmup_samples);
    lfilter(b, a, held.data(), 1, dropped.data(), 1, warmup_samples, state);
    Vec y(x.size());
    lfilter(b, a, x.data(), 1, y.data(), 1, x.size(), state);
    return y;
}

Vec all_pole(const Vec& a, const Vec& x) { return lfilter(Vec::Ones(1), a, x); }

// Rows t = nmax .. N-1: out(t-k) for k = 1..na, then in(t-k+1) for k = 1..nb, each with its sign.
Mat regressors(const Vec& out, double out_sign, const Vec& in, double in_sign, Index na, Index nb,
               Index nmax) {
    const Index rows = out.size() - nmax;
    Mat fi(rows, na + nb);
    for (Index k = 1; k <= na; ++k) fi.col(k - 1) = out_sign * out.segment(nmax - k, rows);
    for (Index k = 1; k <= nb; ++k) fi.col(na + k - 1) = in_sign * in.segment(nmax - k + 1, rows);
    return fi;
}

// Minimum-norm solution with NumPy's cut-off for the regression's own dimensions. A tall regression is
// first reduced to its triangular factor, as LAPACK's gelsd does: R has the singular values of FI and
// the same minimum-norm solution, and its SVD is cheap.
Vec least_squares(const Mat& fi, const Vec& rhs) {
    const Index m = fi.rows(), n = fi.cols();
    const double cutoff = numpy_lstsq_cutoff(m, n);
    if (m <= n) return lstsq(fi, rhs, cutoff).x.col(0);
    const Eigen::HouseholderQR<Mat> qr(fi);
    const Mat r = qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    const Vec qtb = (qr.householderQ().adjoint() * rhs).head(n);
    return lstsq(r, qtb, cutoff).x.col(0);
}

struct Candidate {
    Vec th;  // a_1..a_na as solved (not reflected), then b_1..b_nb
    Vec A;   // stabilised denominator
    Vec B;
};

Candidate from_parameters(Vec th, Index na) {
    Vec a(na + 1);
    a[0] = 1.0;
    a.tail(na) = th.head(na);
    Candidate c{std::move(th), reflect_unstable_roots(a), Vec()};
    c.B = c.th.tail(c.th.size() - na);
    return c;
}

// One full Gauss-Newton step on the output error: the derivatives of e(t) = y(t) - B/A u(t) are
// [yh/A](t-k) for a_k and -[u/A](t-k+1) for b_k. The step is taken from the unreflected th while
// simulation and derivatives use the stabilised A.
Candidate gauss_newton_step(const Candidate& c, const Vec& u, const Vec& y, Index na, Index nb, Index nmax) {
    const Vec yh = filter_from_level(c.B, c.A, u, y[0]);
    const Vec error = y - yh;
    const Mat fi = regressors(all_pole(c.A, yh), 1.0, all_pole(c.A, u), -1.0, na, nb, nmax);
    return from_parameters(c.th - least_squares(fi, error.tail(error.size() - nmax)), na);
}

}  // namespace

OutputErrorModel fit_output_error(const Vec& u_in, const Vec& y, Index na, Index nb, Index delay,
                                  Index iterations) {
    const Index n = u_in.size();
    require_nonnegative_dimensions({delay, na, nb});
    if (y.size() != n) throw ValueError("U and Y must have the same length");
    if (delay >= n) throw ValueError("Delay must be below the number of samples");
    const Index nmax = std::max(na, nb);
    if (nmax >= n) throw ValueError("The model orders must be below the number of samples");

    Vec u = Vec::Zero(n);
    u.tail(n - delay) = u_in.head(n - delay);

    // Steiglitz-McBride: each pass fits the data filtered by 1/A of the previous pass.
    Vec uf = u, yf = y;
    Candidate arx, prefiltered;
    for (Index pass = 0; pass < prefiltered_passes; ++pass) {
        const Mat fi = regressors(yf, -1.0, uf, 1.0, na, nb, nmax);
        prefiltered = from_parameters(least_squares(fi, yf.tail(n - nmax)), na);
        if (pass == 0) arx = prefiltered;
        if (pass + 1 < prefiltered_passes) {
            uf = all_pole(prefiltered.A, u);
            yf = all_pole(prefiltered.A, y);
        }
    }

    for (Index i = 0; i < iterations; ++i) prefiltered = gauss_newton_step(prefiltered, u, y, na, nb, nmax);
    for (Index i = 0; i < iterations; ++i) arx = gauss_newton_step(arx, u, y, na, nb, nmax);

    const double var_prefiltered = numpy_var(y - filter_from_level(prefiltered.B, prefiltered.A, u, y[0]), 0);
    const double var_arx = numpy_var(y - filter_from_level(arx.B, arx.A, u, y[0]), 0);
    // A NaN variance compares false either way; a finite candidate must still win over it.
    const bool arx_wins =
        var_arx < var_prefiltered || (!std::isfinite(var_prefiltered) && std::isfinite(var_arx));
    const Candidate& best = arx_wins ? arx : prefiltered;
    return {best.A, best.B};
}

}  // namespace qx
