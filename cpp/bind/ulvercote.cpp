// Continuous-time state-space models to discrete time.
#include <pybind11/numpy.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "qx/c2d.hpp"

namespace qx::bind {

namespace {

using namespace models;

py::object c2dm2ss(const Args& args) {
    py::array A = as_float_array(args[0]), B = as_float_array(args[1]), C = as_float_array(args[2]),
              D = as_float_array(args[3]);
    unpack_shape2(A);
    unpack_shape2(B);
    const char method = method_letter(args[5]);
    if (method == 'z') {
        const double Ts = sampling_time(args[4]);
        const Mat a = to_mat(A), b = to_mat(B);
        auto [Ad, Bd] = without_gil([&] { return zoh_discretize(a, b, Ts); });
        return py::make_tuple(from_mat(Ad), from_mat(Bd), C.attr("copy")(), D.attr("copy")());
    }
    if (method == 't') {
        const StateSpace c{to_mat(A), to_mat(B), matrix_argument(C, "C", DimensionRefusal::counted),
                           matrix_argument(D, "D", DimensionRefusal::counted)};
        const double Ts = sampling_time(args[4]);
        const StateSpace d = without_gil([&] { return tustin_discretize(c, Ts); });
        return state_space_tuple(d);
    }
    throw py::value_error(conversion_method_message);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(ulvercote, m) {
    namespace qb = qx::bind;
    namespace py = pybind11;
    qb::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    qb::def(m, "c2dm2ss", {"A", "B", "C", "D", "Ts", qb::Param("Method", py::str("zoh"))},
            "Continuous state-space model (A, B, C, D) to discrete time with sampling time Ts.\n\n"
            "A nA x nA, B nA x nu, C ny x nA, D ny x nu. Method: by its first letter, 'z...' for zero-order\n"
            "hold (the matrix exponential of [[A, B], [0, 0]] Ts; C and D returned as copies) or 't...'\n"
            "for the bilinear transform (Tustin, Ts on the output side: Cd = Ts C P). Returns\n"
            "(Ad, Bd, Cd, Dd).",
            qb::c2dm2ss);
}
