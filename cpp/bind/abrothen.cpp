// MISO frequency responses for the identification: arguments converted to float64, any shape of
// Ap and W read flattened, one numerator row per MV in a two-dimensional Bp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/frequency/frequency.hpp"

namespace qx::bind {

namespace {

py::object misofrq(const Args& args) {
    const qx::Vec Ap = flatten(as_float_array(args[0]));
    py::array Bp = as_float_array(args[1]);
    probe(shape_at(Bp, 1));
    if (Bp.ndim() > 2) throw py::value_error("Bp must be two-dimensional, one numerator row per MV");
    const qx::Vec W = flatten(as_float_array(args[2]));
    PythonHost host;
    return from_cmat(qx::miso_frequency_response(Ap, to_mat(Bp), W, host));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(abrothen, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "misofrq", {"Ap", "Bp", "W"},
        "Complex frequency responses of a MISO polynomial model.\n\n"
        "Ap: common denominator (any shape, read flattened), Bp: nu x nB numerator rows, both in\n"
        "ascending powers of q^-1 and padded with zeros to a common length. W: frequencies in\n"
        "radians per sample (any shape, read flattened). Returns Fr, complex Nw x nu, entry (i, k) =\n"
        "B_k / A at q = exp(j W[i]).",
        misofrq);
}
