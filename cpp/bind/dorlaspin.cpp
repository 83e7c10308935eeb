// A state-space model of scaled signals back in engineering units.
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

// The arguments arrive in signature order, so args[4] and args[5] are STDu and STDy, flattened so
// that any shape of the scalings is read as one vector, and args[6] (ORDS) is never read.
py::object unscale(const Args& args) {
    auto [a, b, c, d] = models::model_arrays(args);
    const Vec std_u = flatten(as_float_array(args[4])), std_y = flatten(as_float_array(args[5]));
    // b and c are unpacked as two-dimensional shapes only so that a matrix lacking a dimension is
    // refused before any conversion; the unpacked values are not used.
    probe(unpack_shape2(b));
    probe(unpack_shape2(c));
    const Mat d_matrix = matrix_argument(d, "d", DimensionRefusal::counted);
    // By the formula of the help text, nu = ny = 1 with STDu = [2], STDy = [10], b = [[4]], c =
    // [[1]] and d = [[1]] gives B = [[2]], C = [[10]] and D = [[5]].
    const RescaledModel u = unscale_model(to_mat(b), to_mat(c), d_matrix, std_u, std_y);
    // Scaling leaves a as it is, so it is copied: the caller gets four new arrays and none of them
    // shares memory with its inputs.
    return py::make_tuple(a.attr("copy")(), from_mat(u.B), from_mat(u.C), from_mat(u.D));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(dorlaspin, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    // ORDS defaults to None and is never read, so callers may pass it or leave it out.
    def(m, "unscale", {"a", "b", "c", "d", "STDu", "STDy", Param("ORDS", py::none())},
        "The state-space model (a, b, c, d) of scaled signals u / STDu and y / STDy in engineering\n"
        "units.\n\n"
        "STDu: the nu MV scalings, STDy: the ny CV scalings (flattened). Returns new arrays\n"
        "(A, B, C, D) = (a, b diag(1/STDu), diag(STDy) c, diag(STDy) d diag(1/STDu)). STDu entries\n"
        "must be nonzero and finite, STDy entries finite. ORDS is accepted and ignored.",
        unscale);
}
