// A small parallel loop over independent work items on the processors this process may use.
//
// What a body may do:
// - read what the loop's caller set up, and write only what belongs to its own item (a result slot
//   indexed by the item, its own locals): results then never depend on the number of threads nor on
//   which thread ran which item;
// - throw: the loop reports the error (see below);
// - call parallel_for: the nested loop runs its items serially, in index order, on the thread of the
//   body that called it (the outer loop already keeps every thread busy).
// What a body may not do:
// - call the Host (printing, logging, progress, warnings, check_interrupt, random streams). The Host
//   takes the GIL, which the thread that started the loop may hold while it waits for the loop: the
//   call would deadlock. Output would also come in thread order. A body records what it has to
//   report in its slot, and the caller reports it after the loop, in index order.
// - let its result depend on the order in which items run or on state kept across items.
//
// Order and errors: items are handed out in increasing index order and run concurrently; nothing
// orders their ends. When bodies throw, the loop rethrows, once every thread has finished, the
// exception of the lowest failing index: the one a serial run raises, on any number of threads.
// After a failure at index f, items above f that have not started are skipped; items below f have
// all started before f did, so they run to their end and a lower failure is never missed. After an
// error, which items above the failing one ran is therefore undetermined.
//
// Interruption: the thread that starts a loop, while a ScopedInterruptCheck lives on it, calls the
// check between the items it runs itself (at most every few milliseconds; bodies never call it).
// When the check throws, no further item starts, the running ones finish, and the check's exception
// is rethrown in place of any body's error. The loop then ends when its longest running item does:
// a loop of few, long items stops late.
#pragma once

#include <functional>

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

// Threads worth starting: the processors in this process's affinity mask (at least 1).
int worker_count();

// Calls body(i) for every i in 0 .. count - 1 on up to worker_count() threads (the caller's thread
// included), under the rules above.
void parallel_for(Index count, const std::function<void(Index)>& body);

}  // namespace qx
