/*
 * Runs a linear recursive filter with coefficients b and a over a strided signal, one sample at a
 * time, keeping its delay state in a caller's vector so that a signal can be filtered in pieces.
 * The vector form checks the coefficients, starts from a zero state and filters the whole signal
 * in one pass.
 */
#include "qx/filters.hpp"

#include <algorithm>
#include <string>

#include "qx/errors.hpp"

namespace qx {

void check_filter_coefficients(const Vec& b, const Vec& a) {
    if (b.size() == 0)
        throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    if (a.size() == 0)
        throw ValueError("Parameter a is not a non-empty 1d array, since a.shape=(0,)!");
    if (a[0] == 0.0) throw ValueError("BUG: filter coefficient a[0] == 0 not supported yet");
}

void lfilter(const Vec& b_in, const Vec& a_in, const double* x, Index x_stride, double* y,
             Index y_stride, Index n, Vec& state) {
    check_filter_coefficients(b_in, a_in);
    // Both coefficient vectors are zero-padded to the longer length k, after division by a[0]; for
    // example b of length 2 and a of length 3 give k = 3 and two state values.
    const Index k = std::max(b_in.size(), a_in.size());
    Vec b = Vec::Zero(k), a = Vec::Zero(k);
    b.head(b_in.size()) = b_in / a_in[0];
    a.head(a_in.size()) = a_in / a_in[0];
    if (state.size() != k - 1) throw ValueError("filter state has the wrong length");
    double* z = state.data();
    // With k == 1 there is no state: each output is b[0] / a[0] times its input.
    if (k == 1) {
        for (Index t = 0; t < n; ++t) y[t * y_stride] = b[0] * x[t * x_stride];
        return;
    }
    for (Index t = 0; t < n; ++t) {
        const double xt = x[t * x_stride];
        // The output comes from z[0] first; each state value then takes the next one plus the new
        // input and output terms, and the last takes no older state.
        const double yt = z[0] + b[0] * xt;
        for (Index i = 1; i < k - 1; ++i) z[i - 1] = z[i] + b[i] * xt - a[i] * yt;
        z[k - 2] = b[k - 1] * xt - a[k - 1] * yt;
        y[t * y_stride] = yt;
    }
}

Vec lfilter(const Vec& b, const Vec& a, const Vec& x) {
    check_filter_coefficients(b, a);
    // A zero state means the filter starts at rest.
    Vec state = Vec::Zero(std::max(b.size(), a.size()) - 1);
    Vec y(x.size());
    lfilter(b, a, x.data(), 1, y.data(), 1, x.size(), state);
    return y;
}

}  // namespace qx
