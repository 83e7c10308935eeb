// The parallel loops under the rules written in parallel.hpp: a nested loop's items reach idle workers,
// which take the outer loop's items first; the lowest failing item's error wins, whichever failing item ends
// first; slots are never held twice; parallel_for_in_order reports items in index order on the calling
// thread while later items run, and stops at a failing item; a loop stopped by a failing item, a failing
// report or an interrupt starts no further item and returns once its running items have ended; it stops the
// loops nested in its running items, which hand out no further item and never return as if done, and ends a
// long item at its next cancellation_point; an interrupt check is called by the thread that starts the loop,
// which runs no item, once in a few milliseconds however small the items; a section keeps one pool, whose
// size worker_count() gives; a section or a loop's own pool has by default a worker per processor of its
// thread's affinity; on one processor a long item stops at its cancellation points. Every case runs in a
// pool of its own size, so that items run side by side on a machine of one or two processors too; the
// cases of the serial path run on a thread that may use one processor only.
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

// Fewer slots than items, and as many: no slot is held by two running items at once. The first items
// wait, up to 0.1 s, until as many have started as the workers can run: where the loop lets more items
// run than it has slots, they then do.
void slots_are_held_once(Failures& failures) {
    const qx::ParallelSection section(kWorkers);
    for (const auto& [count, slots] : {std::pair<qx::Index, qx::Index>{40, 3}, {6, 6}, {5, 4}}) {
        std::vector<std::atomic<int>> holders(static_cast<std::size_t>(slots));
        std::atomic<int> started{0}, running{0}, most{0}, clashes{0};
        qx::parallel_for(count, slots, [&](qx::Index, qx::Index slot) {
            if (slot < 0 || slot >= slots || holders[static_cast<std::size_t>(slot)].fetch_add(1) != 0) {
                ++clashes;
                return;
            }
            ++started;
            const int now = ++running;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            wait_until([&] { return started >= std::min<qx::Index>(count, kWorkers); },
                       std::chrono::milliseconds(100));
            spin_for(std::chrono::microseconds(300));
            --running;
            holders[static_cast<std::size_t>(slot)].fetch_sub(1);
        });
        const std::string loop = std::to_string(count) + " items, " + std::to_string(slots) + " slots";
        if (clashes > 0) failures.add(loop + ": a slot was held by two running items");
        if (most > slots) failures.add(loop + ": more items ran at once than there are slots");
    }
}

// Items 7 and 9 fail, later items ending first: items 0 to 6 are reported in order, each after its
// end and on the thread that started the loop, then item 7's error comes. Item 1 ends only once item 0
// is reported: the report of an item does not wait for later items.
void reports_in_order(Failures& failures, const std::string& where) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<bool>> ended(12);
    std::vector<qx::Index> reported;
    std::atomic<int> reports{0}, early{0}, elsewhere{0};
    std::atomic<bool> waited{false};
    std::string message;
    try {
        qx::parallel_for_in_order(
            12, 4,
            [&](qx::Index i, qx::Index) {
                spin_for(std::chrono::microseconds(200 * (12 - i)));
                if (i == 1 && !wait_until([&] { return reports > 0; })) waited = true;
                ended[static_cast<std::size_t>(i)] = true;
                if (i == 7 || i == 9) throw qx::ValueError(std::to_string(i));
            },
            [&](qx::Index i) {
                if (!ended[static_cast<std::size_t>(i)]) ++early;
                if (std::this_thread::get_id() != caller) ++elsewhere;
                reported.push_back(i);
                ++reports;
            });
    } catch (const qx::ValueError& e) {
        message = e.what();
    }
    if (reported != std::vector<qx::Index>{0, 1, 2, 3, 4, 5, 6} || message != "7")
        failures.add(where +
                     ": parallel_for_in_order did not report items 0 to 6 and then raise item 7's error");
    if (early > 0) failures.add(where + ": an item was reported before its end");
    if (elsewhere > 0) failures.add(where + ": an item was reported on another thread than the loop's");
    if (waited) failures.add(where + ": item 0 was reported only once item 1 had ended");
}

