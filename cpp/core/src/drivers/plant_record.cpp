#include "qx/drivers/plant_record.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

Mat slices_at_rate(const Mat& given, std::int64_t factor) {
    const auto f = static_cast<double>(factor);
    return given.unaryExpr([factor, f](double v) { return std::trunc(factor > 1 ? scale_slice_number(v, f) : v); });
}

void require_equal_sample_counts(const PlantRecord& record) {
    if (record.CVdata.rows() != record.MVdata.rows())
        throw ValueError("Input and output sample counts must be equal");
}

void warn_ignored_slice_rows(const PlantRecord& record, WarningSink& sink) {
    for (std::size_t k = 0; k < record.slices.size(); ++k) {
        const RecordLabels labels = RecordLabels::of_cv(static_cast<Index>(k), record.cv_names, {}, 1);
        warn_ignored_slice_rows(slices_at_rate(record.slices[k], 1), labels.cv(), sink);
    }
}

RecordAtRate::RecordAtRate(const PlantRecord& record, std::int64_t factor) : record_(&record), factor_(factor) {
    if (factor_ > 1) {
        mv_rows_ = every_nth_row(record.MVdata, factor_);
        cv_rows_ = every_nth_row(record.CVdata, factor_);
    }
    require_enough_samples(record.MVdata.rows(), factor_, samples());
}

std::vector<CvUsableData> RecordAtRate::usable_data() const {
    std::vector<CvUsableData> out;
    const PlantRecord& r = *record_;
    if (static_cast<Index>(r.slices.size()) < Y().cols()) throw IndexError("list index out of range");
    for (Index k = 0; k < Y().cols(); ++k)
        out.push_back({usable_intervals(slices_at_rate(r.slices[static_cast<std::size_t>(k)], factor_), samples()),
                       RecordLabels::of_cv(k, r.cv_names, r.mv_names, factor_)});
    return out;
}

std::vector<RowRange> usable_slice_rows(const IMat& intervals, Index n) {
    std::vector<std::array<std::int64_t, 2>> bounds;
    for (Index i = 0; i < intervals.rows(); ++i) bounds.push_back({intervals(i, 0), intervals(i, 1)});
    return slice_rows(bounds, arx_first_samples_skipped, n);
}

std::vector<EquationPiece> equation_pieces(const IMat& intervals, Index n) {
    const std::vector<RowRange> rows = usable_slice_rows(intervals, n);
    const std::vector<bool> continues = continued_intervals(intervals, kLongestBridgedGap);
    std::vector<EquationPiece> pieces;
    for (std::size_t i = 0; i < rows.size(); ++i) pieces.push_back({rows[i], continues[i], 0.0});
    for (std::size_t first = 0; first < pieces.size();) {
        std::size_t end = first + 1;
        while (end < pieces.size() && pieces[end].continues) ++end;
        const Index span = pieces[end - 1].rows.end - pieces[first].rows.begin;
        const auto weight = static_cast<double>(slice_fft_length(std::max<Index>(span, 0)));
        for (std::size_t i = first; i < end; ++i) pieces[i].weight = weight;
        first = end;
    }
    return pieces;
}

std::vector<ArxSlice> arx_slices(const std::vector<EquationPiece>& pieces, Index largest_delay) {
    std::vector<ArxSlice> slices;
    for (const EquationPiece& p : pieces) {
        if (!p.continues) {
            slices.push_back({p.rows, 0, p.weight});
            continue;
        }
        const Index begin = std::min(p.rows.begin + largest_delay, p.rows.end);
        slices.push_back({{begin, p.rows.end}, begin - p.rows.begin, p.weight});
    }
    return slices;
}

void warn_too_short_stretches(const CvUsableData& cv, WarningSink& sink) {
    const IMat& short_ones = cv.usable.too_short;
    if (short_ones.rows() == 0) return;
    std::string stretches;
    for (Index i = 0; i < short_ones.rows(); ++i)
        stretches += std::string(i > 0 ? ", " : "") + std::to_string(cv.labels.sample_number(short_ones(i, 0) - 1)) +
                     " to " + std::to_string(cv.labels.sample_number(short_ones(i, 1) - 1));
    sink.warn(WarningKind::runtime, cv.labels.cv() + ": samples " + stretches +
                                        " are left out although CVslice keeps them: a usable stretch needs at least " +
                                        std::to_string(static_cast<Index>(kMinIntervalSpan) + 2) + " samples");
}

namespace {

// What the CVs worked on at once may hold together.
constexpr double kConcurrentCvBytes = 2.0 * (1 << 30);

}  // namespace

Index concurrent_cvs(Index cvs, double bytes_per_cv) {
    const auto by_memory = static_cast<Index>(kConcurrentCvBytes / std::max(bytes_per_cv, 1.0));
    return std::clamp<Index>(std::min<Index>(by_memory, worker_count()), 1, std::max<Index>(cvs, 1));
}

void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work) {
    const Index count = std::max<Index>(end - first, 0);
    std::vector<RecordedHost> recorded(static_cast<std::size_t>(count));
    std::vector<std::exception_ptr> errors(recorded.size());
    parallel_for_in_order(
        count, slots,
        [&](Index i, Index slot) {
            const auto at = static_cast<std::size_t>(i);
            try {
                work(first + i, slot, recorded[at]);
            } catch (...) {
                errors[at] = std::current_exception();
            }
        },
        [&](Index i) {
            const auto at = static_cast<std::size_t>(i);
            run_step(first + i, [&] {
                recorded[at].replay(host);
                if (errors[at]) std::rethrow_exception(errors[at]);
            });
            recorded[at] = RecordedHost();
        });
}

}  // namespace qx
