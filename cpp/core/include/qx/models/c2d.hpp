// Conversions between continuous-time and discrete-time models: state space by zero-order hold or
// the Tustin transformation, and single-input single-output transfer functions through a
// state-space realisation.
#pragma once

#include <string>
#include <utility>

#include "qx/host.hpp"
#include "qx/models/statespace.hpp"
#include "qx/transfer_function.hpp"
#include "qx/types.hpp"

namespace qx {

// Zero-order hold: expm([[A, B], [0, 0]] Ts) = [[Ad, Bd], [0, I]]. C and D do not change.
// A must be square and B must have A's number of rows (B may have no columns).
std::pair<Mat, Mat> zoh_discretize(const Mat& A, const Mat& B, double Ts);

// Tustin transformation with Ts on the output side: P = (I - A Ts/2)^-1, Ad = (I + A Ts/2) P,
// Bd = P B, Cd = Ts C P, Dd = Cd B / 2 + D. A singular I - A Ts/2 raises LinAlgError.
StateSpace tustin_discretize(const StateSpace& ss, double Ts);

// The inverse of zoh_discretize: logm([[A, B], [0, I]]) / Ts, real part. Raises ValueError when a
// column of B is entirely zero (the block matrix cannot be assembled) and for a discrete pole that
// has no logarithm: one at z = 0 to working precision (within its eigenvalue_reach, so a tiny pole
// that the entries of A determine is converted). With `refuse_negative_axis`, a real pole on the
// negative axis to working precision (no real logarithm) raises ValueError as well; without it
// the imaginary part of its complex logarithm is dropped. `logm_error` receives
// scipy.linalg.logm's accuracy estimate.
std::pair<Mat, Mat> zoh_continualize(const Mat& A, const Mat& B, double Ts, double& logm_error,
                                     bool refuse_negative_axis = false);

// The inverse of tustin_discretize: R = 2/Ts, P = (I + A)^-1, Ac = R (A - I) P, Bc = 2 P B,
// Cc = R C P, Dc = D - C P B. Ts = 0 raises ZeroDivisionError, a singular I + A LinAlgError.
StateSpace tustin_continualize(const StateSpace& ss, double Ts);

// A transfer function with leading zero coefficients removed; zeros at the end are roots at 0
// and stay.
Vec trim_leading_zeros(const Vec& p);

// Controllable canonical realisation of num/den (coefficients in descending powers, as
// scipy.signal.tf2ss): leading zeros of den are dropped and both are divided by den[0]; leading
// numerator coefficients of magnitude at most 1e-14 are dropped too (keeping one), which sets
// `badly_conditioned`. A constant gain gives 1 x 1 zero A, B, C and D = gain. Raises ValueError
// for a denominator of zeros only and for an improper transfer function; an empty numerator
// gives an empty model (all matrices 0 x 0).
StateSpace tf2ss(const Vec& num, const Vec& den, bool& badly_conditioned);

// The same for several numerator rows over one denominator, one output each: a leading numerator
// column is dropped only when it is small in every row.
StateSpace tf2ss(const Mat& num, const Vec& den, bool& badly_conditioned);

// The realisations above, with scipy.signal's BadCoefficients warning, in its words, when leading
// numerator coefficients were dropped (after the realisation succeeded).
StateSpace tf2ss(const Vec& num, const Vec& den, WarningSink& warnings);
StateSpace tf2ss(const Mat& num, const Vec& den, WarningSink& warnings);

// Transfer function of input 0 to output 0 (scipy.signal.ss2tf): den = det(zI - A),
// num = det(zI - (A - B C)) + (D - 1) den, n + 1 coefficients each. A given `host` is asked for
// an interrupt between the two characteristic polynomials, for callers with large models.
TransferFunction ss2tf(const StateSpace& ss, Host* host = nullptr);

// The conversion functions' own refusals, each kept verbatim as its function words it.
inline constexpr const char* ssc2d_method_message = "Conversion method must be \"zoh\" or \"tustin\".";
inline constexpr const char* c2dm2_method_message = "Conversion method wrong";
inline constexpr const char* d2cm2_method_message = "Conversion method should be \"zoh\" or \"tustin\"";

// The discrete transfer function of the continuous model `ss` (from tf2ss) for sampling time Ts;
// `method` is "zoh" or "tustin" (already lower-cased), anything else raises c2dm2's message.
TransferFunction c2d_transfer_function(const StateSpace& ss, double Ts, const std::string& method);

// The continuous transfer function of the discrete model `ss` (from tf2ss); `method` as above,
// anything else raises d2cm2's message. For "zoh", an inaccurate matrix logarithm is reported once
// the transfer function is complete.
TransferFunction d2c_transfer_function(const StateSpace& ss, double Ts, const std::string& method,
                                       WarningSink& warnings);

// scipy.signal.cont2discrete of the transfer function num/den (one numerator row per output) for
// sampling time dt, returned as the discrete transfer function of output 0 (rows of equal length in
// descending powers of z). Methods by SciPy's names: "zoh", "foh", "impulse" (strictly proper
// systems only), "bilinear"/"tustin", "euler"/"forward_diff", "backward_diff" (the generalized
// bilinear transform at alpha 0.5, 0 and 1 with Ts on the input side); "gbt" itself needs an alpha
// this form does not take. The badly-conditioned-numerator and ill-conditioned-solve warnings go
// to `warnings`.
TransferFunction cont2discrete_tf(const Mat& num, const Vec& den, double dt, const std::string& method,
                                  WarningSink& warnings);

}  // namespace qx
