/*
 * Opens a plant record for estimation and screens the data each CV may use. open_record checks the
 * record and the caller's arguments, then builds a RecordAtRate that keeps every factor-th row
 * when the sampling factor exceeds 1. It then turns each CV's slice rows into usable intervals at
 * that rate, with labels and the MVs that CV may use. screen_usable_data then runs on those
 * results: it warns about short stretches and few samples, and drops the MVs still over a CV's
 * intervals.
 */
#include "qx/drivers/plant_record.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "qx/errors.hpp"
#include "qx/signals/downsampling.hpp"

namespace qx {

// Each slice number is scaled by the factor and truncated toward zero; with factor 1 or less the
// values are only truncated.
Mat slices_at_rate(const Mat& given, std::int64_t factor) {
    const auto f = static_cast<double>(factor);
    return given.unaryExpr([factor, f](double v) { return std::trunc(factor > 1 ? scale_slice_number(v, f) : v); });
}

// record_ keeps the record's address, so the record must outlive this object. Row copies are made
// only when the factor exceeds 1.
RecordAtRate::RecordAtRate(const PlantRecord& record, std::int64_t factor) : record_(&record), factor_(factor) {
    if (factor_ > 1) {
        mv_rows_ = every_nth_row(record.MVdata, factor_);
        cv_rows_ = every_nth_row(record.CVdata, factor_);
    }
    require_enough_samples(record.MVdata.rows(), factor_, samples());
}

namespace {

// The MVs a CV's work may use: those the caller selected, every MV where it selected none.
std::vector<Index> selected_inputs(const CvArguments& cv, Index nu) {
    if (!cv.selected.empty()) return cv.selected;
    std::vector<Index> all(static_cast<std::size_t>(nu));
    for (Index j = 0; j < nu; ++j) all[static_cast<std::size_t>(j)] = j;
    return all;
}

}  // namespace

OpenRecord open_record(PlantRecord& record, CallArguments& arguments, const RecordOpening& opening, Host& host) {
    const auto factor =
        static_cast<std::int64_t>(normalize_sampling_factor(static_cast<double>(record.Tfactor)));
    if (opening.progress_at_start) host.progress(*opening.progress_at_start);
    if (record.CVdata.rows() != record.MVdata.rows())
        throw ValueError("Input and output sample counts must be equal");
    if (opening.check_arguments) opening.check_arguments(factor);
    if (factor > 1) arguments.check_slices_scale();
    // With a start value, the step is reported as a delta from that start; without one, the opened
    // value is reported as an absolute value.
    OpenRecord open{RecordAtRate(record, factor), {}};
    if (opening.progress_at_start)
        host.progress_delta(opening.progress_opened - *opening.progress_at_start);
    else
        host.progress(opening.progress_opened);

    const Index ny = record.CVdata.cols(), nu = record.MVdata.cols();
    // Cleared before refilling, so opening the same record again does not stack a second set of CV
    // arguments.
    record.cvs.clear();
    for (Index k = 0; k < ny; ++k) record.cvs.push_back(arguments.cv(k));
    // Still at the rate of the caller's data, so the warning quotes the rows as they were given.
    for (Index k = 0; k < ny; ++k) {
        const std::string cv = RecordLabels::of_cv(k, record.cv_names, {}, 1).cv();
        warn_ignored_slice_rows(slices_at_rate(record.cvs[static_cast<std::size_t>(k)].slices, 1), cv, host);
    }
    for (Index k = 0; k < ny; ++k) {
        const CvArguments& cv = record.cvs[static_cast<std::size_t>(k)];
        // The slices are scaled to the factor before being clipped to the samples available at
        // that rate.
        open.cvs.push_back({usable_intervals(slices_at_rate(cv.slices, factor), open.rate.samples()),
                            RecordLabels::of_cv(k, record.cv_names, record.mv_names, factor),
                            selected_inputs(cv, nu),
                            {}});
    }
    return open;
}

void screen_usable_data(std::vector<CvUsableData>& cvs, const Mat& U, const StillMvWords& words, Host& host) {
    for (CvUsableData& cv : cvs) {
        warn_too_short_stretches(cv, host);
        warn_if_few_usable_samples(cv.usable, cv.labels, host);
        // A CV with no usable samples has no MVs to screen.
        if (cv.usable.samples.size() == 0) continue;
        const std::vector<Index> still = still_columns(U, cv.inputs, cv.usable.intervals);
        if (still.empty()) continue;
        const RecordLabels& labels = cv.labels;
        // If every input is still, no MV would remain for this CV, so opening fails instead of
        // warning.
        if (still.size() == cv.inputs.size())
            throw ValueError(labels.cv() + ": " + still_mvs_text(still, labels, "this CV") + ": " +
                             words.none_left);
        host.warn(WarningKind::runtime,
                  still_mvs_text(still, labels, labels.cv()) + ": " + words.left_out(still.size() > 1));
        std::vector<Index> kept;
        // std::set_difference needs cv.inputs and still both in ascending order.
        std::set_difference(cv.inputs.begin(), cv.inputs.end(), still.begin(), still.end(),
                            std::back_inserter(kept));
        cv.inputs = std::move(kept);
        cv.left_out = still;
    }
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

}  // namespace qx
