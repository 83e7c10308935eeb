// Pseudo-random binary sequence: the draws come from NumPy's process-wide legacy generator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/testsignals.hpp"

namespace qx::bind {

namespace {

// A bound the integer run counter is compared with: an int of any size (beyond the float range it
// can only act as an infinity) or any other real number.
double counter_bound(py::handle x) {
    if (PyLong_Check(x.ptr())) {
        const double value = PyLong_AsDouble(x.ptr());
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return compares(x, Py_LT, py::int_(0)) ? -std::numeric_limits<double>::infinity()
                                                   : std::numeric_limits<double>::infinity();
        }
        return value;
    }
    if (!PyNumber_Check(x.ptr()))
        throw py::type_error(std::string("'>=' not supported between instances of 'int' and '") +
                             Py_TYPE(x.ptr())->tp_name + "'");
    return float_of(x);
}

py::object fendrawl(const Args& args) {
    py::module_ random = py::module_::import("numpy.random");
    if (!args[4].is_none()) random.attr("seed")(args[4]);
    // Python's true division: ZeroDivisionError for a zero Tsw, before anything is drawn.
    const py::object p = steal_or_throw(PyNumber_TrueDivide(py::int_(1).ptr(), args[1].ptr()));
    // The draws are read where NumPy put them: a record-sized copy would double the memory asked for.
    const py::object ravel = py::module_::import("numpy").attr("ravel");
    const py::array draws = viewable_float_array(ravel(random.attr("rand")(args[0])));
    return from_vec(qx::binary_sequence(matrix_view(draws).col(0), counter_bound(p), counter_bound(args[2]),
                                        counter_bound(args[3])));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(fendrawl, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "fendrawl",
        {"N", "Tsw", Param("Tmin", py::int_(1)), Param("Tmax", py::int_(10000)), Param("Seeds", py::none())},
        nullptr, fendrawl);
}
