// The memory budget of the CVs worked on at once is the process's: what one call holds, another
// call running at the same time does not get, and gets back once the first call is done, or, when
// the first call ended by an error or an interrupt, once the buffers it left to a thread of their own
// are freed.
#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <utility>

#include "checks.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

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

// CVs of 0.45 GiB a call gets now.
qx::Index cvs_of_045() { return qx::ConcurrentCvs(10, 0.45 * GiB).count(); }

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    qx::Index after = cvs_of_045();
    while (after != alone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = cvs_of_045();
    }
    if (after != alone)
        failures.add("10 s after an interrupted call's buffers were freed, another ran " +
                     std::to_string(after) + " CVs of 0.45 GiB at once, expected " + std::to_string(alone));
}

}  // namespace

int cv_budget() {
    Failures failures;
    const qx::Index alone = std::min<qx::Index>(4, qx::worker_count());  // 2 GiB / 0.45 GiB
    share_kept_until_freed(failures, alone);
    calls_side_by_side(failures, alone);
    return failures.count();
}

}  // namespace checks
