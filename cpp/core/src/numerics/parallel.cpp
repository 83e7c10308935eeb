#include "qx/numerics/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qx/errors.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;
using Body = std::function<void(Index, Index)>;

// Often enough that Ctrl-C feels immediate, seldom enough that the check's cost (a binding's check
// takes the interpreter's lock) never shows, however small the items.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Unwinds a body whose loop, or an enclosing one, stopped; the loop that stopped discards it.
struct LoopStopped {};

// This thread's interrupt check (none outside a ScopedInterruptCheck) and when it is next due.
thread_local InterruptCheck installed_check = nullptr;
thread_local Clock::time_point next_poll;

// Calls the installed check once its interval has passed; throws what the check throws.
void poll_interrupt() {
    if (!installed_check || Clock::now() < next_poll) return;
    installed_check();
    next_poll = Clock::now() + kPollInterval;
}

// One loop's state. Everything but `stopped` is read and written under its pool's mutex; loops of one
// pool nest, each knowing the loop whose item started it.
struct Loop {
    Loop(Index count, Index slots, const Body& body, const Loop* parent, bool reporting)
        : body(body), parent(parent), last(count - 1), limited(slots < count), failed(count),
          ended(reporting ? static_cast<std::size_t>(count) : 0, 0), reporting(reporting) {
        if (limited)
            for (Index s = slots - 1; s >= 0; --s) free_slots.push_back(s);
    }

    const Body& body;
    const Loop* parent;
    Index next = 0;  // the next item to hand out
    Index last;      // the last item still worth starting
    bool limited;    // fewer slots than items: the free ones are listed
    std::vector<Index> free_slots;
    int participants = 0;  // threads handing out and running its items
    Index failed;          // the lowest failing item (count: none) and its error
    std::exception_ptr error;
    std::vector<char> ended;  // per item, when it reports items in order: its body has returned or thrown
    std::atomic<bool> stopped{false};
    bool stopped_by_enclosing = false;
    // Wakes the thread that started the loop: once the loop is done, and at every item's end when
    // it reports items in order. Nothing else wakes it, so that it never takes a processor from the
    // workers while items run.
    std::condition_variable starter;
    bool reporting;

    bool takeable() const { return next <= last && (!limited || !free_slots.empty()); }
    bool exhausted() const { return next > last; }
    bool done() const { return exhausted() && participants == 0; }

    // Whether this loop or one enclosing it stopped.
    bool stopping() const {
        for (const Loop* l = this; l != nullptr; l = l->parent)
            if (l->stopped.load(std::memory_order_relaxed)) return true;
        return false;
    }

    void stop() {
        stopped.store(true, std::memory_order_relaxed);
        last = std::min(last, next - 1);
    }

    void fail(Index i, std::exception_ptr e) {
        last = std::min(last, i);
        if (i < failed) {
            failed = i;
            error = std::move(e);
        }
    }
};

// The pool and the loop whose item this thread runs (none outside bodies).
thread_local ParallelSection::Pool* current_pool = nullptr;
thread_local bool on_worker = false;
thread_local const Loop* running_loop = nullptr;

}  // namespace

class ParallelSection::Pool {
public:
    explicit Pool(int threads) : threads_(threads) {}

    ~Pool() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Runs the loop: on a worker, which takes part in it; elsewhere by the workers alone, the calling
    // thread waiting and checking for an interrupt. after(i), when given, runs on the calling thread
    // for every item in order as soon as it and those before it have ended.
    void run(Loop& loop, const std::function<void(Index)>* after) {
        std::unique_lock<std::mutex> lock(mutex_);
        open_.push_back(&loop);
        wake_.notify_all();
        std::exception_ptr interrupt, after_error;
        Index reported = 0;
        while (true) {
            if (on_worker) run_items(loop, lock);
            const bool next_ended = reported < static_cast<Index>(loop.ended.size()) &&
                                    reported < loop.failed && loop.ended[static_cast<std::size_t>(reported)];
            if (after != nullptr && !after_error && !interrupt && next_ended) {
                lock.unlock();
                try {
                    (*after)(reported);
                } catch (...) {
                    after_error = std::current_exception();
                }
                lock.lock();
                if (after_error) loop.stop();
                ++reported;
                continue;
            }
            const bool reporting = after != nullptr && !after_error && !interrupt && reported < loop.failed &&
                                   reported < static_cast<Index>(loop.ended.size());
            if (loop.done() && !reporting) break;
            if (installed_check && !on_worker && !interrupt) {
                loop.starter.wait_for(lock, kPollInterval);
                lock.unlock();
                try {
                    poll_interrupt();
                } catch (...) {
                    interrupt = std::current_exception();
                }
                lock.lock();
                if (interrupt) loop.stop();
            } else {
                loop.starter.wait(lock);
            }
        }
        open_.erase(std::remove(open_.begin(), open_.end(), &loop), open_.end());
        const bool discarded = loop.stopped_by_enclosing;
        lock.unlock();
        if (interrupt) std::rethrow_exception(interrupt);
        if (after_error) std::rethrow_exception(after_error);
        if (discarded) throw LoopStopped{};
        if (loop.error) std::rethrow_exception(loop.error);
    }

