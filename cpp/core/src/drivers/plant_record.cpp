#include "qx/drivers/plant_record.hpp"

#include <cmath>

#include "qx/errors.hpp"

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

}  // namespace qx
