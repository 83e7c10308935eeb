// Digital filtering.
#pragma once

#include "qx/types.hpp"

namespace qx {

// Direct-form IIR filtering in the transposed direct form II, as scipy.signal.lfilter computes it:
// a[0] y(t) = sum_i b[i] x(t-i) - sum_{i>=1} a[i] y(t-i). Both polynomials are divided by a[0].
// `state` holds the max(len a, len b) - 1 delay elements; it is read as the initial state and
// left holding the final state. x and y may alias.
void lfilter(const Vec& b, const Vec& a, const double* x, Index x_stride, double* y, Index y_stride,
             Index n, Vec& state);

// lfilter from a zero state.
Vec lfilter(const Vec& b, const Vec& a, const Vec& x);

// Checks lfilter's coefficient rules (non-empty rows, a[0] != 0); throws ValueError otherwise.
void check_filter_coefficients(const Vec& b, const Vec& a);

}  // namespace qx
