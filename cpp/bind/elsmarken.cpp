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
#include "qx/dataprep.hpp"

namespace qx::bind {

namespace {

py::object hipass(const Args& args) {
    py::array X = require_ndarray(args[0]);
    probe(shape_at(X, 1));
    if (X.ndim() > 2)
        throw py::value_error("X must be a two-dimensional array of signals in columns, got " +
                              std::to_string(X.ndim()) + " dimensions");
    const double band = float_of(args[1]);
    // The copy of X is filtered in place and goes to NumPy as it is.
    Mat signals = to_mat(as_float_array(X));
    return hand_over(without_gil([&] { return qx::highpass_filter(std::move(signals), band); }));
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
