/*
 * Turns a record's CV exclusion slices into the 1-based samples left usable, and prepares the MV
 * and CV data that identification reads. usable_intervals validates and merges the slice rows in
 * force, then takes the gaps between them; interval_samples expands those gaps into sample
 * numbers. prepare_cv_data then centres and scales the data using statistics from those samples.
 * The remaining helpers handle downsampling factors, rounding, band choice, screening MVs for
 * constant or near-duplicate columns, and rescaling a fitted state-space model back to engineering
 * units.
 */
#include "qx/dataprep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "qx/errors.hpp"
#include "qx/filters.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/usable_signals.hpp"

namespace qx {

namespace {

// Seventeen significant digits print any double exactly, so error messages show the very value
// that was rejected.
std::string number_text(double v) {
    std::ostringstream out;
    out.precision(17);
    out << v;
    return out.str();
}

// The number of rows in force: a row whose start is -1 ends the CV's list.
Index rows_in_force(const Mat& slices) {
    // Rows after the first -1 row are not counted even if they hold slices; ignored_slice_rows
    // reports them.
    Index kept = 0;
    while (kept < slices.rows() && slices(kept, 0) != -1.0) ++kept;
    return kept;
}

}  // namespace

// Slice bounds are 1-based sample numbers; a slice [s, e] excludes samples s through e inclusive.
UsableSamples usable_intervals(const Mat& slices, std::int64_t n) {
    const Index kept = rows_in_force(slices);
    UsableSamples out;
    // With no slice in force the whole record [1, n] is usable; the max calls keep LinSpaced valid
    // when n is zero or negative.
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
            throw ValueError("CV slice bounds must be finite, got [" + number_text(start) + ", " + number_text(end) +
                             "]");
        if (start > end)
            throw ValueError("CV slice [" + number_text(start) + ", " + number_text(end) + "] starts after its end");
        excluded.emplace_back(start, end);
    }
    // Slices may come in any order and overlap: merge them so each gap lies between excluded data.
    std::sort(excluded.begin(), excluded.end());
    std::vector<std::pair<double, double>> merged{excluded.front()};
    for (auto it = excluded.begin() + 1; it != excluded.end(); ++it) {
        // Slices that touch merge as well as overlapping ones: [3, 5] and [6, 8] become [3, 8],
        // because no sample lies between them.
        if (it->first <= merged.back().second + 1.0) merged.back().second = std::max(merged.back().second, it->second);
        else merged.push_back(*it);
    }
    std::vector<std::pair<double, double>> gaps;
    // Example with n = 100 and slices [10, 20], [15, 30], [50, 60]: merged [10, 30], [50, 60];
    // gaps [1, 9], [31, 49], [61, 100].
    if (merged.front().first > 1.0) gaps.emplace_back(1.0, merged.front().first - 1.0);
    for (std::size_t j = 1; j < merged.size(); ++j) gaps.emplace_back(merged[j - 1].second + 1.0, merged[j].first - 1.0);
    if (merged.back().second < static_cast<double>(n)) gaps.emplace_back(merged.back().second + 1.0, n);

    std::vector<std::pair<std::int64_t, std::int64_t>> usable;
    for (auto [start, end] : gaps) {
        // Usable samples lie inside the record even when a slice reaches beyond it.
        start = std::max(start, 1.0);
        end = std::min(end, static_cast<double>(n));
        // A gap must span more than kMinIntervalSpan samples to be kept; shorter ones are dropped
        // entirely, their samples counted neither as excluded nor as usable.
        if (end - start > kMinIntervalSpan)
            usable.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
    }
    out.intervals.resize(static_cast<Index>(usable.size()), 2);
    for (std::size_t i = 0; i < usable.size(); ++i) {
        out.intervals(static_cast<Index>(i), 0) = usable[i].first;
        out.intervals(static_cast<Index>(i), 1) = usable[i].second;
    }
    // Samples are rebuilt from the kept intervals, so they follow interval order, which is
    // ascending after the sort.
    out.samples = interval_samples(out.intervals);
    return out;
}

// Two passes: the first sizes the output from the inclusive lengths, so the vector is allocated
// once; e.g. rows [1, 3] and [7, 8] give 1, 2, 3, 7, 8.
IVec interval_samples(const IMat& intervals) {
    Index count = 0;
    for (Index i = 0; i < intervals.rows(); ++i) count += intervals(i, 1) - intervals(i, 0) + 1;
    IVec out(count);
    Index at = 0;
    for (Index i = 0; i < intervals.rows(); ++i)
        for (std::int64_t v = intervals(i, 0); v <= intervals(i, 1); ++v) out[at++] = v;
    return out;
}

std::vector<Index> ignored_slice_rows(const Mat& slices) {
    std::vector<Index> ignored;
    // Starting one past the terminating row skips the -1 row itself; later rows that also start
    // with -1 are not reported.
    for (Index i = rows_in_force(slices) + 1; i < slices.rows(); ++i)
        if (slices(i, 0) != -1.0) ignored.push_back(i);
    return ignored;
}

