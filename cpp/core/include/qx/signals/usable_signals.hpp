// The signals one CV's identification reads, prepared from its usable samples only. Means and
// standard deviations come from the usable samples. Usable intervals that only a short gap
// separates (kLongestBridgedGap) are one experiment: the high-pass filter runs on across the gap,
// on the straight line between the usable samples on either side of it. After a longer gap an
// interval is an experiment of its own, and the filter starts afresh; rows of such gaps are zero.
// Nothing outside the usable intervals is read, so excluded stretches of a record may hold
// anything (NaN and infinities included) without changing a result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/host.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/types.hpp"

namespace qx {

// How messages name one CV's data for the user: its tags and the step from rows of the data to
// sample numbers of the user's record (the down-sampling factor).
struct RecordLabels {
    Index cv_k = 0;
    std::string cv_name;                // empty when the caller gave none
    std::vector<std::string> mv_names;  // may be shorter than the MVs
    std::int64_t sample_step = 1;

    // The labels of CV k, its name taken from cv_names where that list reaches it.
    static RecordLabels of_cv(Index k, const std::vector<std::string>& cv_names,
                              std::vector<std::string> mv_names, std::int64_t sample_step);

    std::string cv() const;         // CV 2 'TI101', or CV 2 without a name
    std::string mv(Index j) const;  // MV 'FC12', or MV 3 without a name
    std::int64_t sample_number(Index row) const { return row * sample_step + 1; }
};

// Runs `work`; an error of the core that escapes it is raised again, of the same kind, with the
// CV named in front of its message.
template <class Work>
auto naming_cv(const RecordLabels& labels, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const Error& e) {
        e.rethrow_with(labels.cv() + ": " + e.what());
        throw;  // not reached: rethrow_with throws
    }
}

// ValueError naming the tag, the sample and the CV when a column of `X` holds a value that is not
// finite inside the usable intervals; `tag(j)` names column j.
template <class Tag>
void require_finite_usable(const Eigen::Ref<const Mat>& X, const IMat& intervals, const RecordLabels& labels,
                           Tag&& tag);

// Mean and population standard deviation of every column of X over the usable samples (in their
// order), as NumPy computes them: the mean of the samples, then the variance of the samples less
// that mean.
struct ColumnMoments {
    Vec mean, std;
};
ColumnMoments usable_moments(const Eigen::Ref<const Mat>& X, const IVec& samples);

// The longest gap (in rows of the data the identification runs on) across which two usable
// intervals stay one experiment. The filter's slow poles remember about 2,000 samples: a restart
// leaves a slowly decaying error that the CV and its MVs do not share, right in the band that sets
// the gains, while a straight line across the gap errs by how far the signals move inside it,
// which grows with the gap against the plant's time constants. On simulated plants (time constants
// of 5 to 60 samples, 5,000 to 10,000 samples, bench/bench_excluded_stretches.py's) three gaps
// bridged kept the gains nearer the true ones than restarts up to 100 samples each (mean error
// 4.8 % against 5.2 %, unsliced 4.4 %) but not at 200 (7.5 % against 5.2 %); on plants of slower
// moves the two crossed at about 30 samples. Gaps up to 30 are bridged, where both agree.
inline constexpr Index kLongestBridgedGap = 30;

// For every usable interval (1-based inclusive [start, end] rows, ascending), whether it continues
// the experiment of the interval before it: the rows between them, excluded or too short to use,
// number at most `longest_bridged_gap`. The first interval starts an experiment.
std::vector<bool> continued_intervals(const IMat& intervals, Index longest_bridged_gap);

// X (N x m) as an identification reads it: column j less mean[j], divided by scale[j] where that
// is positive, then high-pass filtered as highpass_filter does, from a zero state at the start of
// every experiment: at every interval (1-based inclusive [start, end] rows of `intervals`) but those
// whose entry of `continues` is true (continued_intervals gives the identification's choices).
// Across a gap inside an experiment the filter is fed the straight line between the centred,
// scaled samples on either side, and its output there fills the gap's rows (for simulations to
// carry their state across; no statistic reads them). Other rows outside the intervals are zero.
// Columns are filtered in parallel; the values do not depend on the threads.
Mat usable_highpass(const Eigen::Ref<const Mat>& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                    double band, const std::vector<bool>& continues);
// The same into out (the shape of X, either of any strides), which may be X itself: every sample
// is read before its row is written, and rows outside the intervals are never read.
void usable_highpass(const ConstMatRef& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                     double band, const std::vector<bool>& continues, MatRef out);

// The signals of one CV's data set as its identification and its delay tests read them: their
// moments over the usable samples and the centred, scaled, filtered N x m matrix (usable_highpass).
struct UsableSignals {
    ColumnMoments moments;
    Mat filtered;
};

// The MVs, U (N x nu). ValueError naming the MV, the sample and the CV for a value that is not
// finite inside the usable intervals.
UsableSignals prepare_usable_mvs(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band,
                                 const RecordLabels& labels);
