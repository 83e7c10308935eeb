// The memory budget of the CVs worked on at once is the process's: what one call holds, another
// call running at the same time does not get, and gets back once the first call is done.
#include <algorithm>
#include <string>

#include "checks.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

int cv_budget() {
    Failures failures;
    constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
    const qx::Index workers = qx::worker_count();
    const qx::Index alone = std::min<qx::Index>(4, workers);  // 2 GiB / 0.45 GiB
    {
        const qx::ConcurrentCvs first(10, 1.5 * GiB);
        const qx::ConcurrentCvs second(10, 0.45 * GiB);
        if (first.count() != 1)
            failures.add("a CV of 1.5 GiB ran " + std::to_string(first.count()) + " at once");
        if (second.count() != 1)
            failures.add("beside a call holding 1.5 GiB, another ran " + std::to_string(second.count()) +
                         " CVs of 0.45 GiB at once");
    }
    const qx::ConcurrentCvs later(10, 0.45 * GiB);
    if (later.count() != alone)
        failures.add("once the first call was done, another ran " + std::to_string(later.count()) +
                     " CVs of 0.45 GiB at once, expected " + std::to_string(alone));
    const qx::ConcurrentCvs beside(10, 0.45 * GiB);
    const qx::Index left = std::clamp<qx::Index>(std::min<qx::Index>(4 - alone, workers), 1, 10);
    if (beside.count() != left)
        failures.add("beside a call holding " + std::to_string(alone) + " CVs of 0.45 GiB, another ran " +
                     std::to_string(beside.count()) + ", expected " + std::to_string(left));
    return failures.count();
}

}  // namespace checks
