// Module functions with a fixed parameter list: every parameter by position or keyword (and
// optionally a final **kwargs), defaults created once at load time, an inspect.signature-readable
// text signature, and the argument errors of compiled Python modules ("f() takes exactly 2
// positional arguments (1 given)").
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace qx::bind {

namespace py = pybind11;

struct Param {
    Param(const char* name) : name(name) {}  // required
    Param(const char* name, py::object default_value) : name(name), default_value(std::move(default_value)) {}
    // `**name`, last in the list: keywords that name no other parameter are accepted and collected
    // in a dict.
    static Param extra_keywords(const char* name) {
        Param p(name);
        p.collects_keywords = true;
        return p;
    }
    const char* name;
    py::object default_value;  // empty: the parameter is required
    bool collects_keywords = false;
};

// The bound arguments of one call, in parameter order (defaults filled in).
class Args {
public:
    explicit Args(std::vector<py::object> values) : values_(std::move(values)) {}
    py::handle operator[](std::size_t i) const { return values_[i]; }
    py::object object(std::size_t i) const { return values_[i]; }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<py::object> values_;
};

using Body = std::function<py::object(const Args&)>;

// Binds `name` on `m`. `doc` may be null for a function without a help text.
void def(py::module_& m, const char* name, std::vector<Param> params, const char* doc, Body body);

// The built-in function def binds, not yet bound on `m`: for callers that wrap it first. It is a
// function of the module `m` for help(), pickle and its __qualname__, as CPython's own are.
py::object builtin_function(py::module_& m, const char* name, std::vector<Param> params, const char* doc,
                            Body body);

// A required parameter with the annotation text inspect.signature shows for it (null: none).
struct AnnotatedParam {
    const char* name;
    const char* annotation = nullptr;
};

// Binds `name` on `m` as def does, but as a small callable that carries __signature__ (with the
// annotations, which a text signature cannot hold), __annotations__, __name__, __qualname__,
// __doc__ and __module__. `returns` annotates the result (null: none). Annotations are never
// checked.
void def_annotated(py::module_& m, const char* name, std::vector<AnnotatedParam> params, const char* returns,
                   const char* doc, Body body);

// "Argument 'U' has incorrect type (expected numpy.ndarray, got list)"
py::type_error argument_type_error(const char* argument, const char* expected, py::handle got);

// "f() takes exactly 2 positional arguments (1 given)"; `how` is "exactly", "at least" or "at most".
py::type_error positional_count_error(const char* function, const char* how, std::size_t count,
                                      std::size_t given);

}  // namespace qx::bind