// The same without the check, for a caller that checked the MVs it reads: a column holding a
// value that is not finite gives moments and filtered values that are not numbers.
UsableSignals usable_mv_signals(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band);

// ValueError naming the MV, the sample and the CV when one of the given columns of U holds a value
// that is not finite inside the usable intervals.
void require_finite_usable_columns(const Mat& U, const std::vector<Index>& columns, const IMat& intervals,
                                   const RecordLabels& labels);

// The given columns of U (ascending) that hardly move inside the usable intervals: fewer than
// kFewestMvChanges changes between neighbouring samples of one interval, the rule by which the
// data check finds an (almost) constant MV.
std::vector<Index> still_columns(const Mat& U, const std::vector<Index>& columns, const IMat& intervals);
// "MV 'B', MV 'C' (almost) constant within the usable data of <cv>", in the data check's words.
std::string still_mvs_text(const std::vector<Index>& still, const RecordLabels& labels, const std::string& cv);

// The CV, y (N). ValueError when it has no usable samples, holds a value that is not finite inside
// them, or does not vary over them (every later step divides by its deviation).
UsableSignals prepare_usable_cv(const Eigen::Ref<const Mat>& y, const UsableSamples& usable, double band,
                                const RecordLabels& labels);

// Positions in a list of usable rows (or sample numbers) that a statistic keeps when every usable
// interval starts afresh, as the record does: it leaves out the first `first_skip` positions of
// the first interval and the first `later_skip` of every later one. An interval starts where a
// row does not follow the one before it. With a single interval this is positions first_skip ..
// end, as at the record's start.
template <class Rows>
std::vector<Index> positions_after_startups(const Rows& rows, Index first_skip, Index later_skip) {
    std::vector<Index> kept;
    const auto count = static_cast<Index>(rows.size());
    kept.reserve(static_cast<std::size_t>(count));
    Index since_start = 0, skip = first_skip;
    for (Index i = 0; i < count; ++i) {
        if (i > 0 && rows[i] != rows[i - 1] + 1) {
            since_start = 0;
            skip = later_skip;
        }
        if (since_start++ >= skip) kept.push_back(i);
    }
    return kept;
}

// Samples beyond the largest delay of a simulation's start-up, which the drivers' statistics of a
// simulation leave out (the identification's order choice and simulation check, the delay tests'
// scores): a model's response to its delayed inputs has not settled before them.
inline constexpr Index kSimulationStartupAfterDelay = 99;

// Start-ups that the identification's statistics leave out at every usable interval after the
// first, as they leave them out at the record's start: of the prediction errors, whose lag window
// reaches back into the gap before the interval, and of the simulations, which carry into the
// interval the state that the gap left. A plain list of samples (the toolkit's functions) has none.
struct IntervalRestarts {
    Index prediction = 0;  // the model order plus the largest delay
    Index simulation = 0;  // the largest delay plus kSimulationStartupAfterDelay, as at the record's start
};

// Whether the usable rows hold more than one interval.
template <class Rows>
bool several_intervals(const Rows& rows) {
    for (Index i = 1; i < static_cast<Index>(rows.size()); ++i)
        if (rows[i] != rows[i - 1] + 1) return true;
    return false;
}

// Below this many usable samples (at the rate the identification runs at) a CV's delays, models
// and grades are no longer to be trusted: on simulated plants of 2 to 15 MVs, more than 5 % of the
// pairs graded A or B came with gains more than 20 % off below 400 to 800 samples, and at most 3 %
// from 1000 on, as with a whole record.
inline constexpr Index kFewestTrustedSamples = 1000;

// A RuntimeWarning naming the CV and its count when it has usable samples, but fewer than
// kFewestTrustedSamples. Changes nothing else.
void warn_if_few_usable_samples(const UsableSamples& usable, const RecordLabels& labels, Host& host);

// Whether two sets of usable intervals are the same.
inline bool same_intervals(const IMat& a, const IMat& b) { return a.rows() == b.rows() && a == b; }

// The row and column of the first value of X that is not finite inside the intervals, column by
// column.
struct MatrixEntry {
    Index row = 0, column = 0;
};
std::optional<MatrixEntry> first_non_finite(const Eigen::Ref<const Mat>& X, const IMat& intervals);

// "nan", "inf" or "-inf".
std::string non_finite_text(double value);

template <class Tag>
void require_finite_usable(const Eigen::Ref<const Mat>& X, const IMat& intervals, const RecordLabels& labels,
                           Tag&& tag) {
    const std::optional<MatrixEntry> bad = first_non_finite(X, intervals);
    if (!bad) return;
    throw ValueError(tag(bad->column) + " holds " + non_finite_text(X(bad->row, bad->column)) +
                     " at sample " + std::to_string(labels.sample_number(bad->row)) +
                     ", inside this CV's usable data: exclude the stretch with CVslice, or repair the data");
}

}  // namespace qx
