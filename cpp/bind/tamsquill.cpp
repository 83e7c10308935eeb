// Generalized binary noise and the discretisation of transfer functions with dead time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/models/c2d.hpp"
#include "qx/signals/testsignals.hpp"

namespace qx::bind {

namespace {

// SciPy compares the method with its names; anything that is not a text is an unknown name, shown
// as Python formats it.
std::string method_name(py::handle method) {
    if (py::isinstance<py::str>(method)) return method.cast<std::string>();
    return py::module_::import("builtins").attr("format")(method).cast<std::string>();
}

// numpy.atleast_1d(x) as float64, with SciPy's rank and type rules for transfer-function rows.
py::array coefficient_array(py::handle x) {
    py::array a = py::module_::import("numpy").attr("atleast_1d")(x);
    if (a.dtype().kind() == 'c') throw py::type_error("c2d: complex coefficients are not supported");
    return as_float_array(a);
}

py::object c2d(const Args& args) {
    const py::array num = coefficient_array(args[0]);
    const py::array den = coefficient_array(args[1]);
    if (den.ndim() != 1) throw py::value_error("Denominator polynomial must be rank-1 array.");
    if (num.ndim() > 2) throw py::value_error("Numerator polynomial must be rank-1 or rank-2 array.");
    const qx::Mat num_rows = num.ndim() == 1 ? qx::Mat(to_vec(num).transpose()) : to_mat(num);
    const double dt = float_of(args[3]);
    PythonHost host;
    qx::TransferFunction tf = qx::cont2discrete_tf(num_rows, to_vec(den), dt, method_name(args[4]), host);

    // The dead time in whole samples, rounded as the interpreter rounds (halves to even).
    const py::object quotient = steal_or_throw(PyNumber_TrueDivide(args[2].ptr(), args[3].ptr()));
    const py::int_ samples(py::module_::import("builtins").attr("round")(quotient));
    const std::int64_t n_delay = clamped_int64(samples, std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max());
    if (n_delay > 0) tf = qx::delay_transfer_function(tf, n_delay);
    return transfer_function_pair(tf);
}

py::object gbngen(const Args& args) {
    py::module_ random = py::module_::import("numpy.random");
    py::object rng = args[2].is_none() ? py::object(random) : random.attr("default_rng")(args[2]);
    // Python's true division: ZeroDivisionError for a zero Tsw, before anything is drawn.
    const py::object p = steal_or_throw(PyNumber_TrueDivide(py::float_(1.0).ptr(), args[1].ptr()));
    // The draws are read where NumPy put them, as fendrawl reads its own.
    const py::object ravel = py::module_::import("numpy").attr("ravel");
    const py::array draws = viewable_float_array(ravel(rng.attr("random")(args[0])));
    const double sign_draw = float_of(rng.attr("random")());
    return from_vec(qx::binary_noise(matrix_view(draws).col(0), float_of(p), sign_draw));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(tamsquill, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "c2d",
        {"Gs_num", "Gs_den", Param("Gs_delay", py::float_(0.0)), Param("Ts", py::float_(1.0)),
         Param("method", py::str("zoh"))},
        "Discretise a continuous transfer function with dead time.\n\n"
        "Gs_num, Gs_den: numerator and denominator coefficients in descending powers of s (a\n"
        "two-dimensional numerator holds one row per output; only the first is returned).\n"
        "Gs_delay: dead time in the time unit of Ts. Ts: sampling time. method: SciPy's\n"
        "cont2discrete method (zoh, foh, impulse, bilinear/tustin, euler/forward_diff,\n"
        "backward_diff).\n"
        "Returns (Gd_num, Gd_den): rows of equal length in descending powers of z, Gd_den monic;\n"
        "the dead time rounded to n whole samples (halves to even) adds n leading zeros to\n"
        "Gd_num and n trailing zeros to Gd_den.",
        c2d);
    def(m, "gbngen", {"N", "Tsw", Param("Seed", py::none())},
        "Generalized binary noise: a +1/-1 signal that switches at every sample with probability\n"
        "1/Tsw, without bounds on the run lengths.\n\n"
        "N: number of samples. Tsw: mean switching time in samples. Seed: None to draw from\n"
        "NumPy's process-wide generator, otherwise a seed (or generator) for\n"
        "numpy.random.default_rng, which leaves the process-wide generator untouched.\n"
        "Returns a float64 vector of N entries.",
        gbngen);
}
