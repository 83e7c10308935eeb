// Single-input single-output output-error fit with a known dead time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/estimation/oefit.hpp"

namespace qx::bind {

namespace {

// Fits a single-input single-output output-error model. It makes NumPy arrays of U and Y, reads nn
// as na and nb and reads Delay and iter as whole numbers. It then requires both signals to be
// one-dimensional and runs fit_output_error with the GIL released, returning only the A and B
// coefficient vectors.
py::object mabrecht(const Args& args) {
    const py::object np = py::module_::import("numpy");
    // numpy.array makes an array from each signal, so lists and scalars arrive here as arrays too.
    const py::array U = np.attr("array")(args[0]), Y = np.attr("array")(args[1]);
    // A scalar U gets the TypeError that len() raises on an unsized object, before nn, Delay or
    // iter are read.
    if (U.ndim() == 0) throw py::type_error("len() of unsized object");
    // nn is unpacked into two values, na then nb.
    const auto [na_obj, nb_obj] = unpack_pair(args[2]);
    const qx::Index na = whole_number(na_obj), nb = whole_number(nb_obj);
    const qx::Index delay = whole_number(args[3]);
    const qx::Index iterations = whole_number(args[4]);
    // The delayed input is assembled from a vector of zeros and U.
    if (U.ndim() != 1)
        throw py::value_error("all the input arrays must have same number of dimensions, but the array at index 0 "
                              "has 1 dimension(s) and the array at index 1 has " +
                              std::to_string(U.ndim()) + " dimension(s)");
    // Y's dimension is checked only after U's, so with both wrong the U message is the one
    // reported.
    if (Y.ndim() != 1) throw py::value_error("Y must be a one-dimensional array");
    const qx::Vec u = to_vec(as_float_array(U)), y = to_vec(as_float_array(Y));
    const qx::OutputErrorModel model =
        without_gil([&] { return qx::fit_output_error(u, y, na, nb, delay, iterations); });
    // The tuple holds A then B; the delay passed to the fit is not part of it.
    return py::make_tuple(from_vec(model.A), from_vec(model.B));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(mabrecht, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.stabpoly import stabpoly\n"
                 "from Qandrix.tools.filtini import filtini");
    // The names' positions fix the args indices: nn is args[2], Delay args[3] and iter args[4].
    def(m, "mabrecht", {"U", "Y", "nn", "Delay", "iter"},
        "[Ap, Bp] = mabrecht(U, Y, nn, Delay, iter)\n\n"
        "Output-error model y(t) = B(q)/A(q) u(t - Delay) + e(t) of one input and one output.\n\n"
        "  U      input signal, vector of N samples\n"
        "  Y      output signal, vector of N samples\n"
        "  nn     [na, nb]: denominator order and number of numerator coefficients\n"
        "  Delay  dead time from input to output in samples, 0 <= Delay < N\n"
        "  iter   number of Gauss-Newton passes of each refinement\n\n"
        "  Ap     [1, a1, ..., a_na], no root outside the unit circle\n"
        "  Bp     [b1, ..., b_nb], b1 acting at lag 0 of the delayed input\n\n"
        "Five Steiglitz-McBride passes, then iter Gauss-Newton passes from the last of them and from\n"
        "the first (plain ARX) estimate; the model with the smaller simulation error variance is\n"
        "returned.\n"
        "Note: the delay is not included in Bp.",
        mabrecht);
}
