// Results as Python receives them: NumPy arrays of integers, letters and per-sample rows, and the
// tuples of polynomial, state-space and transfer-function models.
#pragma once

#include <pybind11/numpy.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/arrays.hpp"
#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

// New int64 arrays.
py::array from_ivec(const IVec& v);
py::array from_imat(const IMat& m);

// A "<U1" vector, one letter per entry (grades, say).
py::array letter_array(std::string_view letters);

// A result stored one sample per column (rows x N) as a new N x rows array.
py::array sample_rows(const Mat& per_column);

// str(a.shape), e.g. "(3, 1)".
std::string shape_repr(const py::array& a);

// (A, B) of a polynomial model: A a vector, B one row per MV.
template <class Model>
py::tuple polynomial_pair(const Model& model) {
    return py::make_tuple(from_vec(model.A), from_mat(model.B));
}

// (A1, B1, A2, B2, ...) of several polynomial models.
template <class Model>
py::tuple polynomial_pairs(const std::vector<Model>& models) {
    py::tuple out(2 * models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        out[2 * i] = from_vec(models[i].A);
        out[2 * i + 1] = from_mat(models[i].B);
    }
    return out;
}

// (A, B, C, D) of a state-space model.
template <class Model>
py::tuple state_space_tuple(const Model& model) {
    return py::make_tuple(from_mat(model.A), from_mat(model.B), from_mat(model.C), from_mat(model.D));
}

// (b, a) of a transfer function, both vectors.
template <class Filter>
py::tuple transfer_function_pair(const Filter& tf) {
    return py::make_tuple(from_vec(tf.b), from_vec(tf.a));
}

}  // namespace qx::bind
