#include "qx/signals/usable_signals.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/mv_check.hpp"
#include "sos_cascade.hpp"

namespace qx {

namespace {

// Columns advanced together through one interval: their recursions are independent, so the
// processor overlaps them, and each column sees exactly the operations it would see alone.
constexpr Index kColumnGroup = 4;
// The fourth-order low-pass is two second-order sections.
constexpr Index kSections = 2;
// Rows that the columns of a C-ordered block go through together: their memory stays in the
// first-level cache from one group of columns to the next.
constexpr Index kRowStretch = 64;

struct Interval {
    Index first = 0, last = 0;  // 0-based rows, inclusive
};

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

// Columns first .. first + G - 1 of X, centred, scaled and high-pass filtered into the same rows
// of out, a stretch of rows at a time. The arithmetic per column is that of sosfilt followed by
// x - low-pass; the filter's state carries from one stretch to the next until restart().
template <Index G>
class GroupFilter {
public:
    GroupFilter(const ConstMatRef& X, const Vec& mean, const Vec& scale, const Mat& sos, Index first,
                MatRef& out)
        : x_step_(X.innerStride()), y_step_(out.innerStride()) {
        for (Index g = 0; g < G; ++g) {
            x_[g] = X.col(first + g).data();
            y_[g] = out.col(first + g).data();
            centre_[g] = mean[first + g];
            scaled_[g] = scale.size() > 0 && scale[first + g] > 0.0;
            divisor_[g] = scaled_[g] ? scale[first + g] : 1.0;
        }
        for (Index s = 0; s < kSections; ++s)
            for (Index k = 0; k < 6; ++k) c_[s][k] = sos(s, k);
    }

    // A zero state, as at the start of an experiment.
    void restart() { std::fill(&z_[0][0][0], &z_[0][0][0] + G * kSections * 2, 0.0); }

    // The rows strictly between `before`, the last row run, and `after`, a bridged gap: the filter
    // runs on, fed the straight line between the centred, scaled samples at those two usable rows,
    // and writes its output there. Nothing inside the gap is read, and the sample at `before` is
    // the one kept by run(), since out may be X itself.
    void bridge(Index before, Index after) {
        const double steps = static_cast<double>(after - before);
        for (Index t = before + 1; t < after; ++t) {
            const double share = static_cast<double>(t - before) / steps;
            for (Index g = 0; g < G; ++g) {
                const double from = last_[g], to = scaled_value(g, after);
                const double v = from + (to - from) * share;
                y_[g][t * y_step_] = v - sos_cascade_step(&c_[0][0], &z_[g][0][0], kSections, v);
            }
        }
    }

    // Rows first .. last (0-based, inclusive).
    void run(Index first, Index last) {
        // Local copies: the stores to y_ could alias members, which would keep them out of registers.
        const auto x = x_;
        const auto y = y_;
        const auto centre = centre_, divisor = divisor_;
        const auto scaled = scaled_;
        const Index x_step = x_step_, y_step = y_step_;
        double z[G][kSections][2], c[kSections][6];
        std::copy(&z_[0][0][0], &z_[0][0][0] + G * kSections * 2, &z[0][0][0]);
        std::copy(&c_[0][0], &c_[0][0] + kSections * 6, &c[0][0]);
        double v[G] = {};
        for (Index t = first; t <= last; ++t) {
            for (Index g = 0; g < G; ++g) {
                v[g] = x[g][t * x_step] - centre[g];
                if (scaled[g]) v[g] = v[g] / divisor[g];
                y[g][t * y_step] = v[g] - sos_cascade_step(&c[0][0], &z[g][0][0], kSections, v[g]);
            }
        }
        std::copy(&z[0][0][0], &z[0][0][0] + G * kSections * 2, &z_[0][0][0]);
        if (last >= first) std::copy(v, v + G, last_.begin());
    }

private:
    double scaled_value(Index g, Index t) const {
        const double v = x_[g][t * x_step_] - centre_[g];
        return scaled_[g] ? v / divisor_[g] : v;
    }

