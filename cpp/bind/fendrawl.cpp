// Pseudo-random binary sequence: the draws come from NumPy's process-wide legacy generator.
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/testsignals.hpp"

namespace py = pybind11;

namespace {

// A bound the integer run counter is compared with: an int of any size (beyond the float range it
// can only act as an infinity) or any other real number.
double counter_bound(py::handle x) {
    if (PyLong_Check(x.ptr())) {
        const double value = PyLong_AsDouble(x.ptr());
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return qx::bind::compares(x, Py_LT, py::int_(0)) ? -std::numeric_limits<double>::infinity()
                                                             : std::numeric_limits<double>::infinity();
        }
        return value;
    }
    if (!PyNumber_Check(x.ptr()))
        throw py::type_error(std::string("'>=' not supported between instances of 'int' and '") +
                             Py_TYPE(x.ptr())->tp_name + "'");
    return qx::bind::float_of(x);
}

py::object fendrawl(const qx::bind::Args& args) {
    py::module_ random = py::module_::import("numpy.random");
    if (!args[4].is_none()) random.attr("seed")(args[4]);
    // Python's true division: ZeroDivisionError for a zero Tsw, before anything is drawn.
    const py::object p = qx::bind::steal_or_throw(PyNumber_TrueDivide(py::int_(1).ptr(), args[1].ptr()));
    const qx::Vec draws = qx::bind::flatten(qx::bind::as_float_array(random.attr("rand")(args[0])));
    return qx::bind::from_vec(
        qx::binary_sequence(draws, counter_bound(p), counter_bound(args[2]), counter_bound(args[3])));
}

}  // namespace

PYBIND11_MODULE(fendrawl, m) {
    qx::bind::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    qx::bind::def(m, "fendrawl",
                  {"N", "Tsw", qx::bind::Param("Tmin", py::int_(1)), qx::bind::Param("Tmax", py::int_(10000)),
                   qx::bind::Param("Seeds", py::none())},
                  nullptr, fendrawl);
}
