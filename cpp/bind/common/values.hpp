// Single Python values as the interpreter reads them: whole numbers, floats, truth values,
// comparisons and the unpacking of a pair. Every failure raises the exception the interpreter raises for it,
// unless a function says otherwise.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

// A new reference returned by the C API, or the Python error it set.
py::object steal_or_throw(PyObject* result);

// An owning object for a borrowed handle, for the object API (attribute calls, conversions).
inline py::object object(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// ---- whole numbers ----

// int(obj): 4.7 gives 4, "300" gives 300.
py::int_ python_int(py::handle obj);

// int(value) for an integer parameter: any number (fractions truncated toward zero, True as 1);
// anything else raises "Argument '<name>' has incorrect type (expected int, got <type>)".
[[nodiscard]] py::int_ to_int(py::handle value, const char* name);

// operator.index(obj): integers and NumPy integers only (a float raises TypeError).
py::int_ python_index(py::handle obj);

// `value` as a 64-bit integer. Beyond that range OverflowError, with the interpreter's text or,
// where one is given, `overflow_text`.
[[nodiscard]] std::int64_t int64_of(const py::int_& value, const char* overflow_text = nullptr);

// `value` as a 64-bit integer where a value beyond the range only has to stay beyond it: `below`
// for values under the range, `above` for values over it.
std::int64_t clamped_int64(const py::int_& value, std::int64_t below, std::int64_t above);

// operator.index(obj) as a 64-bit integer.
std::int64_t whole_number(py::handle obj);

// operator.index(obj) as an index; a value beyond the index range raises `overflow_error`
// (PyExc_OverflowError or PyExc_IndexError) "cannot fit 'int' into an index-sized integer".
Index index_argument(py::handle obj, PyObject* overflow_error);

// ---- floats ----

// float(obj) as the C API reads a float argument (__float__, or __index__ for integers).
double float_of(py::handle obj);

// ---- truth values and comparisons ----

// The truth value of any object (its own error when the test fails).
[[nodiscard]] bool truth(py::handle value);

// `a <op> b` as the interpreter compares (op: Py_LT, Py_GE ...), its result's truth value taken;
// objects that do not compare raise TypeError.
bool compares(py::handle a, int op, py::handle b);

// value == 1 as Python compares it.
bool equals_one(py::handle value);

// ---- lengths and shapes ----

// IndexError unless `entries` (names or flags, one per column, CV or MV) holds at least `needed`
// items, worded in the caller's terms: "MVname has 1 entry for the 2 columns of MVdata: one each is
// needed" for `needed` 2 and `of_what` "columns of MVdata". A shorter list would leave the later
// items without an entry, or give them another's. An object without a length raises TypeError
// "CV_INT must hold an entry for each of the columns of CVdata, not int".
void require_entries(py::handle entries, Index needed, const char* entries_arg, const char* of_what);

// "CVdata must be two-dimensional, N x ny (one column per CV), got shape (1500,)": the refusal of
// the array `array`, given as `name`, for its number of dimensions; `layout` says what its rows
// and columns hold.
std::string dimensions_text(py::handle array, const char* name, const char* layout);

// ---- pairs ----

// `first, second = obj`, with the interpreter's errors: TypeError "cannot unpack non-iterable <type>
// object", ValueError "not enough values to unpack (expected 2, got <n>)" or "too many values to
// unpack (expected 2)" (read no further than the third item).
std::pair<py::object, py::object> unpack_pair(py::handle obj);

}  // namespace qx::bind
