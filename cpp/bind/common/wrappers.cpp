/*
 * Gives the instances of a given class the pickling and binding behaviour of Python functions.
 */
#include "common/wrappers.hpp"

namespace qx::bind {

void pickle_by_reference(py::handle type) {
    type.attr("__reduce__") = py::cpp_function([](py::handle self) { return self.attr("__qualname__"); },
                                               py::name("__reduce__"), py::is_method(type));
}

void bind_as_method(py::handle type) {
    type.attr("__get__") = py::cpp_function(
        [](py::object self, py::object instance, py::object) -> py::object {
            // Read through the class itself, the object comes back unbound, as a function does;
            // otherwise types.MethodType binds it to the instance.
            if (instance.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self, instance);
        },
        py::name("__get__"), py::is_method(type), py::arg("instance"), py::arg("owner") = py::none());
}

}  // namespace qx::bind
