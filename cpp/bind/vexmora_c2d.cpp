// Toolkit: continuous/discrete conversions of state-space models and transfer functions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/models/c2d.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// The method text lower-cased by the text's own lower(); an object without one raises
// AttributeError. Anything that does not lower-case to a text matches no method.
std::string lowered_method(py::handle method) {
    const py::object lowered = object(method).attr("lower")();
    return py::isinstance<py::str>(lowered) ? lowered.cast<std::string>() : std::string();
}

// A sampling time: a real number (text is not one).
double sampling_time(py::handle Ts) {
    if (py::isinstance<py::str>(Ts) || py::isinstance<py::bytes>(Ts))
        throw py::type_error("Ts must be a number, not " + type_name(Ts));
    return real_number(Ts, "Ts");
}

// A matrix of the state-space model: a real NumPy array of two dimensions.
Mat real_matrix(const py::array& a, const char* name) { return to_mat(real_float_array(a, name)); }

// A coefficient sequence of a transfer function (a number counts as one coefficient).
Vec coefficients(py::handle obj, const char* name) {
    py::array a = real_float_array(obj, name);
    if (a.ndim() == 0) return flatten(a);
    if (a.ndim() != 1) throw py::value_error("the coefficients must be a one-dimensional sequence");
    return to_vec(a);
}

// The state-space realisation of a transfer function. Only leading zeros are trimmed from the
// numerator: zeros at the end are roots at 0 and belong to the model.
qx::StateSpace realisation(py::handle num, const char* num_name, py::handle den, const char* den_name,
                           qx::WarningSink& warnings) {
    // One statement each: the numerator's error comes first, whatever order a compiler evaluates
    // arguments in.
    const Vec numerator = coefficients(num, num_name);
    const Vec denominator = coefficients(den, den_name);
    return qx::tf2ss(qx::trim_leading_zeros(numerator), denominator, warnings);
}

py::object c2dm2(const Args& args) {
    PythonHost host;
    const qx::StateSpace ss = realisation(args[0], "Num", args[1], "Den", host);
    if (ss.A.size() == 0) throw py::index_error("tuple index out of range");
    const std::string method = lowered_method(args[3]);
    const double Ts = sampling_time(args[2]);
    const qx::TransferFunction tf = qx::c2d_transfer_function(ss, Ts, method);
    return py::make_tuple(from_mat(tf.b.transpose()), from_vec(tf.a));
}

py::object d2cm2(const Args& args) {
    PythonHost host;
    const qx::StateSpace ss = realisation(args[0], "Numd", args[1], "Dend", host);
    if (ss.A.size() == 0) throw py::value_error("not enough values to unpack (expected 2, got 1)");
    const std::string method = lowered_method(args[3]);
    const double Ts = sampling_time(args[2]);
    return transfer_function_pair(qx::d2c_transfer_function(ss, Ts, method, host));
}

py::object ssc2d(const Args& args) {
    py::array A = require_ndarray(args[0]);
    if (shape_at(A, 0) != shape_at(A, 1)) throw py::value_error("Matrix A must be square.");
    const std::string method = lowered_method(args[5]);
    if (method == "zoh") {
        py::array B = require_ndarray(args[1]);
        probe(shape_at(B, 1));
        const Mat a = real_matrix(A, "A"), b = real_matrix(B, "B");
        const double Ts = sampling_time(args[4]);
        auto [Ad, Bd] = without_gil([&] { return qx::zoh_discretize(a, b, Ts); });
        // C and D are the caller's own arrays.
        return py::make_tuple(from_mat(Ad), from_mat(Bd), object(args[2]), object(args[3]));
    }
    if (method == "tustin") {
        const qx::StateSpace ss{real_matrix(A, "A"), real_matrix(require_ndarray(args[1]), "B"),
                                real_matrix(require_ndarray(args[2]), "C"),
                                real_matrix(require_ndarray(args[3]), "D")};
        const double Ts = sampling_time(args[4]);
        const qx::StateSpace d = without_gil([&] { return qx::tustin_discretize(ss, Ts); });
        return state_space_tuple(d);
    }
    throw py::value_error(qx::ssc2d_method_message);
}

}  // namespace

void def_c2dm2(py::module_& m) {
    def(m, "c2dm2", {"Num", "Den", "Ts", Param("Method", py::str("zoh"))},
        "Continuous transfer function to discrete time.\n\n"
        "Num, Den: coefficients in descending powers of s. Ts: sampling time. Method: \"zoh\"\n"
        "(zero-order hold) or \"tustin\" (bilinear), in any letter case. The conversion goes through\n"
        "the controllable canonical state space. Returns (Numd, Dend) in descending powers of z:\n"
        "Numd a 1 x (nA + 1) array, Dend a vector of nA + 1 coefficients with Dend[0] = 1.",
        c2dm2);
}

void def_d2cm2(py::module_& m) {
    def(m, "d2cm2", {"Numd", "Dend", "Ts", Param("Method", py::str("zoh"))},
        "Discrete transfer function to continuous time, the inverse of c2dm2.\n\n"
        "Numd, Dend: coefficients in descending powers of z. Ts: sampling time. Method: \"zoh\"\n"
        "(through the principal matrix logarithm) or \"tustin\", in any letter case. Returns (Numc,\n"
        "Denc), vectors of nA + 1 coefficients in descending powers of s with Denc[0] = 1.",
        d2cm2);
}

void def_ssc2d(py::module_& m) {
    def(m, "ssc2d", {"A", "B", "C", "D", "Ts", Param("method", py::str("zoh"))},
        "Continuous state-space model to discrete time.\n\n"
        "A (nA x nA), B (nA x nu), C (ny x nA), D (ny x nu): two-dimensional arrays. Ts: sampling\n"
        "time. method: \"zoh\" (zero-order hold: Ad, Bd from the matrix exponential, C and D\n"
        "returned as given) or \"tustin\" (bilinear, Ts on the output side), in any letter case.\n"
        "Returns (Ad, Bd, Cd, Dd).",
        ssc2d);
}

}  // namespace qx::bind::vexmora
