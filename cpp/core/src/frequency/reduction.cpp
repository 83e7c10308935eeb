#include "qx/frequency/reduction.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// The noise model's order never exceeds this.
constexpr Index kMaxNoiseOrder = 4;

// [1, 0, ..., 0] as a single numerator row of `length` coefficients.
Mat unit_numerator(Index length) {
    Mat row = Mat::Zero(1, std::max<Index>(length, 1));
    row(0, 0) = 1.0;
    return row;
}

// 1 / P(e^{jw}) for a q^-1 row P.
CVec inverse_response(const Vec& P, const Vec& w) {
    return miso_frequency_response(P, unit_numerator(P.size()), w).col(0);
}

Vec monic(const Vec& tail) {
    Vec p(tail.size() + 1);
    p[0] = 1.0;
    p.tail(tail.size()) = tail;
    return p;
}

// The LU factors of a block of the normal equations; an exactly zero pivot is singular, as for
// LAPACK's solver.
LuResult factor_or_throw(const Mat& M) {
    LuResult f = lu_factor(M);
    if (f.singular) throw LinAlgError("Singular matrix");
    return f;
}

// One weighted fit of A G_l - B_l on the grid. With c_l(f) the weight of MV l at w_f, z_i = e^{-j i w},
// the real normal equations of sum_f sum_l |c_l (A G_l - B_l)|^2 over a = (a_1..a_n) and
// b_l = (b_l0..b_ln) have Toeplitz blocks that need only the weighted trigonometric sums
//   AA[i][i'] = sum_f s cos((i - i') w),  s = sum_l |c_l|^2 |G_l|^2,   ra[i] = -sum_f s cos((i + 1) w)
//   BB_l[k][k'] = sum_f |c_l|^2 cos((k - k') w)
//   AB_l[i][k] = -T_l(k - i - 1),  rb_l[k] = T_l(k),  T_l(d) = sum_f |c_l|^2 Re(conj(G_l) z_d).
// The numerator parameters of different MVs meet only through a, so every B block is eliminated on
// its own and the n x n Schur complement gives a. w2 holds |c_l(f)|^2.
void fit_pass(const ReductionGrid& grid, const Mat& w2, Index n, Vec& a, Mat& B) {
    const Index nu = grid.G.cols();
    const auto cos_n = grid.cos_table.leftCols(n + 1);
    const auto sin_n = grid.sin_table.leftCols(n + 1);
    const Mat weighted_re = (w2.array() * grid.G.real().array()).matrix();
    const Mat weighted_im = (w2.array() * grid.G.imag().array()).matrix();
    const Vec s = (weighted_re.array() * grid.G.real().array() + weighted_im.array() * grid.G.imag().array())
                      .matrix()
                      .rowwise()
                      .sum();
    const Vec aa = cos_n.transpose() * s;                 // sum_f s cos(d w), d = 0..n
    const Mat Q = w2.transpose() * cos_n;                 // nu x (n + 1)
    const Mat re_cos = weighted_re.transpose() * cos_n;  // nu x (n + 1)
    const Mat im_sin = weighted_im.transpose() * sin_n;  // nu x (n + 1)
    const auto T = [&](Index l, Index d) {
        return d >= 0 ? re_cos(l, d) - im_sin(l, d) : re_cos(l, -d) + im_sin(l, -d);
    };

    Mat S(n, n);
    Vec r(n);
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < n; ++k) S(i, k) = aa[std::abs(i - k)];
        r[i] = -aa[i + 1];
    }
    std::vector<Mat> eliminated(nu);  // BB_l^-1 [AB_l^T, rb_l]
    Mat BB(n + 1, n + 1), AB(n, n + 1), rhs(n + 1, n + 1);
    for (Index l = 0; l < nu; ++l) {
        for (Index k = 0; k <= n; ++k) {
            for (Index k2 = 0; k2 <= n; ++k2) BB(k, k2) = Q(l, std::abs(k - k2));
            for (Index i = 0; i < n; ++i) AB(i, k) = -T(l, k - i - 1);
            rhs(k, n) = T(l, k);
        }
        rhs.leftCols(n) = AB.transpose();
        eliminated[l] = factor_or_throw(BB).lu.solve(rhs);
        S.noalias() -= AB * eliminated[l].leftCols(n);
        r.noalias() -= AB * eliminated[l].col(n);
    }
    a = n > 0 ? Vec(factor_or_throw(S).lu.solve(r)) : Vec(0);
    B.resize(nu, n + 1);
    for (Index l = 0; l < nu; ++l) B.row(l) = (eliminated[l].col(n) - eliminated[l].leftCols(n) * a).transpose();
}

// sum over all grid points and MVs of |weight (G - B/A)|^2, in NumPy's order (row by row).
double fit_loss(const ReductionGrid& grid, const Mat& weight, const Vec& A, const Mat& B) {
    const CMat fitted = miso_frequency_response(A, B, grid.w);
    const Index nf = grid.G.rows(), nu = grid.G.cols();
    Vec terms(nf * nu);
    for (Index f = 0; f < nf; ++f)
        for (Index l = 0; l < nu; ++l) {
            const Complex e = grid.G(f, l) - fitted(f, l);
            const double m = std::hypot(weight(f, l) * e.real(), weight(f, l) * e.imag());
            terms[f * nu + l] = m * m;
        }
    return pairwise_sum(terms);
}

