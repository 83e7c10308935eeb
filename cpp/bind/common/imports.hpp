// The imports of a module body: the names a Python module of the package would import, bound on
// the extension module that stands for it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace qx::bind {

namespace py = pybind11;

// `from <module> import <name>`, with the import statement's error for a missing name.
py::object import_name(const char* module, const char* name);

// Runs the import statements in `statements`, one a line, binding what each binds on `m` in
// order: "import <module>", "import <module> as <alias>" and "from <module> import <name>, ...".
void import_names(py::module_& m, std::string_view statements);

}  // namespace qx::bind
