// Down-sampling rules: the factor, MATLAB-style rounding and the rescaling of CV slices.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/errors.hpp"
#include "qx/signals/downsampling.hpp"

namespace qx::bind {

namespace {

// One message shared by every refusal of a down-sampling factor.
constexpr const char* kFactorMessage = "Tfactor must be an integer >= 1";

// Python and NumPy booleans are refused first, because float(True) would otherwise pass as 1.0.
// Anything else goes through Python's float(). A TypeError or ValueError from float() becomes a
// ValueError with the factor message, chained to the original error, and other errors propagate
// unchanged.
py::object normalize_factor(py::handle value) {
    if (PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        throw py::value_error(kFactorMessage);
    PyObject* as_float = PyNumber_Float(value.ptr());
    if (!as_float) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            py::raise_from(PyExc_ValueError, kFactorMessage);
        }
        throw py::error_already_set();
    }
    // PyNumber_Float returned a float object here, so the unchecked macro can read it, and the
    // reference is released right after.
    const double v = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    // The core validates and normalises the double, and the result is handed back as a Python int;
    // steal_or_throw owns it and raises if creating it failed.
    return steal_or_throw(PyLong_FromDouble(qx::normalize_sampling_factor(v)));
}

py::object normalize_sampling_factor(const Args& args) { return normalize_factor(args[0]); }

// Values are flattened in row order, rounded by the core, then copied into an int32 array of the
// input's shape, so a 2 x 3 input gives a 2 x 3 result.
py::object matlab_round(const Args& args) {
    py::array values = as_float_array(args[0]);
    const Vec flat = flatten(values);
    const std::vector<std::int32_t> rounded = qx::matlab_round(flat);
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    py::array_t<std::int32_t> out(shape);
    std::copy(rounded.begin(), rounded.end(), out.mutable_data());
    return out;
}

// Only boolean, signed, unsigned and float dtypes pass; complex, object and string arrays raise
// TypeError. Each element is rescaled in float64, reshaped to the input's shape and cast back to
// its dtype, so an integer array stays integer.
py::object scale_matrix(const py::array& slices, double factor) {
    const char kind = slices.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error("CVslice matrix must hold real numbers, not " + std::string(py::str(slices.dtype())));
    Vec flat = flatten(as_float_array(slices));
    for (Index i = 0; i < flat.size(); ++i) flat[i] = scale_slice_number(flat[i], factor);
    py::object scaled = from_vec(flat).attr("reshape")(slices.attr("shape"));
    return scaled.attr("astype")(slices.dtype());
}

py::object scale_item(py::handle v, double factor) {
    // Values that do not compare >= 1 come back unchanged as Python ints. Larger ones are scaled:
    // with factor 3, sample 7 becomes ceil(7 / 3) = 3.
    if (!compares(v, Py_GE, py::int_(1))) return python_int(v);
    return steal_or_throw(PyLong_FromDouble(scale_slice_number(float_of(v), factor)));
}

// Only lists and tuples count as sequences; any other iterable is refused.
bool is_sequence(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// An array is rescaled as a whole. Otherwise the input must be a list or tuple of CVs, each a list
// or tuple of two-entry intervals, and a new nested list with the same structure is returned.
py::object scale_cv_slices(const Args& args) {
    py::handle slices = args[0];
    // `factor` is an integer parameter: other numbers are truncated by int(), anything else refused.
    const double factor = normalize_factor(to_int(args[1], "factor")).cast<double>();
    // The factor is checked before the type of the slices, so a bad factor fails even when the
    // slices are malformed too.
    if (py::isinstance<py::array>(slices)) return scale_matrix(py::reinterpret_borrow<py::array>(slices), factor);
    if (!is_sequence(slices)) throw py::type_error("CVslice must be a NumPy array or a nested list");
    py::list out;
    for (py::handle cv : slices) {
        if (!is_sequence(cv)) throw py::value_error("Each CVslice entry must be a list of intervals");
        py::list intervals;
        for (py::handle interval : cv) {
            // Every interval needs exactly two entries; a string is neither list nor tuple and is
            // refused.
            if (!is_sequence(interval) || py::len(interval) != 2)
                throw py::value_error("Each CVslice interval must contain two indexes");
            py::list pair;
            for (py::handle v : interval) pair.append(scale_item(v, factor));
            intervals.append(pair);
        }
        out.append(intervals);
    }
    return out;
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(sampling, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def_annotated(m, "normalize_sampling_factor", {{"value", "Any"}}, "int",
                  "The down-sampling factor as a plain integer >= 1; anything else raises ValueError.",
                  normalize_sampling_factor);
    def_annotated(m, "matlab_round", {{"values", "Any"}}, "np.ndarray",
                  "Round halves away from zero; returns an int32 array of the input's shape. NaN,\n"
                  "infinite values and results outside the 32-bit range raise ValueError.",
                  matlab_round);
    def_annotated(m, "scale_cv_slices", {{"slices", "Any"}, {"factor", "int"}}, nullptr,
                  "CV slices at the down-sampled rate: every sample number v >= 1 becomes\n"
                  "ceil(v / factor). Nested lists come back as new nested lists of integers, arrays\n"
                  "as new arrays of their type.",
                  scale_cv_slices);
}
