// MISO polynomial models over the time axis of plant data: input delays, simulation and
// one-step prediction errors.
#pragma once

#include <cstddef>
#include <vector>

#include "qx/types.hpp"

namespace qx {

// Whole-sample dead times from delay values as given (fractions truncated toward zero). Every
// value must be finite, and after truncation within 0 .. n_samples.
std::vector<Index> whole_sample_delays(const Vec& values, Index n_samples);

// A two-dimensional array of any trivially copyable element type, described by its strides in
// bytes; lets delays work on integer, float and complex data alike.
struct StridedBytes {
    std::byte* data;
    Index rows, cols, row_stride, col_stride, item_size;
};

// dst (zero-filled, same shape and item size as src) receives column j of src shifted down by
// delays[j] samples. Delays must lie within 0 .. rows.
void delay_columns(const StridedBytes& src, const StridedBytes& dst, const std::vector<Index>& delays);

// The same for float64 signals: Udly(t, j) = U(t - delays[j], j), zeros in front.
Mat delay_columns(const Mat& U, const std::vector<Index>& delays);
// The same into `out`, of U's shape (a buffer reused from call to call).
void delay_columns(const Mat& U, const std::vector<Index>& delays, Mat& out);

// Output of y = sum_j B_j(q^-1)/A(q^-1) u_j from a zero state, one column of N entries. When the
// response to any single input holds a non-finite value the result is all +inf.
// Rows of Bp must match the columns of U ("U and Bp are not compatible").
Vec simulate_miso(const Vec& Ap, const Mat& Bp, const Mat& U);

// Outputs of several MISO models from a zero state, column m for the model
// sum_j B[m]_j/A[m] u_j(t - delays[j]): the inputs' FIR terms are summed first and filtered once
// through 1 / A[m], the same output as simulate_miso of the delayed inputs up to rounding. A column
// that is not finite is all +inf. Delays as for delay_columns.
Mat simulate_miso_models(const std::vector<Vec>& A, const std::vector<Mat>& B, const Mat& U,
                         const std::vector<Index>& delays);

// Prediction errors e(t) = A(q^-1) y(t) - sum_j B_j(q^-1) u_j(t) of a MISO ARX model; the first
// len(Ap) - 1 entries are 0. Checks Ap[0] == 1 and the shapes, with the messages callers know.
Vec arx_prediction_errors(const Vec& Ap, const Mat& Bp, const Mat& U, const Vec& y);

// The same with u_j(t - delays[j]) for u_j(t), checking the delays first as delay_columns does.
Vec arx_prediction_errors(const Vec& Ap, const Mat& Bp, const Mat& U, const Vec& y,
                          const std::vector<Index>& delays);

}  // namespace qx
