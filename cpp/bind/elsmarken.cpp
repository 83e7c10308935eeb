// High-pass filtering of pre-processed signals.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/highpass.hpp"

namespace qx::bind {

namespace {

py::object hipass(const Args& args) {
    py::array X = require_ndarray(args[0]);
    // A one-dimensional X has no axis 1, so it is refused here for lacking its second dimension,
    // before the dimension count is checked.
    probe(shape_at(X, 1));
    if (X.ndim() > 2)
        throw py::value_error("X must be a two-dimensional array of signals in columns, got " +
                              std::to_string(X.ndim()) + " dimensions");
    // band is read as a float before any data are converted, so a bad band fails first.
    const double band = float_of(args[1]);
    // X is read where it lies into NumPy's own C-ordered array.
    const py::array signals = viewable_float_array(X);
    // The output is a new float64 array of the input's N x m shape, so X itself is never written.
    py::array filtered = py::array_t<double>({signals.shape(0), signals.shape(1)});
    const auto in = matrix_view(signals);
    auto out = writable_view(filtered);
    // The GIL is released only while the filter runs, reading through and writing through views
    // whose arrays stay alive in this scope.
    without_gil([&] { qx::highpass_filter(in, band, out); });
    return filtered;
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(elsmarken, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.buttfilt import buttfilt");
    def(m, "hipass", {"X", Param("band", py::float_(0.002))},
        "High-pass filter every column of the N x m array X: each signal minus its fourth-order\n"
        "Butterworth low-pass output (cut-off `band` as a fraction of the Nyquist frequency),\n"
        "filtered as second-order sections from a zero state. Returns a new float64 array.",
        hipass);
}
