// The reference one-order ARX estimator: the per-slice method with a plain solve and an optional
// reproducible output dither.
#include <pybind11/pybind11.h>

#include "common/arx.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"

namespace qx::bind {

namespace {

// n is taken as a whole number and passed as a one-element list of orders; U, Y, SlInd, Delay,
// Nini and randFactor are forwarded unchanged in signature order.
py::object gorsedale(const Args& a) {
    return reference_estimate(a[0], a[1], a[2], {static_cast<qx::Index>(whole_number(a[3]))}, a[4], a[5],
                              a[6]);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(gorsedale, m) {
    using namespace qx::bind;
    init_module(m);
    // By default Delay is None, Nini is 120 and randFactor is 0.0, so a call with only U, Y, SlInd
    // and n gets no dither.
    def(m, "gorsedale",
        {"U", "Y", "SlInd", "n", Param("Delay", py::none()), Param("Nini", py::int_(120)),
         Param("randFactor", py::float_(0.0))},
        "MISO ARX model (Ap, Bp) of order n from the slices of one CV's data, by the per-slice method.\n\n"
        "U: N x nu MV data, Y: N x 1 CV, SlInd: rows [s1, s2] of 1-based inclusive sample numbers (the\n"
        "first row loses its first Nini samples), Delay: None or one whole-sample delay per MV, applied\n"
        "inside each slice. With randFactor > 0, NumPy's process-wide generator is reseeded with 1704\n"
        "and Y receives a dither of randFactor * 0.0003 * std(Y) standard normal draws. The system is\n"
        "solved directly: an exactly singular one raises LinAlgError.",
        gorsedale);
}
