// The memory budget of the CVs worked on at once is the process's: what one call holds, another
// call running at the same time does not get, and gets back once the first call is done, or, when
// the first call ended by an error or an interrupt, once the buffers it left to a thread of their own
// are freed. A child forked from the process starts with the whole budget. A core that uses another
// module's budget counts there. The identification counts what its slots hold.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "drivers/identify_steps.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

// Buffers whose drop waits until the check lets it go: a release still under way.
class SlowToFree {
public:
    explicit SlowToFree(std::latch& freed) : freed_(&freed) {}
    SlowToFree(SlowToFree&& other) noexcept : freed_(std::exchange(other.freed_, nullptr)) {}
    SlowToFree& operator=(SlowToFree&&) = delete;
    ~SlowToFree() {
        if (freed_ != nullptr) freed_->wait();
    }

private:
    std::latch* freed_;
};

// cvs_of_045() once it gives `expected`, or after 10 s: a release thread gives its share back soon
// after its buffers are freed.
qx::Index cvs_of_045_within_10s(qx::Index expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    qx::Index got = cvs_of_045();
    while (got != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = cvs_of_045();
    }
    return got;
}

void calls_side_by_side(Failures& failures, qx::Index alone) {
    const qx::Index workers = qx::worker_count();
    {
        const qx::ConcurrentCvs first(10, 1.5 * GiB);
        const qx::ConcurrentCvs second(10, 0.45 * GiB);
        if (first.count() != 1)
            failures.add("a CV of 1.5 GiB ran " + std::to_string(first.count()) + " at once");
        if (second.count() != 1)
            failures.add("beside a call holding 1.5 GiB, another ran " + std::to_string(second.count()) +
                         " CVs of 0.45 GiB at once");
    }
    const qx::ConcurrentCvs later(10, 0.45 * GiB);
    if (later.count() != alone)
        failures.add("once the first call was done, another ran " + std::to_string(later.count()) +
                     " CVs of 0.45 GiB at once, expected " + std::to_string(alone));
    const qx::ConcurrentCvs beside(10, 0.45 * GiB);
    const qx::Index left = std::clamp<qx::Index>(std::min<qx::Index>(4 - alone, workers), 1, 10);
    if (beside.count() != left)
        failures.add("beside a call holding " + std::to_string(alone) + " CVs of 0.45 GiB, another ran " +
                     std::to_string(beside.count()) + ", expected " + std::to_string(left));
}

// A call that ends early hands its buffers and its share to a thread that frees them: the share
// stays held until the buffers are gone.
void share_kept_until_freed(Failures& failures, qx::Index alone) {
    std::latch freed(1);
    {
        qx::ConcurrentCvs interrupted(10, 1.5 * GiB);
        qx::release_in_background(SlowToFree(freed), interrupted.take_share());
    }
    const qx::Index meanwhile = cvs_of_045();
    if (meanwhile != 1)
        failures.add("while an interrupted call's 1.5 GiB were still being freed, another ran " +
                     std::to_string(meanwhile) + " CVs of 0.45 GiB at once");
    freed.count_down();
    const qx::Index after = cvs_of_045_within_10s(alone);
    if (after != alone)
        failures.add("10 s after an interrupted call's buffers were freed, another ran " +
                     std::to_string(after) + " CVs of 0.45 GiB at once, expected " + std::to_string(alone));
}

// A child forked while an interrupted call's share is held by its release thread, and a call's by
// the call, has neither thread: it starts with the whole budget, and a share taken before the fork
// that it drops gives back nothing there. Reported by the child's exit status: 1 when it found shares
// held, 2 when one it dropped was given back.
void fork_starts_afresh(Failures& failures, qx::Index alone) {
    std::latch freed(1);
    {
        qx::ConcurrentCvs interrupted(10, 1.5 * GiB);
        qx::release_in_background(SlowToFree(freed), interrupted.take_share());
    }
    auto running = std::make_unique<qx::ConcurrentCvs>(10, 0.45 * GiB);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = cvs_of_045() == alone ? 0 : 1;
        running.reset();
        if (cvs_of_045() != alone) status |= 2;
        std::_Exit(status);
    }
    freed.count_down();
    running.reset();
    const qx::Index after = cvs_of_045_within_10s(alone);
    if (after != alone)
        failures.add("10 s after the parent's shares were given back, it ran " + std::to_string(after) +
                     " CVs of 0.45 GiB at once, expected " + std::to_string(alone));
    if (child < 0) {
        failures.add("the check could not fork");
        return;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        failures.add("a child forked while shares of the budget were held did not end within 10 s");
        return;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code < 0 || (code & 1) != 0)
        failures.add("a child forked while shares of the budget were held started without all of it");
    if (code > 0 && (code & 2) != 0)
        failures.add("in a forked child, a share taken before the fork was given back to the child's budget");
}