    std::array<const double*, G> x_;
    std::array<double*, G> y_;
    Index x_step_, y_step_;
    std::array<double, G> centre_, divisor_;
    std::array<bool, G> scaled_;
    std::array<double, G> last_{};  // the centred, scaled sample of the last row run
    double z_[G][kSections][2] = {};
    double c_[kSections][6];
};

// Columns first .. first + width - 1 of usable_highpass: every experiment filtered from a zero
// state, its bridged gaps on the line across them, G columns at a time, all columns of the block
// through `stretch` rows before the next rows; other rows outside the intervals are zero.
void highpass_block(const ConstMatRef& X, const Vec& mean, const Vec& scale, const Mat& sos,
                    const std::vector<Interval>& rows, const std::vector<bool>& continues, Index first,
                    Index width, Index stretch, MatRef& out) {
    std::vector<GroupFilter<kColumnGroup>> groups;
    std::vector<GroupFilter<1>> singles;
    const Index grouped = width - width % kColumnGroup;
    for (Index j = first; j < first + grouped; j += kColumnGroup)
        groups.emplace_back(X, mean, scale, sos, j, out);
    for (Index j = first + grouped; j < first + width; ++j) singles.emplace_back(X, mean, scale, sos, j, out);
    Index filled = 0;  // rows before this one are written
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Interval& r = rows[i];
        if (continues[i]) {
            for (auto& f : groups) f.bridge(filled - 1, r.first);
            for (auto& f : singles) f.bridge(filled - 1, r.first);
        } else {
            out.block(filled, first, r.first - filled, width).setZero();
            for (auto& f : groups) f.restart();
            for (auto& f : singles) f.restart();
        }
        for (Index t = r.first; t <= r.last; t += stretch) {
            const Index last = std::min(r.last, t + stretch - 1);
            for (auto& f : groups) f.run(t, last);
            for (auto& f : singles) f.run(t, last);
        }
        filled = r.last + 1;
    }
    out.block(filled, first, X.rows() - filled, width).setZero();
}

}  // namespace

RecordLabels RecordLabels::of_cv(Index k, const std::vector<std::string>& cv_names,
                                 std::vector<std::string> mv_names, std::int64_t sample_step) {
    const auto at = static_cast<std::size_t>(k);
    return {k, at < cv_names.size() ? cv_names[at] : std::string(), std::move(mv_names), sample_step};
}

std::string RecordLabels::cv() const {
    const std::string number = "CV " + std::to_string(cv_k + 1);
    return cv_name.empty() ? number : number + " '" + cv_name + "'";
}

std::string RecordLabels::mv(Index j) const {
    const auto at = static_cast<std::size_t>(j);
    return at < mv_names.size() ? "MV '" + mv_names[at] + "'" : "MV " + std::to_string(j + 1);
}

ColumnMoments usable_moments(const Eigen::Ref<const Mat>& X, const IVec& samples) {
    const Index m = X.cols(), count = samples.size();
    for (Index i = 0; i < count; ++i)
        if (samples[i] < 1 || samples[i] > X.rows())
            throw IndexError("usable sample " + std::to_string(samples[i]) + " is outside the " +
                             std::to_string(X.rows()) + " samples of the data");
    ColumnMoments out{Vec(m), Vec(m)};
    parallel_for(m, [&](Index j) {
        Vec selected(count);
        for (Index i = 0; i < count; ++i) selected[i] = X(samples[i] - 1, j);
        out.mean[j] = numpy_mean(selected);
        selected.array() -= out.mean[j];
        out.std[j] = std::sqrt(numpy_var(selected, 0));
    });
    return out;
}

std::vector<bool> continued_intervals(const IMat& intervals, Index longest_bridged_gap) {
    std::vector<bool> continues(static_cast<std::size_t>(intervals.rows()), false);
    for (Index i = 1; i < intervals.rows(); ++i)
        continues[static_cast<std::size_t>(i)] = intervals(i, 0) - intervals(i - 1, 1) - 1 <= longest_bridged_gap;
    return continues;
}

Mat usable_highpass(const Eigen::Ref<const Mat>& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                    double band, const std::vector<bool>& continues) {
    Mat out(X.rows(), X.cols());
    usable_highpass(X, mean, scale, intervals, band, continues, out);
    return out;
}

