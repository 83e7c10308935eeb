#include "common/signature.hpp"

#include <memory>
#include <stdexcept>

#include "common/arrays.hpp"
#include "common/values.hpp"
#include "common/wrappers.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx::bind {

namespace {

struct Function {
    std::string name;
    std::vector<Param> params;             // by position or keyword
    const char* extra_keywords = nullptr;  // the name of a final **kwargs
    Body body;
    std::size_t required = 0;

    std::string count_how(bool too_few) const {
        if (required == params.size()) return "exactly";
        return too_few ? "at least" : "at most";
    }

    Args bind(const py::args& args, const py::kwargs& kwargs) const {
        const std::size_t given = args.size();
        if (given > params.size())
            throw positional_count_error(name.c_str(), count_how(false).c_str(), params.size(), given);
        std::vector<py::object> values(params.size());
        for (std::size_t i = 0; i < given; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
        py::dict extra;
        for (auto item : kwargs) {
            const std::string key = py::str(item.first);
            std::size_t i = 0;
            while (i < params.size() && key != params[i].name) ++i;
            if (i == params.size() && extra_keywords) {
                extra[item.first] = item.second;
                continue;
            }
            if (i == params.size())
                throw py::type_error(name + "() got an unexpected keyword argument '" + key + "'");
            if (i < given) throw py::type_error(name + "() got multiple values for keyword argument '" + key + "'");
            values[i] = py::reinterpret_borrow<py::object>(item.second);
        }
        for (std::size_t i = given; i < params.size(); ++i) {
            if (values[i]) continue;
            if (!params[i].default_value)
                throw positional_count_error(name.c_str(), count_how(true).c_str(), required, i);
            values[i] = params[i].default_value;
        }
        if (extra_keywords) values.push_back(std::move(extra));
        return Args(std::move(values));
    }
};

std::string text_signature(const Function& fn) {
    std::string text = fn.name + "(";
    for (std::size_t i = 0; i < fn.params.size(); ++i) {
        if (i) text += ", ";
        text += fn.params[i].name;
        if (fn.params[i].default_value) text += "=" + std::string(py::repr(fn.params[i].default_value));
    }
    if (fn.extra_keywords) text += std::string(fn.params.empty() ? "" : ", ") + "**" + fn.extra_keywords;
    return text + ")\n--\n\n";
}

std::shared_ptr<Function> make_function(const char* name, std::vector<Param> params, Body body) {
    auto fn = std::make_shared<Function>();
    fn->name = name;
    if (!params.empty() && params.back().collects_keywords) {
        fn->extra_keywords = params.back().name;
        params.pop_back();
    }
    for (const Param& p : params)
        if (p.collects_keywords)
            throw std::invalid_argument(fn->name + "(): **" + p.name + " must come last");
    fn->params = std::move(params);
    // One pool of worker threads for the whole call: every parallel loop of the call, with the GIL
    // or without it, and of the package's functions it calls through Python, shares it.
    fn->body = [body = std::move(body)](const Args& args) {
        const qx::ParallelSection workers;
        return body(args);
    };
    while (fn->required < fn->params.size() && !fn->params[fn->required].default_value) ++fn->required;
    return fn;
}

// What a built-in function of `builtin_function` runs, and the method definition that CPython
// reads its name and help text from. Its __self__ is a module object, named as the module that
// binds the function, that owns these data: help() shows a built-in function whose __self__ is a
// module as a plain function, where one bound to another object is "method of ... instance", and
// pickle takes it by reference. The function object lets go of its __self__ last, so the
// definition outlives the function.
struct BuiltinData {
    std::shared_ptr<const Function> fn;
    std::string doc;  // text signature and help text
    PyMethodDef method{};
};

void free_builtin_data(void* holder);

PyModuleDef builtin_data_module = {.m_base = PyModuleDef_HEAD_INIT,
                                   .m_name = "compiled function data",
                                   .m_doc = nullptr,
                                   .m_size = sizeof(BuiltinData*),
                                   .m_methods = nullptr,
                                   .m_slots = nullptr,
                                   .m_traverse = nullptr,
                                   .m_clear = nullptr,
                                   .m_free = free_builtin_data};

BuiltinData*& builtin_data(PyObject* holder) {
    return *static_cast<BuiltinData**>(PyModule_GetState(holder));
}

void free_builtin_data(void* holder) { delete builtin_data(static_cast<PyObject*>(holder)); }

// A call of a built-in function, its C++ exceptions raised as pybind11's functions raise them.
PyObject* call_builtin(PyObject* holder, PyObject* args, PyObject* kwargs) {
    const Function& fn = *builtin_data(holder)->fn;
    try {
        const py::detail::loader_life_support conversions;
        const auto keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return fn.body(fn.bind(py::reinterpret_borrow<py::args>(args), keywords)).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The callable def_annotated binds. Its name, documentation, module and annotations live in the
// instance's __dict__, as a function's do; the signature is built when asked for.
struct AnnotatedFunction {
    std::shared_ptr<const Function> fn;
    std::vector<AnnotatedParam> params;
    const char* returns;
};

py::object call(const AnnotatedFunction& f, const py::args& args, const py::kwargs& kwargs) {
    return f.fn->body(f.fn->bind(args, kwargs));
}

py::object signature_of(const AnnotatedFunction& f) {
    const py::module_ inspect = py::module_::import("inspect");
    const py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const AnnotatedParam& p : f.params) {
        py::dict options;
        if (p.annotation) options["annotation"] = p.annotation;
        parameters.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"), **options));
    }
    py::dict options;
    if (f.returns) options["return_annotation"] = f.returns;
    return inspect.attr("Signature")(parameters, **options);
}

// The class is local to each module that binds such functions; the module does not show it. Its
// instances bind to an instance as functions do, which is also what makes help() read them as
// functions: their signature and help text rather than their repr.
void register_annotated_function(py::module_& m) {
    if (py::detail::get_local_type_info(typeid(AnnotatedFunction))) return;
    py::class_<AnnotatedFunction> type(m, "compiled_function", py::module_local(), py::dynamic_attr());
    type.def("__call__", &call)
        .def_property_readonly("__signature__", &signature_of)
        .def("__repr__", [](py::handle self) {
            return "<compiled function " + std::string(py::str(self.attr("__qualname__"))) + ">";
        });
    pickle_by_reference(type);
    bind_as_method(type);
    // Once the module no longer names the class, nothing but its own cycles would hold it until its
    // first function exists, and a garbage collection in between would free it while pybind11's type
    // registry of this module still points to it: the next function made would crash the import. The
    // registry lasts as long as the module's code, so the class is kept as long.
    type.inc_ref();
    py::delattr(m, "compiled_function");
}

}  // namespace

void def_annotated(py::module_& m, const char* name, std::vector<AnnotatedParam> params, const char* returns,
                   const char* doc, Body body) {
    register_annotated_function(m);
    std::vector<Param> plain;
    py::dict annotations;
    for (const AnnotatedParam& p : params) {
        plain.emplace_back(p.name);
        if (p.annotation) annotations[p.name] = p.annotation;
    }
    if (returns) annotations["return"] = returns;
    std::shared_ptr<const Function> fn = make_function(name, std::move(plain), std::move(body));
    py::object function = py::cast(AnnotatedFunction{std::move(fn), std::move(params), returns});
    function.attr("__name__") = name;
    function.attr("__qualname__") = name;
    function.attr("__module__") = m.attr("__name__");
    function.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
    function.attr("__annotations__") = annotations;
    m.attr(name) = function;
}

py::object builtin_function(py::module_& m, const char* name, std::vector<Param> params, const char* doc,
                            Body body) {
    auto data = std::make_unique<BuiltinData>();
    data->fn = make_function(name, std::move(params), std::move(body));
    data->doc = text_signature(*data->fn) + (doc ? doc : "");
    // A function with keywords is stored as a PyCFunction, by way of a function pointer of no type.
    const auto call = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_builtin));
    data->method = {data->fn->name.c_str(), call, METH_VARARGS | METH_KEYWORDS, data->doc.c_str()};
    const py::object module_name = m.attr("__name__");
    const py::object holder = steal_or_throw(PyModule_Create(&builtin_data_module));
    holder.attr("__name__") = module_name;
    PyMethodDef* method = &data->method;
    builtin_data(holder.ptr()) = data.release();
    return steal_or_throw(PyCFunction_NewEx(method, holder.ptr(), module_name.ptr()));
}

void def(py::module_& m, const char* name, std::vector<Param> params, const char* doc, Body body) {
    m.add_object(name, builtin_function(m, name, std::move(params), doc, std::move(body)), true);
}

py::type_error argument_type_error(const char* argument, const char* expected, py::handle got) {
    return py::type_error(std::string("Argument '") + argument + "' has incorrect type (expected " + expected +
                          ", got " + type_name(got) + ")");
}

py::type_error positional_count_error(const char* function, const char* how, std::size_t count,
                                      std::size_t given) {
    return py::type_error(std::string(function) + "() takes " + how + " " + std::to_string(count) +
                          " positional argument" + (count == 1 ? "" : "s") + " (" + std::to_string(given) +
                          " given)");
}

}  // namespace qx::bind
