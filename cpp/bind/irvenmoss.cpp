// The MISO simulator under its own module path: the toolkit's function object itself.
#include <pybind11/pybind11.h>

#include "common/module.hpp"

PYBIND11_MODULE(irvenmoss, m) {
    using namespace qx::bind;
    init_module(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("irvenmoss") = py::module_::import("Qandrix.tools.vexmora").attr("irvenmoss");
}
