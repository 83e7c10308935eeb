// The flow of one identification: the checks, the down-sampling, one task per CV, the
// identification of every CV as one step of the host's runner, and the joined model.
#include "qx/drivers/identify.hpp"

#include <optional>

#include "identify_workspace.hpp"

namespace qx {

std::vector<CvResult> identify_cvs(const std::vector<CvTask>& tasks, Host& host, Host& cv_host,
                                   const CvStepRunner& run_step, const NoiseSource& stored_noise) {
    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    std::vector<CvResult> results;
    CvWorkspace workspace;  // what one CV leaves for the next, dropped when the loop ends
    for (const CvTask& task : tasks) {
        std::optional<CvResult> result;
        run_step(task.labels.cv_k, [&] { result = identify_cv(task, stored_noise(), cv_host, workspace); });
        results.push_back(std::move(*result));
    }
    return results;
}

MimoModelSet identify_model(const IdentificationInput& input, Host& host, Host& cv_host,
                            const CvStepRunner& run_step, const NoiseSource& stored_noise) {
    // Still at the rate of the caller's data, so the warning quotes the rows as they were given.
    warn_ignored_slice_rows(input.record, host);
    const std::int64_t factor = check_identification_input(input, host);
    const IMat delays = delays_at_rate(input.Delay, factor);
    const RecordAtRate rate(input.record, factor);
    host.progress_delta(1.0);
    const std::vector<CvTask> tasks = prepare_identification(input, rate, delays, host);
    const std::vector<CvResult> results = identify_cvs(tasks, host, cv_host, run_step, stored_noise);
    return assemble_model(results, input, factor, rate.U().cols(), host);
}

}  // namespace qx
