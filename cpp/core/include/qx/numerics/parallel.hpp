// Parallel loops over independent work items on the processors this process may use, run by a pool
// of worker threads.
//
// What a body may do:
// - read what the loop's caller set up, and write only what belongs to its own item (a result slot
//   indexed by the item, its own locals, the resources of its slot in a loop with slots):
//   results then never depend on the number of threads nor on which thread ran which item;
// - throw: the loop reports the error (see below);
// - call parallel_for: the nested loop's items run on the body's thread and on any worker of the
//   pool that has nothing else to do, so that a loop of few items inside a loop of few items still
//   keeps every processor busy. Idle workers take items of the loop opened first (the outermost)
//   first, and help nested loops only when no such item is left: a body then rarely waits for an
//   item of its own nested loop that another thread took.
// What a body may not do:
// - call the Host (printing, logging, progress, warnings, check_interrupt, random streams). The Host
//   takes the GIL, which the thread that started the loop may hold while it waits for the loop: the
//   call would deadlock. Output would also come in thread order. A body hands its Host calls to a
//   recorder (parallel_for_recorded, RecordedWarnings), which the caller replays in index order.
// - let its result depend on the order in which items run or on state kept across items;
// - wait for another item of its own loop or of a loop outside its own item: the worker it would
//   wait for may be the one waiting.
//
// Order and errors: items are handed out in increasing index order and run concurrently; nothing
// orders their ends. When bodies throw, the loop rethrows, once every item it started has ended,
// the exception of the lowest failing index: the one a serial run raises, on any number of threads.
// After a failure at index f, items above f that have not started are skipped; items below f have
// all started before f did, so they run to their end and a lower failure is never missed. After an
// error, which items above the failing one ran is therefore undetermined.
//
// Stopping: a loop stops handing out items when it is interrupted (below) or when the report of an
// item throws (parallel_for_in_order, parallel_for_recorded). The loops nested in its running items
// then stop too: their parallel_for throws at the next item it would hand out (a private exception
// that only unwinds the body), and so does cancellation_point, so that a long item ends soon rather
// than at its end.
//
// Interruption: the thread that starts a loop outside any body, while a ScopedInterruptCheck lives
// on it, only coordinates: workers run the items, and it calls the check every few milliseconds
// while it waits. When the check throws, the loop stops as above, and once its running items have
// ended the check's exception is rethrown in place of any body's error. With a single processor
// there are no workers: the items run on the starting thread, which calls the check between them
// and at their cancellation points.
//
// Threads: a ParallelSection keeps one pool for the loops its thread starts while it lives (the
// workers start with its first loop and end with it); a loop started outside a section starts a
// pool of its own. A pool has one worker per processor of the affinity mask of the thread that
// starts it (worker_count): a host that runs several calls at once caps each call's workers by its
// threads' CPU affinity.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx {

// Throws when the user asked to stop (Ctrl-C); callable without a Host at hand.
using InterruptCheck = void (*)();

// Installs `check` for the parallel loops this thread starts while the object lives; the check
// installed before comes back afterwards. Whoever hands a long computation to the core installs
// one, so that a parallel section stops soon after Ctrl-C rather than after its last item.
class ScopedInterruptCheck {
public:
    explicit ScopedInterruptCheck(InterruptCheck check);
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

private:
    InterruptCheck previous_;
};

// Threads worth starting: the workers of the section the calling thread works in (on the thread
// that opened it or on its workers), elsewhere the processors in the calling thread's affinity mask
// (at least 1).
int worker_count();

// One pool of worker threads for every loop that the constructing thread starts while the object
// lives (a driver's call): the workers start with the first loop that needs them rather than once
// per loop. Inside another section, or in a body that a worker runs, it adds nothing.
class ParallelSection {
public:
    // One worker per processor of the calling thread's affinity (worker_count()).
    ParallelSection();
    // `workers` threads (at least 1) whatever the affinity: for checks that need several workers
    // on a machine of few processors.
    explicit ParallelSection(int workers);
    ~ParallelSection();
    ParallelSection(const ParallelSection&) = delete;
    ParallelSection& operator=(const ParallelSection&) = delete;

