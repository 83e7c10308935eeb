// Steady-state gains in engineering units to scaled units.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/models/gains.hpp"

namespace qx::bind {

namespace {

// A vector of scalings; a number has no diagonal, and a matrix holds no vector of scalings.
Vec scalings(const py::array& a, const char* name) {
    // Converts the three arguments to float arrays, requires both scalings to be vectors and the
    // gain to be a matrix, and returns the result of scaled_gains as a new NumPy array. A
    // zero-dimensional scaling gets the generic message; any other non-vector names its argument.
    if (a.ndim() == 0) throw py::value_error("Input must be 1- or 2-d.");
    if (a.ndim() != 1) throw py::value_error(std::string(name) + " must be one-dimensional");
    return to_vec(a);
}

py::object hollistar(const Args& args) {
    // Each argument is converted to a float array before any shape is looked at.
    py::array gain = as_float_array(args[0]), STDu = as_float_array(args[1]), STDy = as_float_array(args[2]);
    // STDy is checked before STDu, and both before Gain, so with several bad arguments the error
    // names STDy first.
    const Vec std_y = scalings(STDy, "STDy"), std_u = scalings(STDu, "STDu");
    // Only the gain's number of dimensions is checked here; its sizes against STDu and STDy are
    // left to scaled_gains.
    if (gain.ndim() != 2) throw py::value_error("Gain must be an ny x nu matrix");
    return from_mat(scaled_gains(to_mat(gain), std_u, std_y));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(hollistar, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() =
        "Scaling of steady-state gains. The entry function hollistar divides gains in engineering units by "
        "the standard deviations of their CVs and multiplies them by those of their MVs, the scaled gains "
        "that cindrevel analyses. The numerical toolkit of the package is Qandrix.tools.";
    import_names(m, "import numpy as np");
    // The examples of the help text run as doctests (tests/test_help_texts.py).
    def(m, "hollistar", {"Gain", "STDu", "STDy"},
        R"doc(Steady-state gains in scaled units.

Gain_n = diag(1 / STDy) Gain diag(STDu): Gain_n[k, j] = Gain[k, j] * STDu[j] / STDy[k], the gains
for inputs and outputs divided by their standard deviations.

Parameters
----------
Gain : array_like, ny x nu
    Gains in engineering units, entry (k, j) from MV j to CV k.
STDu : array_like, nu
    MV standard deviations, finite.
STDy : array_like, ny
    CV standard deviations, nonzero and finite.

Returns
-------
Gain_n : numpy.ndarray
    A new ny x nu array.

Raises
------
ValueError
    Lengths of STDu or STDy that do not match Gain, a zero or non-finite scaling.

Examples
--------
>>> import numpy as np
>>> from Qandrix.hollistar import hollistar
>>> hollistar(np.array([[2.0, 1.0]]), np.array([0.5, 2.0]), np.array([4.0]))
array([[0.25, 0.5 ]])
)doc",
        hollistar);
}
