// The checks of an identification's input and the set-up of one task per CV.
#include <algorithm>
#include <iterator>
#include <string>

#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx {

namespace {

// Every value that the identification of CV k reads: the CV and the MVs its model uses inside its
// usable intervals, at the rate the identification runs at (samples that down-sampling drops are
// read only by the simulation check, which restarts after a value that is not a number). CVs with
// the same intervals and MVs share the check of the MVs.
void require_finite_usable_data(const std::vector<CvTask>& tasks) {
    const CvTask* checked = nullptr;
    for (const CvTask& task : tasks) {
        const RecordLabels& labels = task.labels;
        naming_cv(labels, [&] {
            require_finite_usable(task.y(), task.usable.intervals, labels,
                                  [](Index) { return std::string("the CV"); });
            if (checked != nullptr && same_intervals(checked->usable.intervals, task.usable.intervals) &&
                checked->mv_ind == task.mv_ind)
                return;
            require_finite_usable_columns(*task.U, task.mv_ind, task.usable.intervals, labels);
        });
        checked = &task;
    }
}

// An MV that hardly moves inside a CV's usable data cannot be identified there: that CV's model
// leaves it out, as an MV not selected for it, and says so. A CV left without MVs is refused
// before any work.
void leave_out_still_mvs(CvTask& task, Host& host) {
    if (task.usable.samples.size() == 0) return;  // the identification names that fault itself
    const std::vector<Index> still = still_columns(*task.U, task.mv_ind, task.usable.intervals);
    if (still.empty()) return;
    const RecordLabels& labels = task.labels;
    if (still.size() == task.mv_ind.size())
        throw ValueError(still_mvs_text(still, labels, "this CV") +
                         ": no MV is left to identify it. Deselect the CV, or change its CVslice!");
    host.warn(WarningKind::runtime, still_mvs_text(still, labels, labels.cv()) + ": its model leaves " +
                                        (still.size() > 1 ? "them" : "it") + " out (grade ' ', no response)");
    std::vector<Index> kept;
    std::set_difference(task.mv_ind.begin(), task.mv_ind.end(), still.begin(), still.end(),
                        std::back_inserter(kept));
    task.mv_ind = std::move(kept);
    task.mvs_left_out = still;
}

std::vector<Index> model_inputs(const IdentificationInput& data, Index k, Index nu) {
    std::vector<Index> used;
    if (data.use_expect)
        for (Index j = 0; j < nu; ++j)
            if (data.Expect(k, j) != 0.0) used.push_back(j);
    if (used.empty())
        for (Index j = 0; j < nu; ++j) used.push_back(j);
    return used;
}

}  // namespace

std::int64_t check_identification_input(const IdentificationInput& input, Host& host) {
    const PlantRecord& record = input.record;
    const std::int64_t N = record.MVdata.rows();
    const Index nu = record.MVdata.cols(), ny = record.CVdata.cols();
    const auto T = static_cast<std::int64_t>(normalize_sampling_factor(input.Tfactor));
    host.progress(0.0);
    require_equal_sample_counts(record);
    const std::vector<Index> input_shape{static_cast<Index>(N), nu};
    if (input.mv_size_shape != input_shape)
        throw ValueError("MVsize shape " + shape_text(input.mv_size_shape) + " must equal input shape " +
                         shape_text(input_shape));
    if (input.Delay.rows() != ny || input.Delay.cols() != nu)
        throw ValueError("Delay must have one row per CV and one column per MV");
    if (static_cast<Index>(input.CV_INT.size()) < ny) throw IndexError("list index out of range");
    if (input.use_expect && (input.Expect.rows() < ny || input.Expect.cols() < nu))
        throw IndexError("Expect must have one row per CV and one column per MV");
    return T;
}

IMat delays_at_rate(const IMat& Delay, std::int64_t factor) {
    if (factor == 1) return Delay;
    IMat out(Delay.rows(), Delay.cols());
    for (Index i = 0; i < Delay.rows(); ++i)
        for (Index j = 0; j < Delay.cols(); ++j)
            out(i, j) = matlab_round(static_cast<double>(Delay(i, j)) / static_cast<double>(factor));
    return out;
}

std::vector<CvTask> prepare_identification(const IdentificationInput& input, const RecordAtRate& rate,
                                           const IMat& delays, Host& host) {
    const Index nu = rate.U().cols(), ny = rate.Y().cols();
    const Index Nd = rate.samples();
    std::vector<CvUsableData> usable = rate.usable_data();
    for (const CvUsableData& cv : usable) warn_too_short_stretches(cv, host);
    std::vector<CvTask> tasks;
    for (Index k = 0; k < ny; ++k) {
        CvUsableData& cv = usable[static_cast<std::size_t>(k)];
        CvTask t;
        t.Y = &rate.Y();
        t.y_column = k;
        t.U = &rate.U();
        t.delays = delays.row(k).cast<double>().transpose();
        t.mv_ind = model_inputs(input, k, nu);
        t.usable = std::move(cv.usable);
        t.mv_size_shape = {Nd, nu};
        t.cv_int = input.CV_INT[static_cast<std::size_t>(k)];
        t.delta_progress = 98.0 / static_cast<double>(ny);
        t.labels = std::move(cv.labels);
        tasks.push_back(std::move(t));
    }
    require_finite_usable_data(tasks);
    for (CvTask& t : tasks) {
        warn_if_few_usable_samples(t.usable, t.labels, host);
        naming_cv(t.labels, [&] { leave_out_still_mvs(t, host); });
    }
    return tasks;
}

}  // namespace qx
