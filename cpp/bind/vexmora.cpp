// The numerical toolkit: one module whose functions come from several areas of the core.
#include <pybind11/pybind11.h>

#include "common/module.hpp"
#include "vexmora_parts.hpp"

namespace py = pybind11;
using namespace qx::bind::vexmora;

PYBIND11_MODULE(vexmora, m) {
    qx::bind::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    // The function table, in order.
    def_add_dly(m);
    def_arxpe(m);
    def_irvenmoss(m);
}
