#include "qx/models/appended.hpp"

#include <algorithm>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// NumPy's refusal of a matrix product whose inner sizes differ.
ValueError not_aligned(Index lr, Index lc, Index rr, Index rc) {
    return ValueError("shapes " + shape_text({lr, lc}, ShapeStyle::compact) + " and " +
                      shape_text({rr, rc}, ShapeStyle::compact) + " not aligned: " +
                      std::to_string(lc) + " (dim 1) != " + std::to_string(rr) + " (dim 0)");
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

Mat block_diagonal(const Mat& A1, const Mat& A2) {
    Mat out = Mat::Zero(A1.rows() + A2.rows(), A1.cols() + A2.cols());
    out.topLeftCorner(A1.rows(), A1.cols()) = A1;
    out.bottomRightCorner(A2.rows(), A2.cols()) = A2;
    return out;
}

void check_appended_model(const ShapeReader& size, const std::vector<Index>& ords) {
    enum { A, B, C, D };
    if (size(A, 0) != size(A, 1)) throw ValueError("A is not square");
    if (size(A, 0) != size(B, 0)) throw ValueError("A and B not compatible");
    if (size(A, 0) != size(C, 1)) throw ValueError("A and C not compatible");
    if (size(C, 0) != size(D, 0)) throw ValueError("C and D not compatible");
    if (size(B, 1) != size(D, 1)) throw ValueError("B and D not compatible");
    if (size(C, 0) != static_cast<Index>(ords.size())) throw ValueError("C and ORDS not compatible");
    Index total = 0;
    bool negative = false;
    for (Index o : ords) {
        total += o;
        negative = negative || o < 0;
    }
    // A negative order would make the CV blocks overlap; such orders are no orders of A either.
    if (negative || size(A, 0) != total) throw ValueError("Orders in A and ORDS are not compatible");
}

StateBlock cv_state_block(const std::vector<Index>& ords, Index k) {
    const Index ny = static_cast<Index>(ords.size());
    if (k < -ny || k >= ny) throw IndexError("index " + std::to_string(k) + " is out of range for " +
                                             std::to_string(ny) + " orders");
    if (k < 0) k += ny;
    Index first = 0;
    for (Index i = 0; i < k; ++i) first += ords[i];
    return {first, ords[k]};
}

void warn_on_zero_scaling(const Mat& stdu, WarningSink& warnings) {
    if ((stdu.array() == 0.0).any())
        warnings.warn(WarningKind::runtime, "divide by zero encountered in divide");
}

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
