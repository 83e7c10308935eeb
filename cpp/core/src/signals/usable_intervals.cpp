/*
 * Turns a CV's excluded sample ranges into the 1-based, inclusive intervals left for use.
 * usable_intervals reads slice rows up to the first row starting at -1, checks and merges them,
 * and takes the gaps between them within 1..n. It sorts those gaps into usable intervals and
 * too-short ones, then interval_samples lists each sample number of the usable ones.
 * ignored_slice_rows and warn_ignored_slice_rows report rows after the -1 row that still hold
 * data.
 */
#include "qx/signals/usable_intervals.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// The number of rows in force: a row whose start is -1 ends the CV's list.
Index rows_in_force(const Mat& slices) {
    // Counts rows until the first start of exactly -1; with no such row every row is in force.
    Index kept = 0;
    while (kept < slices.rows() && slices(kept, 0) != -1.0) ++kept;
    return kept;
}

IMat interval_matrix(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
    IMat out(static_cast<Index>(rows.size()), 2);
    for (std::size_t i = 0; i < rows.size(); ++i) out.row(static_cast<Index>(i)) << rows[i].first, rows[i].second;
    return out;
}

}  // namespace

UsableSamples usable_intervals(const Mat& slices, std::int64_t n) {
    const Index kept = rows_in_force(slices);
    UsableSamples out;
    // With no slices in force the whole record 1..n is one usable interval; the max calls keep a
    // zero or negative n from asking LinSpaced for a negative count.
    if (kept == 0) {
        out.intervals.resize(1, 2);
        out.intervals << 1, n;
        out.samples = IVec::LinSpaced(std::max<std::int64_t>(n, 0), 1, std::max<std::int64_t>(n, 1));
        return out;
    }
    std::vector<std::pair<double, double>> excluded;
    for (Index i = 0; i < kept; ++i) {
        const double start = slices(i, 0), end = slices(i, 1);
        if (!std::isfinite(start) || !std::isfinite(end))
            throw ValueError("CV slice bounds must be finite, got [" + float_text_17g(start) + ", " +
                             float_text_17g(end) + "]");
        if (start > end)
            throw ValueError("CV slice [" + float_text_17g(start) + ", " + float_text_17g(end) +
                             "] starts after its end");
        excluded.emplace_back(start, end);
    }
    // Slices may come in any order and overlap: merge them so each gap lies between excluded data.
    std::sort(excluded.begin(), excluded.end());
    // Not empty here, since kept > 0 rows were all pushed above.
    std::vector<std::pair<double, double>> merged{excluded.front()};
    for (auto it = excluded.begin() + 1; it != excluded.end(); ++it) {
        // Ranges that overlap or touch merge: [10,20] then [21,30] gives [10,30] because 21 <= 20
        // + 1, while a later [50,60] starts a new range.
        if (it->first <= merged.back().second + 1.0) merged.back().second = std::max(merged.back().second, it->second);
        else merged.push_back(*it);
    }
    std::vector<std::pair<double, double>> gaps;
    // With merged [10,30] and [50,60] and n = 100, the gaps are [1,9], [31,49] and [61,100].
    if (merged.front().first > 1.0) gaps.emplace_back(1.0, merged.front().first - 1.0);
    for (std::size_t j = 1; j < merged.size(); ++j) gaps.emplace_back(merged[j - 1].second + 1.0, merged[j].first - 1.0);
    if (merged.back().second < static_cast<double>(n)) gaps.emplace_back(merged.back().second + 1.0, n);

    std::vector<std::pair<std::int64_t, std::int64_t>> usable, too_short;
    for (auto [start, end] : gaps) {
        // Usable samples lie inside the record even when a slice reaches beyond it.
        start = std::max(start, 1.0);
        end = std::min(end, static_cast<double>(n));
        const std::pair<std::int64_t, std::int64_t> rows{static_cast<std::int64_t>(start),
                                                         static_cast<std::int64_t>(end)};
        // A gap whose bounds cross, such as [1, 0.5] after a slice starting at 1.5, is dropped
        // from both lists; the casts truncate fractional bounds.
        if (end - start > kMinIntervalSpan) usable.push_back(rows);
        else if (end >= start) too_short.push_back(rows);
    }
    out.intervals = interval_matrix(usable);
    out.too_short = interval_matrix(too_short);
    out.samples = interval_samples(out.intervals);
    return out;
}

// Sums the lengths first so the vector is sized once, then writes each interval's samples in row
// order: [[1,3],[7,8]] gives 1, 2, 3, 7, 8.
IVec interval_samples(const IMat& intervals) {
    Index count = 0;
    for (Index i = 0; i < intervals.rows(); ++i) count += intervals(i, 1) - intervals(i, 0) + 1;
    IVec out(count);
    Index at = 0;
    for (Index i = 0; i < intervals.rows(); ++i)
        for (std::int64_t v = intervals(i, 0); v <= intervals(i, 1); ++v) out[at++] = v;
    return out;
}

// Starts one past the -1 row, which is itself not reported; rows that also start at -1 are
// skipped.
std::vector<Index> ignored_slice_rows(const Mat& slices) {
    std::vector<Index> ignored;
    for (Index i = rows_in_force(slices) + 1; i < slices.rows(); ++i)
        if (slices(i, 0) != -1.0) ignored.push_back(i);
    return ignored;
}

void warn_ignored_slice_rows(const Mat& slices, const std::string& cv, WarningSink& sink) {
    const std::vector<Index> ignored = ignored_slice_rows(slices);
    // Nothing is sent when no row after the -1 row holds data.
    if (ignored.empty()) return;
    std::string rows;
    for (const Index i : ignored) {
        if (!rows.empty()) rows += ", ";
        rows += "[" + float_text_17g(slices(i, 0)) + ", " + float_text_17g(slices(i, 1)) + "]";
    }
    sink.warn(WarningKind::runtime, cv + ": a row starting with -1 ends the CV's CVslice list, so these " +
                                        "rows after it are ignored and exclude nothing: " + rows);
}

}  // namespace qx