void usable_highpass(const ConstMatRef& X, const Vec& mean, const Vec& scale, const IMat& intervals,
                     double band, const std::vector<bool>& continues, MatRef out) {
    const Index n = X.rows(), m = X.cols();
    if (mean.size() != m || (scale.size() != 0 && scale.size() != m))
        throw ValueError("usable_highpass: one mean and one scale per column are needed");
    if (out.rows() != n || out.cols() != m)
        throw ValueError("usable_highpass: the output must have the shape of X");
    if (static_cast<Index>(continues.size()) != intervals.rows())
        throw ValueError("usable_highpass: one choice to continue or restart is needed per interval");
    const Mat sos = zpk2sos(butter_zpk(4, band, FilterType::lowpass));
    if (sos.rows() != kSections) throw ValueError("the high-pass expects a low-pass of two sections");
    const std::vector<Interval> rows = interval_rows(intervals, n);
    const Index groups = (m + kColumnGroup - 1) / kColumnGroup;
    if (out.innerStride() == 1) {
        // Columns of their own in memory: a group of columns per item, each through a whole interval.
        parallel_for(groups, [&](Index group) {
            const Index first = group * kColumnGroup;
            highpass_block(X, mean, scale, sos, rows, continues, first, std::min(kColumnGroup, m - first), n, out);
        });
        return;
    }
    // Rows of their own in memory (C order): one block of neighbouring columns per thread, whose
    // columns all go through a short stretch of rows before the next, so that each row is read and
    // written once while it is in cache, and no two threads write the same rows' memory but where
    // their blocks meet.
    const Index blocks = std::min<Index>(worker_count(), groups);
    parallel_for(blocks, [&](Index block) {
        const Index first = kColumnGroup * (block * groups / blocks);
        const Index end = std::min(m, kColumnGroup * ((block + 1) * groups / blocks));
        highpass_block(X, mean, scale, sos, rows, continues, first, end - first, kRowStretch, out);
    });
}

UsableSignals prepare_usable_mvs(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band,
                                 const RecordLabels& labels) {
    require_finite_usable(U, usable.intervals, labels, [&](Index j) { return labels.mv(j); });
    return usable_mv_signals(U, usable, band);
}

UsableSignals usable_mv_signals(const Eigen::Ref<const Mat>& U, const UsableSamples& usable, double band) {
    UsableSignals out{usable_moments(U, usable.samples), Mat()};
    out.filtered = usable_highpass(U, out.moments.mean, out.moments.std, usable.intervals, band,
                                   continued_intervals(usable.intervals, kLongestBridgedGap));
    return out;
}

void require_finite_usable_columns(const Mat& U, const std::vector<Index>& columns, const IMat& intervals,
                                   const RecordLabels& labels) {
    for (const Index j : columns) {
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
        for (const Interval& r : rows)
            for (Index t = r.first + 1; t <= r.last && changes < kFewestMvChanges; ++t)
                changes += U(t, j) != U(t - 1, j);
        if (changes < kFewestMvChanges) still.push_back(j);
    }
    return still;
}

UsableSignals prepare_usable_cv(const Eigen::Ref<const Mat>& y, const UsableSamples& usable, double band,
                                const RecordLabels& labels) {
    if (usable.samples.size() == 0)
        throw ValueError(
            "No usable samples for this CV: every stretch of its data is excluded or shorter than " +
            std::to_string(static_cast<Index>(kMinIntervalSpan) + 2) + " samples");
    require_finite_usable(y, usable.intervals, labels, [](Index) { return std::string("the CV"); });
    UsableSignals out{usable_moments(y, usable.samples), Mat()};
    const double deviation = out.moments.std[0];
    if (!(deviation > 0.0) || !std::isfinite(deviation))
        throw ValueError("The CV does not vary: its standard deviation over the usable samples is " +
                         float_text(deviation));
    out.filtered = usable_highpass(y, out.moments.mean, out.moments.std, usable.intervals, band,
                                   continued_intervals(usable.intervals, kLongestBridgedGap));
    return out;
}

void warn_if_few_usable_samples(const UsableSamples& usable, const RecordLabels& labels, Host& host) {
    const Index count = usable.samples.size();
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
    return value > 0.0 ? "inf" : "-inf";
}

}  // namespace qx
