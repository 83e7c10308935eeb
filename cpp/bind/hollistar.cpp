// Steady-state gains in engineering units to scaled units.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "common/help_texts.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/gains.hpp"

namespace qx::bind {

namespace {

// A vector of scalings; a number has no diagonal, and a matrix holds no vector of scalings.
Vec scalings(const py::array& a, const char* name) {
    if (a.ndim() == 0) throw py::value_error("Input must be 1- or 2-d.");
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return to_vec(a);
}

py::object hollistar(const Args& args) {
    py::array gain = as_float_array(args[0]), STDu = as_float_array(args[1]), STDy = as_float_array(args[2]);
    const Vec std_y = scalings(STDy, "STDy"), std_u = scalings(STDu, "STDu");
    if (gain.ndim() != 2) throw py::value_error("Gain must be an ny x nu matrix");
    return from_mat(scaled_gains(to_mat(gain), std_u, std_y));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(hollistar, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() = hollistar_module_doc;
    import_names(m, "import numpy as np");
    def(m, "hollistar", {"Gain", "STDu", "STDy"},
        hollistar_doc,
        hollistar);
}
