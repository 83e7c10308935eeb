// Argument handling shared by the bindings of the model conversion and response modules.
#pragma once

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "common/signature.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/models/statespace.hpp"
#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx::bind::models {

namespace py = pybind11;

// A, B, C and D of a state-space model, args[0] to args[3], as float64 arrays (numpy.asarray, in
// that order).
std::array<py::array, 4> model_arrays(const Args& args);

// A number of samples as int() reads it (4.7 gives 4, "300" gives 300); beyond 64 bits
// OverflowError "Python int too large to convert to C long long".
std::int64_t sample_count(py::handle obj);

// A matrix of a state-space model as SciPy's state-space construction reads it: a number becomes
// 1 x 1 and a vector a single row; more than two dimensions raise ValueError.
Mat model_matrix(const py::array& a, const char* name);

// D as the simulation of a step reads it: two-dimensional (IndexError for fewer dimensions, as
// indexing it twice raises; ValueError for more) with at least `columns` columns (ValueError
// "U and D not compatible").
void check_feedthrough(const py::array& D, Index columns);

// A sampling time: a real number (text is not one: TypeError "Ts must be a number, not str").
double sampling_time(py::handle Ts);

// The dimensions of an array as the model's shape check reads them.
MatrixShape shape_of(const py::array& a);

// One direction of the state-space conversion between continuous and discrete time: the core work
// of each method, run without the GIL.
struct StateSpaceConversion {
    // Zero-order hold: (A, B) converted, warnings reported to `warnings`; C and D are returned as
    // copies.
    std::function<std::pair<Mat, Mat>(const Mat& A, const Mat& B, double Ts, WarningSink& warnings)>
        zero_order_hold;
    // The bilinear transform (Tustin) of the whole model.
    std::function<StateSpace(const StateSpace& model, double Ts)> bilinear;
};

// Binds the conversion `name`(A, B, C, D, Ts, Method="zoh") on `m`, returning (A, B, C, D) of the
// converted model. A, B, C and D are taken as float64 arrays, A and B two-dimensional (ValueError
// of unpacking a shape otherwise); Method is read by the first letter of Method.lower(), 'z...'
// for zero-order hold (C and D then as they are) or 't...' for the bilinear transform (C and D
// two-dimensional), anything else raising ValueError "Conversion method wrong: must be 'zoh' or
// 'tustin'."; Ts is read last.
void def_conversion(py::module_& m, const char* name, StateSpaceConversion conversion, const char* doc);

}  // namespace qx::bind::models
