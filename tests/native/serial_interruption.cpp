// On a single processor the items of a loop run on the thread that installed the interrupt check: a
// long item must stop at its next cancellation point once the check throws, not at its end, and the
// in-order report must leave out the item the interruption stopped, as a loop of workers does, while
// an item that fails of itself is reported.
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

#include "checks.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

using Clock = std::chrono::steady_clock;

struct Interrupted {};
Clock::time_point interrupt_at;
void interrupt_when_due() {
    if (Clock::now() >= interrupt_at) throw Interrupted{};
}

// An item of `span` that stops at a cancellation point every 100 microseconds.
void long_item(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        spin_for(std::chrono::microseconds(100));
        qx::cancellation_point();
    }
}

}  // namespace

int serial_interruption() {
    Failures failures;
    cpu_set_t before, one;
    sched_getaffinity(0, sizeof before, &before);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    sched_setaffinity(0, sizeof one, &one);
    if (qx::worker_count() != 1) failures.add("the thread is not confined to one processor");

    const qx::ScopedInterruptCheck check(interrupt_when_due);
    std::vector<qx::Index> reported;
    bool interrupted = false;
    const Clock::time_point start = Clock::now();
    interrupt_at = start + std::chrono::milliseconds(50);
    try {
        qx::parallel_for_recorded(
            3, 1, [](qx::Index, qx::Index, qx::Host&) { long_item(std::chrono::seconds(2)); },
            [&](qx::Index i, const qx::RecordedItem&) { reported.push_back(i); });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!interrupted) failures.add("the interruption did not end the loop");
    if (seconds > 0.5)
        failures.add("the item ran on for " + std::to_string(seconds) + " s after the interruption");
    if (!reported.empty()) failures.add("an item the interruption stopped was reported");

    // A failure of the item itself is reported, and the loop raises it.
    interrupt_at = Clock::now() + std::chrono::hours(1);
    QuietHost host;
    reported.clear();
    bool failed = false;
    try {
        qx::parallel_for_recorded(
            2, 1, [](qx::Index, qx::Index, qx::Host&) { throw qx::ValueError("the item's own failure"); },
            [&](qx::Index i, const qx::RecordedItem& item) {
                reported.push_back(i);
                item.replay(host);
            });
    } catch (const qx::ValueError&) {
        failed = true;
    }
    if (!failed || reported != std::vector<qx::Index>{0}) failures.add("the failing item was not reported");
    sched_setaffinity(0, sizeof before, &before);
    return failures.count();
}

}  // namespace checks
