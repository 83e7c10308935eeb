#include "qx/signals/usable_intervals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx {

namespace {

// The number of rows in force: a row whose start is -1 ends the CV's list.
Index rows_in_force(const Mat& slices) {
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
            throw ValueError("CV slice bounds must be finite, got [" + float_text_17g(start) + ", " + float_text_17g(end) +
                             "]");
        if (start > end)
            throw ValueError("CV slice [" + float_text_17g(start) + ", " + float_text_17g(end) + "] starts after its end");
        excluded.emplace_back(start, end);
    }
    // Slices may come in any order and overlap: merge them so each gap lies between excluded data.
    std::sort(excluded.begin(), excluded.end());
    std::vector<std::pair<double, double>> merged{excluded.front()};
    for (auto it = excluded.begin() + 1; it != excluded.end(); ++it) {
        if (it->first <= merged.back().second + 1.0) merged.back().second = std::max(merged.back().second, it->second);
        else merged.push_back(*it);
    }
    std::vector<std::pair<double, double>> gaps;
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
        if (end - start > kMinIntervalSpan) usable.push_back(rows);
        else if (end >= start) too_short.push_back(rows);
    }
    out.intervals = interval_matrix(usable);
    out.too_short = interval_matrix(too_short);
    out.samples = interval_samples(out.intervals);
    return out;
}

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
        rows += "[" + float_text_17g(slices(i, 0)) + ", " + float_text_17g(slices(i, 1)) + "]";
    }
    sink.warn(WarningKind::runtime, cv + ": a row starting with -1 ends the CV's CVslice list, so these " +
                                        "rows after it are ignored and exclude nothing: " + rows);
}

double normalize_sampling_factor(double value) {
    if (!std::isfinite(value) || value != std::trunc(value) || value < 1.0)
        throw ValueError("Tfactor must be an integer >= 1");
    return value;
}

