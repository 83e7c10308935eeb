// Registration of the toolkit's functions, one per function, each defined in the binding file of
// its area (vexmora_<area>.cpp). vexmora.cpp calls them in the order of the function table.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::bind::vexmora {

namespace py = pybind11;

// vexmora_misosim.cpp
void def_add_dly(py::module_& m);
void def_arxpe(py::module_& m);
void def_irvenmoss(py::module_& m);

}  // namespace qx::bind::vexmora
