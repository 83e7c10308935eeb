// Arguments of the ARX estimator modules as Python reads them, and the reference estimators'
// binding, shared by the modules gorsedale and corthwell.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

inline constexpr const char* kSliceIndexError = "slice indices must be integers or None or have an __index__ method";

// A sample number used as a slice bound (TypeError with the slicing text otherwise).
std::int64_t slice_bound(py::handle obj);

// The rows of SlInd, each unpacked into [s1, s2] as Python's tuple unpacking does.
std::vector<std::array<std::int64_t, 2>> slice_intervals(py::handle SlInd);

// One delay as the size of a zero block: a whole number (TypeError for a float, even a
// whole-valued one).
std::int64_t whole_delay(py::handle d);

// Delay[0 .. count - 1] as sizes of the zero blocks that shift the columns: whole numbers only
// (TypeError for a float, even a whole-valued one), IndexError when Delay is shorter.
std::vector<std::int64_t> whole_delays(py::handle Delay, Index count);

// A reference estimate: U and Y converted to arrays, U's two dimensions read, with assertions on a
// Delay of one entry per column of U, then the models of `orders` (the largest last) as the tuple
// (A, B, A, B, ...).
py::tuple reference_estimate(py::handle U, py::handle Y, py::handle SlInd, const std::vector<Index>& orders,
                             py::handle Delay, py::handle Nini, py::handle randFactor);

}  // namespace qx::bind
