// What release_in_background takes is dropped exactly once, on a thread other than the caller's, and
// soon; the caller's object is left empty (moved from), so the caller's own destructor frees nothing.
// The parts go in their order: while the release is held up in the drop of its first buffer, the
// next buffer is still there and the share of the budget still held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

struct Drops {
    std::mutex mutex;
    std::condition_variable dropped;
    std::vector<std::thread::id> threads;
};

// Records the thread that drops it; a moved-from one records nothing.
class Held {
public:
    Held(Drops& drops, std::size_t values) : drops_(&drops), buffer_(values, 1.0) {}
    Held(Held&& other) noexcept
        : drops_(std::exchange(other.drops_, nullptr)), buffer_(std::move(other.buffer_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (drops_ == nullptr) return;
        const std::lock_guard<std::mutex> lock(drops_->mutex);
        drops_->threads.push_back(std::this_thread::get_id());
        drops_->dropped.notify_all();
    }

private:
    Drops* drops_;
    std::vector<double> buffer_;
};

// Between a HeldUp and the check: whether its drop has begun, and whether the check lets it end.
struct Gate {
    std::atomic<bool> begun{false}, let_go{false};
};

// A buffer whose drop says that it has begun and then waits until the check lets it go: a release held
// up in it. It waits 10 s at most, so that a drop on the check's own thread does not hang the check.
class HeldUp {
public:
    explicit HeldUp(Gate& gate) : gate_(&gate) {}
    HeldUp(HeldUp&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    HeldUp& operator=(HeldUp&&) = delete;
    ~HeldUp() {
        if (gate_ == nullptr) return;
        gate_->begun = true;
        wait_until([this] { return gate_->let_go.load(); }, std::chrono::seconds(10));
    }

private:
    Gate* gate_;
};

void parts_dropped_in_order(Failures& failures) {
    Drops drops;
    Gate gate;
    {
        qx::ConcurrentCvs interrupted(10, 1.5 * GiB);
        qx::release_in_background(HeldUp(gate), Held(drops, 1000), interrupted.take_share());
    }
    if (!wait_until([&] { return gate.begun.load(); }, std::chrono::seconds(10))) {
        failures.add("the release did not begin within 10 s");
    } else {
        const qx::Index meanwhile = cvs_of_045();
        if (meanwhile != 1)
            failures.add("while the release dropped the first of its buffers, another call ran " +
                         std::to_string(meanwhile) + " CVs of 0.45 GiB at once: the share was given back");
        const std::lock_guard<std::mutex> lock(drops.mutex);
        if (!drops.threads.empty())
            failures.add("while the release dropped the first of its buffers, the second was already gone");
    }
    gate.let_go = true;
    if (!wait_until([] { return cvs_of_045() == 4; }, std::chrono::seconds(10)))
        failures.add("10 s after the release was let go, the share of the budget was still held");
}

void dropped_once_elsewhere(Failures& failures) {
    Drops drops;
    {
        Held held(drops, std::size_t{1} << 24);  // 128 MB, as a slot's normal matrices
        std::vector<Held> several;
        several.emplace_back(drops, 1000);
        several.emplace_back(drops, 1000);
        qx::release_in_background(std::move(held));
        qx::release_in_background(std::move(several));
    }
    std::unique_lock<std::mutex> lock(drops.mutex);
    const bool all =
        drops.dropped.wait_for(lock, std::chrono::seconds(10), [&] { return drops.threads.size() >= 3; });
    if (!all) failures.add("not every object was dropped within 10 s");
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second drop would come meanwhile
    lock.lock();
    if (drops.threads.size() != 3)
        failures.add("objects dropped " + std::to_string(drops.threads.size()) + " times, not 3");
    for (const std::thread::id id : drops.threads)
        if (id == std::this_thread::get_id()) failures.add("an object was dropped on the caller's thread");
}

}  // namespace

int background_release() {
    Failures failures;
    dropped_once_elsewhere(failures);
    parts_dropped_in_order(failures);
    return failures.count();
}

}  // namespace checks
