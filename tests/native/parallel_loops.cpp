// The parallel loops under the rules written in parallel.hpp: a nested loop's items reach idle
// workers; the lowest failing item's error wins, whichever failing item ends first; slots are never
// held twice; parallel_for_in_order reports items in index order and stops at a failing item; a loop
// stopped by a failing report or an interrupt stops the loops nested in its running items, which hand
// out no further item, and ends a long item at its next cancellation_point; an InOrderSum adds the
// items' shares in index order, whatever order they end in. Every case runs in a pool of its own size,
// so that items run side by side on a machine of one or two processors too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

using Clock = std::chrono::steady_clock;

// More workers than the cases have items running at once, on any machine.
constexpr int kWorkers = 4;

// Waits, leaving the processor to the other threads, until `ready` holds or a second has passed; whether
// it holds.
bool wait_until(const std::function<bool()>& ready) {
    const auto end = Clock::now() + std::chrono::seconds(1);
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Two outer items, each with a nested loop of many short items: with more than two workers, some
// nested items run on threads that run no outer item.
void nested_items_reach_idle_workers(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    qx::parallel_for(2, [&](qx::Index) {
        qx::parallel_for(64, [&](qx::Index) {
            spin_for(std::chrono::microseconds(500));
            const std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
    });
    if (threads.size() <= 2) failures.add("nested loops ran on the outer items' threads only");
}

void lowest_failure_wins(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    // Item 30 fails long before 70 and 99 would start, and they are skipped: this shows the skip, not
    // which error wins when several failing items run.
    for (const qx::Index nested : {0, 1}) {
        std::string message;
        try {
            qx::parallel_for(nested ? 4 : 1, [&](qx::Index outer) {
                qx::parallel_for(100, [&](qx::Index i) {
                    spin_for(std::chrono::microseconds(50));
                    const bool fails = outer == 0 && (i == 30 || i == 70 || i == 99);
                    if (fails) throw qx::ValueError(std::to_string(i));
                });
            });
        } catch (const qx::ValueError& e) {
            message = e.what();
        }
        if (message != "30") failures.add("lowest failing item: got '" + message + "', expected '30'");
    }
    // Items 0 and 1 both run and both fail, one 20 ms after the other: item 0's error wins whether it
    // comes first (a later error must not replace it) or last (the first error must not stay).
    for (const qx::Index first_to_fail : {0, 1}) {
        std::atomic<int> started{0};
        std::atomic<bool> side_by_side{true};
        std::string message;
        try {
            qx::parallel_for(2, [&](qx::Index i) {
                ++started;
                if (!wait_until([&] { return started == 2; })) side_by_side = false;
                if (i != first_to_fail) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw qx::ValueError(std::to_string(i));
            });
        } catch (const qx::ValueError& e) {
            message = e.what();
        }
        const std::string order = "item " + std::to_string(first_to_fail) + " failing first";
        if (!side_by_side) failures.add(order + ": items 0 and 1 did not run side by side");
        if (message != "0") failures.add(order + ": got '" + message + "', expected '0'");
    }
}

// Fewer slots than items, and as many: no slot is held by two running items at once.
void slots_are_held_once(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    for (const auto& [count, slots] : {std::pair<qx::Index, qx::Index>{40, 3}, {6, 6}}) {
        std::vector<std::atomic<int>> holders(static_cast<std::size_t>(slots));
        std::atomic<int> running{0}, most{0}, clashes{0};
        qx::parallel_for(count, slots, [&](qx::Index, qx::Index slot) {
            if (slot < 0 || slot >= slots || holders[static_cast<std::size_t>(slot)].fetch_add(1) != 0) {
                ++clashes;
                return;
            }
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            spin_for(std::chrono::microseconds(300));
            --running;
            holders[static_cast<std::size_t>(slot)].fetch_sub(1);
        });
        const std::string loop = std::to_string(count) + " items, " + std::to_string(slots) + " slots";
        if (clashes > 0) failures.add(loop + ": a slot was held by two running items");
        if (most > slots) failures.add(loop + ": more items ran at once than there are slots");
    }
}

void reports_in_order_and_stop_at_failures(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    std::vector<qx::Index> reported;
    std::string message;
    try {
        qx::parallel_for_in_order(
            12, 4,
            [&](qx::Index i, qx::Index) {
                // Later items end first.
                spin_for(std::chrono::microseconds(200 * (12 - i)));
                if (i == 7 || i == 9) throw qx::ValueError(std::to_string(i));
            },
            [&](qx::Index i) { reported.push_back(i); });
    } catch (const qx::ValueError& e) {
        message = e.what();
    }
    if (reported != std::vector<qx::Index>{0, 1, 2, 3, 4, 5, 6} || message != "7")
        failures.add("parallel_for_in_order did not report items 0 to 6 and then raise item 7's error");

    // The report of item 0 fails: the items running then stop in their nested loops at once.
    const auto start = Clock::now();
    message.clear();
    try {
        qx::parallel_for_in_order(
            8, 8,
            [&](qx::Index i, qx::Index) {
                if (i == 0) return;
                qx::parallel_for(4000, [&](qx::Index) {
                    qx::cancellation_point();
                    spin_for(std::chrono::microseconds(500));
                });
            },
            [&](qx::Index) { throw qx::RuntimeError("report failed"); });
    } catch (const qx::RuntimeError& e) {
        message = e.what();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (message != "report failed") failures.add("the failing report's error did not come through");
    if (seconds > 0.5) failures.add("stopped loops ran on for " + std::to_string(seconds) + " s");
}

// How a loop is stopped while its items run.
enum class StopBy { failing_report, interrupt };

// Set by a long item once it has gone far enough for its loop to be stopped; read by the report and by
// the interrupt check, which is a plain function and so cannot capture it.
std::atomic<bool> stop_due{false};
// When the loop was stopped: written and read by the thread that starts the loop.
Clock::time_point stopped_at;

[[noreturn]] void stop_loop(const char* why) {
    stopped_at = Clock::now();
    throw qx::RuntimeError(why);
}

void interrupt_when_due() {
    if (stop_due) stop_loop("interrupted");
}

// Runs `work` in `depth` loops of one item nested in item 1 of a loop whose item 0 does nothing, and
// stops that loop as `by` says once `work` sets stop_due. Returns the seconds from the stop until the
// loop returned; none when the stop's error did not come through.
std::optional<double> seconds_to_stop(StopBy by, int depth, const std::function<void()>& work,
                                      const std::string& what, Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    const qx::ScopedInterruptCheck check(by == StopBy::interrupt ? interrupt_when_due : nullptr);
    const std::function<void(int)> nest = [&](int level) {
        if (level == 0) return work();
        qx::parallel_for(1, [&](qx::Index) { nest(level - 1); });
    };
    stop_due = false;
    const std::string expected = by == StopBy::interrupt ? "interrupted" : "report failed";
    std::string message;
    try {
        qx::parallel_for_in_order(
            2, 2,
            [&](qx::Index i, qx::Index) {
                if (i == 1) nest(depth);
            },
            [&](qx::Index i) {
                if (by == StopBy::failing_report && i == 0 && wait_until([] { return stop_due.load(); }))
                    stop_loop("report failed");
            });
    } catch (const qx::RuntimeError& e) {
        message = e.what();
    }
    if (message == expected) return std::chrono::duration<double>(Clock::now() - stopped_at).count();
    failures.add(what + ": got '" + message + "' rather than '" + expected + "'");
    return std::nullopt;
}

// A loop stopped while its items run stops the loops nested in them: a long nested item ends at its
// next cancellation_point, and a nested loop of short items hands out no further item, though its
// items never call cancellation_point.
void stopped_loops_stop_nested_loops(Failures& failures) {
    for (const StopBy by : {StopBy::failing_report, StopBy::interrupt})
        for (const int depth : {1, 2}) {
            const std::string how = std::string(by == StopBy::interrupt ? "interrupted" : "failing report") +
                                    ", nested " + std::to_string(depth) + " deep";
            const auto long_item = seconds_to_stop(
                by, depth,
                [] {
                    stop_due = true;
                    for (int ms = 0; ms < 2000; ++ms) {
                        spin_for(std::chrono::milliseconds(1));
                        qx::cancellation_point();
                    }
                },
                how, failures);
            if (long_item && *long_item > 0.5)
                failures.add(how + ": a long item ran on for " + std::to_string(*long_item) +
                             " s after the stop");

            constexpr int count = 2000;
            std::atomic<int> ran{0};
            seconds_to_stop(
                by, depth,
                [&] {
                    qx::parallel_for(count, [&](qx::Index) {
                        if (++ran >= 8) stop_due = true;
                        spin_for(std::chrono::microseconds(200));
                    });
                },
                how, failures);
            if (ran >= count / 2)
                failures.add(how + ": " + std::to_string(ran) + " of " + std::to_string(count) +
                             " nested items ran");
        }
}

// Later items end first, in a loop nested in another's item as the ARX sums run.
void sum_adds_shares_in_order(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    std::string total;
    qx::parallel_for(1, [&](qx::Index) {
        qx::InOrderSum<std::string> sum(16, [&](const std::string& share) { total += share; });
        qx::parallel_for(16, [&](qx::Index i) {
            spin_for(std::chrono::microseconds(300 * (16 - i)));
            sum.hand_over(i, std::to_string(i) + ",");
        });
    });
    if (total != "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,")
        failures.add("InOrderSum added the shares as " + total);
}

}  // namespace

int parallel_loops() {
    Failures failures;
    nested_items_reach_idle_workers(failures);
    lowest_failure_wins(failures);
    slots_are_held_once(failures);
    reports_in_order_and_stop_at_failures(failures);
    stopped_loops_stop_nested_loops(failures);
    sum_adds_shares_in_order(failures);
    return failures.count();
}

}  // namespace checks
