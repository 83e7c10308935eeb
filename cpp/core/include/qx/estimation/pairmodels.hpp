// Low-order continuous transfer functions with an extra dead time for every CV/MV pair of a
// multivariable model: each pair's high-order response is simulated on a fixed test input, an
// output-error model of the wanted order is fitted to it, its static gain is forced to the
// high-order gain, and the discrete model is converted to continuous time by a zero-order hold.
#pragma once

#include <array>

#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx {

inline constexpr Index max_low_order = 4;

inline constexpr const char* order_too_high_message = "Order too high (must be <= 4)";
inline constexpr const char* order_too_low_message = "Order must be >= 1";

// ExtrDl (extra delays in samples) and Num1..Num4, Den1..Den4, each ny x nu, row i = CV i,
// column j = MV j. For order o the pair's model is
// (Num1 s^(o-1) + ... + Num_o) / (s^o + Den1 s^(o-1) + ... + Den_o); entries above o stay 0.
struct LowOrderModelSet {
    IMat extra_delay;
    std::array<Mat, max_low_order> num;
    std::array<Mat, max_low_order> den;
};

// All nine matrices ny x nu, filled with zeros.
LowOrderModelSet zero_low_order_models(Index ny, Index nu);

// The shared test input: 100 zeros, then the pseudo-random binary sequence of 10000 samples drawn
// from the host's process-wide generator reseeded with 1760 (mean switching period 800, runs of
// 100 to 2500 samples).
Vec pair_test_input(Host& host);

// Extra delay of a pair from its step response (at least 100 samples): one more than the last
// sample within 3 % of the largest magnitude before the first sample, among the first 100, that
// reaches 10 % of it; 0 when the very first sample reaches 10 % or none lies within 3 %.
Index extra_delay(const Vec& step);

// y(t) = sum_k h(k) u(t - k) for t = 0 .. u.size() - 1 (the head of the full convolution), from a
// zero state. Computed from the jumps of u, so its cost grows with the number of level changes of
// u: suited to piecewise-constant test signals.
Vec convolve_head(const Vec& h, const Vec& u);

// Fits every pair of one CV, whose high-order model is the monic Apl over the rows of Bpl (lag-0
// coefficient first), and writes row `cv` of `models`. `u` is the test input, `noise` as many
// standard normal values, `order` 1..4, `ts` the sampling time of the continuous coefficients.
// A pair whose numerator is all zero keeps zeros. Warnings of the continuous conversion and of
// zero gain sums go to `host` in the order of the MVs, however the pairs were spread over threads.
void fit_pair_models(const Vec& Apl, const Mat& Bpl, Index cv, const Vec& u, const Vec& noise, Index order,
                     double ts, Host& host, LowOrderModelSet& models);

}  // namespace qx
