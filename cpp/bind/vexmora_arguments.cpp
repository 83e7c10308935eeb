/*
 * Shared argument conversions: each passes the object through real_float_array under the caller's
 * name, then checks dimensions before copying into the core's Vec or Mat.
 */
#include "vexmora_arguments.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "common/arrays.hpp"

namespace qx::bind::vexmora {

py::module_ numpy() { return py::module_::import("numpy"); }

Vec vector_argument(py::handle obj, const char* name) {
    py::array values = real_float_array(obj, name);
    if (values.ndim() == 0) throw py::index_error(std::string("invalid index to scalar variable ") + name);
    if (values.ndim() != 1) throw py::value_error(std::string(name) + " must be a one-dimensional array");
    return to_vec(values);
}

Mat real_matrix(py::handle obj, const char* name) {
    // The two-dimension test is left to matrix_argument, which receives the already-converted
    // array.
    return matrix_argument(real_float_array(obj, name), name);
}

}  // namespace qx::bind::vexmora
