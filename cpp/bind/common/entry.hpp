// Argument handling shared by the entry functions of the drivers: exact-type checks, the MV
// screening text and the failure of a sequential run.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/signature.hpp"
#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

// The argument's type error unless `value` is exactly of `type`.
void require_type(py::handle value, PyTypeObject* type, const char* name, const char* expected);

// The printable traceback of a caught Python exception.
std::string traceback_text(const py::error_already_set& e);

// The refusal text for (almost) constant or collinear MVs of `mv`, named from MVname; a pair
// sentence ends with `pair_advice`. Empty when the data pass.
std::string screening_message(const Mat& mv, py::handle MVname, const char* pair_advice);

// `from <module> import <name>`, with the import statement's error for a missing name.
py::object import_name(const char* module, const char* name);

// Binds the entry function `name` of `m` as def does, wrapped by the auto_save_params already bound
// on `m`.
void def_exported_entry(py::module_& m, const char* name, std::vector<Param> params, const char* doc, Body body);

// Logs "Sequential execution failed: <traceback>" through `host` and raises RuntimeError
// "Sequential execution failed." from the exception; other (non-Exception) errors pass on
// unchanged. Call it from the handler of `e`.
[[noreturn]] void raise_sequential_failure(py::error_already_set& e, qx::Host& host);

}  // namespace qx::bind
