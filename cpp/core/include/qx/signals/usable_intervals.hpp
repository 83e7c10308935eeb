// Data preparation of plant test data: usable intervals of a CV, down-sampling rules, the MV
// data check, centring and scaling of one CV's data set, and its high-pass band and filter.
// The identification and the delay estimation (quellant, estdelayon) do not prepare their signals
// with prepare_cv_data and highpass_filter: they read only the usable intervals, through
// qx/signals/usable_signals.hpp. Those two serve the toolkit's datapre_on and hipass, which treat the
// record as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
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

// ValueError when `remaining` samples (400 or fewer) are too few after down-sampling.
void require_enough_samples(std::int64_t original, std::int64_t factor, std::int64_t remaining);

// High-pass band of the data preparation for N samples (fraction of the Nyquist frequency).
double highpass_band(std::int64_t n_samples);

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

// The moments of one CV's data set: means over its usable samples, standard deviations (divisor N)
// over all samples of the centred data.
struct PreparedCv {
    Vec MeanUk;
    Vec STDuk;
    double MeanYk = 0.0;
    double STDyk = 0.0;
};

// The toolkit's datapre_on (Qandrix.tools.yarrowen); the drivers use qx/signals/usable_signals.hpp.
// Centres and scales one CV's data set, U (N x nu) and the CV y (N x 1), into Ush and ysh of the
// same shapes (any strides; they may be U and y themselves). MV columns of zero deviation stay
// unscaled. `samples` are 1-based numbers into U's rows and y. An empty selection and numbers
// below 1 raise ValueError, numbers beyond the data IndexError, and a CV whose standard deviation
// is zero or not finite ValueError.
PreparedCv prepare_cv_data(const ConstMatRef& U, const ConstMatRef& y, const IVec& samples, MatRef Ush,
                           MatRef ysh);

// The toolkit's hipass (Qandrix.tools.elsmarken); the drivers use usable_highpass.
// Every column of X minus its fourth-order Butterworth low-pass output (cut-off `band` as a
// fraction of the Nyquist frequency), filtered as second-order sections from a zero state, into
// out of X's shape (any strides; it may be X itself). A band outside (0, 1) raises the design's
// ValueError, also when X has no columns.
void highpass_filter(const ConstMatRef& X, double band, MatRef out);

}  // namespace qx
