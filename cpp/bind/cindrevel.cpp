// Singular values of scaled steady-state gains, for the whole matrix or chosen CVs and MVs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/errors.hpp"
#include "qx/models/gains.hpp"

namespace qx::bind {

namespace {

// What the decomposition says of an array with fewer than two dimensions.
qx::LinAlgError too_few_dimensions(py::ssize_t ndim) {
    return qx::LinAlgError(std::to_string(ndim) +
                           "-dimensional array given. Array must be at least two-dimensional");
}

// CV or MV numbers (`name` cvnumb or mvnumb, of `what` CVs or MVs): a sequence. A single CV
// number without MV numbers selects one row as a vector, which has no singular values
// (LinAlgError); as a cross index it is refused as any other shape is (ValueError).
Vec numbers(py::handle obj, const char* name, const char* what, bool cross) {
    py::array a = as_float_array(obj);
    if (a.ndim() == 1) return to_vec(a);
    const std::string sequence = std::string(name) + " must be a sequence of " + what + " numbers";
    if (!cross && a.ndim() == 0)
        throw qx::LinAlgError(sequence + ": a single number selects one row of Gain_n as a vector, which " +
                              "has no singular values");
    throw py::value_error(sequence);
}

py::object cindrevel(const Args& args) {
    py::array G = as_float_array(args[0]);
    const bool has_cv = !args[1].is_none(), has_mv = !args[2].is_none();
    if (has_mv && !has_cv) throw qx::ValueError("cvnumb must be provided when mvnumb is provided");
    if (G.ndim() < 2) throw too_few_dimensions(G.ndim());
    if (G.ndim() > 2) throw py::value_error("Gain_n must be an ny x nu matrix");
    std::optional<Vec> cvnumb, mvnumb;
    if (has_cv) cvnumb = numbers(args[1], "cvnumb", "CV", has_mv);
    if (has_mv) mvnumb = numbers(args[2], "mvnumb", "MV", true);
    const Mat selected = gain_selection(to_mat(G), cvnumb, mvnumb);
    return from_vec(singular_values(selected));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(cindrevel, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() =
        "Directionality of a gain matrix. The entry function cindrevel returns the singular values of scaled "
        "steady-state gains (hollistar's, or quellant's Gain_n), of all CVs and MVs or of chosen ones. The "
        "numerical toolkit of the package is Qandrix.tools.";
    import_names(m, "import numpy as np");
    // The examples of the help text run as doctests (tests/test_help_texts.py).
    def(m, "cindrevel", {"Gain_n", Param("cvnumb", py::none()), Param("mvnumb", py::none())},
        R"doc(Singular values of a scaled gain matrix, or of its chosen CVs and MVs.

A small last singular value, or a large ratio of the first to the last, shows CVs that the MVs
cannot move independently.

Parameters
----------
Gain_n : array_like, ny x nu
    Steady-state gains in scaled units (hollistar, or quellant's Gain_n).
cvnumb : sequence of int, optional
    0-based CV (row) numbers to analyse; None: all. Numbers are truncated toward zero; negative
    ones count from the end.
mvnumb : sequence of int, optional
    0-based MV (column) numbers, only together with cvnumb; None: all.

Returns
-------
sv : numpy.ndarray
    The min(m, n) singular values of the m x n matrix analysed, in descending order.

Raises
------
ValueError
    "cvnumb must be provided when mvnumb is provided", a Gain_n of more than two dimensions.
IndexError
    A CV or MV number outside the matrix.
numpy.linalg.LinAlgError
    A Gain_n of fewer than two dimensions; a single number as cvnumb, which selects a row as a
    vector.

Examples
--------
>>> import numpy as np
>>> from Qandrix.cindrevel import cindrevel
>>> Gain_n = np.array([[2.0, 0.0], [0.0, 0.5]])
>>> cindrevel(Gain_n)
array([2. , 0.5])
>>> cindrevel(Gain_n, [1])
array([0.5])
)doc",
        cindrevel);
}
