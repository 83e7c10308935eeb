// Scaling of a state-space model to standardised inputs and outputs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/models/scaling.hpp"

namespace qx::bind {

namespace {

// Takes a, b, c, d, STDu and STDy; the seventh argument, ORDS, is never read. a is only copied,
// while b, c and d are rescaled by the core.
py::object doscale(const Args& args) {
    py::module_ np = py::module_::import("numpy");
    auto [a, b, c, d] = models::model_arrays(args);
    // Scalings of any shape are read in row order as flat vectors.
    const Vec std_u = flatten(as_float_array(args[4])), std_y = flatten(as_float_array(args[5]));
    // The shapes of c and then b are read only for the errors that reading raises; the values
    // themselves are discarded.
    probe(unpack_shape2(c));
    probe(unpack_shape2(b));
    // d must be two-dimensional even for a single CV, unlike c, whose rank is not tested here.
    if (d.ndim() != 2)
        throw py::value_error("d must be a two-dimensional ny x nu matrix, got " + std::to_string(d.ndim()) +
                              " dimensions");
    const RescaledModel scaled = qx::scale_model(to_mat(b), to_mat(c), to_mat(d), std_u, std_y);
    // copy=true gives the caller a new A, never a view of a.
    return py::make_tuple(np.attr("array")(a, py::arg("copy") = true), from_mat(scaled.B), from_mat(scaled.C),
                          from_mat(scaled.D));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(varnhold, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "doscale", {"a", "b", "c", "d", "STDu", "STDy", Param("ORDS", py::none())},
        "The state-space model (a, b, c, d) for scaled signals u / STDu and y / STDy.\n\n"
        "Returns (A, B, C, D) = (a, b diag(STDu), diag(1 / STDy) c, diag(1 / STDy) d diag(STDu)) as\n"
        "new arrays. STDy entries must be nonzero and finite, STDu entries finite. ORDS is ignored.",
        doscale);
}
