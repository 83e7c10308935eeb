// Low-order continuous models of every CV/MV pair of an appended state-space model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/estimation/pairmodels.hpp"
#include "qx/models/appended.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/models/polynomial.hpp"

namespace qx::bind {

namespace {

// Fits low-order continuous models for every CV/MV pair of one appended state-space model.
// hamblest first checks the order, the shapes of A, B, C, D and the CV orders in ORDS. Then, for
// each CV in turn, it cuts that CV's block out of the appended matrices, turns it into ARMAX
// polynomials and hands them to fit_pair_models, which writes into one shared LowOrderModelSet.
// Every CV reuses the same test input and the same noise, whose generator is seeded with
// noise_seed, so repeated calls give equal results.
constexpr Index test_length = 10100;
constexpr int noise_seed = 1235;

// (ExtrDl, Num1, Den1, ..., Num4, Den4); ExtrDl in NumPy's default integer type.
py::tuple result_tuple(const qx::LowOrderModelSet& models) {
    py::list result;
    const py::object default_int = py::module_::import("numpy").attr("int_");
    // extra_delay is cast to double for from_mat, and astype then returns it as numpy.int_,
    // NumPy's default integer type.
    result.append(from_mat(models.extra_delay.cast<double>()).attr("astype")(default_int));
    // All max_low_order Num/Den slots are appended whatever order was asked, so the tuple's length
    // never depends on the order.
    for (Index k = 0; k < qx::max_low_order; ++k) {
        result.append(from_mat(models.num[k]));
        result.append(from_mat(models.den[k]));
    }
    return py::tuple(result);
}

py::object hamblest(const Args& args) {
    py::handle order_obj = args[5];
    // The order is compared as a Python object before it is converted, so an out-of-range order of
    // any size raises the order ValueError and not an overflow from index_argument; order=0 fails
    // at the too-low test.
    if (compares(order_obj, Py_GT, py::int_(qx::max_low_order)))
        throw py::value_error(qx::order_too_high_message);
    if (compares(order_obj, Py_LT, py::int_(1))) throw py::value_error(qx::order_too_low_message);
    const Index order = index_argument(order_obj, PyExc_OverflowError);

    const auto [A, B, C, D] = models::model_arrays(args);
    const std::string message = qx::state_space_mismatch(models::shape_of(A), models::shape_of(B),
                                                         models::shape_of(C), models::shape_of(D));
    if (!message.empty()) throw py::value_error("glimmerot failed: " + message);
    const auto [ny, nu] = unpack_shape2(D);

    qx::LowOrderModelSet models = qx::zero_low_order_models(ny, nu);
    PythonHost host;
    py::object rng = py::module_::import("numpy.random").attr("default_rng")(noise_seed);
    const qx::Vec u = qx::pair_test_input(host);
    const qx::Vec noise = to_vec(as_float_array(rng.attr("standard_normal")(test_length)));
    // With no CVs the zeroed set returns at once, and ORDS and t_ident are never read or checked.
    if (ny == 0) return result_tuple(models);

    // The extraction of every CV checks the model against its orders first.
    std::vector<Index> ords;
    for (py::handle o : py::iter(args[4])) ords.push_back(index_argument(o, PyExc_OverflowError));
    // The checker's index m picks A, B, C or D in this order.
    const py::array* matrices[] = {&A, &B, &C, &D};
    qx::check_appended_model([&](int m, int axis) { return shape_at(*matrices[m], axis); }, ords);
    const qx::Mat a = matrix_argument(A, "A"), b = matrix_argument(B, "B"), c = matrix_argument(C, "C"),
                  d = to_mat(D);
    const double ts = models::sampling_time(args[6]);

    for (Index i = 0; i < ny; ++i) {
        // first and n locate CV i's own states: the diagonal block of A, the matching rows of B,
        // the segment of C's row i and D's row i form its MISO model.
        const auto [first, n] = qx::cv_state_block(ords, i);
        const qx::ArmaxPolynomials cv = qx::observer_form_to_armax(
            a.block(first, first, n, n), b.middleRows(first, n), c.row(i).segment(first, n).transpose(),
            d.row(i).transpose(), std::nullopt);
        // The fit runs with the GIL released. check_interrupt then runs with the GIL held again,
        // so a keyboard interrupt stops the loop between CVs.
        without_gil([&] { qx::fit_pair_models(cv.A, cv.B, i, u, noise, order, ts, host, models); });
        host.check_interrupt();
    }

    return result_tuple(models);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(hamblest, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.glimmerot import glimmerot\n"
                 "from Qandrix.tools.fendrawl import fendrawl\n"
                 "from Qandrix.tools.bellgarth import bellgarth\n"
                 "from Qandrix.tools.mabrecht import mabrecht\n"
                 "from Qandrix.tools.ss2armax import ss2armax\n"
                 "from Qandrix.tools.d2cm2 import d2cm2\n"
                 "from Qandrix.tools.d_gain import d_gain");
    // The names' positions fix the args indices read above: ORDS is args[4], order args[5] and
    // t_ident args[6].
    def(m, "hamblest", {"A", "B", "C", "D", "ORDS", "order", "t_ident"},
        "Low-order continuous models of every CV/MV pair of an appended state-space model.\n\n"
        "A, B, C, D: the appended model of ny MISO models in observer canonical form, ORDS their\n"
        "state orders. order: 1 to 4. t_ident: sampling time of the model; the continuous\n"
        "coefficients are in its time unit.\n"
        "Returns (ExtrDl, Num1, Den1, Num2, Den2, Num3, Den3, Num4, Den4), each ny x nu: ExtrDl the\n"
        "extra delay of each pair in samples (on top of its own delay), and for order o the pair's\n"
        "model (Num1 s^(o-1) + ... + Num_o) / (s^o + Den1 s^(o-1) + ... + Den_o), the zero-order-hold\n"
        "equivalent of the fitted discrete model with one sample of lag more. Entries above the\n"
        "order, and all entries of a pair with an all-zero numerator, are 0.",
        hamblest);
}
