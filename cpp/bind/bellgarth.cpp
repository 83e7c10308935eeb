// One CV's model cut out of an appended state-space model.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/arrays.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/models/appended.hpp"

namespace qx::bind {

namespace {

// Builds the Python slice first:first+count with step 1; for example, first 2 and count 3 give
// 2:5.
py::slice span(Index first, Index count) { return py::slice(first, first + count, 1); }

// Indexes through __getitem__ with a tuple, so a slice pair or a (k, slice) pair reaches NumPy as
// one multi-axis index.
py::object item(py::handle obj, const py::tuple& index) { return obj.attr("__getitem__")(index); }

py::object bellgarth(const Args& args) {
    std::vector<Index> ords;
    // Each ORDS entry becomes an index, with IndexError as the error kind on refusal.
    for (py::handle order : py::iter(args[4])) ords.push_back(index_argument(order, PyExc_IndexError));
    // The matrices are used as they come; each size is read only when its check needs it.
    check_appended_model([&](int matrix, int axis) { return shape_at(require_ndarray(args[matrix]), axis); },
                         ords);
    // With ORDS [2, 3, 1] and k 1, first is 2 and order is 3, so the CV's block is rows and
    // columns 2:5.
    const auto [first, order] = cv_state_block(ords, index_argument(args[5], PyExc_IndexError));
    // The caller's own k object, not the converted index, picks the row of C and D and the column
    // of K.
    py::handle k = args[5];
    const py::slice all{py::none(), py::none(), py::none()};
    const py::slice block = span(first, order);
    py::object Kk = py::none();
    // A K that is None or an empty array gives Kk None; otherwise its m entries are reshaped to an
    // m x 1 column.
    if (!args[6].is_none() && require_ndarray(args[6]).size() > 0)
        Kk = item(args[6], py::make_tuple(block, k)).attr("reshape")(order, 1);
    // Row k of C and of D come out one-dimensional from the integer index, so both are reshaped to
    // a single row.
    return py::make_tuple(item(args[0], py::make_tuple(block, block)),
                          item(args[1], py::make_tuple(block, all)),
                          item(args[2], py::make_tuple(k, block)).attr("reshape")(1, order),
                          item(args[3], py::make_tuple(k, all)).attr("reshape")(1, -1), Kk);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(bellgarth, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "bellgarth", {"A", "B", "C", "D", "ORDS", "k", Param("K", py::none())},
        "(Ak, Bk, Ck, Dk, Kk) = bellgarth(A, B, C, D, ORDS, k, K=None)\n\n"
        "The model of CV k (counted from 0) cut out of an appended state-space model: A N x N\n"
        "block-diagonal, B N x nu, C ny x N, D ny x nu (NumPy arrays), ORDS the ny state orders in\n"
        "CV order (summing to N), K an optional N x ny noise gain. With IND the sum of the orders\n"
        "before CV k and m = ORDS[k]: Ak = A[IND:IND+m, IND:IND+m], Bk = B[IND:IND+m, :], Ck the\n"
        "1 x m part of row k of C, Dk row k of D (1 x nu), Kk the m x 1 part of column k of K, or\n"
        "None without K. The results share memory with the arguments.",
        bellgarth);
}
