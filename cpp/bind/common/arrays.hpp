// Conversions between Python objects, NumPy arrays and the core's Eigen types. All shapes are
// checked here or by the caller before any element is read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

// numpy.asarray(obj, dtype=float64): lists and other array-likes are accepted, NumPy's own errors
// reach the caller unchanged. The result may share memory with obj.
[[nodiscard]] py::array as_float_array(py::handle obj);

// numpy.asarray(obj) without a type change.
py::array as_array(py::handle obj);

// as_float_array for a value that a real model computes with: complex values raise TypeError
// "<name> must hold real numbers, not complex ones" instead of losing their imaginary part.
py::array real_float_array(py::handle obj, const char* name);

// float(obj) for a number that a real model computes with; complex numbers are refused as above.
double real_number(py::handle obj, const char* name);

// obj itself, which must already be a NumPy array (no conversion): anything else raises
// AttributeError, with the text of a missing `shape` where it has none, and saying that it is not
// a NumPy array where it has one (a DataFrame).
py::array require_ndarray(py::handle obj);

// The two sizes of a two-dimensional array's shape; other dimensions raise the ValueError of
// unpacking a shape into two names.
[[nodiscard]] std::pair<Index, Index> unpack_shape2(const py::array& a);

// Size `axis` of the shape; a missing axis raises IndexError ("tuple index out of range").
[[nodiscard]] Index shape_at(const py::array& a, py::ssize_t axis);

// Copies of float64 arrays into Eigen (any strides). to_mat needs exactly two dimensions,
// to_vec exactly one; flatten reads any array in row (C) order, flatten_fortran in column order.
Mat to_mat(const py::array& a);
Vec to_vec(const py::array& a);
Vec flatten(const py::array& a);
// Whole numbers of any array-like, fractions truncated toward zero; ValueError "<what> must hold
// finite whole numbers" for a value that is not finite or lies beyond the 64-bit range.
IVec whole_numbers(py::handle obj, const char* what);
Vec flatten_fortran(const py::array& a);
CMat to_cmat(const py::array& a);  // complex128 array of two dimensions

// How matrix_argument words its refusal of an array with another number of dimensions.
enum class DimensionRefusal {
    plain,    // "<name> must be a two-dimensional array"
    counted,  // "<name> must be a two-dimensional matrix, not of <n> dimensions"
};

// A float64 argument that must have exactly two dimensions, as a matrix; others raise ValueError.
Mat matrix_argument(const py::array& values, const char* name,
                    DimensionRefusal refusal = DimensionRefusal::plain);

// New C-contiguous NumPy arrays.
py::array from_mat(const Mat& m);
py::array from_cmat(const CMat& m);
py::array from_vec(const Vec& v);
py::array from_cvec(const CVec& v);
py::array column(const Vec& v);  // N x 1

// as_float_array(obj) in a layout that the core can view without a copy: where the strides are
// not whole, non-negative numbers of aligned elements (a field of a structured array, a reversed
// view), a C-ordered copy.
py::array viewable_float_array(py::handle obj);

// Views of a float64 array of one dimension (a column) or two, without a copy, for the core to read
// or to fill: an array from viewable_float_array, or a new one such as a result NumPy allocated
// for the core to write into. A view is valid while the array lives.
Eigen::Map<const Mat, 0, AnyStride> matrix_view(const py::array& a);
Eigen::Map<Mat, 0, AnyStride> writable_view(py::array& a);

// Python's own spelling of an object's type, e.g. "list", "numpy.ndarray".
std::string type_name(py::handle obj);

}  // namespace qx::bind
