/*
 * Runs import statements written as text, one per line, against a pybind11 module. import_names
 * splits the text into trimmed lines and skips blank ones; run_import tells the "from" form from
 * the plain "import" form by prefix, imports through Python, and sets each bound name as an
 * attribute of m. import_name fetches one name from a module and raises ImportError with Python's
 * wording when it is absent.
 */
#include "common/imports.hpp"

#include <stdexcept>
#include <string>

namespace qx::bind {

namespace {

// Only spaces are trimmed, not tabs: "  a b " gives "a b", and a line of spaces alone gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The text after `keyword` at the start of `text` (empty when `text` does not start with it).
std::string_view after(std::string_view text, std::string_view keyword) {
    // An empty result means that the keyword is absent or that nothing follows it, and run_import
    // treats both as "not this form".
    return text.starts_with(keyword) ? trimmed(text.substr(keyword.size())) : std::string_view();
}

void run_import(py::module_& m, std::string_view statement) {
    if (const std::string_view from = after(statement, "from "); !from.empty()) {
        const auto split = from.find(" import ");
        if (split == std::string_view::npos)
            throw std::invalid_argument("an import statement without names: " + std::string(statement));
        const std::string module(trimmed(from.substr(0, split)));
        // 8 is the length of " import ", so for "from a import b, c" the names are "b, c".
        std::string_view names = from.substr(split + 8);
        // Each comma-separated name is bound separately: "b, c" binds b and then c, in order.
        while (!names.empty()) {
            const auto comma = names.find(',');
            const std::string name(trimmed(names.substr(0, comma)));
            m.attr(name.c_str()) = import_name(module.c_str(), name.c_str());
            names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
        }
        return;
    }
    if (const std::string_view target = after(statement, "import "); !target.empty()) {
        const auto alias = target.find(" as ");
        const std::string module(trimmed(target.substr(0, alias)));
        // With " as ", the alias is bound to the full module itself: "import a.b as x" binds x to
        // a.b.
        if (alias != std::string_view::npos) {
            m.attr(std::string(trimmed(target.substr(alias + 4))).c_str()) =
                py::module_::import(module.c_str());
            return;
        }
        // `import a.b` imports a.b and binds the package a.
        py::module_::import(module.c_str());
        // The package is the text before the first dot; without a dot, substr(0, npos) keeps the
        // whole name, so "import a" binds a.
        const std::string package = module.substr(0, module.find('.'));
        m.attr(package.c_str()) = py::module_::import(package.c_str());
        return;
    }
    throw std::invalid_argument("not an import statement: " + std::string(statement));
}

}  // namespace

py::object import_name(const char* module, const char* name) {
    py::module_ m = py::module_::import(module);
    if (!py::hasattr(m, name))
        throw py::import_error(std::string("cannot import name '") + name + "' from '" + module + "'");
    return m.attr(name);
}

void import_names(py::module_& m, std::string_view statements) {
    while (!statements.empty()) {
        // The last line needs no newline, because npos ends the loop after it.
        const auto end = statements.find('\n');
        if (const std::string_view statement = trimmed(statements.substr(0, end)); !statement.empty())
            run_import(m, statement);
        statements = end == std::string_view::npos ? std::string_view() : statements.substr(end + 1);
    }
}

}  // namespace qx::bind
