// Unit-step response of a discrete state-space model to one of its inputs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/frequency/step_responses.hpp"

namespace qx::bind {

namespace {

// Checks the arguments in the order below, so the first fault found is the one reported, then
// simulates the model reduced to input j (column j of B and of D). The result is a pair (Y, X) of
// sample-by-row arrays.
py::object dssstep(const Args& args) {
    // A missing n is refused before the model matrices are converted, so it is reported ahead of
    // any fault in A to D.
    if (args[5].is_none()) throw py::value_error("Not enough input arguments: n must be provided");
    auto [A, B, C, D] = models::model_arrays(args);
    const long long n = models::sample_count(args[5]);
    if (n <= 0) throw py::value_error("n must be a positive integer");
    // nu is the column count of B, the bound that iu is checked against.
    const Index nu = shape_at(B, 1);
    py::handle iu = args[4];
    const py::int_ inputs(nu);
    // iu is compared as a Python object, so an index of any size gives this IndexError rather than
    // an overflow in the conversion. With nu = 3, both iu = 3 and iu = -1 are refused: negative
    // indices are not wrapped.
    if (compares(iu, Py_LT, py::int_(0)) || !compares(iu, Py_LT, inputs))
        throw py::index_error("iu=" + std::string(py::str(iu)) + " out of range for B with " +
                              std::to_string(nu) + " inputs");
    // The range check has passed, so this conversion fails only for an iu that is not an index; it
    // also reports that case as IndexError.
    const Index j = index_argument(iu, PyExc_IndexError);
    // This comes after the iu check, so an out-of-range iu is reported before a B of too many
    // dimensions.
    if (B.ndim() > 2) throw py::value_error("B must be a two-dimensional matrix");
    // j + 1 is the column count that taking column j of D needs.
    models::check_feedthrough(D, j + 1);
    const StateSpace model = make_state_space(models::model_matrix(A, "A"), to_mat(B).col(j),
                                              models::model_matrix(C, "C"), to_mat(D).col(j));
    // The simulation runs with the GIL released. It reads only the model built above, never a
    // Python object.
    const Simulation s = without_gil([&] { return unit_step_simulation(model, n); });
    // Outputs come first and states second, matching the (Y, X) order of the docstring.
    return py::make_tuple(sample_rows(s.Yt), sample_rows(s.Xt));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(wexcombe, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.vexmora import dsssim\n"
                 "from Qandrix.tools.glimmerot import glimmerot");
    def(m, "dssstep", {"A", "B", "C", "D", "iu", "n"},
        "Response of the discrete state-space model (A, B, C, D) to a unit step on input iu.\n\n"
        "A nx x nx, B nx x nu, C ny x nx (a vector is one output row), D ny x nu; iu: the stepped\n"
        "input, 0 <= iu < nu; n: the number of samples, a positive integer. The step starts at\n"
        "sample 0 from the zero state. Returns (Y, X): Y the n x ny outputs (Y[0] = D[:, iu]), X the\n"
        "n x nx states (X[0] = 0).",
        dssstep);
}
