// Argument conversions shared by the bindings of the model conversion and response modules.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "common/arrays.hpp"
#include "common/values.hpp"
#include "qx/types.hpp"

namespace qx::bind::models {

namespace py = pybind11;

inline py::object object(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// A number of samples as int() reads it (4.7 gives 4, "300" gives 300).
inline std::int64_t sample_count(py::handle obj) {
    return int64_of(python_int(obj), "Python int too large to convert to C long long");
}

// A matrix of a state-space model as SciPy's state-space construction reads it: a number becomes
// 1 x 1 and a vector a single row.
inline Mat model_matrix(const py::array& a, const char* name) {
    if (a.ndim() > 2) throw py::value_error(std::string(name) + " must have at most two dimensions");
    return to_mat(py::module_::import("numpy").attr("atleast_2d")(a));
}

// A sampling time: a real number (text is not one).
inline double sampling_time(py::handle Ts) {
    if (py::isinstance<py::str>(Ts) || py::isinstance<py::bytes>(Ts))
        throw py::type_error("Ts must be a number, not " + type_name(Ts));
    return py::float_(object(Ts));
}

// The conversion method by the first letter of method.lower(): 'z' (zero-order hold), 't'
// (bilinear transform), or 0 for anything else. An object without lower() raises AttributeError.
inline char method_letter(py::handle method) {
    const py::object lowered = object(method).attr("lower")();
    if (!py::isinstance<py::str>(lowered)) return 0;
    const std::string text = lowered.cast<std::string>();
    if (text.starts_with("z")) return 'z';
    if (text.starts_with("t")) return 't';
    return 0;
}

inline constexpr const char* conversion_method_message =
    "Conversion method wrong: must be 'zoh' or 'tustin'.";

}  // namespace qx::bind::models
