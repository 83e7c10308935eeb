/*
 * Reads single Python values through the C API and turns each failure into a C++ exception that
 * carries the interpreter's pending error, so pybind11 raises it unchanged. The integer readers go
 * through int() or operator.index() first and then narrow the result to 64 bits or to an index.
 * The length and unpacking helpers reword only TypeError and let other errors through.
 */
#include "common/values.hpp"

#include <string>

#include "common/arrays.hpp"
#include "common/signature.hpp"

namespace qx::bind {

py::object steal_or_throw(PyObject* result) {
    // A null result means the call has set a Python error; error_already_set takes it over for
    // pybind11 to raise again.
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::int_ python_int(py::handle obj) {
    // The new reference is stolen once and released into int_, so its count stays at one.
    return py::reinterpret_steal<py::int_>(steal_or_throw(PyNumber_Long(obj.ptr())).release());
}

py::int_ to_int(py::handle value, const char* name) {
    if (!PyNumber_Check(value.ptr())) throw argument_type_error(name, "int", value);
    return python_int(value);
}

py::int_ python_index(py::handle obj) {
    return py::reinterpret_steal<py::int_>(steal_or_throw(PyNumber_Index(obj.ptr())).release());
}

std::int64_t int64_of(const py::int_& value, const char* overflow_text) {
    if (!overflow_text) {
        // -1 is also a valid result, so only a pending error marks a failure; here the
        // interpreter's own OverflowError text stays.
        const long long result = PyLong_AsLongLong(value.ptr());
        if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
        return result;
    }
    int overflow = 0;
    // This variant sets no error on overflow: it returns -1 and sets overflow to +1 or -1, so the
    // caller's text is raised instead.
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, overflow_text);
        throw py::error_already_set();
    }
    return result;
}

std::int64_t clamped_int64(const py::int_& value, std::int64_t below, std::int64_t above) {
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // For example, 2**70 gives above and -2**70 gives below.
    if (overflow > 0) return above;
    if (overflow < 0) return below;
    return result;
}

std::int64_t whole_number(py::handle obj) { return int64_of(python_index(obj)); }

Index index_argument(py::handle obj, PyObject* overflow_error) {
    // Passing overflow_error makes the C API raise that exception type when the value does not
    // fit, rather than clamp it.
    const Py_ssize_t value = PyNumber_AsSsize_t(python_index(obj).ptr(), overflow_error);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

double float_of(py::handle obj) {
    const double value = PyFloat_AsDouble(obj.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool compares(py::handle a, int op, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals_one(py::handle value) { return compares(value, Py_EQ, py::int_(1)); }

void require_entries(py::handle entries, Index needed, const char* entries_arg, const char* of_what) {
    const Py_ssize_t length = PyObject_Length(entries.ptr());
    if (length < 0) {
        // Only a missing length is reworded; an error raised inside __len__ passes through as it
        // is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string(entries_arg) + " must hold an entry for each of the " + of_what +
                             ", not " + type_name(entries));
    }
    const auto count = static_cast<Index>(length);
    if (count >= needed) return;
    throw py::index_error(std::string(entries_arg) + " has " + std::to_string(count) +
                          (count == 1 ? " entry" : " entries") + " for the " + std::to_string(needed) + " " +
                          of_what + ": one each is needed");
}

std::string dimensions_text(py::handle array, const char* name, const char* layout) {
    return std::string(name) + " must be two-dimensional, " + layout + ", got shape " +
           std::string(py::str(object(array).attr("shape")));
}

std::pair<py::object, py::object> unpack_pair(py::handle obj) {
    PyObject* iterator = PyObject_GetIter(obj.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name +
                             " object");
    }
    const auto it = py::reinterpret_steal<py::object>(iterator);
    py::object items[3];
    int count = 0;
    // At most three items are read, and the third only proves there are too many, so an endless
    // iterator still ends; a null from PyIter_Next means exhaustion unless an error is pending.
    for (; count < 3; ++count) {
        items[count] = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!items[count]) break;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (count < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    if (count > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace qx::bind
