#include "common/entry.hpp"

#include <pybind11/options.h>

#include "common/host.hpp"
#include "common/signature.hpp"
#include "qx/dataprep.hpp"

namespace qx::bind {

py::int_ to_int(py::handle value, const char* name) {
    if (!PyNumber_Check(value.ptr())) throw argument_type_error(name, "int", value);
    PyObject* converted = PyNumber_Long(value.ptr());
    if (!converted) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(converted);
}

std::int64_t int64_of(const py::int_& value) {
    const long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals_one(py::handle value) {
    const int t = PyObject_RichCompareBool(value.ptr(), py::int_(1).ptr(), Py_EQ);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

void require_type(py::handle value, PyTypeObject* type, const char* name, const char* expected) {
    if (Py_TYPE(value.ptr()) != type) throw argument_type_error(name, expected, value);
}

std::string traceback_text(const py::error_already_set& e) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(e.value());
    return py::str("").attr("join")(lines).cast<std::string>();
}

std::string screening_message(const Mat& mv, py::handle MVname, const char* pair_advice) {
    const MvDataCheck check = without_gil([&] { return check_mv_data(mv); });
    const auto name = [&](Index k) { return py::str(MVname[py::int_(k)]).cast<std::string>(); };
    if (!check.constant.empty()) {
        std::string text = "MV ";
        for (const Index k : check.constant) text += name(k) + " ";
        return text + "(almost) constant. Deselect it!";
    }
    if (!check.correlated.empty()) {
        std::string text = "MVs ";
        for (const auto& [i, j] : check.correlated) text += name(i) + " and " + name(j) + " ";
        return text + "(almost) 100% correlated.  " + pair_advice;
    }
    return {};
}

py::object import_name(const char* module, const char* name) {
    py::module_ m = py::module_::import(module);
    if (!py::hasattr(m, name))
        throw py::import_error(std::string("cannot import name '") + name + "' from '" + module + "'");
    return m.attr(name);
}

void def_exported_entry(py::module_& m, const char* name,
                        py::object (*body)(const py::args&, const py::kwargs&), const char* doc) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function raw(body, py::name(name), py::scope(m), doc);
    py::object wrapper = m.attr("auto_save_params")(raw);
    // A built-in function's qualified name has its binding record's type in front; the wrapper
    // names the module function it is, so that it pickles by reference.
    wrapper.attr("__qualname__") = name;
    m.attr(name) = wrapper;
}

void raise_sequential_failure(py::error_already_set& e, qx::Host& host) {
    if (!e.matches(PyExc_Exception)) throw;
    host.log(LogLevel::error, "Sequential execution failed: " + traceback_text(e));
    py::raise_from(e, PyExc_RuntimeError, "Sequential execution failed.");
    throw py::error_already_set();
}

}  // namespace qx::bind
