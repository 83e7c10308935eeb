// Weighted frequency-domain reduction of a high-order MISO model to a low-order Box-Jenkins model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/loworder_arguments.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/frequency/reduction.hpp"

namespace qx::bind {

namespace {

// A weighting table: only the magnitudes of its entries enter the fit.
qx::Mat weight_table(py::handle obj) {
    // Converts the high-order rows, the two weighting tables, the order, the pass count and the
    // frequency grid, then runs reduce_model on them without the GIL. It returns the fitted A, B,
    // C and D rows and the loss of each pass as a five-tuple. weight_table turns a complex table
    // into its elementwise magnitudes with numpy.abs and requires two dimensions, naming the table
    // in the error.
    py::array a = require_ndarray(obj);
    if (a.dtype().kind() == 'c') a = py::module_::import("numpy").attr("abs")(a);
    return matrix_2d(a, "a weighting table");
}

py::object kavelorn(const Args& args) {
    // Integer parameters: other numbers are truncated by int().
    const qx::Index n = int64_of(to_int(args[4], "n"));
    const qx::Index iter = int64_of(to_int(args[5], "iter"));
    // Ah is flattened, so a row or a column vector gives the same coefficients.
    const qx::Vec Ah = flatten(as_float_array(args[0]));
    const qx::Mat Bh = matrix_2d(require_ndarray(args[1]), "Bh");
    const qx::Mat weight = weight_table(args[2]);
    const qx::Mat weight1 = weight_table(args[3]);
    const qx::Vec w = flatten(as_float_array(args[6]));
    // All inputs are C++ values here, so the passes run with the GIL released.
    const qx::BoxJenkinsFit fit = without_gil([&] { return qx::reduce_model(Ah, Bh, weight, weight1, n, iter, w); });
    // The tuple order matches the help text: A, B, C, D, then the loss of each pass.
    return py::make_tuple(from_vec(fit.A), from_mat(fit.B), from_vec(fit.C), from_vec(fit.D), from_vec(fit.loss));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(kavelorn, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.abrothen import misofrq\n"
                 "from Qandrix.tools.stabpoly import stabpoly\n"
                 "from Qandrix.tools.tt_ac import tt_ac");
    // The names' positions fix the args indices: n is args[4], iter args[5] and w args[6].
    def(m, "kavelorn", {"Ah", "Bh", "Weight", "Weight1", "n", "iter", "w"},
        "[Ap, Bp, Cp, Dp, Loss] = kavelorn(Ah, Bh, Weight, Weight1, n, iter, w)\n\n"
        "Reduce a high-order MISO ARX model to a low-order Box-Jenkins model\n"
        "y = sum_l Bp_l/Ap u_l + Cp/Dp e by weighted least squares on its frequency response.\n\n"
        "  Ah      : monic A row of the high-order model (m + 1 coefficients)\n"
        "  Bh      : nu x nb B rows of the high-order model, lag 0 in column 0\n"
        "  Weight  : nf x nu weighting of every pass after the first and of the loss\n"
        "  Weight1 : nf x nu weighting of the first pass\n"
        "  n       : order of the low-order model\n"
        "  iter    : number of passes\n"
        "  w       : nf frequencies in radians per sample\n\n"
        "  Ap      : n + 1 coefficients, monic and stabilised\n"
        "  Bp      : nu x (n + 1) numerator rows\n"
        "  Cp, Dp  : noise model of order min(n, 4), monic and stabilised\n"
        "  Loss    : weighted squared fit error of each pass",
        kavelorn);
}
