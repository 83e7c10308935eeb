// Screening of MV data for almost constant and almost 100 % correlated MVs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/signals/mv_check.hpp"

namespace qx::bind {

namespace {

py::object datacheck(const Args& args) {
    // The data are converted to a float array first, so integer or list input is accepted.
    py::array data = as_float_array(args[0]);
    probe(unpack_shape2(data));
    const Mat mv = to_mat(data);
    // The screening runs with the GIL released, on the matrix built above.
    const MvDataCheck found = without_gil([&] { return qx::check_mv_data(mv); });
    py::list constant, correlated;
    // The constant columns are returned as a plain Python list of ints, in the order the core
    // found them.
    for (Index k : found.constant) constant.append(k);
    // Each correlated pair becomes a tuple (j, k), as the docstring describes.
    for (auto [j, k] : found.correlated) correlated.append(py::make_tuple(j, k));
    // Both results are lists, even when empty; ConstIndx comes first.
    return py::make_tuple(constant, correlated);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(zellicorn, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    def(m, "datacheck", {"MVdat"},
        "Find MVs that cannot be identified in N x nu MV data.\n\n"
        "Returns (ConstIndx, CorIndx): the columns with fewer than 3 nonzero changes, and the pairs\n"
        "(j, k), j < k, whose standardised covariance exceeds 0.9999 in absolute value (MVs that move\n"
        "together or as mirror images). NaN or infinite data raise ValueError.",
        datacheck);
}
