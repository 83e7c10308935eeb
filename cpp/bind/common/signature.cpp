#include "common/signature.hpp"

#include <pybind11/options.h>

#include <memory>

#include "common/arrays.hpp"

namespace qx::bind {

namespace {

struct Function {
    std::string name;
    std::vector<Param> params;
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
        for (auto item : kwargs) {
            const std::string key = py::str(item.first);
            std::size_t i = 0;
            while (i < params.size() && key != params[i].name) ++i;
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
        return Args(std::move(values));
    }
};

std::string text_signature(const std::string& name, const std::vector<Param>& params) {
    std::string text = name + "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i) text += ", ";
        text += params[i].name;
        if (params[i].default_value) text += "=" + std::string(py::repr(params[i].default_value));
    }
    return text + ")\n--\n\n";
}

}  // namespace

void def(py::module_& m, const char* name, std::vector<Param> params, const char* doc, Body body) {
    auto fn = std::make_shared<Function>();
    fn->name = name;
    fn->params = std::move(params);
    fn->body = std::move(body);
    while (fn->required < fn->params.size() && !fn->params[fn->required].default_value) ++fn->required;
    const std::string signature = text_signature(fn->name, fn->params) + (doc ? doc : "");
    py::options options;
    options.disable_function_signatures();
    m.def(
        name, [fn](const py::args& args, const py::kwargs& kwargs) { return fn->body(fn->bind(args, kwargs)); },
        signature.c_str());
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
