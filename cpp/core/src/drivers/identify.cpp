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

// What the identification of a CV holds while it runs, measured by the peak memory of calls with six
// CVs at once against two (16 CVs of 20 to 100 MVs of 100 at 50,000 and 100,000 samples, and of 8 and
// 20 MVs of 20 at 200,000; the sums below come within -5 % and +8 % of every one):
// - per sample, whatever the MVs: its simulations, prediction errors and the bounds' transforms;
// - the normal matrices of ARX orders 20, 30 and 40 and the product a lower order adds, each a square
//   of (order + 1) (w + 1) values for a model of w MVs;
// - the lag sums of every pair of the model's MVs in the bounds' spectra, per sample and (w + 1)^2;
// - the record's MVs prepared for the CV's usable intervals: all of them, whatever its model takes.
// A slot's buffers keep the size of the widest model it ran: w is the call's widest. The last two stay
// in the slot for the next CV with the same intervals and MVs. Where every CV has the first one's
// intervals and MVs, the slots share them, prepared once; where only the intervals are the same, the
// slots share the prepared MVs and each forms the spectra of other MVs. Where no later CV has the
// first one's intervals (a call of one CV among them), nothing is shared: each slot holds its own.
constexpr double kCvBytesPerSample = 1400.0;
constexpr double kNormalBytesPerSquaredWidth =
    sizeof(double) * (21.0 * 21.0 + 31.0 * 31.0 + 41.0 * 41.0 + 31.0 * 31.0);
constexpr double kMvPairBytesPerSample = 0.85;
constexpr double kPreparedMvBytesPerValue = 12.0;

}  // namespace

IdentificationBytes identification_bytes(const std::vector<CvTask>& tasks, bool shared) {
    const CvTask& first = tasks.front();
    const auto samples = static_cast<double>(first.U->rows());
    const double prepared = kPreparedMvBytesPerValue * samples * static_cast<double>(first.U->cols());
    const auto pair_sums = [&](std::size_t mvs) {
        const double width = static_cast<double>(mvs) + 1.0;
        return kMvPairBytesPerSample * samples * width * width;
    };
    std::size_t widest = 0;
    bool same_intervals_everywhere = true, same_mvs_everywhere = true;
    for (const CvTask& t : tasks) {
        widest = std::max(widest, t.mv_ind.size());
        same_intervals_everywhere =
            same_intervals_everywhere && same_intervals(t.usable.intervals, first.usable.intervals);
        same_mvs_everywhere = same_mvs_everywhere && t.mv_ind == first.mv_ind;
    }
    const double width = static_cast<double>(widest) + 1.0;
    IdentificationBytes bytes;
    bytes.per_cv = kCvBytesPerSample * samples + kNormalBytesPerSquaredWidth * width * width;
    // A slot prepares its own unless the slots start from the first task's preparation, and even then
    // for a CV of other intervals or MVs: a call of one CV holds both in its one slot.
    const bool own_mvs = !shared || !same_intervals_everywhere;
    if (own_mvs) bytes.per_cv += prepared;
    if (own_mvs || !same_mvs_everywhere) bytes.per_cv += pair_sums(widest);
    if (shared) bytes.shared = prepared + pair_sums(first.mv_ind.size());
    return bytes;
}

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
    // Where later CVs share the first one's usable intervals, what they share is prepared first,
    // with every worker for its loops, and every slot starts from it: the MVs are prepared, and
    // their spectra formed, once rather than once per slot. A preparation that fails leaves the
    // slots empty: the first CV's own step then meets the same failure and reports it.
    const bool shared = std::any_of(tasks.begin() + 1, tasks.end(), [&](const CvTask& t) {
        return same_intervals(t.usable.intervals, tasks.front().usable.intervals);
    });
    const auto ny = static_cast<Index>(tasks.size());
    const IdentificationBytes bytes = identification_bytes(tasks, shared);
    ConcurrentCvs slots(ny, bytes.per_cv, bytes.shared);
    // What one CV leaves for the next in its slot, dropped when the loop ends.
    std::vector<CvWorkspace> workspaces(static_cast<std::size_t>(slots.count()));
    if (slots.count() > 1 && shared) {
        const auto leave_slots_empty = [&] {
            for (CvWorkspace& w : workspaces) w = CvWorkspace();
        };
        try {
            prepare_shared_work(tasks.front(), workspaces[0]);
            parallel_for(slots.count() - 1, [&](Index s) {
                workspaces[static_cast<std::size_t>(s + 1)] = CvWorkspace(workspaces[0]);
            });
        } catch (const Error&) {
            leave_slots_empty();
        } catch (const std::bad_alloc&) {
            leave_slots_empty();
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
