// Centring and scaling of one CV's data set before its ARX estimation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/signals/cv_scaling.hpp"

namespace qx::bind {

namespace {

// The usable sample numbers as the integers the selection uses (fractions truncated).
IVec sample_numbers(py::handle SlSampk) {
    py::module_ np = py::module_::import("numpy");
    // Asking for int64 makes NumPy cast whatever is given (lists, floats) to whole sample numbers
    // before any shape check.
    py::array numbers = np.attr("asarray")(SlSampk, py::arg("dtype") = np.attr("int64"));
    if (numbers.size() == 0) return IVec();  // no usable sample, of either empty shape
    if (numbers.ndim() != 1)
        throw py::value_error("SlSampk must be a one-dimensional array of sample numbers, got " +
                              std::to_string(numbers.ndim()) + " dimensions");
    IVec out(numbers.shape(0));
    // The unchecked view is valid here: the dtype is int64 by the conversion, and the dimension
    // count is 1 by the check above.
    auto r = numbers.unchecked<std::int64_t, 1>();
    // The numbers are copied as given, 1-based, with no range check in this function.
    for (Index i = 0; i < out.size(); ++i) out[i] = r(i);
    return out;
}

// Only args[0] to args[2] are read. CV_INTk and band are accepted but have no effect.
py::object datapre_on(const Args& args) {
    py::array U = viewable_float_array(args[0]);
    py::array yk = viewable_float_array(args[1]);
    const IVec samples = sample_numbers(args[2]);
    // This check runs before unpack_shape2, and its message has the wording of NumPy's own
    // indexing error for a one-dimensional U.
    if (U.ndim() < 2)
        throw py::index_error("too many indices for array: array is " + std::to_string(U.ndim()) +
                              "-dimensional, but 2 were indexed");
    const auto [rows, columns] = unpack_shape2(U);
    // The shape of yk decides the shapes of the results. An N x 1 yk gives an N x 1 ysh and a
    // one-element STDyk array. A vector of N gives a vector ysh and a float64 STDyk.
    const bool column = yk.ndim() == 2;
    if (!(yk.ndim() == 1 || (column && yk.shape(1) == 1)))
        throw py::value_error("yk must be one CV: a vector of N samples or an N x 1 column");
    // NumPy's own C-ordered arrays, which the core fills: U and yk are read where they lie.
    py::array Ush = py::array_t<double>({rows, columns});
    py::array ysh =
        column ? py::array_t<double>({yk.shape(0), py::ssize_t{1}}) : py::array_t<double>(yk.shape(0));
    // The views are taken while the GIL is held; after the release below, the core reads and
    // writes only through them.
    const auto U_view = matrix_view(U);
    const auto y_view = matrix_view(yk);
    auto Ush_view = writable_view(Ush);
    auto ysh_view = writable_view(ysh);
    const PreparedCv prepared =
        without_gil([&] { return qx::prepare_cv_data(U_view, y_view, samples, Ush_view, ysh_view); });
    py::object float64 = py::module_::import("numpy").attr("float64");
    // For example, a 500 x 1 yk with standard deviation 2.5 gives STDyk = array([2.5]); a yk of
    // shape (500,) gives float64(2.5).
    py::object STDyk = column ? py::object(from_vec(Vec::Constant(1, prepared.STDyk))) : float64(prepared.STDyk);
    // MeanYk is a float64 scalar for either shape of yk.
    return py::make_tuple(Ush, from_vec(prepared.MeanUk), from_vec(prepared.STDuk), ysh,
                          float64(prepared.MeanYk), STDyk);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(yarrowen, m) {
    using namespace qx::bind;
    init_module(m);
    // Makes numpy importable as np for the module's Python-side names.
    import_names(m, "import numpy as np");
    def(m, "datapre_on",
        {"U", "yk", "SlSampk", Param("CV_INTk", py::int_(0)), Param("band", py::float_(0.001))},
        "Centre and scale the data set of one CV.\n\n"
        "Means come from the usable samples SlSampk (1-based), standard deviations (divisor N) from\n"
        "all samples. Returns (Ush, MeanUk, STDuk, ysh, MeanYk, STDyk); MV columns that do not vary\n"
        "stay unscaled. An empty SlSampk, or a CV that does not vary, raises ValueError. CV_INTk and\n"
        "band do not change the result.",
        datapre_on);
}