// A core that uses another budget, as the core of each driver's module but the first imported does,
// counts its calls' shares there and leaves its own alone; a share gives its bytes back to the budget
// it was taken from, whichever the core uses when it is dropped.
void shares_count_in_the_budget_used(Failures& failures, qx::Index alone) {
    qx::CvBudget& own = qx::cv_budget();
    qx::CvBudget other;
    qx::use_cv_budget(other);
    auto running = std::make_unique<qx::ConcurrentCvs>(10, 1.5 * GiB);
    if (cvs_of_045() != 1)
        failures.add("beside a call holding 1.5 GiB of the budget in use, another ran " +
                     std::to_string(cvs_of_045()) + " CVs of 0.45 GiB at once");
    qx::use_cv_budget(own);
    if (cvs_of_045() != alone)
        failures.add("a call holding 1.5 GiB of another budget left " + std::to_string(cvs_of_045()) +
                     " CVs of 0.45 GiB at once in the core's own, expected " + std::to_string(alone));
    running.reset();
    qx::use_cv_budget(other);
    const qx::Index after = cvs_of_045();
    qx::use_cv_budget(own);
    if (after != alone)
        failures.add("a share dropped while the core used its own budget left " + std::to_string(after) +
                     " CVs of 0.45 GiB at once in the budget it was taken from, expected " +
                     std::to_string(alone));
    if (cvs_of_045() != alone)
        failures.add("a share of another budget dropped while the core used its own left " +
                     std::to_string(cvs_of_045()) + " CVs of 0.45 GiB at once in the own, expected " +
                     std::to_string(alone));
}

// Tasks of N samples of `nu` MVs, each model taking MVs 0 and 1; `own` gives every CV usable
// intervals of its own, else they all have the whole record.
std::vector<qx::CvTask> two_mv_tasks(const qx::Mat& U, bool own) {
    std::vector<qx::CvTask> tasks(4);
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        qx::CvTask& t = tasks[k];
        t.U = &U;
        t.mv_ind = {0, 1};
        const auto end = U.rows() - (own ? static_cast<qx::Index>(k) : 0);
        t.usable.intervals.resize(1, 2);
        t.usable.intervals << 1, end;
    }
    return tasks;
}

// The identification counts the record's MVs that every slot prepares, all of them whatever its CVs'
// models take, per CV where the CVs' intervals differ or where a CV is alone, and once where the slots
// share them.
void identification_counts_prepared_mvs(Failures& failures) {
    const qx::Mat narrow = qx::Mat::Zero(50000, 10), wide = qx::Mat::Zero(50000, 100);
    const double each_mv = sizeof(double) * 50000.0 * 90.0;  // at least the 90 further MVs, once
    const qx::IdentificationBytes own_narrow = qx::identification_bytes(two_mv_tasks(narrow, true), false);
    const qx::IdentificationBytes own_wide = qx::identification_bytes(two_mv_tasks(wide, true), false);
    if (own_wide.per_cv - own_narrow.per_cv < each_mv)
        failures.add("CVs of intervals of their own, 2 MVs each, counted " +
                     std::to_string((own_wide.per_cv - own_narrow.per_cv) / 1e6) +
                     " MB more each in a record of 100 MVs than in one of 10");
    const qx::IdentificationBytes shared_narrow = qx::identification_bytes(two_mv_tasks(narrow, false), true);
    const qx::IdentificationBytes shared_wide = qx::identification_bytes(two_mv_tasks(wide, false), true);
    if (shared_wide.per_cv != shared_narrow.per_cv)
        failures.add("CVs sharing the prepared MVs counted them per CV");
    if (shared_wide.shared - shared_narrow.shared < each_mv)
        failures.add("CVs sharing the prepared MVs of a record of 100 MVs counted " +
                     std::to_string((shared_wide.shared - shared_narrow.shared) / 1e6) +
                     " MB more for them than in one of 10");
    // A lone CV shares with no slot: its one slot holds what the slots sharing the first CV's work hold
    // once, beside what each of them holds.
    std::vector<qx::CvTask> lone = two_mv_tasks(wide, false);
    lone.resize(1);
    const qx::IdentificationBytes alone = qx::identification_bytes(lone, false);
    const double counted = alone.per_cv + alone.shared, held = shared_wide.per_cv + shared_wide.shared;
    if (counted != held)
        failures.add("a lone CV of 2 MVs in a record of 100 MVs counted " + std::to_string(counted / 1e6) +
                     " MB, where a slot that starts from the shared preparation holds " +
                     std::to_string(held / 1e6) + " MB with it");
}

}  // namespace

int cv_budget() {
    Failures failures;
    // Four workers on any machine, so that a share held shows in how many CVs the next call gets even
    // where the check may use a single processor. The section starts no thread: no loop runs in it.
    const qx::ParallelSection four(4);
    const qx::Index alone = std::min<qx::Index>(4, qx::worker_count());  // 2 GiB / 0.45 GiB
    share_kept_until_freed(failures, alone);
    fork_starts_afresh(failures, alone);
    calls_side_by_side(failures, alone);
    shares_count_in_the_budget_used(failures, alone);
    identification_counts_prepared_mvs(failures);
    return failures.count();
}

}  // namespace checks
