/*
 * Runs a loop's items on the calling thread plus helper threads, up to worker_count() threads in
 * all, each claiming the next index from a shared counter. Once every thread has joined, it
 * rethrows the error of the lowest failing item.
 */
#include "qx/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace qx {

int worker_count() {
#ifdef __linux__
    cpu_set_t set;
    // On Linux the count follows the process's affinity mask, never below 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(Index count, const std::function<void(Index)>& body) {
    if (count <= 0) return;
    const Index threads = std::min<Index>(count, worker_count());
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
    std::atomic<Index> next{0};
    auto work = [&] {
        for (Index i = next++; i < count; i = next++) {
            try {
                body(i);
            } catch (...) {
                errors[static_cast<std::size_t>(i)] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (Index t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: the remaining ones take all items
        }
    }
    // The calling thread takes items too, which is why only threads - 1 helpers start.
    work();
    for (auto& h : helpers) h.join();
    // Errors wait until every thread has joined; scanning by index rethrows the lowest failing
    // item's.
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace qx
