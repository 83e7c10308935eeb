// What the package's callable objects that are not built-in functions (decorator wrappers,
// annotated functions) share with Python functions.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::bind {

namespace py = pybind11;

// Instances of the class `type` pickle by reference, as functions do: by their __module__ and
// __qualname__, so that unpickling gives back the very object the module holds.
void pickle_by_reference(py::handle type);

// An instance of the class `type` read from a class is bound to the instance it is read through,
// as a function is, so that it can decorate methods.
void bind_as_method(py::handle type);

}  // namespace qx::bind
