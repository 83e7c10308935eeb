// What release_in_background takes is dropped exactly once, on a thread other than the caller's, and
// soon; the caller's object is left empty (moved from), so the caller's own destructor frees nothing.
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
#include "qx/numerics/background_release.hpp"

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

}  // namespace

int background_release() {
    Failures failures;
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
    return failures.count();
}

}  // namespace checks
