#include "qx/drivers/cv_steps.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// What the CVs worked on at once may hold together, in every call of the process.
constexpr double kConcurrentCvBytes = 2.0 * (1 << 30);

// This core's own budget, and the one its calls count in when that is another core's.
CvBudget own_budget;
std::atomic<CvBudget*> budget_used{nullptr};

// A fork takes the lock of this core's own budget first, so that no thread holds it in the child. The
// child starts with nothing held: the calls and release threads that hold shares are not in it, and
// would never give them back; shares taken before the fork that its one thread drops give back
// nothing. The buffers that such calls and release threads hold stay in the child as copy-on-write
// pages that nothing frees: only the threads that owned them knew them. The handlers lock this core's
// own budget, whichever budget the core uses: where several cores share one, only the core it belongs
// to locks it, as a second lock of the same mutex before the fork would never return.
void lock_for_fork() { own_budget.mutex.lock(); }
void unlock_in_parent() { own_budget.mutex.unlock(); }
void start_afresh_in_child() {
    own_budget.held = 0.0;
    ++own_budget.fork;
    own_budget.mutex.unlock();
}

CvBudget& own_budget_guarded() {
    // Registered when the core first counts in its own budget or hands it to another core
    // (cv_budget()): a fork before that has nothing to reset.
    static const bool forks_handled =
        ::pthread_atfork(lock_for_fork, unlock_in_parent, start_afresh_in_child) == 0;
    static_cast<void>(forks_handled);
    return own_budget;
}

}  // namespace

CvBudget& cv_budget() {
    CvBudget* used = budget_used.load(std::memory_order_acquire);
    return used != nullptr ? *used : own_budget_guarded();
}

void use_cv_budget(CvBudget& budget) { budget_used.store(&budget, std::memory_order_release); }

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0.0)), fork_(other.fork_) {}

BudgetShare::~BudgetShare() {
    if (bytes_ == 0.0) return;
    const std::lock_guard<std::mutex> lock(budget_->mutex);
    if (fork_ == budget_->fork) budget_->held -= bytes_;
}

ConcurrentCvs::ConcurrentCvs(Index cvs, double bytes_per_cv, double shared_bytes) {
    const double bytes = std::max(bytes_per_cv, 1.0), shared = std::max(shared_bytes, 0.0);
    CvBudget& b = cv_budget();
    const std::lock_guard<std::mutex> lock(b.mutex);
    const auto by_memory = static_cast<Index>(std::max(kConcurrentCvBytes - b.held - shared, 0.0) / bytes);
    count_ = std::clamp<Index>(std::min<Index>(by_memory, worker_count()), 1, std::max<Index>(cvs, 1));
    share_.budget_ = &b;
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
