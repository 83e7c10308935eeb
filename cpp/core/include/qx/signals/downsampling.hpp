// The rules of down-sampling a record: the factor as a whole number, rounding with halves away from
// zero (delays at the down-sampled rate), slice numbers at that rate, the rows kept, the rows each
// down-sampled sample holds and the fewest samples left.
#pragma once

#include <cstdint>
#include <vector>

#include "qx/types.hpp"

namespace qx {

// A down-sampling factor as a whole number >= 1 (returned as a double so that any size fits);
// anything else raises ValueError "Tfactor must be an integer >= 1".
double normalize_sampling_factor(double value);

// Rounding with halves away from zero, as a 32-bit integer. NaN, infinite values and results
// outside the 32-bit range raise ValueError.
std::int32_t matlab_round(double value);
std::vector<std::int32_t> matlab_round(const Vec& values);

// A CV slice number at the down-sampled rate: ceil(v / factor) for v >= 1; sentinels and other
// entries below 1 stay as they are.
double scale_slice_number(double v, double factor);

// Rows 0, step, 2 step, ... of X: the data at the down-sampled rate.
Mat every_nth_row(const Mat& X, Index step);

// The rows of the input data that intervals of down-sampled samples hold (1-based, inclusive, none
// beyond n_rows): sample s holds rows (s - 1) factor + 1 .. s factor, whose slice numbers scale to
// s, and every_nth_row keeps the first of them. At factor 1 the intervals themselves.
IMat rows_held(const IMat& intervals, std::int64_t factor, std::int64_t n_rows);

// ValueError when `remaining` samples (400 or fewer) are too few after down-sampling.
void require_enough_samples(std::int64_t original, std::int64_t factor, std::int64_t remaining);

}  // namespace qx
