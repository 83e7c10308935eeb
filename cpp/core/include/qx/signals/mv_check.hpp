// The check of MV data for MVs that cannot be identified: almost constant ones and pairs that
// move together.
#pragma once

#include <utility>
#include <vector>

#include "qx/types.hpp"

namespace qx {

// An MV that changes fewer times than this between neighbouring samples is (almost) constant.
inline constexpr Index kFewestMvChanges = 3;

// MVs that cannot be identified: almost constant ones (fewer than 3 nonzero changes) and pairs
// j < k that move together or as mirror images (|R[j, k]| > 0.9999, where R is the covariance
// with divisor N - 1 of the columns standardised with divisor N). Non-finite data raise
// ValueError naming the first such column.
struct MvDataCheck {
    std::vector<Index> constant;
    std::vector<std::pair<Index, Index>> correlated;
};
MvDataCheck check_mv_data(const Mat& mv);

// The same check on the rows where every MV is finite: the screening of an identification, whose
// CVs may exclude the stretches where MVs hold no number.
MvDataCheck screen_mv_data(const Mat& mv);

}  // namespace qx