void reports_in_order_and_stop_at_failures(Failures& failures) {
    {
        const qx::ParallelSection section(kWorkers);
        reports_in_order(failures, "in a pool");
    }
    on_one_processor([&] { reports_in_order(failures, "on one processor"); });

    // The report of item 0 fails: the items running then stop in their nested loops at once.
    const qx::ParallelSection section(kWorkers);
    const auto start = Clock::now();
    std::string message;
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
enum class StopBy { failing_item, failing_report, interrupt };

// Set by a long item once it has gone far enough for its loop to be stopped; read by the report and by
// the interrupt check, which is a plain function and so cannot capture it.
std::atomic<bool> stop_due{false};
// Set as the stop is thrown, for the items to see.
std::atomic<bool> stop_thrown{false};
// When the loop was stopped: written and read by the thread that starts the loop.
Clock::time_point stopped_at;

[[noreturn]] void stop_loop(const char* why) {
    stopped_at = Clock::now();
    stop_thrown = true;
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
            std::atomic<bool> returned{false};
            seconds_to_stop(
                by, depth,
                [&] {
                    qx::parallel_for(count, [&](qx::Index) {
                        if (++ran >= 8) stop_due = true;
                        spin_for(std::chrono::microseconds(200));
                    });
                    returned = true;
                },
                how, failures);
            if (ran >= count / 2)
                failures.add(how + ": " + std::to_string(ran) + " of " + std::to_string(count) +
                             " nested items ran");
            if (returned) failures.add(how + ": a stopped nested loop returned as if all its items had run");
        }
}

// A loop stopped by a failing item 1, a failing report or an interrupt starts no item after the stop,
// reports none, and returns only once the items running then have ended, though they never call
// cancellation_point. Item 1 brings the stop about once an item runs on every worker, and the items
// hold their workers until 50 ms after the stop: a worker free to start an item before the loop has
// seen the stop would need the stopping thread held up that long. The interrupt check is called by the
// thread that starts the loop, which runs no item.
void stopped_loops_start_no_item(Failures& failures) {
    constexpr qx::Index count = 40;
    for (const StopBy by : {StopBy::failing_item, StopBy::failing_report, StopBy::interrupt}) {
        const std::string how = by == StopBy::failing_item     ? "failing item"
                                : by == StopBy::failing_report ? "failing report"
                                                               : "interrupted";
        const qx::ParallelSection section(kWorkers);
        const qx::ScopedInterruptCheck check(by == StopBy::interrupt ? interrupt_when_due : nullptr);
        const auto caller = std::this_thread::get_id();
        stop_due = false;
        stop_thrown = false;
        std::atomic<int> started{0}, running{0}, late_starts{0}, late_reports{0}, on_caller{0};
        std::atomic<bool> timed_out{false};
        std::string message;
        try {
            qx::parallel_for_in_order(
                count, count,
                [&](qx::Index i, qx::Index) {
                    if (std::this_thread::get_id() == caller) ++on_caller;
                    if (i == 0) return;
                    if (stop_thrown) {
                        ++late_starts;
                        spin_for(std::chrono::milliseconds(1));
                        return;
                    }
                    ++running;
                    ++started;
                    if (i == 1) {
                        if (!wait_until([&] { return started == kWorkers; })) timed_out = true;
                        stop_due = true;
                        if (by == StopBy::failing_item) {
                            --running;
                            stop_thrown = true;
                            throw qx::RuntimeError("failing item");
                        }
                    }
                    if (!wait_until([] { return stop_thrown.load(); })) timed_out = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    --running;
                },
                [&](qx::Index i) {
                    if (i > 0) ++late_reports;
                    if (by == StopBy::failing_report && wait_until([] { return stop_due.load(); }))
                        stop_loop("failing report");
                });
        } catch (const qx::RuntimeError& e) {
            message = e.what();
        }
        if (message != how) failures.add(how + ": got '" + message + "'");
        if (timed_out) failures.add(how + ": the stop did not come within a second");
        if (running > 0) failures.add(how + ": the loop returned while its items ran");
        if (late_starts > 2)
            failures.add(how + ": " + std::to_string(late_starts) + " items started after the stop");
        if (late_reports > 0) failures.add(how + ": items were reported after the stop");
        if (by == StopBy::interrupt && on_caller > 0)
            failures.add("the thread that starts a loop and calls its interrupt check ran items");
    }
}