    class Pool;

private:
    void open(int workers);
    std::unique_ptr<Pool> pool_;
    bool owner_ = false;
};

// Calls body(i) for every i in 0 .. count - 1 under the rules above.
void parallel_for(Index count, const std::function<void(Index)>& body);

// Calls body(i, slot) for every i in 0 .. count - 1 under the rules above, at most `slots` items
// at a time: each running item holds a slot (0 .. slots - 1) that no other running item holds, for
// resources too large to have one per item.
void parallel_for(Index count, Index slots, const std::function<void(Index, Index)>& body);

// parallel_for with slots, and on the calling thread after(i) in index order as soon as items
// 0 .. i have ended, while later items run; `after` may call the Host. When body(f) throws,
// after(0 .. f - 1) run and the loop rethrows f's error; when after(i) throws, the loop stops and
// rethrows it once its running items have ended.
void parallel_for_in_order(Index count, Index slots, const std::function<void(Index, Index)>& body,
                           const std::function<void(Index)>& after);

// Throws the loops' private exception when the loop whose item the calling thread runs, or one
// enclosing it, has stopped (see Stopping). Outside the items of a loop of workers (on a single
// processor, say) it calls the thread's interrupt check, if a ScopedInterruptCheck installed one and
// its interval has passed, and throws what the check throws; elsewhere it does nothing. Long bodies
// call it where a Host would check for an interrupt.
void cancellation_point();

// The Host calls of one work item, kept in order until replay() passes them on: what a body hands
// over in place of a Host. Its check_interrupt is the cancellation_point; NumPy's random streams
// cannot wait for a replay, so asking for them throws.
class RecordedHost final : public Host {
public:
    void print(const std::string& text) override { add({Kind::print, {}, {}, text, 0.0}); }
    void log(LogLevel level, const std::string& text) override { add({Kind::log, level, {}, text, 0.0}); }
    void progress(double percent) override { add({Kind::progress, {}, {}, {}, percent}); }
    void progress_delta(double delta) override { add({Kind::progress_delta, {}, {}, {}, delta}); }
    void warn(WarningKind kind, const std::string& text) override { add({Kind::warn, {}, kind, text, 0.0}); }
    void check_interrupt() override { cancellation_point(); }
    void random_seed(std::uint32_t) override { no_random_streams(); }
    Vec random_uniform(Index) override { no_random_streams(); }
    Vec random_normal(Index) override { no_random_streams(); }

    // Makes the recorded calls on `host`, in their order; what a call throws ends the replay.
    void replay(Host& host) const;

private:
    enum class Kind { print, log, progress, progress_delta, warn };
    struct Call {
        Kind kind;
        LogLevel level;
        WarningKind warning;
        std::string text;
        double value;
    };
    void add(Call call) { calls_.push_back(std::move(call)); }
    [[noreturn]] static void no_random_streams();
    std::vector<Call> calls_;
};

// What one item of parallel_for_recorded left: its Host calls, in order, and the error it ended with.
struct RecordedItem {
    RecordedHost calls;
    std::exception_ptr error;

    // Makes the item's calls on `host`, then rethrows its error, if any.
    void replay(Host& host) const;
};

// Calls body(i, slot, host) for every i in 0 .. count - 1 as parallel_for with slots does, where
// `host` records item i's Host calls. On the calling thread, report(i, item) runs for the items in
// index order, each as soon as it and those before it have ended, while later items run: it may
// call the Host, and item.replay(host) makes the item's calls there and raises its error, so that
// the host sees what running the items one after the other shows. Items after a failing one that
// have not started are skipped (see Order and errors); the failing item's report is the last, and
// the loop rethrows its error, or what a report throws, which stops the loop (see Stopping).
void parallel_for_recorded(Index count, Index slots, const std::function<void(Index, Index, Host&)>& body,
                           const std::function<void(Index, const RecordedItem&)>& report);

}  // namespace qx
