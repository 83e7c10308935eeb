// Discrete-time state-space models to continuous time.
#include <pybind11/pybind11.h>

#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "qx/models/c2d.hpp"
#include "qx/models/modelconv.hpp"

// Registers the single function d2cm2ss. The converters are listed zero-order hold first and
// Tustin second, and def_conversion chooses between them by the method argument. The
// zero-order-hold converter comes from c2d.hpp and the Tustin one through the conversion header
// included alongside it.
PYBIND11_MODULE(sorbeline, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    models::def_conversion(
        m, "d2cm2ss", {qx::zoh_continuous_model, qx::tustin_continualize},
        "Discrete state-space model (A, B, C, D) with sampling time Ts to continuous time.\n\n"
        "A nA x nA, B nA x nu, C ny x nA, D ny x nu. Method: by its first letter, 'z...' for zero-order\n"
        "hold (the matrix logarithm of [[A, B], [0, I]] over the columns of B that act, divided by Ts;\n"
        "C and D returned as copies) or 't...' for the bilinear transform (Tustin). Returns\n"
        "(Ac, Bc, Cc, Dc) in the time unit of Ts. Under zero-order hold, a model with a pole at 0 or\n"
        "on the negative real axis has no continuous-time equivalent (ValueError), and Ts must be\n"
        "positive and finite.");
}