    // Starts the workers with the first loop; fewer when the system refuses threads (the others
    // then take every item). False when there is none: the caller runs the items itself.
    bool ready() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) start_workers();
        return !workers_.empty();
    }

private:
    void start_workers() {
        started_ = true;
        for (int t = 0; t < threads_; ++t) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    void work() {
        current_pool = this;
        on_worker = true;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            Loop* loop = oldest_takeable();
            if (loop != nullptr) {
                run_items(*loop, lock);
                continue;
            }
            if (shutdown_) return;
            wake_.wait(lock);
        }
    }

    // The outermost loop first: a worker that starts an item of its own there takes nothing from the
    // threads running other items, whose nested loops it helps only when no such item is left.
    Loop* oldest_takeable() {
        for (Loop* loop : open_)
            if (loop->takeable()) return loop;
        return nullptr;
    }

    // Runs items of `loop` while one can be taken; called and returns with `lock` held.
    void run_items(Loop& loop, std::unique_lock<std::mutex>& lock) {
        ++loop.participants;
        while (true) {
            if (!loop.exhausted() && loop.stopping() && !loop.stopped.load(std::memory_order_relaxed)) {
                loop.stop();
                loop.stopped_by_enclosing = true;
            }
            if (!loop.takeable()) break;
            const Index i = loop.next++;
            Index slot = i;  // with a slot per item, the item's own
            if (loop.limited) {
                slot = loop.free_slots.back();
                loop.free_slots.pop_back();
            }
            lock.unlock();
            const Loop* outer = running_loop;
            running_loop = &loop;
            std::exception_ptr error;
            try {
                loop.body(i, slot);
            } catch (...) {
                error = std::current_exception();
            }
            running_loop = outer;
            lock.lock();
            if (loop.limited) {
                // Only a loop that ran out of slots can have idle workers waiting for it.
                if (loop.free_slots.empty() && !loop.exhausted()) wake_.notify_all();
                loop.free_slots.push_back(slot);
            }
            if (error) loop.fail(i, std::move(error));
            if (loop.reporting) {
                loop.ended[static_cast<std::size_t>(i)] = 1;
                loop.starter.notify_one();
            }
        }
        if (--loop.participants == 0) loop.starter.notify_one();
    }

    int threads_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Loop*> open_;  // loops that may have items to hand out, oldest first
    std::vector<std::thread> workers_;
    bool shutdown_ = false;
};

namespace {

// The items run one after the other on the calling thread, which checks for an interrupt between
// them: a single processor, or no worker thread to be had.
void run_serially(Index count, const Body& body, const std::function<void(Index)>* after) {
    for (Index i = 0; i < count; ++i) {
        poll_interrupt();
        body(i, 0);
        if (after != nullptr) (*after)(i);
    }
}

void run_loop(Index count, Index slots, const Body& body, const std::function<void(Index)>* after) {
    if (count <= 0) return;
    ParallelSection::Pool* pool = current_pool;
    if (pool == nullptr && (count == 1 || worker_count() == 1)) return run_serially(count, body, after);
    std::unique_ptr<ParallelSection::Pool> own;
    if (pool == nullptr) {
        const auto threads = static_cast<int>(std::min<Index>(count, worker_count()));
        own = std::make_unique<ParallelSection::Pool>(threads);
        pool = own.get();
    }
    if (!on_worker && !pool->ready()) return run_serially(count, body, after);
    Loop loop(count, std::max<Index>(slots, 1), body, running_loop, after != nullptr);
    pool->run(loop, after);
}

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

ParallelSection::ParallelSection() {
    if (worker_count() > 1) open(worker_count());
}

ParallelSection::ParallelSection(int workers) { open(std::max(workers, 1)); }

void ParallelSection::open(int workers) {
    if (current_pool != nullptr || on_worker) return;
    pool_ = std::make_unique<Pool>(workers);
    current_pool = pool_.get();
    owner_ = true;
}

ParallelSection::~ParallelSection() {
    if (owner_) current_pool = nullptr;
}

void parallel_for(Index count, const std::function<void(Index)>& body) {
    const Body indexed = [&body](Index i, Index) { body(i); };
    run_loop(count, count, indexed, nullptr);
}

void parallel_for(Index count, Index slots, const std::function<void(Index, Index)>& body) {
    run_loop(count, slots, body, nullptr);
}

void parallel_for_in_order(Index count, Index slots, const std::function<void(Index, Index)>& body,
                           const std::function<void(Index)>& after) {
    run_loop(count, slots, body, &after);
}

void cancellation_point() {
    if (running_loop != nullptr && running_loop->stopping()) throw LoopStopped{};
}

void RecordedHost::replay(Host& host) const {
    for (const Call& c : calls_) switch (c.kind) {
            case Kind::print: host.print(c.text); break;
            case Kind::log: host.log(c.level, c.text); break;
            case Kind::progress: host.progress(c.value); break;
            case Kind::progress_delta: host.progress_delta(c.value); break;
            case Kind::warn: host.warn(c.warning, c.text); break;
        }
}

void RecordedHost::no_random_streams() {
    throw RuntimeError("NumPy's random streams are out of reach of work run in parallel");
}

}  // namespace qx