std::int32_t matlab_round(double value) {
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

double scale_slice_number(double v, double factor) { return v >= 1.0 ? std::ceil(v / factor) : v; }

Mat every_nth_row(const Mat& X, Index step) {
    const Index rows = (X.rows() + step - 1) / step;
    Mat out(rows, X.cols());
    for (Index i = 0; i < rows; ++i) out.row(i) = X.row(i * step);
    return out;
}

void require_enough_samples(std::int64_t original, std::int64_t factor, std::int64_t remaining) {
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

MvDataCheck check_mv_data(const Mat& mv) {
    const Index n = mv.rows(), nu = mv.cols();
    for (Index k = 0; k < nu; ++k)
        if (!mv.col(k).allFinite())
            throw ValueError("MV data column " + std::to_string(k) + " holds NaN or infinite values");
    MvDataCheck out;
    for (Index k = 0; k < nu; ++k) {
        Index changes = 0;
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
        const double sd = std::sqrt(numpy_var(col, 0));
        varies[static_cast<std::size_t>(k)] = sd > 0.0;
        if (sd > 0.0) {
            const Vec scaled = ((col.array() - mean) / sd).matrix();
            z.col(k) = (scaled.array() - numpy_mean(scaled)).matrix();
        } else {
            z.col(k).setZero();
        }
    }
    const Mat R = (z.transpose() * z) / static_cast<double>(n - 1);
    for (Index j = 0; j < nu; ++j)
        for (Index k = j + 1; k < nu; ++k)
            if (varies[static_cast<std::size_t>(j)] && varies[static_cast<std::size_t>(k)] && std::fabs(R(j, k)) > 0.9999)
                out.correlated.emplace_back(j, k);
    return out;
}

MvDataCheck screen_mv_data(const Mat& mv) {
    std::vector<Index> finite;
    for (Index t = 0; t < mv.rows(); ++t)
        if (mv.row(t).allFinite()) finite.push_back(t);
    if (static_cast<Index>(finite.size()) == mv.rows()) return check_mv_data(mv);
    return check_mv_data(mv(finite, Eigen::all));
}

namespace {

// Entry (i, j) of a table of any strides through a plain pointer and the strides, which the loops
// below then keep in registers: through the Ref they would be read again after every store.
template <class T>
struct Entries {
    T* data;
    Index row_step, column_step;
    template <class Table>
    explicit Entries(Table& table)
        : data(table.data()), row_step(table.innerStride()), column_step(table.outerStride()) {}
    T& operator()(Index i, Index j) const { return data[i * row_step + j * column_step]; }
};

// Centres the columns of X with their means over `samples` (1-based rows) into out and returns
// those means and the deviations (divisor N) of the centred columns, each as numpy.mean and
// numpy.var compute it for that column alone. Every pass goes a row at a time through all columns,
// so that C-ordered storage is read once per pass, not once per column.
ColumnMoments centre_columns(const ConstMatRef& X, const IVec& samples, MatRef out) {
    const Index n = X.rows(), m = X.cols(), count = samples.size();
    const Entries<const double> x(X);
    const Entries<double> y(out);
    const std::int64_t* rows = samples.data();
    ColumnMoments moments{pairwise_column_sums(count, m, [=](Index i, Index j) { return x(rows[i] - 1, j); }),
                          Vec(m)};
    for (Index j = 0; j < m; ++j) moments.mean[j] /= static_cast<double>(count);
    // The centred values are stored as the sum reads them, once each.
    const double* mean = moments.mean.data();
    Vec centre = pairwise_column_sums(n, m, [=](Index i, Index j) { return y(i, j) = x(i, j) - mean[j]; });
    for (Index j = 0; j < m; ++j) centre[j] /= static_cast<double>(n);
    const double* centre_of = centre.data();
    const Vec squares = pairwise_column_sums(n, m, [=](Index i, Index j) {
        const double d = y(i, j) - centre_of[j];
        return d * d;
    });
    for (Index j = 0; j < m; ++j) moments.std[j] = std::sqrt(squares[j] / static_cast<double>(n));
    return moments;
}

// Divides every column of X whose deviation is positive by it, stretches of rows on several threads.
void scale_columns(MatRef X, const Vec& deviation) {
    // Dividing by 1 gives every value back as it is (the centred values hold no signalling NaN), so
    // the other columns need no branch of their own.
    const Vec divisor = (deviation.array() > 0.0).select(deviation, 1.0);
    const Entries<double> x(X);
    constexpr Index stretch = 16384;
    const Index n = X.rows(), m = X.cols();
    parallel_for((n + stretch - 1) / stretch, [&](Index part) {
        for (Index t = part * stretch; t < std::min(n, (part + 1) * stretch); ++t)
            for (Index j = 0; j < m; ++j) x(t, j) /= divisor[j];
    });
}

}  // namespace

PreparedCv prepare_cv_data(const ConstMatRef& U, const ConstMatRef& y, const IVec& samples, MatRef Ush,
                           MatRef ysh) {
    if (y.cols() != 1 || Ush.rows() != U.rows() || Ush.cols() != U.cols() || ysh.rows() != y.rows() ||
        ysh.cols() != 1)
        throw ValueError("prepare_cv_data: Ush and ysh must have the shapes of U and of the CV y");
    if (samples.size() == 0) throw ValueError("No usable samples for this CV: SlSampk is empty");
    const std::int64_t low = samples.minCoeff(), high = samples.maxCoeff();
    if (low < 1)
        throw ValueError("Sample numbers in SlSampk start at 1, got " + std::to_string(low));
    const std::int64_t limit = std::min<std::int64_t>(U.rows(), y.rows());
    if (high > limit)
        throw IndexError("Sample number " + std::to_string(high) + " in SlSampk is beyond the " +
                         std::to_string(limit) + " samples of the data");
    PreparedCv out;
    ColumnMoments mv = centre_columns(U, samples, Ush);
    scale_columns(Ush, mv.std);
    out.MeanUk = std::move(mv.mean);
    out.STDuk = std::move(mv.std);
    const ColumnMoments cv = centre_columns(y, samples, ysh);
    out.MeanYk = cv.mean[0];
    out.STDyk = cv.std[0];
    // Every later step divides by this deviation: a CV that does not move cannot be identified.
    if (!(out.STDyk > 0.0) || !std::isfinite(out.STDyk))
        throw ValueError("The CV does not vary: its standard deviation is " + float_text_17g(out.STDyk));
    scale_columns(ysh, cv.std);
    return out;
}

void highpass_filter(const ConstMatRef& X, double band, MatRef out) {
    // Columns in parallel groups: one interval over all rows, nothing centred or scaled (x - 0 is
    // x), so every sample sees the operations of sosfilt followed by x - low-pass.
    const IMat whole = X.rows() > 0 ? IMat{{1, X.rows()}} : IMat(0, 2);
    usable_highpass(X, Vec::Zero(X.cols()), Vec(), whole, band, 0, out);
}

}  // namespace qx
