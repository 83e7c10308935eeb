/*
 * Shifts input columns by whole-sample delays and evaluates multi-input single-output models with
 * a shared denominator. whole_sample_delays turns real delays into checked integer shifts, which
 * either delay_columns overload applies, one on raw strided element storage of any item size and
 * one on an Eigen matrix. simulate_miso sums one lfilter response per input column through Ap,
 * while arx_prediction_errors forms A(q)y minus the sum of B_j(q)u_j as plain FIR sums with no
 * recursion.
 */
#include "qx/misosim.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "qx/errors.hpp"
#include "qx/filters.hpp"

namespace qx {

std::vector<Index> whole_sample_delays(const Vec& values, Index n_samples) {
    std::vector<Index> delays(values.size());
    for (Index j = 0; j < values.size(); ++j) {
        const double v = values[j];
        if (!std::isfinite(v))
            throw ValueError("delay " + std::to_string(j) + " is not a finite number");
        // Truncation toward zero drops the fraction, so 2.7 becomes 2 and -0.5 becomes -0.0, which
        // passes the range check.
        const double d = std::trunc(v);
        // A delay equal to n_samples is allowed and shifts the whole column out.
        if (d < 0 || d > static_cast<double>(n_samples))
            throw ValueError("delay " + std::to_string(j) + " (" + std::to_string(static_cast<long long>(d)) +
                             " samples) is outside 0 .. " + std::to_string(n_samples) +
                             ", the number of samples");
        delays[j] = static_cast<Index>(d);
    }
    return delays;
}

static void check_delay_range(const std::vector<Index>& delays, Index cols, Index rows) {
    // Fewer delays than columns is an error; delays beyond the column count are ignored.
    if (static_cast<Index>(delays.size()) < cols)
        throw IndexError("index " + std::to_string(delays.size()) + " is out of bounds for axis 0 with size " +
                         std::to_string(delays.size()));
    for (Index j = 0; j < cols; ++j)
        if (delays[j] < 0 || delays[j] > rows) throw ValueError("delay outside 0 .. number of samples");
}

void delay_columns(const StridedBytes& src, const StridedBytes& dst, const std::vector<Index>& delays) {
    if (src.rows != dst.rows || src.cols != dst.cols || src.item_size != dst.item_size)
        throw ValueError("delay_columns: source and destination differ in shape or element size");
    check_delay_range(delays, src.cols, src.rows);
    const auto size = static_cast<std::size_t>(src.item_size);
    for (Index j = 0; j < src.cols; ++j) {
        const Index d = delays[j];
        // Rows before d in dst are not written, so they keep whatever dst held before the call.
        for (Index t = d; t < src.rows; ++t)
            std::memcpy(dst.data + t * dst.row_stride + j * dst.col_stride,
                        src.data + (t - d) * src.row_stride + j * src.col_stride, size);
    }
}

Mat delay_columns(const Mat& U, const std::vector<Index>& delays) {
    check_delay_range(delays, U.cols(), U.rows());
    Mat out = Mat::Zero(U.rows(), U.cols());
    for (Index j = 0; j < U.cols(); ++j) {
        const Index d = delays[j];
        // With d = 2 and 5 rows, output rows 2 to 4 take input rows 0 to 2 and rows 0 and 1 stay
        // zero; d equal to the row count copies nothing.
        out.col(j).tail(U.rows() - d) = U.col(j).head(U.rows() - d);
    }
    return out;
}

Vec simulate_miso(const Vec& Ap, const Mat& Bp, const Mat& U) {
    if (Bp.rows() != U.cols()) throw ValueError("U and Bp are not compatible");
    const Index n = U.rows();
    Vec total = Vec::Zero(n);
    if (U.cols() == 0) return total;
    // The state holds the longer polynomial's length minus one values, e.g. 3 Ap and 2 Bp
    // coefficients give 2; it is negative only when both are empty.
    const Index order = std::max(Ap.size(), Bp.cols()) - 1;
    Vec response(n), state(order < 0 ? 0 : order);
    for (Index k = 0; k < U.cols(); ++k) {
        const Vec b = Bp.row(k).transpose();
        // Each input is filtered from rest, so state left by the previous column must not carry
        // over.
        state.setZero();
        lfilter(b, Ap, U.col(k).data(), 1, response.data(), 1, n, state);
        // One non-finite response makes the whole result infinite and stops summing the remaining
        // inputs.
        if (!response.allFinite()) return Vec::Constant(n, INFINITY);
        total += response;
    }
    return total;
}

// FIR filtering of x by c from a zero state, added into acc (scaled by sign).
static void add_fir(const Vec& c, const double* x, Index n, double sign, Vec& acc) {
    for (Index i = 0; i < c.size(); ++i) {
        const double ci = sign * c[i];
        if (ci == 0.0) continue;
        // Input before index zero counts as zero, so acc[t] only gets terms whose input index t -
        // i is at least 0.
        for (Index t = i; t < n; ++t) acc[t] += ci * x[t - i];
    }
}

Vec arx_prediction_errors(const Vec& Ap, const Mat& Bp, const Mat& U, const Vec& y) {
    if (Ap.size() == 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    // The FIR form below gives the prediction error only when the leading coefficient is 1.
    if (Ap[0] != 1.0) throw ValueError("Ap must be monic");
    if (U.cols() != Bp.rows()) throw ValueError("U and Bp are not compatible");
    if (Bp.cols() == 0 && Bp.rows() > 0)
        throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    const Index n = y.size();
    if (U.rows() != n)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(n) + ",) (" +
                         std::to_string(U.rows()) + ",) ");
    Vec e = Vec::Zero(n);
    add_fir(Ap, y.data(), n, 1.0, e);
    for (Index j = 0; j < Bp.rows(); ++j) add_fir(Bp.row(j).transpose(), U.col(j).data(), n, -1.0, e);
    // The first Ap.size() - 1 errors lack a full past of y and are zeroed; 3 coefficients zero
    // e[0] and e[1], capped at n.
    e.head(std::min(n, Ap.size() - 1)).setZero();
    return e;
}

}  // namespace qx
