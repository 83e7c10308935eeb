// The flow of one identification: the opening of the record, one task per CV, the identification
// of every CV as one step of the host's runner, and the joined model.
#include "qx/drivers/identify.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>

#include "identify_steps.hpp"
#include "identify_workspace.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// The buffers a CV's identification holds while it runs, per sample of the record and per MV of its
// model and the CV: the work buffers of the ARX sums, the simulations and the bounds, and the prepared
// MVs and their spectra kept in its slot's workspace (measured: about 320 MB at 200,000 samples of 20
// MVs; about 240 MB for each further CV at once, which shares the prepared MVs and spectra). The CVs
// at once are counted by the widest model: with use_expect at 100 MVs x 200 CVs and 200,000 samples
// (about a third of the MVs per CV) two at once instead of one.
constexpr double kIdentificationBytesPerValue = 80.0;

}  // namespace

std::vector<CvResult> identify_cvs(const std::vector<CvTask>& tasks, Host& host, Host& cv_host,
                                   const CvStepRunner& run_step, const NoiseSource& stored_noise) {
    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    if (tasks.empty()) return {};
    // The stored sequence is read once, by the calling thread; a failure to read it is the first
    // CV's, as when each CV read it in its own step.
    Vec noise;
    try {
        noise = stored_noise();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        run_step(tasks.front().labels.cv_k, [&] { std::rethrow_exception(error); });
        std::rethrow_exception(error);
    }
    const Mat& U = *tasks.front().U;
    std::size_t widest = 0;
    for (const CvTask& t : tasks) widest = std::max(widest, t.mv_ind.size());
    const double values = static_cast<double>(U.rows()) * static_cast<double>(widest + 1);
    const auto ny = static_cast<Index>(tasks.size());
    ConcurrentCvs slots(ny, kIdentificationBytesPerValue * values);
    // What one CV leaves for the next in its slot, dropped when the loop ends.
    std::vector<CvWorkspace> workspaces(static_cast<std::size_t>(slots.count()));
    // Where later CVs share the first one's usable intervals, what they share is prepared first,
    // with every worker for its loops, and every slot starts from it: the MVs are prepared, and
    // their spectra formed, once rather than once per slot. A preparation that fails leaves the
    // slots empty: the first CV's own step then meets the same failure and reports it.
    const bool shared = std::any_of(tasks.begin() + 1, tasks.end(), [&](const CvTask& t) {
        return same_intervals(t.usable.intervals, tasks.front().usable.intervals);
    });
    if (slots.count() > 1 && shared) {
        try {
            prepare_shared_work(tasks.front(), workspaces[0]);
            parallel_for(slots.count() - 1, [&](Index s) {
                workspaces[static_cast<std::size_t>(s + 1)] = CvWorkspace(workspaces[0]);
            });
        } catch (const Error&) {
            for (CvWorkspace& w : workspaces) w = CvWorkspace();
        } catch (const std::bad_alloc&) {
            for (CvWorkspace& w : workspaces) w = CvWorkspace();
        }
    }
    std::vector<std::optional<CvResult>> results(tasks.size());
    try {
        run_cv_steps(0, ny, slots.count(), run_step, cv_host, [&](Index k, Index slot, Host& cv) {
            const auto at = static_cast<std::size_t>(k);
            results[at] = identify_cv(tasks[at], noise, cv, workspaces[static_cast<std::size_t>(slot)]);
        });
    } catch (...) {
        // Ctrl-C or a failing CV: raise now, and let the slots' buffers go back to the kernel meanwhile;
        // their share of the budget is given back once they are gone.
        release_in_background(std::move(workspaces), slots.take_share());
        throw;
    }
    std::vector<CvResult> out;
    for (std::optional<CvResult>& r : results) {
        if (!r) throw RuntimeError("a CV's identification ended without a result");
        out.push_back(std::move(*r));
    }
    return out;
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
