/*
 * Copies core results into new NumPy arrays: integers entry by entry into int64 arrays, letters
 * through numpy.array as "<U1", and per-column sample matrices in one block copy with rows and
 * columns swapped.
 */
#include "common/results.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qx::bind {

py::array from_ivec(const IVec& v) {
    py::array_t<std::int64_t> out(v.size());
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

py::array from_imat(const IMat& m) {
    py::array_t<std::int64_t> out({m.rows(), m.cols()});
    auto cells = out.mutable_unchecked<2>();
    for (Index i = 0; i < m.rows(); ++i)
        for (Index j = 0; j < m.cols(); ++j) cells(i, j) = m(i, j);
    return out;
}

py::array letter_array(std::string_view letters) {
    py::list items;
    for (const char letter : letters) items.append(py::str(std::string(1, letter)));
    return py::module_::import("numpy").attr("array")(items, py::arg("dtype") = "<U1");
}

py::array sample_rows(const Mat& per_column) {
    // Row j receives column j's values only when per_column keeps each column contiguous; an empty
    // matrix skips memcpy and its data pointer.
    py::array_t<double> out({per_column.cols(), per_column.rows()});
    if (per_column.size() > 0)
        std::memcpy(out.mutable_data(), per_column.data(), sizeof(double) * per_column.size());
    return out;
}

std::string shape_repr(const py::array& a) { return py::str(py::tuple(a.attr("shape"))); }

}  // namespace qx::bind
