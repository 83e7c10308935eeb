// parallel_for_recorded: the host sees every item's calls in index order, each kind of call as the item
// made it, up to and including the first failing item's, whose error comes last, in a pool and on one
// processor alike; items below a failing one run to their end, and items not yet started when an item
// fails never start, as in a run of one item after the other; a recorded item that checks for an
// interrupt stops when its loop stops.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

using Clock = std::chrono::steady_clock;

// A quiet host that keeps every call it is given, named by its kind.
class CallsHost : public QuietHost {
public:
    void print(const std::string& text) override { calls.push_back("print " + text); }
    void log(qx::LogLevel, const std::string& text) override { calls.push_back("log " + text); }
    void progress(double percent) override { calls.push_back("progress " + std::to_string(percent)); }
    void progress_delta(double delta) override { calls.push_back("delta " + std::to_string(delta)); }
    void warn(qx::WarningKind, const std::string& text) override { calls.push_back("warn " + text); }
    std::vector<std::string> calls;
};

// Item 2 fails after items 0 and 1 have logged; later items end first.
void failing_item_reported_last(Failures& failures, const std::string& where) {
    LogHost host;
    std::vector<qx::Index> reports;
    std::string error;
    try {
        qx::parallel_for_recorded(
            6, 6,
            [](qx::Index i, qx::Index, qx::Host& h) {
                spin_for(std::chrono::milliseconds(5 * (6 - i)));
                h.log(qx::LogLevel::info, "item " + std::to_string(i));
                if (i == 2) throw qx::ValueError("item 2 failed");
            },
            [&](qx::Index i, const qx::RecordedItem& item) {
                reports.push_back(i);
                item.replay(host);
            });
    } catch (const qx::ValueError& e) {
        error = e.what();
    }
    if (reports != std::vector<qx::Index>{0, 1, 2} || error != "item 2 failed" ||
        host.lines != std::vector<std::string>{"item 0", "item 1", "item 2"})
        failures.add(where + ": the host did not see items 0 to 2 in order, then item 2's error (got '" +
                     error + "')");
}

