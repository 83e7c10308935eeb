/*
 * Serves the core's host calls from the interpreter. Each method takes the GIL on entry, then
 * hands its work to a Python object: the log call runs a small compiled expression so that loguru
 * sees a Python frame, and the random draws come from NumPy's global generator, so they depend on
 * what seeded it before.
 */
#include "common/host.hpp"

#include "common/arrays.hpp"

namespace qx::bind {

void PythonHost::print(const std::string& text) {
    py::gil_scoped_acquire gil;
    py::module_::import("sys").attr("stdout").attr("write")(text);
}

// The record is written from a Python frame whose globals name the origin's module and whose code
// bears its function's name (the file being the module's short name): loguru takes the record's
// name, module and function from that frame, and decides there whether the module's lines are
// enabled, so logger.disable("Qandrix") silences the package.
void PythonHost::log(qx::LogLevel level, const std::string& text) {
    py::gil_scoped_acquire gil;
    // Indexed by the level's integer value, so this order follows the order of LogLevel's values.
    static const char* const names[] = {"debug", "info", "warning", "error"};
    const py::module_ builtins = py::module_::import("builtins");
    const std::string module = origin_.module;
    // When the name has no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept: "Qandrix.felkrist" gives "felkrist" and "Qandrix" gives "Qandrix".
    const std::string file = module.substr(module.rfind('.') + 1);
    // The expression is compiled under the short file name, and its code object is renamed to the
    // origin's function, so the frame that eval creates reports that function.
    const py::object code = builtins.attr("compile")("write(text)", file, "eval")
                                .attr("replace")(py::arg("co_name") = origin_.function,
                                                 py::arg("co_qualname") = origin_.function);
    py::dict globals;
    globals["__name__"] = module;
    globals["write"] = py::module_::import("loguru").attr("logger").attr(names[static_cast<int>(level)]);
    globals["text"] = text;
    // Evaluating with these globals makes loguru's caller frame carry the origin's module as
    // __name__.
    builtins.attr("eval")(code, globals);
}

void PythonHost::progress(double percent) {
    py::gil_scoped_acquire gil;
    py::module_::import(progress_module_).attr("pacegauge")(percent);
}

void PythonHost::progress_delta(double delta) {
    py::gil_scoped_acquire gil;
    py::module_::import(progress_module_).attr("pacegauge_delta")(delta);
}

void PythonHost::warn(qx::WarningKind kind, const std::string& text) {
    py::gil_scoped_acquire gil;
    py::object category;
    switch (kind) {
        case qx::WarningKind::user: category = py::reinterpret_borrow<py::object>(PyExc_UserWarning); break;
        case qx::WarningKind::runtime: category = py::reinterpret_borrow<py::object>(PyExc_RuntimeWarning); break;
        case qx::WarningKind::linalg: category = py::module_::import("scipy.linalg").attr("LinAlgWarning"); break;
        case qx::WarningKind::bad_coefficients:
            category = py::module_::import("scipy.signal").attr("BadCoefficients");
            break;
    }
    // With stack level 1 the warning points at the current Python frame. A negative result means a
    // warnings filter turned the warning into an error, which is rethrown.
    if (PyErr_WarnEx(category.ptr(), text.c_str(), 1) < 0) throw py::error_already_set();
}

void print_line(const std::string& text) {
    py::gil_scoped_acquire gil;
    // Ends the progress bar's line before the text is printed.
    py::module_::import("Qandrix.pacegauge").attr("finish_line")();
    py::print(text);
}

void check_signals() {
    py::gil_scoped_acquire gil;
    // A negative result means a signal handler raised, for example KeyboardInterrupt.
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

void PythonHost::check_interrupt() { check_signals(); }

void PythonHost::random_seed(std::uint32_t seed) {
    py::gil_scoped_acquire gil;
    // Seeding NumPy's global generator fixes the sequence that the next rand and randn calls draw.
    py::module_::import("numpy.random").attr("seed")(seed);
}

Vec PythonHost::random_uniform(Index n) {
    py::gil_scoped_acquire gil;
    return to_vec(as_float_array(py::module_::import("numpy.random").attr("rand")(n)));
}

Vec PythonHost::random_normal(Index n) {
    py::gil_scoped_acquire gil;
    return to_vec(as_float_array(py::module_::import("numpy.random").attr("randn")(n)));
}

}  // namespace qx::bind
