// The checks of an identification's input and the set-up of one task per CV.
#include <string>

#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/usable_signals.hpp"

#include "identify_steps.hpp"

namespace qx {

namespace {

// Every value that the identification of CV k reads: the CV and the MVs its model uses inside its
// usable intervals, at the rate the identification runs at (samples that down-sampling drops are
// read only by the simulation check, which restarts after a value that is not a number). CVs with
// the same intervals and MVs share the check of the MVs.
void require_finite_usable_data(const OpenRecord& open) {
    const CvUsableData* checked = nullptr;
    for (std::size_t k = 0; k < open.cvs.size(); ++k) {
        const CvUsableData& cv = open.cvs[k];
        const RecordLabels& labels = cv.labels;
        naming_cv(labels, [&] {
            require_finite_usable(open.rate.Y().col(static_cast<Index>(k)), cv.usable.intervals, labels,
                                  [](Index) { return std::string("the CV"); });
            if (checked != nullptr && same_intervals(checked->usable.intervals, cv.usable.intervals) &&
                checked->inputs == cv.inputs)
                return;
            require_finite_usable_columns(open.rate.U(), cv.inputs, cv.usable.intervals, labels);
        });
        checked = &cv;
    }
}

std::string model_leaves_out(bool several) {
    return std::string("its model leaves ") + (several ? "them" : "it") + " out (grade ' ', no response)";
}

// An MV that hardly moves inside a CV's usable data cannot be identified there: that CV's model
// leaves it out, as an MV not selected for it, and says so. A CV left without MVs is refused
// before any work.
constexpr StillMvWords still_mv_words{model_leaves_out,
                                      "no MV is left to identify it. Deselect the CV, or change its CVslice!"};

}  // namespace

RecordOpening identification_opening(const IdentificationInput& input, IMat& delays) {
    const auto check_arguments = [&input, &delays](std::int64_t factor) {
        check_identification_sizes(input);
        delays = delays_at_rate(input.Delay, factor);
    };
    return {identification_progress.start, identification_progress.opened, check_arguments};
}

void check_identification_sizes(const IdentificationInput& input) {
    const PlantRecord& record = input.record;
    const Index nu = record.MVdata.cols(), ny = record.CVdata.cols();
    const std::vector<Index> input_shape{record.MVdata.rows(), nu};
    if (input.mv_size_shape != input_shape)
        throw ValueError("MVsize shape " + shape_text(input.mv_size_shape) + " must equal input shape " +
                         shape_text(input_shape));
    if (input.Delay.rows() != ny || input.Delay.cols() != nu)
        throw ValueError("Delay must have one row per CV and one column per MV");
}

IMat delays_at_rate(const IMat& Delay, std::int64_t factor) {
    if (factor == 1) return Delay;
    IMat out(Delay.rows(), Delay.cols());
    for (Index i = 0; i < Delay.rows(); ++i)
        for (Index j = 0; j < Delay.cols(); ++j)
            out(i, j) = matlab_round(static_cast<double>(Delay(i, j)) / static_cast<double>(factor));
    return out;
}

std::vector<CvTask> prepare_identification(const IdentificationInput& input, OpenRecord& open, const IMat& delays,
                                           Host& host) {
    require_finite_usable_data(open);
    screen_usable_data(open.cvs, open.rate.U(), still_mv_words, host);
    const auto ny = static_cast<Index>(open.cvs.size());
    std::vector<CvTask> tasks;
    // Every CV's usable data move into its task.
    for (Index k = 0; k < ny; ++k) {
        CvUsableData& cv = open.cvs[static_cast<std::size_t>(k)];
        CvTask t;
        t.Y = &open.rate.Y();
        t.y_column = k;
        t.U = &open.rate.U();
        t.delays = delays.row(k).cast<double>().transpose();
        t.mv_ind = std::move(cv.inputs);
        t.mvs_left_out = std::move(cv.left_out);
        t.usable = std::move(cv.usable);
        t.integrating = input.record.cvs[static_cast<std::size_t>(k)].integrating;
        t.delta_progress = identification_progress.cvs / static_cast<double>(ny);
        t.labels = std::move(cv.labels);
        tasks.push_back(std::move(t));
    }
    return tasks;
}

}  // namespace qx
