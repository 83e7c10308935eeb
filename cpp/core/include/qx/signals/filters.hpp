// Digital filtering: running signals through a filter, and the Butterworth designs.
#pragma once

#include <optional>
#include <vector>

#include "qx/host.hpp"
#include "qx/transfer_function.hpp"
#include "qx/types.hpp"

namespace qx {

// Running signals through a filter.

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

// lfilter applied to every column of X from a zero state.
Mat lfilter_columns(const Vec& b, const Vec& a, const Mat& X);

// The flagged columns of Y as low-pass filtered first differences: [0, diff(y)] through the
// first-order Butterworth low-pass at band 0.2, so the first sample of each is 0. Columns not
// flagged are copied. `flagged` has one entry per column.
Mat filtered_differences(const Mat& Y, const std::vector<bool>& flagged);

// Designing filters.

// A filter as zeros, poles and gain.
struct Zpk {
    CVec z;
    CVec p;
    double k = 1.0;
};

enum class FilterType { lowpass, highpass };

// scipy.signal.butter's own messages, kept verbatim.
inline constexpr const char* band_not_positive_message = "filter critical frequencies must be greater than 0";
inline constexpr const char* band_not_below_one_message = "Digital filter critical frequencies must be 0 < Wn < 1";

// Digital Butterworth design of order `order` with its cut-off `band` a fraction of the Nyquist
// frequency, as scipy.signal.butter computes it: analog prototype poles, prewarping at a sampling
// rate of 2, low-pass or high-pass transformation and bilinear transformation, in SciPy's order
// of floating-point operations. At low bands the polynomial coefficients are so ill-conditioned
// that the last bit of the denominator changes the filter's behaviour; this design reproduces
// SciPy's coefficients bit for bit at the bands the system uses.
// Throws ValueError "filter critical frequencies must be greater than 0" (band <= 0 or NaN),
// "Filter order must be a nonnegative integer", "Digital filter critical frequencies must be
// 0 < Wn < 1", in that order.
Zpk butter_zpk(Index order, double band, FilterType type);
TransferFunction butter(Index order, double band, FilterType type);

// Polynomial form of a zero-pole-gain filter whose complex zeros and poles come in conjugate pairs
// (scipy.signal.zpk2tf); coefficients multiplied out in SciPy's order.
TransferFunction zpk2tf(const Zpk& zpk);

// Second-order sections, one row [b0 b1 b2 1 a1 a2] each, with poles and zeros paired as
// scipy.signal.zpk2sos pairs them for a digital filter ("nearest"): the poles closest to the
// unit circle go to the last section, the gain into the first.
Mat zpk2sos(const Zpk& zpk);

// The high-pass designs kept as stored coefficient tables: order 4 with a band close to 0.002 or
// 0.003, order 6 with a band close to 0.1 (numpy.isclose at its default tolerances, band first).
std::optional<TransferFunction> stored_highpass(Index order, double band);

// Butterworth high-pass of order n computed through the state space: the analog prototype in
// controllable canonical form, s -> Wn / s in state space, Tustin transformation at Ts = 0.5 and
// the characteristic polynomials of the result. Agrees with butter(n, band, highpass) to
// rounding. Band = 0 gives the all-pass (z - 1)^n / (z - 1)^n; n < 1 leaves a singular prototype
// (LinAlgError). Throws ValueError for a negative or NaN band and for a band of 1 or more. The
// work grows as n^3 (order 1000 takes seconds): `host` is asked for an interrupt between its steps.
TransferFunction butter_highpass_state_space(Index n, double band, Host& host);

}  // namespace qx
