// The MISO simulator under its own module path: the toolkit's function object itself.
#include <pybind11/pybind11.h>

#include "common/module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(irvenmoss, m) {
    qx::bind::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("irvenmoss") = py::module_::import("Qandrix.tools.vexmora").attr("irvenmoss");
}
