// Discrete-time state-space models to continuous time.
#include <pybind11/numpy.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "qx/c2d.hpp"
#include "qx/linalg.hpp"
#include "qx/modelconv.hpp"

namespace qx::bind {

namespace {

using namespace models;

py::object d2cm2ss(const Args& args) {
    py::array A = as_float_array(args[0]), B = as_float_array(args[1]), C = as_float_array(args[2]),
              D = as_float_array(args[3]);
    unpack_shape2(A);
    unpack_shape2(B);
    const char method = method_letter(args[5]);
    if (method == 'z') {
        const double Ts = sampling_time(args[4]);
        const Mat a = to_mat(A), b = to_mat(B);
        const ZohContinuous c = without_gil([&] { return zoh_continuous_model(a, b, Ts); });
        if (logm_inaccurate(c.logm_error))
            PythonHost().warn(WarningKind::runtime, logm_inaccurate_message(c.logm_error));
        return py::make_tuple(from_mat(c.A), from_mat(c.B), C.attr("copy")(), D.attr("copy")());
    }
    if (method == 't') {
        const StateSpace d{to_mat(A), to_mat(B), matrix_argument(C, "C", DimensionRefusal::counted),
                           matrix_argument(D, "D", DimensionRefusal::counted)};
        const double Ts = sampling_time(args[4]);
        const StateSpace c = without_gil([&] { return tustin_continualize(d, Ts); });
        return state_space_tuple(c);
    }
    throw py::value_error(conversion_method_message);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(sorbeline, m) {
    namespace qb = qx::bind;
    namespace py = pybind11;
    qb::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    qb::def(m, "d2cm2ss", {"A", "B", "C", "D", "Ts", qb::Param("Method", py::str("zoh"))},
            "Discrete state-space model (A, B, C, D) with sampling time Ts to continuous time.\n\n"
            "A nA x nA, B nA x nu, C ny x nA, D ny x nu. Method: by its first letter, 'z...' for zero-order\n"
            "hold (the matrix logarithm of [[A, B], [0, I]] over the columns of B that act, divided by Ts;\n"
            "C and D returned as copies) or 't...' for the bilinear transform (Tustin). Returns\n"
            "(Ac, Bc, Cc, Dc) in the time unit of Ts. Under zero-order hold, a model with a pole at 0 or\n"
            "on the negative real axis has no continuous-time equivalent (ValueError), and Ts must be\n"
            "positive and finite.",
            qb::d2cm2ss);
}
