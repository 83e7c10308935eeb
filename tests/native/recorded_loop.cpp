// parallel_for_recorded: the host sees every item's calls in index order, up to and including the
// first failing item's, whose error comes last; items not yet started when an item fails never
// start, as in a run of one item after the other.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

int recorded_loop() {
    Failures failures;
    const qx::ParallelSection section(4);

    // Item 2 fails after items 0 and 1 have logged; later items end first.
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
        failures.add("the host did not see items 0 to 2 in order, then item 2's error (got '" + error + "')");

    // Item 0 fails at once while the others are long: no item starts after the failure.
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
    return failures.count();
}

}  // namespace checks
