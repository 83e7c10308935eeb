// A CV's MISO ARMAX polynomials to its state-space model in observer canonical form.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/models/modelconv.hpp"

namespace qx::bind {

namespace {

// Reads the positional arguments (Apl, Bpl, Cpl). The core conversion supplies A, B, D and K,
// while this binding builds C itself and reshapes D and K for the caller.
py::object quorvant(const Args& args) {
    const Vec Apl = flatten(as_float_array(args[0]));
    py::array B = as_float_array(args[1]);
    // A scalar Bpl has no MV rows, so it raises the IndexError that Python gives for an
    // out-of-range tuple index.
    if (B.ndim() == 0) throw py::index_error("tuple index out of range");
    if (B.ndim() > 2)
        throw py::value_error("Bpl must hold one row per MV, not " + std::to_string(B.ndim()) +
                              " dimensions");
    // A vector is one MV's numerator, so it becomes a single row: [0.5, 0.2] turns into the 1 x 2
    // matrix [[0.5, 0.2]].
    const Mat Bpl = to_mat(B.ndim() == 1 ? py::array(B.attr("reshape")(1, -1)) : B);
    std::optional<Vec> Cpl;
    // Cpl stays empty when the argument is None, so miso_state_space is given no noise polynomial.
    if (!args[2].is_none()) Cpl = flatten(as_float_array(args[2]));
    const ObserverForm f = miso_state_space(Apl, Bpl, Cpl);
    // C reads the output from state 0, as observer canonical form requires. When n = 0, C is 1 x
    // 0, and the guard below skips writing an entry that does not exist.
    Mat C = Mat::Zero(1, f.A.rows());
    if (C.size() > 0) C(0, 0) = 1.0;
    // D is transposed into a 1 x nu row, and K goes through column() so that it comes back as an n
    // x 1 column.
    return py::make_tuple(from_mat(f.A), from_mat(f.B), from_mat(C), from_mat(f.D.transpose()), column(f.K));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(quorvant, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    // Cpl defaults to None, so callers may pass only Apl and Bpl.
    def(m, "quorvant", {"Apl", "Bpl", Param("Cpl", py::none())},
        "The state-space model of one CV in observer canonical form from its ARMAX polynomials.\n\n"
        "Apl: monic denominator (any shape, read in row order); Bpl: one numerator row per MV, lag 0\n"
        "first (a vector is one MV); Cpl: optional monic noise polynomial. The rows are padded with\n"
        "zeros to one length n + 1. Returns (A, B, C, D, K), float64 matrices: A n x n with -Apl[1:]\n"
        "in column 0 and ones on the superdiagonal, B n x nu, C = [1, 0, ..., 0] (1 x n), D the lag-0\n"
        "coefficients (1 x nu), K = Cpl[1:] - Apl[1:] (n x 1, zeros without Cpl). A static model\n"
        "(n = 0) has no states.",
        quorvant);
}
