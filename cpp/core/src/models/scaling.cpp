/*
 * Scales and unscales model matrices by per-input and per-output standard deviations, with shape
 * errors worded as NumPy words them. Scaling maps B to B·diag(std_u), C to diag(1/std_y)·C, and D
 * to diag(1/std_y)·D·diag(std_u). Unscaling applies the opposite factors. The scaling is either
 * shared by all outputs or, in unscale_per_cv, given as one row of input scalings per CV and
 * applied to that CV's block of states. Frequency-response tables are unscaled column by column,
 * with columns grouped by CV and then by MV.
 */
#include "qx/models/scaling.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "qx/errors.hpp"
#include "qx/models/appended.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// NumPy's refusal of a matrix product whose inner sizes differ, as numpy.dot words it.
ValueError not_aligned(Index lr, Index lc, Index rr, Index rc) {
    return ValueError("shapes " + shape_text({lr, lc}, ShapeStyle::compact) + " and " +
                      shape_text({rr, rc}, ShapeStyle::compact) + " not aligned: " +
                      std::to_string(lc) + " (dim 1) != " + std::to_string(rr) + " (dim 0)");
}

// NumPy's refusal of a matrix product whose inner sizes differ, as the @ operator words it.
ValueError product_mismatch(Index inner_left, Index inner_right) {
    return ValueError("matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                      "(n?,k),(k,m?)->(n?,m?) (size " + std::to_string(inner_right) + " is different from " +
                      std::to_string(inner_left) + ")");
}

// diag(s) x, with a one-entry s acting as a plain factor.
NdMat scale_left(const Vec& s, const NdMat& x) {
    NdMat out = x;
    if (s.size() == 1) {
        out.values *= s[0];
        return out;
    }
    const Index k = s.size();
    if (x.ndim == 2) {
        if (x.values.rows() != k) throw not_aligned(k, k, x.values.rows(), x.values.cols());
        out.values = s.asDiagonal() * x.values;
    } else {
        if (x.ndim != 1 || x.values.cols() != k) throw not_aligned(k, k, x.values.cols(), 1);
        out.values = x.values * s.asDiagonal();
    }
    return out;
}

// x diag(s), with a one-entry s acting as a plain factor.
NdMat scale_right(const NdMat& x, const Vec& s) {
    NdMat out = x;
    if (s.size() == 1) {
        out.values *= s[0];
        return out;
    }
    const Index k = s.size();
    if (x.ndim == 0 || x.values.cols() != k) throw not_aligned(x.values.rows(), x.values.cols(), k, k);
    out.values = x.values * s.asDiagonal();
    return out;
}

Vec reciprocal(const Vec& s) { return s.cwiseInverse(); }

// Column k·nu + j holds CV k and MV j, and is multiplied by stdy[k]/stdu(row, j); with nu = 2,
// column 3 is CV 1, MV 1. Without per_cv, stdu's row 0 serves every CV. With per_cv, CV k needs
// row k, or IndexError is thrown.
template <class M>
M unscaled_table(const M& table, const Mat& stdu, bool per_cv, const Vec& stdy) {
    const Index nu = stdu.cols(), ny = stdy.size();
    if (nu * ny != table.cols()) throw ValueError("Dimension FRscal, STDu and STDy not compatible");
    M out(table.rows(), table.cols());
    for (Index k = 0; k < ny; ++k) {
        const Index row = per_cv ? k : 0;
        if (row >= stdu.rows())
            throw IndexError(index_error_text(k, 0, stdu.rows()));
        for (Index j = 0; j < nu; ++j) {
            const double inverse = 1.0 / stdu(row, j);
            out.col(k * nu + j) = (stdy[k] * table.col(k * nu + j)) * inverse;
        }
    }
    return out;
}

}  // namespace

// std_u need only be finite, since it multiplies. std_y must also be nonzero, since it is
// inverted. Example: std_u = [2], std_y = [4] and d = [[8]] give D = 8/4·2 = 4.
RescaledModel scale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y) {
    const Index ny = c.rows(), nu = b.cols();
    if (std_u.size() != nu)
        throw ValueError("STDu length " + std::to_string(std_u.size()) + " does not match number of inputs nu=" +
                         std::to_string(nu));
    if (std_y.size() != ny)
        throw ValueError("STDy length " + std::to_string(std_y.size()) + " does not match number of outputs ny=" +
                         std::to_string(ny));
    for (Index j = 0; j < nu; ++j)
        if (!std::isfinite(std_u[j]))
            throw ValueError("STDu[" + std::to_string(j) + "] = " + float_text_17g(std_u[j]) +
                             " is not finite");
    for (Index k = 0; k < ny; ++k)
        if (!std::isfinite(std_y[k]) || std_y[k] == 0.0)
            throw ValueError("STDy[" + std::to_string(k) + "] = " + float_text_17g(std_y[k]) +
                             " cannot scale an output: it must be nonzero and finite");
    if (d.rows() != ny || d.cols() != nu)
        throw ValueError("d must be ny x nu = " + std::to_string(ny) + " x " + std::to_string(nu) + ", got " +
                         std::to_string(d.rows()) + " x " + std::to_string(d.cols()));
    const Vec inv_y = std_y.cwiseInverse();
    RescaledModel out;
    out.B = b * std_u.asDiagonal();
    out.C = inv_y.asDiagonal() * c;
    out.D = (inv_y.asDiagonal() * d) * std_u.asDiagonal();
    return out;
}

