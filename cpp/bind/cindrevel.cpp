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

// CV or MV numbers: a sequence. A single number selects one row as a vector, which has no singular
// values; as a cross index it is refused.
Vec numbers(py::handle obj, bool cross) {
    py::array a = as_float_array(obj);
    if (a.ndim() == 1) return to_vec(a);
    if (cross) throw py::value_error("Cross index must be 1 dimensional");
    if (a.ndim() == 0) throw too_few_dimensions(1);
    throw py::value_error("cvnumb must be a sequence of CV numbers");
}

py::object cindrevel(const Args& args) {
    py::array G = as_float_array(args[0]);
    const bool has_cv = !args[1].is_none(), has_mv = !args[2].is_none();
    if (has_mv && !has_cv) throw qx::ValueError("cvnumb must be provided when mvnumb is provided");
    if (G.ndim() < 2) throw too_few_dimensions(G.ndim());
    if (G.ndim() > 2) throw py::value_error("Gain_n must be an ny x nu matrix");
    std::optional<Vec> cvnumb, mvnumb;
    if (has_cv) cvnumb = numbers(args[1], has_mv);
    if (has_mv) mvnumb = numbers(args[2], true);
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
