// The usable intervals of a CV: the stretches of a record between its excluded slices (CVslice)
// that are long enough to use, their sample numbers, and the rows of a slice list that are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// Usable data of one CV: 1-based inclusive [start, end] rows, and every sample number in them.
struct UsableSamples {
    IMat intervals;  // m x 2
    IVec samples;    // ascending
    IMat too_short;  // k x 2: stretches between excluded ones left out as too short to use
};

// Gaps between excluded slices are usable only when end - start exceeds this: shorter ones, of
// fewer than 143 samples, carry too little data for a fit.
inline constexpr double kMinIntervalSpan = 141.0;

// The usable intervals of a record of n samples, given the CV's excluded slices (one [start, end]
// per row, 1-based, inclusive). The slices end at the first row whose start is -1; the others are
// sorted and overlapping or touching ones merged, so excluded samples are never used and none
// repeat. The gaps are clipped to 1..n and kept only when end - start > kMinIntervalSpan (the
// others, when they hold a sample, are listed in too_short). Without
// slices the whole record [1, n] is usable whatever its length. Bounds must be finite, and no slice
// may start after its end (ValueError).
UsableSamples usable_intervals(const Mat& slices, std::int64_t n);

// Every sample number of 1-based inclusive [start, end] intervals, interval after interval.
IVec interval_samples(const IMat& intervals);

// The rows that usable_intervals passes over although they hold an interval: after the first row
// whose start is -1, those that do not start with -1 themselves (0-based positions, ascending). A
// user who appends to [[-1, -1]] means them, and they exclude nothing.
std::vector<Index> ignored_slice_rows(const Mat& slices);

// A RuntimeWarning to `sink` naming the CV (`cv`, as RecordLabels writes it) and its ignored rows
// as given, when it has any. Only a warning: the rows stay ignored.
void warn_ignored_slice_rows(const Mat& slices, const std::string& cv, WarningSink& sink);

}  // namespace qx
