#include "qx/drivers/cv_steps.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// What the CVs worked on at once may hold together, in every call of the process, and what the
// calls running now hold of it.
constexpr double kConcurrentCvBytes = 2.0 * (1 << 30);
std::mutex budget_mutex;
double budget_held = 0.0;

}  // namespace

BudgetShare::BudgetShare(BudgetShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0.0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        give_back();
        bytes_ = std::exchange(other.bytes_, 0.0);
    }
    return *this;
}

BudgetShare::~BudgetShare() { give_back(); }

void BudgetShare::give_back() noexcept {
    if (bytes_ == 0.0) return;
    const std::lock_guard<std::mutex> lock(budget_mutex);
    budget_held -= std::exchange(bytes_, 0.0);
}

ConcurrentCvs::ConcurrentCvs(Index cvs, double bytes_per_cv) {
    const double bytes = std::max(bytes_per_cv, 1.0);
    const std::lock_guard<std::mutex> lock(budget_mutex);
    const auto by_memory = static_cast<Index>(std::max(kConcurrentCvBytes - budget_held, 0.0) / bytes);
    count_ = std::clamp<Index>(std::min<Index>(by_memory, worker_count()), 1, std::max<Index>(cvs, 1));
    share_.bytes_ = static_cast<double>(count_) * bytes;
    budget_held += share_.bytes_;
}

void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work) {
    parallel_for_recorded(
        std::max<Index>(end - first, 0), slots,
        [&](Index i, Index slot, Host& cv_host) { work(first + i, slot, cv_host); },
        [&](Index i, const RecordedItem& cv) { run_step(first + i, [&] { cv.replay(host); }); });
}

}  // namespace qx
