// Toolkit: state-space simulation and steady-state gain.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "qx/models/statespace.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// A one-dimensional array as a single row (1 x n); other arrays unchanged.
py::array as_row(py::array a) { return a.ndim() == 1 ? py::array(a.attr("reshape")(1, -1)) : a; }

// A matrix of a state-space model as SciPy's StateSpace reads it: numbers and vectors become
// 1 x 1 and 1 x n matrices.
Mat model_matrix(const py::array& a) {
    // A matrix of more than two dimensions raises the error a two-value unpacking of its shape
    // gives.
    if (a.ndim() > 2) throw py::value_error("too many values to unpack (expected 2)");
    // A vector B of n values becomes 1 x n, a row, just as C does.
    return to_mat(py::module_::import("numpy").attr("atleast_2d")(a));
}

// The initial state broadcast into n values as NumPy stores it into a row of n entries.
Vec initial_state(py::handle X0, Index n) {
    // None gives the zero state of n values.
    if (X0.is_none()) return Vec::Zero(n);
    py::array x = real_float_array(X0, "X0");
    py::ssize_t dims = x.ndim(), first = 0;
    while (dims - first > 1 && x.shape(first) == 1) ++first;
    const Index length = dims == first ? 1 : x.shape(first);
    // A shape such as (2, 3) is refused, as is a length other than 1 or n.
    if (dims - first > 1 || (length != n && length != 1))
        throw py::value_error("could not broadcast input array from shape " + shape_repr(x) +
                              " into shape (" + std::to_string(n) + ",)");
    const Vec values = flatten(x);
    // One value is repeated into every state: n = 3 with X0 = [5] gives [5, 5, 5].
    return length == n ? values : Vec::Constant(n, values[0]);
}

py::object dsssim(const Args& args) {
    py::array A = real_float_array(args[0], "A"), B = real_float_array(args[1], "B"),
              C = real_float_array(args[2], "C"), D = real_float_array(args[3], "D"),
              U = real_float_array(args[4], "U");
    D = as_row(D);
    C = as_row(C);
    // Inputs are refused when they have fewer rows than columns, so a 2 x 5 U is taken as signals
    // in rows. This test runs before the width and dimension tests.
    if (shape_at(U, 0) < shape_at(U, 1)) throw py::value_error("Signals in U are not in columns");
    [[maybe_unused]] const auto [ny, nu] = unpack_shape2(D);
    // D's column count fixes the number of inputs that U must supply.
    if (U.shape(1) != nu) throw py::value_error("U and D not compatible");
    if (U.ndim() > 2) throw py::value_error("U must be two-dimensional, not of shape " + shape_repr(U));
    // D is converted directly. It was already made a row, unlike A, B and C, which pass through
    // atleast_2d.
    const StateSpace model = make_state_space(model_matrix(A), model_matrix(B), model_matrix(C), to_mat(D));
    // An empty U is refused only after the model has been built, so model errors take precedence.
    if (U.shape(0) == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    // The state count comes from the built model's A.
    const Vec x0 = initial_state(args[5], model.A.rows());
    const Mat inputs = to_mat(U);
    // The simulation runs without the GIL.
    const Simulation s = without_gil([&] { return simulate(model, inputs, x0); });
    return py::make_tuple(sample_rows(s.Yt), sample_rows(s.Xt));
}

py::object d_gain(const Args& args) {
    py::array A = require_ndarray(args[0]);
    // Reading A's first axis makes a 0-d A fail before the square test.
    probe(shape_at(A, 0));
    if (A.ndim() != 2 || A.shape(0) != A.shape(1))
        throw py::value_error("A must be a square matrix, not of shape " + shape_repr(A));
    py::array B = real_float_array(args[1], "B"), C = real_float_array(args[2], "C"),
              D = real_float_array(args[3], "D");
    if (C.ndim() < 1 || C.ndim() > 2 || B.ndim() < 1 || B.ndim() > 2)
        throw py::value_error("matmul: C and B must be one- or two-dimensional, not of shapes " +
                              shape_repr(C) + " and " + shape_repr(B));
    // Matrix products drop the axis of a one-dimensional operand, and D broadcasts against the
    // product as in an array sum; a D that would enlarge the gain does not fit the model.
    const py::ssize_t rows = C.ndim() == 1 ? 1 : C.shape(0), cols = B.ndim() == 1 ? 1 : B.shape(1);
    py::list product_shape;
    if (C.ndim() == 2) product_shape.append(rows);
    if (B.ndim() == 2) product_shape.append(cols);
    py::module_ np = py::module_::import("numpy");
    py::tuple shape = np.attr("broadcast_shapes")(py::tuple(product_shape), D.attr("shape"));
    py::ssize_t size = 1;
    for (auto extent : shape) size *= extent.cast<py::ssize_t>();
    if (size != rows * cols)
        throw py::value_error("operands could not be broadcast together with shapes " +
                              std::string(py::str(py::tuple(product_shape))) + " " + shape_repr(D));
    // D is expanded to the broadcast shape and then laid out as a full rows x cols matrix, so that
    // it can be added entry by entry.
    const py::array D_full = np.attr("broadcast_to")(D, shape).attr("reshape")(rows, cols);
    const py::array B_matrix = B.ndim() == 1 ? py::array(B.attr("reshape")(-1, 1)) : B;
    const Mat gain = steady_state_gain(to_mat(real_float_array(A, "A")), to_mat(B_matrix), to_mat(as_row(C)),
                                       to_mat(as_float_array(D_full)));
    // The gain takes the shape the array expressions would give. A one-dimensional C and B with a
    // scalar D give a 0-d result.
    return from_mat(gain).attr("reshape")(shape);
}

}  // namespace

void def_d_gain(py::module_& m) {
    def(m, "d_gain", {"A", "B", "C", "D"},
        "Steady-state gain of a discrete state-space model.\n\n"
        "A: n x n, B: n x nu, C: ny x n, D: ny x nu. Returns Gain = C (I - A)^-1 B + D, ny x nu;\n"
        "entry (k, j) is the gain from input j to output k.",
        d_gain);
}

void def_dsssim(py::module_& m) {
    def(m, "dsssim", {"A", "B", "C", "D", "U", Param("X0", py::none())},
        "Simulation of the discrete state-space model x(t+1) = A x(t) + B u(t), y(t) = C x(t) + D u(t).\n\n"
        "A, B, C, D: model matrices (a vector C or D is taken as a single row). U: N x nu inputs, one\n"
        "per column. X0: initial state of n values, None for the zero state. Returns (Y, X): the\n"
        "N x ny outputs and the N x n states, row 0 of X being the initial state.",
        dsssim);
}

}  // namespace qx::bind::vexmora
