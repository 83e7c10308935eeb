// Toolkit: linear equations.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/numerics/linalg.hpp"
#include "vexmora_arguments.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

py::object mldivide(const Args& args) {
    py::array A = as_array(args[0]), B = as_array(args[1]);
    // Reading A's second axis first makes a one-dimensional or 0-d A fail as indexing shape[1]
    // would, before the dimension tests below.
    probe(shape_at(A, 1));  // the squareness test reads both sizes
    if (A.ndim() > 2) throw py::value_error("A must be a two-dimensional matrix");
    if (B.ndim() > 2) throw py::value_error("B must be a vector or a two-dimensional matrix");
    const Mat a = real_matrix(A, "A");
    py::array b_values = real_float_array(B, "B");
    // A 0-d or 1-d B is flattened into a single right-hand-side column. Its solution is returned
    // as a vector, not as an n x 1 matrix.
    const bool vector = b_values.ndim() < 2;
    const Mat b = vector ? Mat(to_vec(b_values.attr("reshape")(-1))) : to_mat(b_values);
    PythonHost host;
    // The GIL is released while solving, although the PythonHost is passed along.
    const Mat x = without_gil([&] { return left_divide(a, b, host); });
    if (vector) return from_vec(x.col(0));
    return from_mat(x);
}

}  // namespace

void def_mldivide(py::module_& m) {
    def(m, "mldivide", {"A", "B"},
        "Solution x of A x = B.\n\n"
        "Square non-singular A: the exact solution. Singular or non-square A: the minimum-norm\n"
        "least-squares solution. B may be a vector or a matrix of right-hand sides.",
        mldivide);
}

}  // namespace qx::bind::vexmora
