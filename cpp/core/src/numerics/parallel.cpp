#include "qx/numerics/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Often enough that Ctrl-C feels immediate, seldom enough that the check's cost (a binding's check
// takes the interpreter's lock) never shows, however small the items.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// This thread's interrupt check (none outside a ScopedInterruptCheck) and when it is next due.
thread_local InterruptCheck installed_check = nullptr;
thread_local Clock::time_point next_poll;
// Set while this thread runs a body: the loops it starts then run serially.
thread_local bool inside_body = false;

// Calls the installed check once its interval has passed; throws what the check throws.
void poll_interrupt() {
    if (!installed_check || Clock::now() < next_poll) return;
    installed_check();
    next_poll = Clock::now() + kPollInterval;
}

// value = min(value, bound), atomically.
void lower_to(std::atomic<Index>& value, Index bound) {
    for (Index current = value.load(); bound < current && !value.compare_exchange_weak(current, bound);) {
    }
}

// The shared state of one loop: the next item to hand out, the last one still worth starting and
// the error of the lowest failing item.
class Loop {
public:
    Loop(Index count, const std::function<void(Index)>& body)
        : body_(body), last_(count - 1), failed_(count) {}

    // Runs the next item; false when none is left to start.
    bool run_next() {
        const Index i = next_++;
        if (i > last_.load()) return false;  // items are handed out in order: all later ones are skipped too
        inside_body = true;
        try {
            body_(i);
        } catch (...) {
            fail(i, std::current_exception());
        }
        inside_body = false;
        return true;
    }

    void stop() { lower_to(last_, -1); }

    void rethrow_error() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    void fail(Index i, std::exception_ptr error) {
        lower_to(last_, i);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (i < failed_) {
            failed_ = i;
            error_ = std::move(error);
        }
    }

    const std::function<void(Index)>& body_;
    std::atomic<Index> next_{0};
    std::atomic<Index> last_;
    std::mutex mutex_;
    Index failed_;
    std::exception_ptr error_;
};

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : previous_(installed_check) {
    installed_check = check;
    next_poll = Clock::now() + kPollInterval;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { installed_check = previous_; }

int worker_count() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(Index count, const std::function<void(Index)>& body) {
    if (inside_body) {
        for (Index i = 0; i < count; ++i) body(i);
        return;
    }
    if (count <= 0) return;
    Loop loop(count, body);
    const Index threads = std::min<Index>(count, worker_count());
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (Index t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back([&loop] {
                while (loop.run_next()) {
                }
            });
        } catch (const std::system_error&) {
            break;  // fewer threads: the remaining ones take all items
        }
    }
    std::exception_ptr interrupt;
    try {
        do {
            poll_interrupt();
        } while (loop.run_next());
    } catch (...) {
        interrupt = std::current_exception();
        loop.stop();
    }
    for (auto& h : helpers) h.join();
    if (interrupt) std::rethrow_exception(interrupt);
    loop.rethrow_error();
}

}  // namespace qx
