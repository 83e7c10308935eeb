// Shape consistency of a state-space model, reported as a message.
#include <pybind11/numpy.h>

#include "common/arrays.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/modelconv.hpp"

namespace qx::bind {

namespace {

MatrixShape shape_of(py::handle obj) {
    const py::array a = as_array(obj);
    MatrixShape s;
    s.ndim = static_cast<int>(a.ndim());
    if (s.ndim >= 1) s.rows = a.shape(0);
    if (s.ndim >= 2) s.cols = a.shape(1);
    return s;
}

py::object glimmerot(const Args& args) {
    return py::str(state_space_mismatch(shape_of(args[0]), shape_of(args[1]), shape_of(args[2]),
                                        shape_of(args[3])));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(glimmerot, m) {
    namespace qb = qx::bind;
    namespace py = pybind11;
    qb::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    qb::def(m, "glimmerot", {"A", "B", "C", "D"},
            "Check that the matrices of a state-space model fit together: A n x n, B n x nu, C ny x n,\n"
            "D ny x nu.\n\n"
            "Returns the empty string when the dimensions are compatible, otherwise the message of the\n"
            "first mismatch (an argument that lacks a dimension the check reads is not a 2-D matrix).",
            qb::glimmerot);
}
