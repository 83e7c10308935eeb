/*
 * Converts the Python arguments of a reference ARX estimate into the core's inputs and runs the
 * estimate with the GIL released. Slice bounds and delays must be Python integers or objects with
 * __index__; floats are refused with the interpreter's own TypeError texts. reference_estimate
 * checks the arguments first, then reads slices, delays, U and Y, and only then hands them to
 * qx::reference_arx. It returns the models as the tuple that polynomial_pairs builds.
 */
#include "common/arx.hpp"

#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/values.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/estimation/refarx.hpp"

namespace qx::bind {

std::int64_t slice_bound(py::handle obj) {
    // PyIndex_Check accepts int, bool and any object with __index__, so a float bound such as 3.0
    // raises TypeError before whole_number sees it.
    if (!PyIndex_Check(obj.ptr())) throw py::type_error(kSliceIndexError);
    return whole_number(obj);
}

std::vector<std::array<std::int64_t, 2>> slice_intervals(py::handle SlInd) {
    std::vector<std::array<std::int64_t, 2>> intervals;
    // Each row of SlInd is unpacked into exactly two bounds. The intervals keep SlInd's order;
    // converting them into rows is left to qx::slice_rows.
    for (py::handle row : py::iter(SlInd)) {
        const auto [s1, s2] = unpack_pair(row);
        intervals.push_back({slice_bound(s1), slice_bound(s2)});
    }
    return intervals;
}

std::int64_t whole_delay(py::handle d) {
    if (!PyIndex_Check(d.ptr()))
        throw py::type_error("'" + type_name(d) + "' object cannot be interpreted as an integer");
    return whole_number(d);
}

std::vector<std::int64_t> whole_delays(py::handle Delay, Index count) {
    std::vector<std::int64_t> delays;
    // Delay[k] goes through Python's __getitem__, so a Delay shorter than count raises that
    // object's IndexError. Each entry is then refused as a float by whole_delay.
    for (Index k = 0; k < count; ++k) delays.push_back(whole_delay(py::object(Delay[py::int_(k)])));
    return delays;
}

py::tuple reference_estimate(py::handle U_obj, py::handle Y_obj, py::handle SlInd, const std::vector<Index>& orders,
                             py::handle Delay, py::handle Nini, py::handle randFactor) {
    const py::array U = as_array(U_obj), Y = as_array(Y_obj);
    const auto [N, nuo] = unpack_shape2(U);
    // The length check, and the len() call it needs, runs only while assertions are enabled;
    // otherwise a Delay of the wrong length is caught only by the indexing in whole_delays.
    if (!Delay.is_none() && assertions_enabled())
        check_assertion(static_cast<Index>(py::len(Delay)) == nuo,
                        "The length of Delay must be equal to the number of inputs");
    const double factor = py::float_(py::reinterpret_borrow<py::object>(randFactor));
    // The dither test comes before the dimension tests. With Y of shape (N,), a positive
    // randFactor gives this ValueError, while randFactor 0 falls through to the IndexError below.
    if (Y.ndim() == 1 && factor > 0.0)
        throw py::value_error("non-broadcastable output operand: Y must be an N x 1 column to take the dither");
    if (Y.ndim() < 2) throw py::index_error("too many indices for array: Y has fewer than 2 dimensions");
    // After this check Y is exactly N x 1. Example: U of shape (500, 3) requires Y of shape (500,
    // 1), so column 0 below holds the whole output.
    if (Y.ndim() > 2 || Y.shape(1) != 1 || Y.shape(0) != N)
        throw py::value_error("Y must be an N x 1 column with the N = " + std::to_string(N) + " samples of U");
    // Nini and the sample count N are passed with the intervals so that qx::slice_rows can turn
    // them into rows.
    const auto slices = qx::slice_rows(slice_intervals(SlInd), whole_number(Nini), N);
    std::optional<std::vector<std::int64_t>> delays;
    if (!Delay.is_none()) delays = whole_delays(Delay, nuo);
    Mat u = to_mat(as_float_array(U));
    Vec y = to_mat(as_float_array(Y)).col(0);
    PythonHost host;
    // u and y are moved into the core and must not be used after this call. host is created while
    // the GIL is still held, before without_gil releases it.
    const auto models = without_gil(
        [&] { return qx::reference_arx(std::move(u), std::move(y), slices, delays, orders, factor, host); });
    return polynomial_pairs(models);
}

}  // namespace qx::bind