void warn_ignored_slice_rows(const Mat& slices, const std::string& cv, WarningSink& sink) {
    const std::vector<Index> ignored = ignored_slice_rows(slices);
    if (ignored.empty()) return;
    std::string rows;
    for (const Index i : ignored) {
        if (!rows.empty()) rows += ", ";
        rows += "[" + number_text(slices(i, 0)) + ", " + number_text(slices(i, 1)) + "]";
    }
    sink.warn(WarningKind::runtime, cv + ": a row starting with -1 ends the CV's CVslice list, so these " +
                                        "rows after it are ignored and exclude nothing: " + rows);
}

// The value is returned unchanged; NaN, infinities, fractions and values below 1 are all rejected.
double normalize_sampling_factor(double value) {
    if (!std::isfinite(value) || value != std::trunc(value) || value < 1.0)
        throw ValueError("Tfactor must be an integer >= 1");
    return value;
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
std::int32_t matlab_round(double value) {
    const double rounded = std::copysign(std::floor(std::fabs(value) + 0.5), value);
    // Written as a negated range test so NaN, for which both comparisons are false, is rejected
    // along with infinities and out-of-range values.
    if (!(rounded >= std::numeric_limits<std::int32_t>::min() && rounded <= std::numeric_limits<std::int32_t>::max()))
        throw ValueError("matlab_round: cannot round " + number_text(value) +
                         ": values must be finite and round into the 32-bit integer range");
    return static_cast<std::int32_t>(rounded);
}

std::vector<std::int32_t> matlab_round(const Vec& values) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(values.size()));
    for (Index i = 0; i < values.size(); ++i) out[static_cast<std::size_t>(i)] = matlab_round(values[i]);
    return out;
}

// Positive sample numbers map to the downsampled sample that holds them: 25 with factor 10 gives
// ceil(2.5) = 3. Values below 1, such as the -1 terminator, pass through so they keep their
// meaning.
double scale_slice_number(double v, double factor) { return v >= 1.0 ? std::ceil(v / factor) : v; }

Mat every_nth_row(const Mat& X, Index step) {
    // Keeps rows 0, step, 2·step, …; 10 rows with step 3 keep rows 0, 3, 6, 9. step must be at
    // least 1.
    const Index rows = (X.rows() + step - 1) / step;
    Mat out(rows, X.cols());
    for (Index i = 0; i < rows; ++i) out.row(i) = X.row(i * step);
    return out;
}

void require_enough_samples(std::int64_t original, std::int64_t factor, std::int64_t remaining) {
    // Exactly 400 remaining samples is still too few.
    if (remaining <= 400)
        throw ValueError("Sample number too small after downsampling (original=" + std::to_string(original) +
                         ", factor=" + std::to_string(factor) + ", remaining=" + std::to_string(remaining) + ")");
}

double highpass_band(std::int64_t n_samples) {
    if (n_samples <= 10000) return 0.001;
    if (n_samples <= 20000) return 0.0005;
    if (n_samples <= 40000) return 0.0003;
    return 0.0001;
}

// Non-finite values are rejected before any statistics, so the change count and the correlations
// only ever see finite data.
MvDataCheck check_mv_data(const Mat& mv) {
    const Index n = mv.rows(), nu = mv.cols();
    for (Index k = 0; k < nu; ++k)
        if (!mv.col(k).allFinite())
            throw ValueError("MV data column " + std::to_string(k) + " holds NaN or infinite values");
    MvDataCheck out;
    for (Index k = 0; k < nu; ++k) {
        Index changes = 0;
        // Counting stops once kFewestMvChanges changes are seen; a column with fewer changes
        // between consecutive samples is listed as constant.
        for (Index t = 1; t < n && changes < kFewestMvChanges; ++t) changes += mv(t, k) != mv(t - 1, k);
        if (changes < kFewestMvChanges) out.constant.push_back(k);
    }
    if (n < 2) return out;  // a covariance needs two samples
    // Standardised columns, centred once more as a covariance does; constant ones never pair.
    Mat z(n, nu);
    std::vector<bool> varies(static_cast<std::size_t>(nu));
    for (Index k = 0; k < nu; ++k) {
        const Vec col = mv.col(k);
        const double mean = numpy_mean(col);
        // Population deviation (ddof 0); a column with zero deviation is left as zeros so it
        // contributes nothing to R.
        const double sd = std::sqrt(numpy_var(col, 0));
        varies[static_cast<std::size_t>(k)] = sd > 0.0;
        if (sd > 0.0) {
            const Vec scaled = ((col.array() - mean) / sd).matrix();
            z.col(k) = (scaled.array() - numpy_mean(scaled)).matrix();
        } else {
            z.col(k).setZero();
        }
    }
    // Each pair j < k is tested once; both columns must vary, and |R| above 0.9999 marks them as
    // near-duplicates.
    const Mat R = (z.transpose() * z) / static_cast<double>(n - 1);
    for (Index j = 0; j < nu; ++j)
        for (Index k = j + 1; k < nu; ++k)
            if (varies[static_cast<std::size_t>(j)] && varies[static_cast<std::size_t>(k)] && std::fabs(R(j, k)) > 0.9999)
                out.correlated.emplace_back(j, k);
    return out;
}