// Equation-error fit of D (1/A_h) ~ C with both sides divided by the previous pass's D (D_inv),
// by minimum-norm least squares on the real and imaginary parts stacked.
void fit_noise_model(const ReductionGrid& grid, Index nv, CVec& D_inv, Vec& C, Vec& D) {
    const Index nf = grid.w.size();
    Mat Phi(2 * nf, 2 * nv);
    Vec target(2 * nf);
    for (Index f = 0; f < nf; ++f) {
        const Complex t = grid.H[f] - 1.0;
        target[f] = t.real();
        target[nf + f] = t.imag();
        const Complex scaled_H = D_inv[f] * grid.H[f];
        for (Index i = 0; i < nv; ++i) {
            const Complex z(grid.cos_table(f, i + 1), -grid.sin_table(f, i + 1));
            const Complex c = z * D_inv[f];
            const Complex d = -z * scaled_H;
            Phi(f, i) = c.real();
            Phi(nf + f, i) = c.imag();
            Phi(f, nv + i) = d.real();
            Phi(nf + f, nv + i) = d.imag();
        }
    }
    const Vec th = lstsq(Phi, target, numpy_lstsq_cutoff(Phi.rows(), Phi.cols())).x.col(0);
    C = reflect_unstable_roots(monic(th.head(nv)));
    D = reflect_unstable_roots(monic(th.tail(nv)));
    D_inv = inverse_response(D, grid.w);
}

}  // namespace

ReductionGrid reduction_grid(const Vec& Ah, const Mat& Bh, const Vec& w, Index max_order) {
    ReductionGrid grid;
    grid.w = w;
    grid.cos_table.resize(w.size(), max_order + 1);
    grid.sin_table.resize(w.size(), max_order + 1);
    for (Index i = 0; i <= max_order; ++i)
        for (Index f = 0; f < w.size(); ++f) {
            const double angle = static_cast<double>(i) * w[f];
            grid.cos_table(f, i) = std::cos(angle);
            grid.sin_table(f, i) = std::sin(angle);
        }
    grid.G = miso_frequency_response(Ah, Bh, w);
    grid.H = inverse_response(Ah, w);
    return grid;
}

void check_reduction_arguments(Index nu, Index nf, const Mat& weight, const Mat& weight1, Index n, Index passes) {
    if (weight.cols() != nu) throw ValueError("Dimensions of Weight and Bh not compatible");
    if (weight.rows() != nf) throw ValueError("Dimensions of Weight and w not compatible");
    require_nonnegative_dimensions({passes});
    if (passes == 0) throw ValueError("iter must be at least 1");
    if (n < 0) throw ValueError("n must not be negative");
    if (weight1.rows() != nf) throw ValueError("Dimensions of Weight1 and w not compatible");
    if (weight1.cols() < nu)
        throw IndexError(index_error_text(weight1.cols(), 1, weight1.cols()));
}

BoxJenkinsFit reduce_on_grid(const ReductionGrid& grid, const Mat& weight, const Mat& weight1, Index n, Index passes,
                             bool noise_model) {
    const Index nu = grid.G.cols();
    const Index nv = std::min(n, kMaxNoiseOrder);
    BoxJenkinsFit fit;
    if (noise_model) fit.loss = Vec::Zero(passes);
    CVec D_inv = CVec::Ones(grid.w.size());
    Mat w2 = weight1.leftCols(nu).array().square().matrix();
    Vec a;
    for (Index pass = 0; pass < passes; ++pass) {
        fit_pass(grid, w2, n, a, fit.B);
        fit.A = reflect_unstable_roots(monic(a));
        if (noise_model) fit.loss[pass] = fit_loss(grid, weight, fit.A, fit.B);
        // The next pass weighs by weight / A of this pass, so it fits B/A rather than A G - B.
        const CVec inv_A = inverse_response(fit.A, grid.w);
        for (Index l = 0; l < nu; ++l)
            for (Index f = 0; f < grid.w.size(); ++f) {
                const double re = weight(f, l) * inv_A[f].real(), im = weight(f, l) * inv_A[f].imag();
                w2(f, l) = re * re + im * im;
            }
        if (noise_model) fit_noise_model(grid, nv, D_inv, fit.C, fit.D);
    }
    return fit;
}

BoxJenkinsFit reduce_model(const Vec& Ah, const Mat& Bh, const Mat& weight, const Mat& weight1, Index n,
                           Index passes, const Vec& w) {
    check_reduction_arguments(Bh.rows(), w.size(), weight, weight1, n, passes);
    return reduce_on_grid(reduction_grid(Ah, Bh, w, n), weight, weight1, n, passes, true);
}

}  // namespace qx
