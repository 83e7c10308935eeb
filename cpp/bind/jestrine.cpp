// Low-order MISO model of one CV, chosen among reductions of its high-order ARX model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/loworder_arguments.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/frequency/loworder.hpp"

namespace qx::bind {

namespace {

// Reads one CV's high-order ARX rows, the MV and CV records, delays, usable sample numbers, error
// bounds, grid and integrating flag, and converts each to C++ form. It then runs low_order_model
// on them with the GIL released and returns the chosen model's A row and B rows through
// polynomial_pair. Arguments are checked in reading order, so the first bad one in that order is
// the one reported.
py::object loord_on(const Args& args) {
    py::array Aphk = require_ndarray(args[0]);
    // Aphk's number of dimensions is tested before it is converted to floats.
    if (Aphk.ndim() != 1) throw py::value_error("Ap must be a one-dimensional array");
    const qx::Vec Ah = to_vec(as_float_array(Aphk));
    const qx::Mat Bh = matrix_2d(require_ndarray(args[1]), "Bphk");
    py::array U = require_ndarray(args[3]);
    const auto [n, nu] = unpack_shape2(U);
    const qx::Vec y = cv_column(require_ndarray(args[4]));
    // mv_delays gets U's column count and sample count to check the delays against.
    const std::vector<qx::Index> delays = mv_delays(args[5], nu, n);
    py::array SlSampk = require_ndarray(args[6]);
    const char kind = SlSampk.dtype().kind();
    // Only signed ('i') or unsigned ('u') integer dtypes pass; float sample numbers raise NumPy's
    // own IndexError text.
    if (kind != 'i' && kind != 'u')
        throw py::index_error("arrays used as indices must be of integer (or boolean) type");
    const qx::IVec samples = sample_numbers(SlSampk);
    const qx::Mat bounds = matrix_2d(require_ndarray(args[7]), "BNDk");
    const qx::Vec w = flatten(as_float_array(args[8]));
    // CV_INTk counts as integrating only when it equals one; 0 and 2 both give a non-integrating
    // CV.
    const bool integrating = equals_one(args[9]);
    const qx::Mat Um = to_mat(as_float_array(U));
    // Every input is a C++ value by now, so the search runs with the GIL released.
    const qx::LowOrderModel model = without_gil(
        [&] { return qx::low_order_model(Ah, Bh, Um, y, delays, samples, bounds, w, integrating); });
    return polynomial_pair(model);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(jestrine, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.kavelorn import kavelorn\n"
                 "from Qandrix.tools.irvenmoss import irvenmoss\n"
                 "from Qandrix.tools.add_dly import add_dly\n"
                 "from Qandrix.tools.arxpe import arxpe\n"
                 "from Qandrix.tools.d_bode2 import d_bode2\n"
                 "from Qandrix.tools.buttfilt import buttfilt\n"
                 "from Qandrix.tools.bj2armax import bj2armax");
    // The names' positions fix the args indices read above; for example, SlSampk is args[6] and
    // CV_INTk args[9].
    def(m, "loord_on", {"Aphk", "Bphk", "Ghk", "U", "Y", "Delay", "SlSampk", "BNDk", "wln", "CV_INTk"},
        "Low-order MISO model of one CV, chosen among reductions of its high-order ARX model.\n\n"
        "Aphk: monic A row of the ARX model, Bphk: nu x nb B rows, Ghk: its response magnitudes (not\n"
        "used), U: N x nu MVs, Y: N x 1 CV, Delay: nu delays, SlSampk: 1-based numbers of the usable\n"
        "samples, BNDk: K x nu error bounds at the K grid points wln, CV_INTk: 1 for an integrating CV.\n"
        "Every candidate order is reduced with kavelorn (weights from the bounds and the ARX noise\n"
        "level), simulated, and scored by a final-prediction-error criterion with a penalty of 1 % per\n"
        "order; returns (Abjopt, Bbjopt), the A row and B rows of the best candidate.",
        loord_on);
}