// Idle workers take the outer loop's items before helping a nested loop. Of two workers, one runs item
// 0, whose nested loop waits for item 2 to start, the other item 1, which ends once that nested loop
// runs: that worker then starts item 2 rather than an item of the nested loop.
void idle_workers_take_outer_items_first(Failures& failures) {
    const qx::ParallelSection section(2);
    std::atomic<bool> nested_runs{false}, item_2_started{false}, gave_up{false};
    std::atomic<int> helped{0};
    qx::parallel_for(3, [&](qx::Index i) {
        if (i == 0) {
            const auto owner = std::this_thread::get_id();
            qx::parallel_for(4, [&](qx::Index) {
                nested_runs = true;
                if (std::this_thread::get_id() != owner && !item_2_started) ++helped;
                if (!gave_up && !wait_until([&] { return item_2_started.load(); })) gave_up = true;
            });
        } else if (i == 1) {
            wait_until([&] { return nested_runs.load(); });
        } else {
            item_2_started = true;
        }
    });
    if (helped > 0) failures.add("an idle worker helped a nested loop while an outer item waited");
}

// Set on the threads that ran an item of the first loop of sections_keep_one_pool.
thread_local bool ran_first_loop = false;

// A section keeps one pool for its thread's loops: a second loop runs on the workers of the first, and
// a section opened inside it, or inside a body, adds no pool. worker_count() there is the section's,
// three workers, which few machines' affinity gives.
void sections_keep_one_pool(Failures& failures) {
    constexpr int workers = 3;
    const qx::ParallelSection section(workers);
    {
        const qx::ParallelSection inner(2);
        if (qx::worker_count() != workers)
            failures.add("inside a section of 3 workers, worker_count() gave " +
                         std::to_string(qx::worker_count()));
    }
    // Each worker runs one item: each item waits for the others to start.
    std::atomic<int> started{0};
    qx::parallel_for(workers, [&](qx::Index) {
        ++started;
        wait_until([&] { return started == workers; });
        ran_first_loop = true;
    });
    std::atomic<int> new_threads{0}, miscounted{0};
    qx::parallel_for(12, [&](qx::Index) {
        {
            const qx::ParallelSection in_body(2);
        }
        if (!ran_first_loop) ++new_threads;
        if (qx::worker_count() != workers) ++miscounted;
        spin_for(std::chrono::microseconds(200));
    });
    if (new_threads > 0) failures.add("a section's second loop ran on threads its first loop did not");
    if (miscounted > 0) failures.add("inside a body, worker_count() was not the section's");
}

// A section opened without a size, and a loop started outside any section, have a worker per processor
// of the affinity of the thread that opens them, not one per processor of the machine: two on a thread
// that may use two, or one where the machine has two processors only (the section then stays unopened
// and the loop runs serially), so that the machine's count always differs. The loop has one item more
// than the thread has processors, and its items wait, 0.2 s at most and once only, until more of them
// run at once than that: only a pool of more workers lets them.
void default_pools_follow_affinity(Failures& failures) {
    on_processors(std::thread::hardware_concurrency() > 2 ? 2 : 1, [&] {
        const int allowed = processors_allowed();
        const std::string thread = "on a thread that may use " + std::to_string(allowed) + " of the " +
                                   std::to_string(std::thread::hardware_concurrency()) + " processors";
        {
            const qx::ParallelSection section;
            if (qx::worker_count() != allowed)
                failures.add("a section opened " + thread + " has " + std::to_string(qx::worker_count()) +
                             " workers");
        }
        std::atomic<int> running{0}, crowded{0};
        std::atomic<bool> gave_up{false};
        qx::parallel_for(allowed + 1, [&](qx::Index) {
            ++running;
            const auto limit = gave_up ? std::chrono::milliseconds(0) : std::chrono::milliseconds(200);
            if (wait_until([&] { return running > allowed; }, limit))
                ++crowded;
            else
                gave_up = true;
            --running;
        });
        if (crowded > 0) failures.add("a loop started " + thread + " ran more items at once");
    });
}

// However small the items, the interrupt check, which takes the interpreter's lock in a binding, is
// called once in a few milliseconds (here: at most once in 2 ms of the loop) rather than at each item or
// cancellation point: on one processor, and by the thread that starts a pool's loop, which each item's
// end wakes for the loop's report.
std::atomic<int> checks_made{0};
void count_check() { ++checks_made; }

