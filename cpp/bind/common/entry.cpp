#include "common/entry.hpp"

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/dataprep.hpp"
#include "qx/identify.hpp"

namespace qx::bind {

void require_type(py::handle value, PyTypeObject* type, const char* name, const char* expected) {
    if (Py_TYPE(value.ptr()) != type) throw argument_type_error(name, expected, value);
}

std::string traceback_text(const py::error_already_set& e) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(e.value());
    return py::str("").attr("join")(lines).cast<std::string>();
}

std::string screening_message(const Mat& mv, py::handle MVname, const char* pair_advice) {
    const MvDataCheck check = without_gil([&] { return screen_mv_data(mv); });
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

std::vector<std::string> name_texts(py::handle names) {
    std::vector<std::string> out;
    for (py::handle name : names) out.push_back(py::str(name).cast<std::string>());
    return out;
}

void def_exported_entry(py::module_& m, const char* name, std::vector<Param> params, const char* doc,
                        Body body) {
    params.emplace_back("export_file", py::bool_(false));
    params.push_back(Param::extra_keywords("kwargs"));
    const py::cpp_function raw = builtin_function(m, name, std::move(params), doc, std::move(body));
    py::object wrapper = m.attr("auto_save_params")(raw);
    // A built-in function's qualified name has its binding record's type in front; the wrapper
    // names the module function it is, so that it pickles by reference.
    wrapper.attr("__qualname__") = name;
    m.attr(name) = wrapper;
}

void run_sequential_step(const std::function<void()>& step, qx::Host& host) {
    const py::cpp_function runner(step);
    try {
        runner();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        host.log(LogLevel::error, "Sequential execution failed: " + traceback_text(e));
        py::raise_from(e, PyExc_RuntimeError, "Sequential execution failed.");
        throw py::error_already_set();
    }
}

py::dict keyword_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping);
    if (!PyMapping_Check(mapping.ptr()) || !py::hasattr(mapping, "keys"))
        throw py::type_error("argument after ** must be a mapping, not " + type_name(mapping));
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

py::object highpass_band_for(const Args& args) {
    return py::float_(qx::highpass_band(int64_of(to_int(args[0], "N"))));
}

}  // namespace qx::bind
