// Argument conversions that several of the toolkit's binding files share.
#pragma once

#include <pybind11/pybind11.h>

#include "qx/types.hpp"

namespace qx::bind::vexmora {

namespace py = pybind11;

py::module_ numpy();

// A real vector argument as float64: a 0-d value raises IndexError, other dimensions ValueError.
Vec vector_argument(py::handle obj, const char* name);

// A real matrix argument as float64, of exactly two dimensions (ValueError otherwise).
Mat real_matrix(py::handle obj, const char* name);

}  // namespace qx::bind::vexmora
