/*
 * Helpers for reducing a signal's sample rate. They check that a factor is a whole number of at
 * least 1, round halves away from zero into 32-bit integers, scale slice numbers by the factor,
 * and keep every step-th row. They also map 1-based intervals of downsampled rows back to original
 * rows, and reject results of 400 or fewer samples. No function shares state with another.
 */
#include "qx/signals/downsampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

double normalize_sampling_factor(double value) {
    // Only finite whole values pass: 3.0 is returned as is, while 2.5, 0 and NaN throw.
    if (!std::isfinite(value) || value != std::trunc(value) || value < 1.0)
        throw ValueError("Tfactor must be an integer >= 1");
    return value;
}

std::int32_t matlab_round(double value) {
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3. The negated range test below
    // also rejects NaN, because every comparison with NaN is false.
    const double rounded = std::copysign(std::floor(std::fabs(value) + 0.5), value);
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max()))
        throw ValueError("matlab_round: cannot round " + float_text_17g(value) +
                         ": values must be finite and round into the 32-bit integer range");
    return static_cast<std::int32_t>(rounded);
}

std::vector<std::int32_t> matlab_round(const Vec& values) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(values.size()));
    for (Index i = 0; i < values.size(); ++i) out[static_cast<std::size_t>(i)] = matlab_round(values[i]);
    return out;
}

// Values below 1 pass unchanged, for example v = 7 with factor 3 gives ceil(2.33) = 3.
double scale_slice_number(double v, double factor) { return v >= 1.0 ? std::ceil(v / factor) : v; }

Mat every_nth_row(const Mat& X, Index step) {
    // Ceiling division keeps row 0 and every step-th row after it: 10 rows with step 3 keep rows
    // 0, 3, 6 and 9.
    const Index rows = (X.rows() + step - 1) / step;
    Mat out(rows, X.cols());
    for (Index i = 0; i < rows; ++i) out.row(i) = X.row(i * step);
    return out;
}

IMat rows_held(const IMat& intervals, std::int64_t factor, std::int64_t n_rows) {
    IMat rows(intervals.rows(), 2);
    for (Index i = 0; i < intervals.rows(); ++i)
        rows.row(i) << (intervals(i, 0) - 1) * factor + 1, std::min(intervals(i, 1) * factor, n_rows);
    return rows;
}

void require_enough_samples(std::int64_t original, std::int64_t factor, std::int64_t remaining) {
    // At least 401 samples must remain.
    if (remaining <= 400)
        throw ValueError("Sample number too small after downsampling (original=" + std::to_string(original) +
                         ", factor=" + std::to_string(factor) + ", remaining=" + std::to_string(remaining) + ")");
}

}  // namespace qx
