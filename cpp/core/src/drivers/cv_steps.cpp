#include "qx/drivers/cv_steps.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// What the CVs worked on at once may hold together, in every call of the process.
constexpr double kConcurrentCvBytes = 2.0 * (1 << 30);

// What the calls running now hold of it, and the fork of the process their shares count in.
struct Budget {
    std::mutex mutex;
    double held = 0.0;
    std::uint64_t fork = 0;
};
Budget budget_state;

// A fork takes the budget's lock first, so that no thread holds it in the child. The child starts
// with nothing held: the calls and release threads that hold shares are not in it, and would never
// give them back; shares taken before the fork that its one thread drops give back nothing. The
// buffers that such calls and release threads hold stay in the child as copy-on-write pages that
// nothing frees: only the threads that owned them knew them.
void lock_for_fork() { budget_state.mutex.lock(); }
void unlock_in_parent() { budget_state.mutex.unlock(); }
void start_afresh_in_child() {
    budget_state.held = 0.0;
    ++budget_state.fork;
    budget_state.mutex.unlock();
}

Budget& budget() {
    // Registered at the first call: a fork before it has nothing to reset.
    static const bool forks_handled =
        ::pthread_atfork(lock_for_fork, unlock_in_parent, start_afresh_in_child) == 0;
    static_cast<void>(forks_handled);
    return budget_state;
}

}  // namespace

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0.0)), fork_(other.fork_) {}

BudgetShare::~BudgetShare() {
    if (bytes_ == 0.0) return;
    Budget& b = budget();
    const std::lock_guard<std::mutex> lock(b.mutex);
    if (fork_ == b.fork) b.held -= bytes_;
}

ConcurrentCvs::ConcurrentCvs(Index cvs, double bytes_per_cv, double shared_bytes) {
    const double bytes = std::max(bytes_per_cv, 1.0), shared = std::max(shared_bytes, 0.0);
    Budget& b = budget();
    const std::lock_guard<std::mutex> lock(b.mutex);
    const auto by_memory = static_cast<Index>(std::max(kConcurrentCvBytes - b.held - shared, 0.0) / bytes);
    count_ = std::clamp<Index>(std::min<Index>(by_memory, worker_count()), 1, std::max<Index>(cvs, 1));
    share_.bytes_ = shared + static_cast<double>(count_) * bytes;
    share_.fork_ = b.fork;
    b.held += share_.bytes_;
}

void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work) {
    parallel_for_recorded(
        std::max<Index>(end - first, 0), slots,
        [&](Index i, Index slot, Host& cv_host) { work(first + i, slot, cv_host); },
        [&](Index i, const RecordedItem& cv) { run_step(first + i, [&] { cv.replay(host); }); });
}

}  // namespace qx
