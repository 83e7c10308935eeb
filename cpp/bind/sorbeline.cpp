// Discrete-time state-space models to continuous time.
#include <pybind11/pybind11.h>

#include <utility>

#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "qx/c2d.hpp"
#include "qx/linalg.hpp"
#include "qx/modelconv.hpp"

namespace qx::bind {

namespace {

// The inverse of the zero-order hold; an inaccurate matrix logarithm is reported as SciPy's logm
// reports it.
std::pair<Mat, Mat> continuous_zero_order_hold(const Mat& A, const Mat& B, double Ts, Host& host) {
    const ZohContinuous c = zoh_continuous_model(A, B, Ts);
    if (logm_inaccurate(c.logm_error)) host.warn(WarningKind::runtime, logm_inaccurate_message(c.logm_error));
    return {c.A, c.B};
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(sorbeline, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    models::def_conversion(
        m, "d2cm2ss", {continuous_zero_order_hold, qx::tustin_continualize},
        "Discrete state-space model (A, B, C, D) with sampling time Ts to continuous time.\n\n"
        "A nA x nA, B nA x nu, C ny x nA, D ny x nu. Method: by its first letter, 'z...' for zero-order\n"
        "hold (the matrix logarithm of [[A, B], [0, I]] over the columns of B that act, divided by Ts;\n"
        "C and D returned as copies) or 't...' for the bilinear transform (Tustin). Returns\n"
        "(Ac, Bc, Cc, Dc) in the time unit of Ts. Under zero-order hold, a model with a pole at 0 or\n"
        "on the negative real axis has no continuous-time equivalent (ValueError), and Ts must be\n"
        "positive and finite.");
}