void interrupt_check_called_seldom(Failures& failures) {
    const auto count = [&](const std::string& where) {
        const qx::ScopedInterruptCheck check(count_check);
        checks_made = 0;
        const auto start = Clock::now();
        qx::parallel_for_in_order(
            4000, 4,
            [](qx::Index, qx::Index) {
                spin_for(std::chrono::microseconds(10));
                qx::cancellation_point();
            },
            [](qx::Index) {});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (checks_made > ms / 2 + 1)
            failures.add(where + ": the interrupt check was called " + std::to_string(checks_made.load()) +
                         " times in " + std::to_string(ms) + " ms");
    };
    on_one_processor([&] { count("on one processor"); });
    const qx::ParallelSection section(kWorkers);
    count("in a pool");
}

// On one processor a loop runs its items one after the other on the thread that starts it, which
// calls the interrupt check between them; a check installed and gone inside another gives it back.
void one_processor_runs_items_serially(Failures& failures) {
    on_one_processor([&] {
        if (qx::worker_count() != 1)
            failures.add("on one processor, worker_count() gave " + std::to_string(qx::worker_count()));
        const auto caller = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        qx::parallel_for(8, [&](qx::Index) {
            if (std::this_thread::get_id() != caller) ++elsewhere;
        });
        if (elsewhere > 0) failures.add("on one processor, items ran on another thread than the loop's");

        const qx::ScopedInterruptCheck check(interrupt_when_due);
        {
            const qx::ScopedInterruptCheck none(nullptr);
        }
        stop_due = false;
        std::atomic<int> started{0};
        std::string message;
        try {
            qx::parallel_for(20, [&](qx::Index i) {
                ++started;
                if (i == 2) stop_due = true;
                spin_for(std::chrono::milliseconds(6));  // longer than the interval between checks
            });
        } catch (const qx::RuntimeError& e) {
            message = e.what();
        }
        if (message != "interrupted" || started > 4)
            failures.add("on one processor, an interrupt after item 2 gave '" + message + "' after " +
                         std::to_string(started.load()) + " items");
    });
}

// On one processor the items run on the thread that installed the interrupt check: a long item stops at
// its next cancellation point once the check throws, not at its end, and the in-order report leaves out
// the item the interrupt stopped, as a loop of workers does, while an item that fails of itself is
// reported.
void one_processor_stops_items_at_cancellation_points(Failures& failures) {
    on_one_processor([&] {
        const qx::ScopedInterruptCheck check(interrupt_when_due);
        stop_due = false;
        std::vector<qx::Index> reported;
        std::string message;
        Clock::time_point due;
        try {
            qx::parallel_for_recorded(
                3, 1,
                [&](qx::Index, qx::Index, qx::Host&) {
                    due = Clock::now();
                    stop_due = true;
                    const auto end = Clock::now() + std::chrono::seconds(2);
                    while (Clock::now() < end) {
                        spin_for(std::chrono::microseconds(100));
                        qx::cancellation_point();
                    }
                },
                [&](qx::Index i, const qx::RecordedItem&) { reported.push_back(i); });
        } catch (const qx::RuntimeError& e) {
            message = e.what();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - due).count();
        if (message != "interrupted")
            failures.add("on one processor, an interrupt inside an item gave '" + message + "'");
        else if (seconds > 0.5)
            failures.add("on one processor, the item ran on for " + std::to_string(seconds) +
                         " s after the interrupt was due");
        if (!reported.empty()) failures.add("on one processor, the item the interrupt stopped was reported");

        stop_due = false;
        reported.clear();
        QuietHost host;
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
        if (!failed || reported != std::vector<qx::Index>{0})
            failures.add("on one processor, the item that failed of itself was not reported");
    });
}

}  // namespace

int parallel_loops() {
    Failures failures;
    nested_items_reach_idle_workers(failures);
    lowest_failure_wins(failures);
    slots_are_held_once(failures);
    reports_in_order_and_stop_at_failures(failures);
    stopped_loops_stop_nested_loops(failures);
    stopped_loops_start_no_item(failures);
    idle_workers_take_outer_items_first(failures);
    sections_keep_one_pool(failures);
    default_pools_follow_affinity(failures);
    interrupt_check_called_seldom(failures);
    one_processor_runs_items_serially(failures);
    one_processor_stops_items_at_cancellation_points(failures);
    return failures.count();
}

}  // namespace checks
