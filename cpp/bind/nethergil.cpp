// Parameter export: the matrix form of CV slices and the decorator that records the arguments of
// a call in a pickle file and a MAT-file before running it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "common/wrappers.hpp"
#include "qx/files/export.hpp"

namespace qx::bind {

namespace {

// The module's own namespace, read at call time like the globals of a Python module.
py::module_ self_module() { return py::module_::import("Qandrix.nethergil"); }

// One cell of an integer matrix as NumPy assigns it: Python ints as they are, everything else
// through NumPy's own conversion (floats truncated toward zero, texts parsed, None refused).
std::int64_t matrix_cell(py::handle value, py::array_t<std::int64_t>& scratch) {
    if (PyLong_CheckExact(value.ptr())) return int64_of(py::reinterpret_borrow<py::int_>(value));
    scratch.attr("__setitem__")(py::tuple(), value);
    return *scratch.data();
}

py::object convert_cv_slice(py::handle cv_slice) {
    const auto num_cv = static_cast<Index>(py::len(cv_slice));
    std::vector<py::object> cvs;
    Index max_rows = 0;
    for (py::handle cv : cv_slice) {
        max_rows = std::max(max_rows, static_cast<Index>(py::len(cv)));
        cvs.push_back(py::reinterpret_borrow<py::object>(cv));
    }
    py::array_t<std::int64_t> scratch(std::vector<py::ssize_t>{});
    const py::int_ end_mark(-1);
    std::vector<std::vector<CvInterval>> intervals;
    for (const py::object& cv : cvs) {
        auto& rows = intervals.emplace_back();
        for (py::handle interval : cv) {
            auto [start, end] = unpack_pair(interval);
            if (compares(start, Py_EQ, end_mark)) {
                rows.emplace_back();
            } else {
                const std::int64_t first = matrix_cell(start, scratch);
                rows.emplace_back(std::pair{first, matrix_cell(end, scratch)});
            }
        }
    }
    return from_imat(cv_slice_matrix(max_rows, num_cv, intervals));
}

// The MAT-file's variables: the arguments in order without the switch, None as an empty matrix
// and the CV slices in matrix form (a matrix given as such is stored as it is).
py::dict matlab_variables(const py::dict& all_params) {
    py::dict variables;
    const py::object ndarray = self_module().attr("np").attr("ndarray");
    for (auto [key, value] : all_params) {
        const std::string name = py::str(key);
        if (name == "export_file") continue;
        if (value.is_none()) {
            variables[key] = py::list();
        } else if (name == "CVslice") {
            const bool matrix_form =
                py::type::handle_of(value).is(ndarray) && value.attr("ndim").cast<int>() == 2;
            variables[key] =
                matrix_form ? py::reinterpret_borrow<py::object>(value) : convert_cv_slice(value);
        } else {
            variables[key] = value;
        }
    }
    return variables;
}

// Rethrows the exception being handled. An OSError of a failed write (a full disk) names the file
// it was for, as every other failure of the export does.
[[noreturn]] void rethrow_naming(const std::string& path) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        const py::object error = e.value();
        if (e.matches(PyExc_OSError) && !error.attr("errno").is_none() && error.attr("filename").is_none())
            error.attr("filename") =
                py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path.c_str()));
        throw;
    }
}

// Writes through a buffered Python file object on the staged descriptor. The object is closed
// (its buffer flushed, the descriptor left open) before the descriptor can be discarded, even when
// a traceback keeps the object alive.
void write_to(const ExportFiles::Staged& staged, const std::function<void(const py::object&)>& write) {
    py::object file = py::module_::import("io").attr("open")(staged.fd, "wb", py::arg("closefd") = false);
    try {
        write(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // The first failure is the one to report.
        }
        rethrow_naming(staged.path);
    }
    try {
        file.attr("close")();
    } catch (...) {
        rethrow_naming(staged.path);
    }
}

// The module's name without its package path, as the export files record it.
py::object short_module_name(const py::handle func) {
    py::object module = py::getattr(func, "__module__", py::none());
    if (!py::isinstance<py::str>(module)) return module;
    return module.attr("rpartition")(".")[py::int_(2)];
}

// The C++ exceptions an export may raise, as the Python exceptions they stand for.
[[noreturn]] void rethrow_as_python(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const qx::Error& e) {
        set_core_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    throw py::error_already_set();
}

PythonHost export_log() { return PythonHost({"Qandrix.nethergil", "auto_save_params"}); }

