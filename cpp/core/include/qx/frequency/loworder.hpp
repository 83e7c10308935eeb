// Choice of the low-order MISO model of one CV: reductions of the high-order ARX model to every
// candidate order, each simulated on the CV's data and scored by a final-prediction-error
// criterion with a small penalty per order.
#pragma once

#include <vector>

#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

struct LowOrderModel {
    Vec A;  // monic A row
    Mat B;  // one B row per MV, lag 0 first; the delays are not part of it
};

// The low-order model of y = sum_j B_j/A u_j(t - delays[j]) for one CV.
//   Ah, Bh: the high-order ARX model (order HiOrd = Ah.size() - 1), U: N x nu MVs (undelayed),
//   y: the CV (N), delays: nu dead times, samples: 1-based numbers of the usable samples,
//   bounds: K x nu error bounds on the first K grid points w (K entries), integrating: the CV
//   integrates.
// Candidates are the orders 1..7 (integrating) or 1..12, but 1..HiOrd when HiOrd <= 12, where the
// ARX model itself is the candidate of order HiOrd. The others come from the frequency-domain
// reduction weighted by 1/bounds (its first pass by sqrt(lam)/|A_h| / bounds, lam the residual's
// variance) in 7 + 15 - n (integrating, HiOrd > 12) or 10 + 15 - n passes. A candidate with p =
// (nu + 1)(n + 1) parameters is scored over the N usable samples by
//   (N + p)/(N - p) var(e[start..]) (1 + 0.01 n), times 30 when var(e) / var(y) > 30,
// e the simulation error and start = max(min(round(N / 10), 100) - 1, 0); a simulation error of
// 1e31 or more (or not finite) scores 1e30 and a candidate with p >= N cannot be scored (+inf).
// The lowest score wins, the lower order on ties.
// Throws, in order: IndexError / ValueError for sample numbers outside 1 .. N (usable_rows), the
// prediction-error checks, ValueError "Dimensions of Weight and Bh not compatible" / "Dimensions of
// Weight and w not compatible" for a bound table that does not fit the MVs or the grid, ValueError
// for a bound that is not a positive finite number, ValueError "attempt to get argmin of an empty
// sequence" when there is no candidate (HiOrd = 0) and ValueError when no candidate has fewer
// parameters than there are usable samples; then the reduction's errors.
LowOrderModel low_order_model(const Vec& Ah, const Mat& Bh, const Mat& U, const Vec& y,
                              const std::vector<Index>& delays, const IVec& samples, const Mat& bounds, const Vec& w,
                              bool integrating);

// The same with the high-order model's prediction errors given: residual must be
// arx_prediction_errors(Ah, Bh, U, y, delays) (the error bounds need them too), whose checks the
// caller has then made. At every usable interval after the first, the residual's variance leaves
// out restarts.prediction errors and the criterion restarts.simulation samples.
LowOrderModel low_order_model(const Vec& Ah, const Mat& Bh, const Mat& U, const Vec& y,
                              const std::vector<Index>& delays, const IVec& samples, const Mat& bounds, const Vec& w,
                              bool integrating, const Vec& residual, const IntervalRestarts& restarts = {});

}  // namespace qx
