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

// The in-order report of a loop's items: after(i) on the thread that started the loop, for item i
// once items 0 .. i have ended; for the lowest failing item too where `failing_item` is set.
struct Report {
    const std::function<void(Index)>& after;
    bool failing_item;
};

// Often enough that Ctrl-C feels immediate, seldom enough that the check's cost (a binding's check
// takes the interpreter's lock) never shows, however small the items.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Unwinds a body whose loop, or an enclosing one, stopped; the loop that stopped discards it.
struct LoopStopped {};

// This thread's interrupt check (none outside a ScopedInterruptCheck), when it is next due, and
// whether it threw since a serial run started its current item.
thread_local InterruptCheck installed_check = nullptr;
thread_local Clock::time_point next_poll;
thread_local bool check_threw = false;

// Calls the installed check once its interval has passed; throws what the check throws.
void poll_interrupt() {
    if (!installed_check || Clock::now() < next_poll) return;
    try {
        installed_check();
    } catch (...) {
        check_threw = true;
        throw;
    }
    next_poll = Clock::now() + kPollInterval;
}

// One loop's state. Everything but `stopped` is read and written under its pool's mutex; loops of one
// pool nest, each knowing the loop whose item started it.
struct Loop {
    Loop(Index count, Index slots, const Body& body, const Loop* parent, const Report* report)
        : body(body), parent(parent), report(report), last(count - 1), limited(slots < count), failed(count),
          ended(report != nullptr ? static_cast<std::size_t>(count) : 0, 0) {
        if (limited)
            for (Index s = slots - 1; s >= 0; --s) free_slots.push_back(s);
    }

    const Body& body;
    const Loop* parent;
    const Report* report;  // reports the items in order on the starting thread; null: none
    Index next = 0;        // the next item to hand out
    Index last;            // the last item still worth starting
    bool limited;          // fewer slots than items: the free ones are listed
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

    bool takeable() const { return next <= last && (!limited || !free_slots.empty()); }
    bool exhausted() const { return next > last; }
    bool done() const { return exhausted() && participants == 0; }

    // Whether item i is one to report: every item up to the last one started, the failing one only
    // where the report asks for it. Items up to `last` all start, so a report never waits for an
    // item that a stop or a failure left out.
    bool to_report(Index i) const {
        return report != nullptr && i <= last && (i < failed || report->failing_item);
    }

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

    int threads() const { return threads_; }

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
    // thread waiting and checking for an interrupt. The loop's report runs on the calling thread.
    void run(Loop& loop) {
        std::unique_lock<std::mutex> lock(mutex_);
        open_.push_back(&loop);
        wake_.notify_all();
        std::exception_ptr interrupt, report_error;
        Index reported = 0;
        // Reporting goes on until a report throws or an interrupt comes.
        const auto may_report = [&] { return !report_error && !interrupt && loop.to_report(reported); };
        while (true) {
            if (on_worker) run_items(loop, lock);
            if (may_report() && loop.ended[static_cast<std::size_t>(reported)]) {
                lock.unlock();
                try {
                    loop.report->after(reported);
                } catch (...) {
                    report_error = std::current_exception();
                }
                lock.lock();
                if (report_error) loop.stop();
                ++reported;
                continue;
            }
            if (loop.done() && !may_report()) break;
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
        if (report_error) std::rethrow_exception(report_error);
        if (discarded) throw LoopStopped{};
        if (loop.error) std::rethrow_exception(loop.error);
    }

    // Starts the workers on the first call; fewer when the system refuses threads (the others then
    // take every item). False when there is none: the caller runs the items itself.
    bool start_workers() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            started_ = true;
            for (int t = 0; t < threads_; ++t) {
                try {
                    workers_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    break;
                }
            }
        }
        return !workers_.empty();
    }

private:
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
            // The slot goes to the next item this thread takes, if any is left: no other thread
            // needs waking for it.
            if (loop.limited) loop.free_slots.push_back(slot);
            if (error) loop.fail(i, std::move(error));
            if (loop.report != nullptr) {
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
// them and, through cancellation_point, inside them: a single processor, or no worker thread to be
// had. An item stopped by the interrupt is not reported, as a loop of workers reports none of the
// items running when the interrupt comes.
void run_serially(Index count, const Body& body, const Report* report) {
    for (Index i = 0; i < count; ++i) {
        poll_interrupt();
        if (report == nullptr) {
            body(i, 0);
            continue;
        }
        check_threw = false;
        try {
            body(i, 0);
        } catch (...) {
            if (report->failing_item && !check_threw) report->after(i);
            throw;
        }
        report->after(i);
    }
}

void run_loop(Index count, Index slots, const Body& body, const Report* report) {
    if (count <= 0) return;
    ParallelSection::Pool* pool = current_pool;
    if (pool == nullptr && (count == 1 || worker_count() == 1)) return run_serially(count, body, report);
    std::unique_ptr<ParallelSection::Pool> own;
    if (pool == nullptr) {
        const auto threads = static_cast<int>(std::min<Index>(count, worker_count()));
        own = std::make_unique<ParallelSection::Pool>(threads);
        pool = own.get();
    }
    if (!on_worker && !pool->start_workers()) return run_serially(count, body, report);
    Loop loop(count, std::max<Index>(slots, 1), body, running_loop, report);
    pool->run(loop);
}

}  // namespace

ScopedInterruptCheck::ScopedInterruptCheck(InterruptCheck check) : previous_(installed_check) {
    installed_check = check;
    next_poll = Clock::now() + kPollInterval;
}

ScopedInterruptCheck::~ScopedInterruptCheck() { installed_check = previous_; }

int worker_count() {
    if (current_pool != nullptr) return current_pool->threads();
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

ParallelSection::ParallelSection() {
    if (current_pool == nullptr && worker_count() > 1) open(worker_count());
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
    const Report report{after, false};
    run_loop(count, slots, body, &report);
}

void parallel_for_recorded(Index count, Index slots, const std::function<void(Index, Index, Host&)>& body,
                           const std::function<void(Index, const RecordedItem&)>& report) {
    std::vector<RecordedItem> items(static_cast<std::size_t>(std::max<Index>(count, 0)));
    const Body recording = [&](Index i, Index slot) {
        RecordedItem& item = items[static_cast<std::size_t>(i)];
        try {
            body(i, slot, item.calls);
        } catch (...) {
            item.error = std::current_exception();
            throw;
        }
    };
    const std::function<void(Index)> after = [&](Index i) {
        RecordedItem& item = items[static_cast<std::size_t>(i)];
        report(i, item);
        item = RecordedItem();  // its records are no longer needed
    };
    const Report in_order{after, true};
    run_loop(count, slots, recording, &in_order);
}

void cancellation_point() {
    if (running_loop == nullptr) return poll_interrupt();
    if (running_loop->stopping()) throw LoopStopped{};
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

void RecordedItem::replay(Host& host) const {
    calls.replay(host);
    if (error) std::rethrow_exception(error);
}

void RecordedHost::no_random_streams() {
    throw RuntimeError("NumPy's random streams are out of reach of work run in parallel");
}

}  // namespace qx
