// Singular values of scaled steady-state gains, for the whole matrix or chosen CVs and MVs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/help_texts.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/errors.hpp"
#include "qx/gains.hpp"

namespace qx::bind {

namespace {

// What the decomposition says of an array with fewer than two dimensions.
qx::LinAlgError too_few_dimensions(py::ssize_t ndim) {
    return qx::LinAlgError(std::to_string(ndim) +
                           "-dimensional array given. Array must be at least two-dimensional");
}

// CV or MV numbers (`name` cvnumb or mvnumb, of `what` CVs or MVs): a sequence. A single CV
// number without MV numbers selects one row as a vector, which has no singular values
// (LinAlgError); as a cross index it is refused as any other shape is (ValueError).
Vec numbers(py::handle obj, const char* name, const char* what, bool cross) {
    py::array a = as_float_array(obj);
    if (a.ndim() == 1) return to_vec(a);
    const std::string sequence = std::string(name) + " must be a sequence of " + what + " numbers";
    if (!cross && a.ndim() == 0)
        throw qx::LinAlgError(sequence + ": a single number selects one row of Gain_n as a vector, which " +
                              "has no singular values");
    throw py::value_error(sequence);
}

py::object cindrevel(const Args& args) {
    py::array G = as_float_array(args[0]);
    const bool has_cv = !args[1].is_none(), has_mv = !args[2].is_none();
    if (has_mv && !has_cv) throw qx::ValueError("cvnumb must be provided when mvnumb is provided");
    if (G.ndim() < 2) throw too_few_dimensions(G.ndim());
    if (G.ndim() > 2) throw py::value_error("Gain_n must be an ny x nu matrix");
    std::optional<Vec> cvnumb, mvnumb;
    if (has_cv) cvnumb = numbers(args[1], "cvnumb", "CV", has_mv);
    if (has_mv) mvnumb = numbers(args[2], "mvnumb", "MV", true);
    const Mat selected = gain_selection(to_mat(G), cvnumb, mvnumb);
    return from_vec(singular_values(selected));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(cindrevel, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() = cindrevel_module_doc;
    import_names(m, "import numpy as np");
    def(m, "cindrevel", {"Gain_n", Param("cvnumb", py::none()), Param("mvnumb", py::none())},
        cindrevel_doc,
        cindrevel);
}
