// Unit-step responses of every CV/MV pair of a multivariable model, with dead times.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/model_args.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/frequency/step_responses.hpp"

namespace qx::bind {

namespace {

// The arguments are A, B, C, D, T2ST and Delay, in that order. T2ST is tested for None before any
// model array is read, so a missing length is the first error reported.
py::object rasphene(const Args& args) {
    if (args[4].is_none()) throw py::value_error("T2ST must be provided");
    auto [A, B, C, D] = models::model_arrays(args);
    // A one-dimensional C is the row of a single CV, so ny is 1; otherwise ny is the row count of
    // C.
    const Index ny = C.ndim() == 1 ? 1 : shape_at(C, 0);
    const Index nu = unpack_shape2(B).second;
    // Without a Delay argument, every pair keeps zero dead time.
    Mat delay = Mat::Zero(ny, nu);
    if (!args[5].is_none()) {
        py::array given = as_float_array(args[5]);
        // Delay must be exactly ny x nu. A vector, or a transposed matrix with the same number of
        // entries, is refused.
        if (given.ndim() != 2 || given.shape(0) != ny || given.shape(1) != nu)
            throw py::value_error("Size of Delay matrix not compatible with [A,B,C]");
        delay = to_mat(given);
    }
    const long long T2ST = models::sample_count(args[4]);
    // Zero and negative lengths fail here, after T2ST has been turned into a sample count.
    if (T2ST <= 0) throw py::value_error("T2ST must be a positive integer");

    py::module_ np = py::module_::import("numpy");
    // Both tables start as zeros, so the early returns for nu = 0 or ny = 0 still give correctly
    // shaped T2ST x 0 tables.
    py::array STPcv = np.attr("zeros")(py::make_tuple(T2ST, ny * nu));
    py::array STPmv = np.attr("zeros")(py::make_tuple(T2ST, ny * nu));
    // With no MVs the tables have no columns, and the model is neither checked nor built.
    if (nu == 0) return py::make_tuple(STPcv, STPmv);
    // The model as the simulation of each MV's step reads it.
    models::check_feedthrough(D, nu);
    const StateSpace model = make_state_space(models::model_matrix(A, "A"), to_mat(B),
                                              models::model_matrix(C, "C"), to_mat(D).leftCols(nu));
    // The model is checked and built before this return, so a model with no CVs still fails on
    // malformed matrices.
    if (ny == 0) return py::make_tuple(STPcv, STPmv);
    // The row-major maps write straight into the NumPy buffers that np.zeros created in C order as
    // float64.
    Eigen::Map<RowMat> cv(static_cast<double*>(STPcv.mutable_data()), T2ST, ny * nu);
    Eigen::Map<RowMat> mv(static_cast<double*>(STPmv.mutable_data()), T2ST, ny * nu);
    // The GIL is released for the computation, which touches only the model and the two Eigen
    // maps.
    without_gil([&] { step_response_tables(model, delay, cv, mv); });
    return py::make_tuple(STPcv, STPmv);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(rasphene, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.wexcombe import dssstep");
    def(m, "rasphene", {"A", "B", "C", "D", "T2ST", Param("Delay", py::none())},
        "Unit-step responses of every CV/MV pair of the discrete state-space model (A, B, C, D).\n\n"
        "A nx x nx, B nx x nu, C ny x nx (a vector is one CV), D ny x nu. T2ST: the number of samples,\n"
        "delays included. Delay: ny x nu whole-sample dead times (None: no delays); a delay of d puts\n"
        "d zeros in front of the pair's response, which is cut to T2ST samples. Returns (STPcv, STPmv),\n"
        "T2ST x ny*nu each: the response of CV k to a step on MV j is column k*nu + j of STPcv and\n"
        "column j*ny + k of STPmv.",
        rasphene);
}
