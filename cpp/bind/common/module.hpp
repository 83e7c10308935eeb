// Set-up every extension module of the package shares.
#pragma once

#include <pybind11/pybind11.h>

#include "qx/errors.hpp"

namespace qx::bind {

namespace py = pybind11;

// Fixes the blocking of the core's matrix products (qx/numerics/product_blocking.hpp) and adds the private
// function _product_blocking() to the module, which returns the sizes its products use; registers
// the translation of the core's exceptions for this module and records whether the interpreter runs
// with assertions on (sys.flags.optimize == 0) at import. Call first in every module's init.
void init_module(py::module_& m);

// Makes the drivers' memory budget the process's: every extension module links a core of its own,
// each with a budget of its own, so the first module of the drivers to be imported publishes the
// budget its core uses as a capsule, Qandrix._cv_budget, and each later one has its core use that
// budget. The capsule's name tags the budget's layout; a module that finds one of another tag, from
// another build, raises ImportError. Adds the private function _cv_budget_held() to the module, which
// returns the bytes held in the budget its calls count in. Call in the init of every module whose
// functions run CVs side by side (ConcurrentCvs).
void share_cv_budget(py::module_& m);

// Sets the Python error that the translation of `e` raises, for code that must handle it as a
// Python exception before it leaves the binding.
void set_core_error(const qx::Error& e);

// True when assertion checks run: the interpreter had assertions on when the module was imported.
bool assertions_enabled();

// Raises AssertionError(message) when assertions are on and `condition` is false.
void check_assertion(bool condition, const char* message);

}  // namespace qx::bind
