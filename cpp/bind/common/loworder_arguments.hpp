// Arguments that the error bounds and the low-order model selection of one CV take alike.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/probe.hpp"
#include "qx/estimation/misosim.hpp"

namespace qx::bind {

// One whole-sample delay per MV from the first nu entries of `Delay` (read in column order, as
// the toolkit's add_dly reads them); fewer entries raise IndexError.
inline std::vector<Index> mv_delays(py::handle Delay, Index nu, Index n_samples) {
    const Vec values = flatten_fortran(as_float_array(Delay));
    if (values.size() < nu)
        throw py::index_error("index " + std::to_string(values.size()) + " is out of bounds for axis 0 with size " +
                              std::to_string(values.size()));
    return whole_sample_delays(values.head(nu), n_samples);
}

// Sample numbers of an integer array, flattened (an empty (0, 2) table is no samples).
inline IVec sample_numbers(const py::array& samples) {
    py::array values = samples.attr("astype")(py::dtype::of<std::int64_t>()).attr("ravel")();
    IVec out(values.size());
    const auto* data = static_cast<const std::int64_t*>(values.data());
    std::copy(data, data + values.size(), out.data());
    return out;
}

// A 1 x n row or column that must be a single CV column (N x 1).
inline Vec cv_column(const py::array& Y) {
    if (shape_at(Y, 1) != 1) throw py::value_error("Y must be a single variable");
    if (Y.ndim() > 2) throw py::value_error("Y must be a two-dimensional column");
    return to_mat(as_float_array(Y)).col(0);
}

// A two-dimensional float64 matrix (a missing second axis raises IndexError as reading shape[1] does).
inline Mat matrix_2d(const py::array& a, const char* name) {
    probe(shape_at(a, 1));
    if (a.ndim() > 2) throw py::value_error(std::string(name) + " must be two-dimensional");
    return to_mat(as_float_array(a));
}

}  // namespace qx::bind
