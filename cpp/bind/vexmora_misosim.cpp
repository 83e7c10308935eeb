// Toolkit: input delays, MISO simulation and prediction errors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/estimation/misosim.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// A numeric (bool, integer, float or complex) array as raw strided bytes.
StridedBytes bytes_of(const py::array& a) {
    // This reads shape and strides of axes 0 and 1, so the array must be two-dimensional. The
    // const_cast gives a writable pointer; the only array written through it is the Udly created
    // below.
    return {static_cast<std::byte*>(const_cast<void*>(a.data())), a.shape(0), a.shape(1), a.strides(0),
            a.strides(1), a.itemsize()};
}

py::object add_dly(const Args& args) {
    py::array U = require_ndarray(args[0]);
    const auto [n, nu] = unpack_shape2(U);
    const char kind = U.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
        throw py::type_error("add_dly: U must hold numbers, not elements of type " +
                             std::string(py::str(U.dtype())));
    // Column-major reading means a Delay of [[1, 2], [3, 4]] gives the delays 1, 3, 2, 4.
    const Vec delay_values = flatten_fortran(real_float_array(args[1], "Delay"));
    // Only the first nu delays are converted, each checked against the sample count n. Extra
    // delays are ignored.
    const auto delays = whole_sample_delays(delay_values.head(std::min<Index>(nu, delay_values.size())), n);
    // Too few delays raise the IndexError of indexing one past the end. For example, nu = 3 with 2
    // delays gives "index 2 is out of bounds for axis 0 with size 2".
    if (static_cast<Index>(delays.size()) < nu)
        throw py::index_error("index " + std::to_string(delays.size()) + " is out of bounds for axis 0 with size " +
                              std::to_string(delays.size()));
    // The output has U's shape and element type, so delay_columns moves raw items of one size
    // between the two arrays with no conversion. The zeros supply the leading samples of each
    // delayed column.
    py::array Udly = py::module_::import("numpy").attr("zeros")(U.attr("shape"), U.dtype());
    delay_columns(bytes_of(U), bytes_of(Udly), delays);
    return Udly;
}

// The arrays that irvenmoss and arxpe use without conversion: Bp and U must be two-dimensional
// NumPy arrays (a missing second axis raises IndexError as reading shape[1] does).
std::pair<Mat, Mat> model_inputs(py::handle Bp_obj, py::handle U_obj) {
    py::array Bp = require_ndarray(Bp_obj), U = require_ndarray(U_obj);
    // U's second axis is read before Bp's, which decides which IndexError a one-dimensional
    // argument raises.
    probe(shape_at(U, 1));
    probe(shape_at(Bp, 1));
    if (U.ndim() > 2 || Bp.ndim() > 2) throw py::value_error("U and Bp must be two-dimensional");
    // Bp is converted before U.
    return {to_mat(real_float_array(Bp, "Bp")), to_mat(real_float_array(U, "U"))};
}

Vec denominator(py::handle Ap_obj) {
    py::array Ap = real_float_array(Ap_obj, "Ap");
    // Only a one-dimensional denominator is accepted.
    if (Ap.ndim() != 1) throw py::value_error("Parameter a is not a non-empty 1d array");
    return to_vec(Ap);
}

py::object irvenmoss(const Args& args) {
    // Ap is converted and tested before Bp and U are even looked at.
    const Vec Ap = denominator(args[0]);
    auto [Bp, U] = model_inputs(args[1], args[2]);
    // The simulation runs without the GIL.
    return column(without_gil([&] { return simulate_miso(Ap, Bp, U); }));
}

py::object arxpe(const Args& args) {
    py::array Ap = require_ndarray(args[0]);
    py::array Y = require_ndarray(args[3]);
    // Reading Y's second axis comes before the dimension tests. A one-dimensional Y raises
    // IndexError, and a Y with more than one column raises ValueError.
    if (shape_at(Y, 1) != 1) throw py::value_error("Y must be a single variable");
    if (Ap.ndim() != 1) throw py::value_error("Ap must be a one-dimensional array");
    if (Y.ndim() > 2) throw py::value_error("Y must be a two-dimensional column");
    // Order of work: Ap, then Bp and U, then Y. Y's first column is the output.
    const Vec a = to_vec(real_float_array(Ap, "Ap"));
    auto [Bp, U] = model_inputs(args[1], args[2]);
    const Vec y = to_mat(real_float_array(Y, "Y")).col(0);
    // The prediction errors are computed without the GIL.
    return column(without_gil([&] { return arx_prediction_errors(a, Bp, U, y); }));
}

}  // namespace

void def_add_dly(py::module_& m) {
    def(m, "add_dly", {"U", "Delay"},
        "Delay every input column by its own whole-sample dead time, with zeros in front.\n\n"
        "U: N x nu array of inputs. Delay: nu dead times in samples (number, vector or matrix, read\n"
        "in column-major order; fractions are truncated toward zero, each must lie within 0 .. N).\n"
        "Returns a new array of U's shape and element type.",
        add_dly);
}

void def_arxpe(py::module_& m) {
    def(m, "arxpe", {"Ap", "Bp", "U", "Y"},
        "One-step prediction errors of a MISO ARX model.\n\n"
        "Ap: monic denominator row, Bp: nu x nB numerator rows (lag 0 first), U: N x nu inputs,\n"
        "Y: N x 1 output. Returns E = A(q^-1) y - sum_j B_j(q^-1) u_j as an N x 1 column whose\n"
        "first len(Ap) - 1 entries are zero.",
        arxpe);
}

// irvenmoss is registered with no docstring.
void def_irvenmoss(py::module_& m) { def(m, "irvenmoss", {"Ap", "Bp", "U"}, nullptr, irvenmoss); }

}  // namespace qx::bind::vexmora