void export_parameters(const py::module_& module, const py::object& func, const py::dict& all_params) {
    const ExportTime time = read_export_time();
    const std::string name = py::str(func.attr("__name__"));
    const std::string directory = working_directory() + "/export/debug";
    make_directories(directory);
    ExportFiles files(directory, name + "_" + time.stamp);

    py::dict parameters;
    for (auto [key, value] : all_params) parameters[key] = value;
    parameters["export_file"] = false;
    py::dict record;
    record["module"] = short_module_name(func);
    record["version"] = module.attr("__version__");
    record["function_name"] = func.attr("__name__");
    record["parameters"] = parameters;
    record["export_time"] = time.iso;
    const py::object dump = module.attr("pickle").attr("dump");
    write_to(files.stage("p_", ".pkl"), [&](const py::object& file) { dump(record, file); });

    // A MAT-file that cannot be written leaves the complete pickle file on its own.
    std::exception_ptr mat_failure;
    try {
        const py::dict variables = matlab_variables(all_params);
        const py::object savemat = module.attr("savemat");
        const ExportFiles::Staged staged = files.stage("m_", ".mat");
        try {
            write_to(staged, [&](const py::object& file) { savemat(file, variables, py::arg("format") = "5"); });
        } catch (...) {
            files.discard_last();
            throw;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mat_failure = std::current_exception();
    } catch (...) {
        mat_failure = std::current_exception();
    }
    without_gil([&] { files.place(); });
    if (mat_failure) std::rethrow_exception(mat_failure);
    export_log().log(LogLevel::info, "Successfully exported parameters for " + name);
}

// An export never stops the call: an ordinary exception is reported and the call goes on.
void export_guarded(const py::module_& module, const py::object& func, const py::dict& all_params) {
    try {
        try {
            export_parameters(module, func, all_params);
        } catch (...) {
            rethrow_as_python(std::current_exception());
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::module_::import("traceback").attr("print_exception")(e.value());
        export_log().log(LogLevel::warning, "Failed to export parameters for " +
                                                std::string(py::str(func.attr("__name__"))) + ": " +
                                                std::string(py::str(e.value())));
    }
}

// The callable auto_save_params returns; functools gives it the wrapped function's attributes.
struct SavingWrapper {
    py::object func;

    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        const py::module_ module = self_module();
        py::object bound = module.attr("inspect").attr("signature")(func).attr("bind")(*args, **kwargs);
        bound.attr("apply_defaults")();
        const py::dict all_params = bound.attr("arguments");
        const py::object should_export =
            all_params.contains("export_file") ? py::object(all_params["export_file"]) : py::bool_(false);
        if (truth(should_export)) export_guarded(module, func, all_params);
        return func(*args, **kwargs);
    }
};

// The wrapped function is held in C++, so the garbage collector is told about it.
void track_wrapped_function(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
        if (const int result = py::detail::pybind11_traverse(self, visit, arg)) return result;
        if (py::detail::is_holder_constructed(self))
            Py_VISIT(py::cast<SavingWrapper&>(py::handle(self)).func.ptr());
        return 0;
    };
    type->tp_clear = [](PyObject* self) {
        py::detail::pybind11_clear(self);
        if (py::detail::is_holder_constructed(self))
            py::cast<SavingWrapper&>(py::handle(self)).func = py::none();
        return 0;
    };
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(nethergil, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() =
        "Recording the arguments of a call for later analysis. The entry function auto_save_params decorates "
        "a function, as it does quellant and estdelayon, so that a call with export_file=True first writes "
        "its arguments to export/debug as a pickle and a MAT-file; convert_to_matlab_format gives CVslice "
        "the matrix form of the MAT-file. The numerical toolkit of the package is Qandrix.tools.";
    import_names(m,
                 "import functools\n"
                 "from pathlib import Path\n"
                 "from loguru import logger\n"
                 "from scipy.io import savemat\n"
                 "import inspect\n"
                 "from Qandrix import __version__\n"
                 "import pickle\n"
                 "from datetime import datetime\n"
                 "import numpy as np");

    const py::object wrapper_type = py::class_<SavingWrapper>(m, "_SavingWrapper", py::dynamic_attr(),
                                                              py::custom_type_setup(track_wrapped_function))
                                        .def("__call__", &SavingWrapper::call);
    bind_as_method(wrapper_type);
    pickle_by_reference(wrapper_type);

    // The examples of the help texts run as doctests (tests/test_help_texts.py).
    def(m, "convert_to_matlab_format", {"cv_slice"},
        R"doc(Turn CV slices into the matrix form of the MAT-file export.

auto_save_params stores a CVslice argument in this form in the MAT-file it writes.

Parameters
----------
cv_slice : sequence
    Per CV a sequence of excluded [start, end] pairs, as quellant's CVslice; a CV's entry may
    also be a k x 2 array. The values are converted as NumPy assigns them to an integer matrix
    (fractions truncated toward zero).

Returns
-------
matrix : numpy.ndarray
    max_rows x 2*ny integer matrix, max_rows the most pairs of a CV: columns 2k and 2k + 1 hold
    the starts and ends of CV k, one pair per row in list order. A pair starting with -1 and the
    rows that a CV does not fill hold -1.

Raises
------
TypeError
    A CV entry or a pair that is not a sequence, a value that is not a number.
ValueError
    A pair without exactly two values.

Examples
--------
>>> from Qandrix.nethergil import convert_to_matlab_format
>>> convert_to_matlab_format([[[100, 200], [700, 800]], [[150, 200]], [[-1, -1]]])
array([[100, 200, 150, 200,  -1,  -1],
       [700, 800,  -1,  -1,  -1,  -1]])
)doc",
        [](const Args& args) { return convert_cv_slice(args[0]); });
    def(m, "auto_save_params", {"func"},
        R"doc(Decorate a function so that a call can record its arguments.

A call of the returned wrapper with export_file true first writes every argument, bound to the
function's signature with its defaults, to export/debug/p_<name>_<time>.pkl (a pickle of module,
version, function name, parameters and time) and export/debug/m_<name>_<time>.mat (MAT format 5,
CVslice in matrix form) under the working directory; then it calls the function with the
arguments as given. A failed export is printed and logged and does not stop the call.

Parameters
----------
func : callable
    The function; it must take the arguments of its calls, export_file among them where the
    export is wanted.

Returns
-------
wrapper : callable
    Calls func and returns its result unchanged; carries func's name, docstring and signature.

Examples
--------
>>> from Qandrix.nethergil import auto_save_params
>>> def scaled(X, factor, export_file=False):
...     """X times factor."""
...     return X * factor
>>> recorded = auto_save_params(scaled)
>>> recorded(3, 2), recorded.__name__, recorded.__doc__
(6, 'scaled', 'X times factor.')
)doc",
        [](const Args& args) {
            const auto func = py::reinterpret_borrow<py::object>(args[0]);
            py::object wrapper = py::cast(SavingWrapper{func});
            return self_module().attr("functools").attr("wraps")(func)(wrapper);
        });
}
