// Shape consistency of a state-space model, reported as a message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/models/modelconv.hpp"

namespace qx::bind {

namespace {

py::object glimmerot(const Args& args) {
    // The arguments are converted in order, so the first bad one decides the error: the list's
    // elements are evaluated in order, unlike the arguments of one call.
    const std::array shapes{models::shape_of(as_array(args[0])), models::shape_of(as_array(args[1])),
                            models::shape_of(as_array(args[2])), models::shape_of(as_array(args[3]))};
    return py::str(state_space_mismatch(shapes[0], shapes[1], shapes[2], shapes[3]));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(glimmerot, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "glimmerot", {"A", "B", "C", "D"},
        "Check that the matrices of a state-space model fit together: A n x n, B n x nu, C ny x n,\n"
        "D ny x nu.\n\n"
        "Returns the empty string when the dimensions are compatible, otherwise the message of the\n"
        "first mismatch (an argument that lacks a dimension the check reads is not a 2-D matrix).",
        glimmerot);
}
