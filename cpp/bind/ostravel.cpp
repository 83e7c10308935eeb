// Usable intervals and sample numbers of one CV.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/usable_intervals.hpp"

namespace qx::bind {

namespace {

// The CV's slices as an array: entry k of the list form, or the column pair 2k, 2k + 1 of the
// matrix form (a view, with Python's own indexing rules and errors).
py::array cv_selection(py::handle slice_ind, py::handle k) {
    py::module_ np = py::module_::import("numpy");
    if (Py_IS_TYPE(slice_ind.ptr(), &PyList_Type)) {
        py::object entry = steal_or_throw(PyObject_GetItem(slice_ind.ptr(), k.ptr()));
        return np.attr("array")(entry, py::arg("dtype") = np.attr("int64"));
    }
    if (py::type::handle_of(slice_ind).is(np.attr("ndarray"))) {
        py::object start = steal_or_throw(PyNumber_Multiply(py::int_(2).ptr(), k.ptr()));
        py::object stop = steal_or_throw(PyNumber_Add(start.ptr(), py::int_(2).ptr()));
        py::object columns = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
        py::object rows = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
        return steal_or_throw(PyObject_GetItem(slice_ind.ptr(), py::make_tuple(rows, columns).ptr()));
    }
    throw py::type_error("SliceInd must be a list or a numpy.ndarray, not " + type_name(slice_ind));
}

// The same test runs whether or not assertions are on: without it the slices cannot be read.
void require_shape(bool condition, const char* message) {
    check_assertion(condition, message);
    if (!condition) throw py::value_error(message);
}

py::object ostravel(const Args& args) {
    py::array selection = cv_selection(args[0], args[1]);
    const std::int64_t n = whole_number(args[2]);
    require_shape(selection.ndim() == 2, "SliceInd must be a matrix");
    require_shape(selection.shape(1) == 2, "SliceInd must have two columns");
    const Mat slices = to_mat(as_float_array(selection));
    const UsableSamples usable = without_gil([&] { return usable_intervals(slices, n); });
    py::array samples = from_ivec(usable.samples);
    if (usable.intervals.rows() == 0) samples = py::array_t<std::int64_t>(std::vector<py::ssize_t>{0, 2});
    return py::make_tuple(from_imat(usable.intervals), samples);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(ostravel, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def_annotated(m, "ostravel", {{"SliceInd", "list[list[list[int]]] | np.ndarray"}, {"k"}, {"N"}}, nullptr,
                  "Usable intervals of CV k and their sample numbers.\n\n"
                  "SliceInd: the excluded [start, end] intervals of every CV (1-based, inclusive), as a\n"
                  "list with one list of intervals per CV or as a matrix with columns 2k, 2k + 1 for CV\n"
                  "k; a start of -1 ends a CV's list. N: the number of samples. Returns (SlIndk,\n"
                  "SlSampk): the usable intervals of more than 142 samples (or [1, N] without slices)\n"
                  "and their sample numbers.",
                  ostravel);
}
