/*
 * Prepares column signals over the usable samples of a record: labels for CVs and MVs, per-column
 * mean and standard deviation over the listed samples, and a high-pass of each column inside each
 * usable interval with zeros elsewhere. The high-pass is the centred, scaled input minus a
 * fourth-order low-pass run as two second-order sections, restarted from a zero state at each
 * interval. prepare_usable_cv checks that samples exist, that the usable data is finite and that
 * the CV varies before it filters with the moments it just computed. The remaining functions check
 * finiteness, find MVs that barely change and build warning text.
 */
#include "qx/usable_signals.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "qx/filters.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/parallel.hpp"

namespace qx {

namespace {

// Columns advanced together through one interval: their recursions are independent, so the
// processor overlaps them, and each column sees exactly the operations it would see alone.
constexpr Index kColumnGroup = 4;
// The fourth-order low-pass is two second-order sections.
constexpr Index kSections = 2;

// Intervals here are 0-based rows, converted from the 1-based sample numbers callers pass.
struct Interval {
    Index first = 0, last = 0;  // 0-based rows, inclusive
};

// Intervals may touch but not overlap: after one ending at sample 10 (row 9), a start of 11 passes
// because 10 <= 9 is false, while a start of 10 throws.
std::vector<Interval> interval_rows(const IMat& intervals, Index n_rows) {
    std::vector<Interval> rows;
    for (Index i = 0; i < intervals.rows(); ++i) {
        const std::int64_t start = intervals(i, 0), end = intervals(i, 1);
        if (start < 1 || end > n_rows || start > end)
            throw IndexError("usable interval [" + std::to_string(start) + ", " + std::to_string(end) +
                             "] is outside the " + std::to_string(n_rows) + " samples of the data");
        if (!rows.empty() && start - 1 <= rows.back().last)
            throw ValueError("usable intervals must be in ascending order without overlaps, got [" +
                             std::to_string(start) + ", " + std::to_string(end) + "] after one ending at " +
                             std::to_string(rows.back().last + 1));
        rows.push_back({static_cast<Index>(start - 1), static_cast<Index>(end - 1)});
    }
    return rows;
}

// Columns first .. first + G - 1 of X, centred, scaled and high-pass filtered over one interval
// into the same rows of out. The arithmetic per column is that of sosfilt followed by x - low-pass.
template <Index G>
void highpass_group(const Eigen::Ref<const Mat>& X, const Vec& mean, const Vec& scale, const Mat& sos,
                    Index first, Interval rows, Mat& out) {
    // x[g][t] indexes rows with a unit step, so each column of X and out must be stored
    // contiguously.
    std::array<const double*, G> x;
    std::array<double*, G> y;
    std::array<double, G> centre, divisor;
    std::array<bool, G> scaled;
    // Zeroed on each call, so every interval is filtered on its own and no state crosses a gap.
    double z[G][kSections][2] = {};
    for (Index g = 0; g < G; ++g) {
        x[g] = X.col(first + g).data();
        y[g] = out.col(first + g).data();
        centre[g] = mean[first + g];
        // An empty scale, or a column whose scale is not positive, is only centred; this keeps a
        // constant column from being divided by zero.
        scaled[g] = scale.size() > 0 && scale[first + g] > 0.0;
        divisor[g] = scaled[g] ? scale[first + g] : 1.0;
    }
    // The loop reads columns 0 to 2 and 4 to 5 and never reads column 3, so each section must have
    // its leading denominator coefficient equal to one.
    double c[kSections][6];
    for (Index s = 0; s < kSections; ++s)
        for (Index k = 0; k < 6; ++k) c[s][k] = sos(s, k);
    for (Index t = rows.first; t <= rows.last; ++t) {
        for (Index g = 0; g < G; ++g) {
            double v = x[g][t] - centre[g];
            if (scaled[g]) v = v / divisor[g];
            double current = v;
            // Transposed direct form II: each section keeps two state values and passes its output
            // on as the next section's input.
            for (Index s = 0; s < kSections; ++s) {
                const double next = c[s][0] * current + z[g][s][0];
                z[g][s][0] = c[s][1] * current - c[s][4] * next + z[g][s][1];
                z[g][s][1] = c[s][2] * current - c[s][5] * next;
                current = next;
            }
            // Input minus low-pass: a constant stretch of input drives the output to zero once the
            // filter settles.
            y[g][t] = v - current;
        }
    }
}

}  // namespace

RecordLabels RecordLabels::of_cv(Index k, const std::vector<std::string>& cv_names,
                                 std::vector<std::string> mv_names, std::int64_t sample_step) {
    const auto at = static_cast<std::size_t>(k);
    // An index past the end of cv_names yields an empty name, which cv() replaces by the number
    // alone.
    return {k, at < cv_names.size() ? cv_names[at] : std::string(), std::move(mv_names), sample_step};
}

std::string RecordLabels::cv() const {
    // Numbers count from one: cv_k = 2 with name "T" gives CV 3 'T'.
    const std::string number = "CV " + std::to_string(cv_k + 1);
    return cv_name.empty() ? number : number + " '" + cv_name + "'";
}

std::string RecordLabels::mv(Index j) const {
    const auto at = static_cast<std::size_t>(j);
    return at < mv_names.size() ? "MV '" + mv_names[at] + "'" : "MV " + std::to_string(j + 1);
}

ColumnMoments usable_moments(const Eigen::Ref<const Mat>& X, const IVec& samples) {
    const Index m = X.cols(), count = samples.size();
    // Sample numbers are 1-based, so a valid one lies in 1..rows; any other value throws before
    // work starts.
    for (Index i = 0; i < count; ++i)
        if (samples[i] < 1 || samples[i] > X.rows())
            throw IndexError("usable sample " + std::to_string(samples[i]) + " is outside the " +
                             std::to_string(X.rows()) + " samples of the data");
    ColumnMoments out{Vec(m), Vec(m)};
    // Each column writes only its own mean and std entry, so the columns run in parallel without
    // sharing writes.
    parallel_for(m, [&](Index j) {
        Vec selected(count);
        for (Index i = 0; i < count; ++i) selected[i] = X(samples[i] - 1, j);
        out.mean[j] = numpy_mean(selected);
        selected.array() -= out.mean[j];
        // The variance is taken about the mean just removed, with 0 passed as numpy_var's second
        // argument.
        out.std[j] = std::sqrt(numpy_var(selected, 0));
    });
    return out;
}

Mat usable_highpass(const Eigen::Ref<const Mat>& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                    double band) {
    Mat out(X.rows(), X.cols());
    usable_highpass(X, mean, scale, intervals, band, out);
    return out;
}

void usable_highpass(const Eigen::Ref<const Mat>& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                     double band, Mat& out) {
    const Index n = X.rows(), m = X.cols();
    if (mean.size() != m || (scale.size() != 0 && scale.size() != m))
        throw ValueError("usable_highpass: one mean and one scale per column are needed");
    if (out.rows() != n || out.cols() != m)
        throw ValueError("usable_highpass: the output must have the shape of X");
    // The low-pass is designed here on each call; a design that does not give exactly two sections
    // throws, because highpass_group is sized for two.
    const Mat sos = zpk2sos(butter_zpk(4, band, FilterType::lowpass));
    if (sos.rows() != kSections) throw ValueError("the high-pass expects a low-pass of two sections");
    const std::vector<Interval> rows = interval_rows(intervals, n);
    // Rounds up: 10 columns give 3 groups, columns 0-3, 4-7 and 8-9; the last group has width 2
    // and is filtered one column at a time.
    const Index groups = (m + kColumnGroup - 1) / kColumnGroup;
    parallel_for(groups, [&](Index group) {
        const Index first = group * kColumnGroup, width = std::min(kColumnGroup, m - first);
        // Each group zeroes and writes only its own columns, so parallel groups never write the
        // same entries.
        Index filled = 0;  // rows before this one are written
        for (const Interval& r : rows) {
            // Clears the rows between the previous interval and this one, or the rows before the
            // first interval.
            out.block(filled, first, r.first - filled, width).setZero();
            if (width == kColumnGroup) {
                highpass_group<kColumnGroup>(X, mean, scale, sos, first, r, out);
            } else {
                for (Index j = first; j < first + width; ++j)
                    highpass_group<1>(X, mean, scale, sos, j, r, out);
            }
            filled = r.last + 1;
        }
        // Clears the rows after the last interval; with no intervals the whole column is zero.
        out.block(filled, first, n - filled, width).setZero();
    });
}

UsableSignals prepare_usable_mvs(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band,
                                 const RecordLabels& labels) {
    // Finiteness is checked first, so a non-finite value inside a usable interval raises an error
    // that names the MV instead of spreading through the filter.
    require_finite_usable(U, usable.intervals, labels, [&](Index j) { return labels.mv(j); });
    return usable_mv_signals(U, usable, band);
}

UsableSignals usable_mv_signals(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band) {
    // Each MV is scaled by its own standard deviation; a column with zero deviation is only
    // centred.
    UsableSignals out{usable_moments(U, usable.samples), Mat()};
    out.filtered = usable_highpass(U, out.moments.mean, out.moments.std, usable.intervals, band);
    return out;
}

void require_finite_usable_columns(const Mat& U, const std::vector<Index>& columns, const IMat& intervals,
                                   const RecordLabels& labels) {
    for (const Index j : columns) {
        // Bounds are checked before U.col(j) is taken, so a bad index throws IndexError rather
        // than reading outside U.
        if (j < 0 || j >= U.cols())
            throw IndexError("MV index " + std::to_string(j) + " is out of bounds for " + std::to_string(U.cols()) +
                             " MVs");
        require_finite_usable(U.col(j), intervals, labels, [&](Index) { return labels.mv(j); });
    }
}

std::vector<Index> still_columns(const Mat& U, const std::vector<Index>& columns, const IMat& intervals) {
    const std::vector<Interval> rows = interval_rows(intervals, U.rows());
    std::vector<Index> still;
    for (const Index j : columns) {
        Index changes = 0;
        // Changes are counted only between neighbouring rows of the same interval, never across a
        // gap, and counting stops once kFewestMvChanges is reached.
        for (const Interval& r : rows)
            for (Index t = r.first + 1; t <= r.last && changes < kFewestMvChanges; ++t)
                changes += U(t, j) != U(t - 1, j);
        if (changes < kFewestMvChanges) still.push_back(j);
    }
    return still;
}

UsableSignals prepare_usable_cv(const Eigen::Ref<const Mat>& y, const UsableSamples& usable, double band,
                                const RecordLabels& labels) {
    // Checked before anything else, so the error explains the empty record instead of coming from
    // the moments.
    if (usable.samples.size() == 0)
        throw ValueError(
            "No usable samples for this CV: every stretch of its data is excluded or shorter than " +
            std::to_string(static_cast<Index>(kMinIntervalSpan) + 2) + " samples");
    require_finite_usable(y, usable.intervals, labels, [](Index) { return std::string("the CV"); });
    UsableSignals out{usable_moments(y, usable.samples), Mat()};
    // Only the first column's deviation is checked; the negated comparison also rejects NaN.
    const double deviation = out.moments.std[0];
    if (!(deviation > 0.0) || !std::isfinite(deviation))
        throw ValueError("The CV does not vary: its standard deviation over the usable samples is " +
                         float_text(deviation));
    // The deviation passed the check above, so the CV is always scaled as well as centred.
    out.filtered = usable_highpass(y, out.moments.mean, out.moments.std, usable.intervals, band);
    return out;
}

void warn_if_few_usable_samples(const UsableSamples& usable, const RecordLabels& labels, Host& host) {
    const Index count = usable.samples.size();
    // A count of zero is skipped because prepare_usable_cv already raises for it.
    if (count == 0 || count >= kFewestTrustedSamples) return;
    host.warn(WarningKind::runtime,
              labels.cv() + " has " + std::to_string(count) + " usable samples, fewer than the " +
                  std::to_string(kFewestTrustedSamples) +
                  " its estimates need: its delays, gains and grades may be far off whatever they show");
}

std::string still_mvs_text(const std::vector<Index>& still, const RecordLabels& labels, const std::string& cv) {
    std::string names;
    for (const Index j : still) names += (names.empty() ? "" : ", ") + labels.mv(j);
    return names + " (almost) constant within the usable data of " + cv;
}

// Columns are searched in order, and intervals within each column, so the first hit is the lowest
// column index; allFinite skips finite segments without a per-row loop.
std::optional<MatrixEntry> first_non_finite(const Eigen::Ref<const Mat>& X, const IMat& intervals) {
    const std::vector<Interval> rows = interval_rows(intervals, X.rows());
    for (Index j = 0; j < X.cols(); ++j)
        for (const Interval& r : rows) {
            if (X.col(j).segment(r.first, r.last - r.first + 1).allFinite()) continue;
            for (Index t = r.first; t <= r.last; ++t)
                if (!std::isfinite(X(t, j))) return MatrixEntry{t, j};
        }
    return std::nullopt;
}

std::string non_finite_text(double value) {
    if (std::isnan(value)) return "nan";
    // Meant for non-finite values: any other value that is not positive also yields -inf.
    return value > 0.0 ? "inf" : "-inf";
}

}  // namespace qx
