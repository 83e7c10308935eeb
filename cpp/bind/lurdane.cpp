// Upper error bounds and grades of one CV's high-order ARX model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/loworder_arguments.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "qx/frequency/bounds.hpp"

namespace qx::bind {

namespace {

// Converts one CV's ARX rows, its complex responses on the grid, the MV and CV records, the delays
// and the usable sample numbers, and runs upper_error_bounds on them without the GIL. It returns
// the current grades, the non-D flags and the bounds, followed by the future grades, future bounds
// and future ratio, as a six-tuple.
py::object upbnd_on(const Args& args) {
    const qx::Vec Ah = flatten(as_float_array(args[0]));
    py::array Bh = as_float_array(args[1]);
    // Ghk is converted to a complex128 array, so real responses are accepted and become complex
    // with a zero imaginary part.
    py::array Gh = py::module_::import("numpy").attr("asarray")(args[2], py::dtype::of<std::complex<double>>());
    py::array U = as_float_array(args[3]);
    py::array Yk = as_float_array(args[4]);
    probe(as_float_array(args[5]));  // MVsize: accepted, enters no result
    const qx::Vec w = flatten(as_float_array(args[6]));
    // Delayk and SlSampk are taken as arrays without a float conversion, which leaves their dtype
    // to mv_delays and sample_numbers.
    py::array Delayk = as_array(args[7]);
    const qx::IVec samples = sample_numbers(as_array(args[8]));

    const auto [n, nu] = unpack_shape2(U);
    const std::vector<qx::Index> delays = mv_delays(Delayk, nu, n);
    const qx::Vec y = cv_column(Yk);
    const qx::Mat Bm = matrix_2d(Bh, "Bphk"), Um = to_mat(U);
    // Ghk's dimension test comes after every other argument has been read, so errors in those are
    // reported first; its message copies NumPy's indexing error.
    if (Gh.ndim() != 2)
        throw py::index_error("too many indices for array: array is " + std::to_string(Gh.ndim()) +
                              "-dimensional, but 2 were indexed");
    const qx::CMat Gm = to_cmat(Gh);
    const qx::ErrorBounds r =
        without_gil([&] { return qx::upper_error_bounds(Ah, Bm, Gm, Um, y, w, delays, samples); });
    // Grades become letter arrays and non_d an integer vector, while the bounds and the ratio stay
    // float.
    return py::make_tuple(letter_array(r.grade), from_ivec(r.non_d), from_mat(r.bounds),
                          letter_array(r.grade_future), from_mat(r.bounds_future), from_vec(r.ratio_future));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(lurdane, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.buttfilt import buttfilt\n"
                 "from Qandrix.tools.d_bode2 import d_bode2\n"
                 "from Qandrix.tools.arxpe import arxpe\n"
                 "from Qandrix.tools.add_dly import add_dly\n"
                 "from Qandrix.tools.crsspct import crsspct\n"
                 "from Qandrix.tools.fiinvdia import fiinvdia\n"
                 "from Qandrix.tools.irvenmoss import irvenmoss");
    // The names' positions fix the args indices; for example, w is args[6] and SlSampk args[8].
    def(m, "upbnd_on", {"Aphk", "Bphk", "Ghk", "U", "Yk", "MVsize", "w", "Delayk", "SlSampk", "Ntest"},
        "3-sigma upper error bounds and grades of a high-order MISO ARX model of one CV.\n\n"
        "Aphk: monic A row, Bphk: nu x nb B rows, Ghk: Nw x nu complex responses B_j/A on the grid w,\n"
        "U: N x nu MVs, Yk: N x 1 CV, MVsize: MV step sizes (not used), w: Nw frequencies in radians\n"
        "per sample, Delayk: nu delays, SlSampk: 1-based numbers of the usable samples, Ntest: planned\n"
        "test length (not used).\n"
        "Returns (Gradek, nonDk, BNDk, GradekF, BNDkF, RatiokF): current grades \"A\" .. \"D\" per MV,\n"
        "1 where not \"D\", the Nw x nu bounds, future grades, a copy of the bounds, and the ratio of\n"
        "bounds to response magnitudes over grid points 100 .. 159 that decides both grades.",
        upbnd_on);
}
