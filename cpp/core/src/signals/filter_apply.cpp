// Running signals through filters: direct-form filtering as scipy.signal.lfilter computes it, and
// the column-by-column and differenced forms built on it. Cascades of second-order sections run in
// sos_cascade.hpp.
#include <algorithm>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

// scipy.signal.lfilter's own messages, kept verbatim.
void check_filter_coefficients(const Vec& b, const Vec& a) {
    // The tests run in this order: b first, then a, then a[0]. lfilter divides by a[0], so a zero
    // a[0] must be rejected before that.
    if (b.size() == 0)
        throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    if (a.size() == 0)
        throw ValueError("Parameter a is not a non-empty 1d array, since a.shape=(0,)!");
    if (a[0] == 0.0) throw ValueError("BUG: filter coefficient a[0] == 0 not supported yet");
}

namespace {

// The recursion of lfilter below. For K coefficients known at compile time the state is held in
// registers (the same operations in the same order); K = 0 takes the length at run time and
// updates the state where it is stored.
template <int K>
void lfilter_steps(const double* b, const double* a, const double* x, Index x_stride, double* y,
                   Index y_stride, Index n, double* state, Index k_dynamic = K) {
    // The k coefficients drive k - 1 delay values in the transposed direct form.
    const Index k = K > 0 ? K : k_dynamic;
    // The size is at least 1 so that K = 0 and K = 1 compile; lfilter handles k = 1 without
    // calling this function.
    double local[K > 1 ? K - 1 : 1];
    double* z = K > 0 ? local : state;
    if constexpr (K > 0)
        for (int i = 0; i < K - 1; ++i) z[i] = state[i];
    for (Index t = 0; t < n; ++t) {
        const double xt = x[t * x_stride];
        // For k = 2 each step is y = z0 + b0 x, then z0 = b1 x - a1 y, with nothing in the middle
        // loop.
        const double yt = z[0] + b[0] * xt;
        for (Index i = 1; i < k - 1; ++i) z[i - 1] = z[i] + b[i] * xt - a[i] * yt;
        // The last delay takes only the new input and output terms, because nothing shifts into
        // it.
        z[k - 2] = b[k - 1] * xt - a[k - 1] * yt;
        y[t * y_stride] = yt;
    }
    // Copying the registers back lets a later call continue from where this one stopped.
    if constexpr (K > 0)
        for (int i = 0; i < K - 1; ++i) state[i] = z[i];
}

}  // namespace

void lfilter(const Vec& b_in, const Vec& a_in, const double* x, Index x_stride, double* y,
             Index y_stride, Index n, Vec& state) {
    check_filter_coefficients(b_in, a_in);
    // The shorter of b and a is padded with zeros to length k, and both are divided by a[0] so
    // that a[0] becomes 1.
    const Index k = std::max(b_in.size(), a_in.size());
    Vec b = Vec::Zero(k), a = Vec::Zero(k);
    b.head(b_in.size()) = b_in / a_in[0];
    a.head(a_in.size()) = a_in / a_in[0];
    // The caller supplies a state of k - 1 values, which is updated in place.
    if (state.size() != k - 1) throw ValueError("filter state has the wrong length");
    double* z = state.data();
    // With k = 1 there is no delay, so the filter is a pure gain. Lengths 2 to 9 use fixed-size
    // steps and longer ones use the run-time length.
    switch (k) {
        case 1:
            for (Index t = 0; t < n; ++t) y[t * y_stride] = b[0] * x[t * x_stride];
            return;
        case 2: return lfilter_steps<2>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 3: return lfilter_steps<3>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 4: return lfilter_steps<4>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 5: return lfilter_steps<5>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 6: return lfilter_steps<6>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 7: return lfilter_steps<7>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 8: return lfilter_steps<8>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        case 9: return lfilter_steps<9>(b.data(), a.data(), x, x_stride, y, y_stride, n, z);
        default: return lfilter_steps<0>(b.data(), a.data(), x, x_stride, y, y_stride, n, z, k);
    }
}

Vec lfilter(const Vec& b, const Vec& a, const Vec& x) {
    check_filter_coefficients(b, a);
    // Filtering starts from a zero state, as in lfilter without initial conditions.
    Vec state = Vec::Zero(std::max(b.size(), a.size()) - 1);
    Vec y(x.size());
    lfilter(b, a, x.data(), 1, y.data(), 1, x.size(), state);
    return y;
}

Mat lfilter_columns(const Vec& b, const Vec& a, const Mat& X) {
    check_filter_coefficients(b, a);
    Mat Y(X.rows(), X.cols());
    for (Index k = 0; k < X.cols(); ++k) {
        // Each column gets a fresh zero state, so no column's history leaks into the next.
        Vec state = Vec::Zero(std::max(b.size(), a.size()) - 1);
        lfilter(b, a, X.col(k).data(), 1, Y.col(k).data(), 1, X.rows(), state);
    }
    return Y;
}

Mat filtered_differences(const Mat& Y, const std::vector<bool>& flagged) {
    // Extra flags beyond the column count are ignored.
    if (static_cast<Index>(flagged.size()) < Y.cols())
        throw IndexError("one flag per column needed: " + std::to_string(Y.cols()) + " columns, " +
                         std::to_string(flagged.size()) + " flags");
    const TransferFunction lowpass = butter(1, 0.2, FilterType::lowpass);
    Mat out = Y;
    const Index n = Y.rows();
    for (Index k = 0; k < Y.cols(); ++k) {
        // Unflagged columns keep their values from the copy. With zero rows, tail(n - 1) would
        // have a negative length, so that case is skipped.
        if (!flagged[static_cast<std::size_t>(k)] || n == 0) continue;
        Vec differences = Vec::Zero(n);
        // The first difference is 0: a column [1, 3, 6] becomes [0, 2, 3] before low-pass
        // filtering.
        differences.tail(n - 1) = Y.col(k).tail(n - 1) - Y.col(k).head(n - 1);
        out.col(k) = lfilter(lowpass.b, lowpass.a, differences);
    }
    return out;
}

}  // namespace qx