// Item 1 fails once items 2 and 3 run, which hold their workers until 50 ms after the failure, while
// item 0, below it, runs a nested loop of a hundred 1 ms items: item 0 runs to its end and its call comes
// before item 1's error, and no item starts after the failure, though item 0's report, which would stop the
// loop, comes only at item 0's end.
void lower_items_end_and_later_ones_never_start(Failures& failures) {
    const qx::ParallelSection section(4);
    LogHost host;
    std::atomic<int> started{0}, nested_ran{0}, late_starts{0};
    std::atomic<bool> failed{false};
    std::string error;
    try {
        qx::parallel_for_recorded(
            40, 40,
            [&](qx::Index i, qx::Index, qx::Host& h) {
                if (i == 0) {
                    qx::parallel_for(100, [&](qx::Index) {
                        qx::cancellation_point();
                        spin_for(std::chrono::milliseconds(1));
                        ++nested_ran;
                    });
                    h.log(qx::LogLevel::info, "item 0");
                } else if (i == 1) {
                    wait_until([&] { return started >= 2; });
                    failed = true;
                    throw qx::ValueError("item 1 failed");
                } else if (failed) {
                    ++late_starts;
                } else {
                    ++started;
                    wait_until([&] { return failed.load(); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            },
            [&](qx::Index, const qx::RecordedItem& item) { item.replay(host); });
    } catch (const qx::ValueError& e) {
        error = e.what();
    } catch (...) {
        error = "another exception";
    }
    if (error != "item 1 failed" || nested_ran != 100 || host.lines != std::vector<std::string>{"item 0"})
        failures.add("item 0 did not run to its end before item 1's error (got '" + error + "' after " +
                     std::to_string(nested_ran.load()) + " of its 100 nested items)");
    if (late_starts > 2)
        failures.add(std::to_string(late_starts.load()) + " items started after item 1 failed");
}

// Every kind of Host call comes back as the item made it, in its order. The report keeps the error
// rather than raise it, and item 2, above the failing item 1, has ended by then: the failing item's
// report is still the last, and the loop raises its error.
void replay_keeps_calls_and_ends_at_failure(Failures& failures) {
    const qx::ParallelSection section(4);
    CallsHost host;
    std::vector<qx::Index> reports;
    std::atomic<bool> item_2_ended{false};
    std::string error;
    try {
        qx::parallel_for_recorded(
            4, 4,
            [&](qx::Index i, qx::Index, qx::Host& h) {
                const std::string n = std::to_string(i);
                h.print(n);
                h.log(qx::LogLevel::info, n);
                h.progress(static_cast<double>(i));
                h.progress_delta(0.5);
                h.warn(qx::WarningKind::runtime, n);
                if (i == 1) {
                    wait_until([&] { return item_2_ended.load(); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // till the pool has seen it
                    throw qx::ValueError("item 1 failed");
                }
                if (i == 2) item_2_ended = true;
            },
            [&](qx::Index i, const qx::RecordedItem& item) {
                reports.push_back(i);
                try {
                    item.replay(host);
                } catch (const qx::ValueError& e) {
                    host.calls.push_back(std::string("error ") + e.what());
                }
            });
    } catch (const qx::ValueError& e) {
        error = e.what();
    }
    std::vector<std::string> expected;
    for (const int i : {0, 1}) {
        const std::string n = std::to_string(i);
        expected.insert(expected.end(), {"print " + n, "log " + n, "progress " + std::to_string(double(i)),
                                         "delta " + std::to_string(0.5), "warn " + n});
    }
    expected.push_back("error item 1 failed");
    if (reports != std::vector<qx::Index>{0, 1} || error != "item 1 failed")
        failures.add("the loop did not report items 0 and 1, then raise item 1's error (got '" + error +
                     "')");
    if (host.calls != expected) failures.add("the host did not see items 0 and 1's calls as they made them");
}

// An item checks for an interrupt on its recording host as a long step does: when the report of item 0
// fails, item 1 ends at its next check.
void recorded_item_stops_with_its_loop(Failures& failures) {
    const qx::ParallelSection section(4);
    std::atomic<bool> item_1_runs{false};
    const auto start = Clock::now();
    std::string error;
    try {
        qx::parallel_for_recorded(
            2, 2,
            [&](qx::Index i, qx::Index, qx::Host& h) {
                if (i == 0) return;
                item_1_runs = true;
                for (int ms = 0; ms < 2000; ++ms) {
                    spin_for(std::chrono::milliseconds(1));
                    h.check_interrupt();
                }
            },
            [&](qx::Index, const qx::RecordedItem&) {
                wait_until([&] { return item_1_runs.load(); });
                throw qx::RuntimeError("report failed");
            });
    } catch (const qx::RuntimeError& e) {
        error = e.what();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (error != "report failed" || seconds > 0.5)
        failures.add("a recorded item that checks for an interrupt ran on for " + std::to_string(seconds) +
                     " s after its loop stopped (got '" + error + "')");
}

}  // namespace

int recorded_loop() {
    Failures failures;
    {
        const qx::ParallelSection section(4);
        failing_item_reported_last(failures, "in a pool");
    }
    on_one_processor([&] { failing_item_reported_last(failures, "on one processor"); });

    // Item 0 fails at once while the others are long: no item starts after the failure.
    {
        const qx::ParallelSection section(4);
        std::atomic<int> started{0};
        try {
            qx::parallel_for_recorded(
                40, 40,
                [&](qx::Index i, qx::Index, qx::Host&) {
                    ++started;
                    if (i == 0) throw qx::ValueError("item 0 failed");
                    spin_for(std::chrono::milliseconds(20));
                },
                [](qx::Index, const qx::RecordedItem& item) {
                    QuietHost quiet;
                    item.replay(quiet);
                });
        } catch (const qx::ValueError&) {
        }
        if (started > 4) failures.add(std::to_string(started.load()) + " items started after item 0 failed");
    }
    lower_items_end_and_later_ones_never_start(failures);
    replay_keeps_calls_and_ends_at_failure(failures);
    recorded_item_stops_with_its_loop(failures);
    return failures.count();
}

}  // namespace checks
