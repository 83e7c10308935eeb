// The parallel loops under the rules written in parallel.hpp: a nested loop's items reach idle
// workers; the lowest failing item's error wins; slots are never held twice; parallel_for_in_order
// reports items in index order and stops at a failing item; a loop stopped by its caller stops the
// loops nested in its running items, which end early rather than after all their items; an
// InOrderSum adds the items' shares in index order, whatever order they end in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

using Clock = std::chrono::steady_clock;

void spin_for(std::chrono::microseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
    }
}

// Two outer items, each with a nested loop of many short items: with more than two workers, some
// nested items run on threads that run no outer item.
void nested_items_reach_idle_workers(Failures& failures) {
    if (qx::worker_count() < 3) return;
    const qx::ParallelSection section;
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
    const qx::ParallelSection section;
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
}

// Fewer slots than items, and as many: no slot is held by two running items at once.
void slots_are_held_once(Failures& failures) {
    const qx::ParallelSection section;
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
    const qx::ParallelSection section;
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

// Later items end first, in a loop nested in another's item as the ARX sums run.
void sum_adds_shares_in_order(Failures& failures) {
    const qx::ParallelSection section;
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
    sum_adds_shares_in_order(failures);
    return failures.count();
}

}  // namespace checks
