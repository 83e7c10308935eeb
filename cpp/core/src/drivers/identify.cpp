// The flow of one identification: the opening of the record, one task per CV, the identification
// of every CV as one step of the host's runner, and the joined model.
#include "qx/drivers/identify.hpp"

#include <optional>

#include "identify_steps.hpp"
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

MimoModelSet identify_model(IdentificationInput& input, CallArguments& arguments, Host& host, Host& cv_host,
                            const CvStepRunner& run_step, const NoiseSource& stored_noise) {
    IMat delays;
    OpenRecord open = open_record(input.record, arguments, identification_opening(input, delays), host);
    const std::vector<CvTask> tasks = prepare_identification(input, open, delays, host);
    const std::vector<CvResult> results = identify_cvs(tasks, host, cv_host, run_step, stored_noise);
    return assemble_model(results, input, open.rate.factor(), open.rate.U().cols(), host);
}

}  // namespace qx