// Value checks on both scalings run before any shape check, then the shared unscaling does the
// work.
RescaledModel unscale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y) {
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

void warn_on_zero_scaling(const Mat& stdu, WarningSink& warnings) {
    if ((stdu.array() == 0.0).any())
        warnings.warn(WarningKind::runtime, "divide by zero encountered in divide");
}

// B and D are divided by stdu, and C and D are multiplied by stdy. A zero in stdu gives infinite
// entries here; only the overload taking a WarningSink reports it.
SharedUnscaling unscale_shared(const Mat& b, const NdMat& c, const NdMat& d, const Vec& stdu,
                               const Vec& stdy) {
    const Vec su = reciprocal(stdu);
    SharedUnscaling out;
    out.B = scale_right(NdMat{b, 2}, su).values;
    out.C = scale_left(stdy, c);
    out.D = scale_right(scale_left(stdy, d), su);
    return out;
}

SharedUnscaling unscale_shared(const Mat& b, const NdMat& c, const NdMat& d, const Vec& stdu, const Vec& stdy,
                               WarningSink& warnings) {
    warn_on_zero_scaling(stdu, warnings);
    return unscale_shared(b, c, d, stdu, stdy);
}

void check_per_cv_scaling(Index ny, Index ords_count, Index stdu_rows) {
    if (ords_count != ny) throw ValueError("ORDS and ny not compatible for multiple STDu");
    if (stdu_rows != ny) throw ValueError("STDu and ny not compatible for multiple STDu");
}

// For each CV i, its own state block keeps A's diagonal block, divides B's rows by stdu row i, and
// multiplies C row i and D row i by stdy[i]. A outside those blocks, and C outside each CV's
// states, stays zero.
StateSpace unscale_per_cv(const Mat& a, const Mat& b, const Mat& c, const Mat& d,
                          const std::vector<Index>& ords, const Mat& stdu, const Vec& stdy,
                          WarningSink& warnings) {
    const Index ny = c.rows(), nu = b.cols();
    // NumPy divides by the scalings of the ny CVs only.
    warn_on_zero_scaling(stdu.topRows(std::min(ny, stdu.rows())), warnings);
    check_per_cv_scaling(ny, static_cast<Index>(ords.size()), stdu.rows());
    const Mat* matrices[] = {&a, &b, &c, &d};
    check_appended_model(
        [&](int m, int axis) { return axis == 0 ? matrices[m]->rows() : matrices[m]->cols(); }, ords);
    if (stdu.cols() != nu) throw not_aligned(b.rows(), nu, stdu.cols(), stdu.cols());
    // stdy may be longer than ny, since only its first ny entries are read.
    if (stdy.size() < ny)
        throw IndexError(index_error_text(stdy.size(), 0, stdy.size()));

    const Index n = a.rows();
    StateSpace out{Mat::Zero(n, n), Mat(n, nu), Mat::Zero(ny, n), Mat(ny, nu)};
    for (Index i = 0; i < ny; ++i) {
        const auto [first, order] = cv_state_block(ords, i);
        const Vec su = reciprocal(stdu.row(i).transpose());
        out.A.block(first, first, order, order) = a.block(first, first, order, order);
        out.B.middleRows(first, order) = b.middleRows(first, order) * su.asDiagonal();
        out.C.row(i).segment(first, order) = stdy[i] * c.row(i).segment(first, order);
        out.D.row(i) = (stdy[i] * d.row(i)) * su.asDiagonal();
    }
    return out;
}

Mat unscale_table(const Mat& table, const Mat& stdu, bool per_cv, const Vec& stdy) {
    return unscaled_table(table, stdu, per_cv, stdy);
}

CMat unscale_table(const CMat& table, const Mat& stdu, bool per_cv, const Vec& stdy) {
    return unscaled_table(table, stdu, per_cv, stdy);
}

}  // namespace qx
