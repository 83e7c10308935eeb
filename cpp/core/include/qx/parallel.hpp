// A small parallel loop over independent work items on the processors this process may use.
// Each item writes its own result slot, so results never depend on the number of threads.
#pragma once

#include <functional>

#include "qx/types.hpp"

namespace qx {

// Threads worth starting: the processors in this process's affinity mask (at least 1).
int worker_count();

// Calls body(i) once for every i in 0 .. count - 1, on up to worker_count() threads (the caller's
// thread included). When bodies throw, the exception of the lowest index is rethrown after all
// threads have finished.
void parallel_for(Index count, const std::function<void(Index)>& body);

}  // namespace qx