// Rows with any non-finite value are dropped, so the statistics run on complete samples only; when
// every row is finite the matrix is passed on without a copy.
MvDataCheck screen_mv_data(const Mat& mv) {
    std::vector<Index> finite;
    for (Index t = 0; t < mv.rows(); ++t)
        if (mv.row(t).allFinite()) finite.push_back(t);
    if (static_cast<Index>(finite.size()) == mv.rows()) return check_mv_data(mv);
    return check_mv_data(mv(finite, Eigen::all));
}

// U is taken by value so it can be scaled in place and moved into the result.
PreparedCv prepare_cv_data(Mat U, const Vec& y, const IVec& samples) {
    if (samples.size() == 0) throw ValueError("No usable samples for this CV: SlSampk is empty");
    const std::int64_t low = samples.minCoeff(), high = samples.maxCoeff();
    if (low < 1)
        throw ValueError("Sample numbers in SlSampk start at 1, got " + std::to_string(low));
    // Sample numbers are checked against the shorter of U and y, so every lookup below stays in
    // range for both.
    const std::int64_t limit = std::min<std::int64_t>(U.rows(), y.size());
    if (high > limit)
        throw IndexError("Sample number " + std::to_string(high) + " in SlSampk is beyond the " +
                         std::to_string(limit) + " samples of the data");
    const Index nsh = samples.size(), nu = U.cols();
    PreparedCv out;
    out.MeanUk.resize(nu);
    out.STDuk.resize(nu);
    // Each column is centred and scaled where it lies, once its mean is known.
    Vec selected(nsh);
    for (Index j = 0; j < nu; ++j) {
        // The mean comes only from the usable samples, but the centring and the deviation then
        // cover every row of the column, excluded ones included.
        for (Index i = 0; i < nsh; ++i) selected[i] = U(samples[i] - 1, j);
        out.MeanUk[j] = numpy_mean(selected);
        U.col(j).array() -= out.MeanUk[j];
        out.STDuk[j] = std::sqrt(numpy_var(U.col(j).data(), U.rows(), 0));
        // A column with zero deviation stays centred but unscaled, rather than being divided by
        // zero.
        if (out.STDuk[j] > 0.0) U.col(j) /= out.STDuk[j];
    }
    out.Ush = std::move(U);
    for (Index i = 0; i < nsh; ++i) selected[i] = y[samples[i] - 1];
    out.MeanYk = numpy_mean(selected);
    out.ysh = (y.array() - out.MeanYk).matrix();
    out.STDyk = std::sqrt(numpy_var(out.ysh, 0));
    // Every later step divides by this deviation: a CV that does not move cannot be identified.
    if (!(out.STDyk > 0.0) || !std::isfinite(out.STDyk))
        throw ValueError("The CV does not vary: its standard deviation is " + number_text(out.STDyk));
    out.ysh /= out.STDyk;
    return out;
}

Mat highpass_filter(Mat X, double band) {
    // In place, columns in parallel groups: one interval over all rows, nothing centred or scaled
    // (x - 0 is x), so every sample sees the operations of sosfilt followed by x - low-pass.
    const IMat whole = X.rows() > 0 ? IMat{{1, X.rows()}} : IMat(0, 2);
    usable_highpass(X, Vec::Zero(X.cols()), Vec(), whole, band, X);
    return X;
}

ScaledModel scale_model(const Mat& b, const Mat& c, const Mat& d, const Vec& std_u, const Vec& std_y) {
    const Index ny = c.rows(), nu = b.cols();
    if (std_u.size() != nu)
        throw ValueError("STDu length " + std::to_string(std_u.size()) + " does not match number of inputs nu=" +
                         std::to_string(nu));
    if (std_y.size() != ny)
        throw ValueError("STDy length " + std::to_string(std_y.size()) + " does not match number of outputs ny=" +
                         std::to_string(ny));
    for (Index j = 0; j < nu; ++j)
        if (!std::isfinite(std_u[j]))
            throw ValueError("STDu[" + std::to_string(j) + "] = " + number_text(std_u[j]) + " is not finite");
    for (Index k = 0; k < ny; ++k)
        if (!std::isfinite(std_y[k]) || std_y[k] == 0.0)
            throw ValueError("STDy[" + std::to_string(k) + "] = " + number_text(std_y[k]) +
                             " cannot scale an output: it must be nonzero and finite");
    if (d.rows() != ny || d.cols() != nu)
        throw ValueError("d must be ny x nu = " + std::to_string(ny) + " x " + std::to_string(nu) + ", got " +
                         std::to_string(d.rows()) + " x " + std::to_string(d.cols()));
    const Vec inv_y = std_y.cwiseInverse();
    ScaledModel out;
    // Inputs are scaled by their deviations and outputs by the inverse of theirs: with std_u = 2,
    // std_y = 4 and d = 8, D becomes 8 / 4 · 2 = 4.
    out.B = b * std_u.asDiagonal();
    out.C = inv_y.asDiagonal() * c;
    out.D = (inv_y.asDiagonal() * d) * std_u.asDiagonal();
    return out;
}

}  // namespace qx
