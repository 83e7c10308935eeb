// Continuous-time state-space models to discrete time.
#include <pybind11/pybind11.h>

#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "qx/models/c2d.hpp"

PYBIND11_MODULE(ulvercote, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    models::def_conversion(
        m, "c2dm2ss",
        {[](const qx::Mat& A, const qx::Mat& B, double Ts, qx::WarningSink&) {
             return qx::zoh_discretize(A, B, Ts);
         },
         qx::tustin_discretize},
        "Continuous state-space model (A, B, C, D) to discrete time with sampling time Ts.\n\n"
        "A nA x nA, B nA x nu, C ny x nA, D ny x nu. Method: by its first letter, 'z...' for zero-order\n"
        "hold (the matrix exponential of [[A, B], [0, 0]] Ts; C and D returned as copies) or 't...'\n"
        "for the bilinear transform (Tustin, Ts on the output side: Cd = Ts C P). Returns\n"
        "(Ad, Bd, Cd, Dd).");
}
