// Plant test design: one pseudo-random binary sequence per MV, their correlation and the test length.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/help_texts.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/testsignals.hpp"

namespace qx::bind {

namespace {

py::object pellacor(const Args& args) {
    // Integer parameters: other numbers are truncated by int().
    const py::int_ n_signal = to_int(args[0], "n_signal");
    const py::int_ T2ST = to_int(args[1], "T2ST");
    // The signal count sizes arrays; counts beyond 64 bits saturate, which still fails the size checks.
    const std::int64_t n = clamped_int64(n_signal, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max());
    const double t2st = float_of(T2ST);
    const std::string t2st_text = py::str(T2ST);
    PythonHost host;
    const qx::PlantTestDesign design =
        without_gil([&] { return qx::design_plant_test(host, n, t2st, t2st_text); });
    // A single signal has the zero-dimensional covariance NumPy gives for one variable.
    py::array R = n == 1
                      ? py::array(py::array_t<double>(std::vector<py::ssize_t>{}, &design.correlation(0, 0)))
                      : from_mat(design.correlation);
    return py::make_tuple("ok", from_mat(design.signals), R, design.test_length);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(pellacor, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() = pellacor_module_doc;
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.fendrawl import fendrawl");
    def_annotated(m, "pellacor", {{"n_signal", "int"}, {"T2ST", "int"}},
                  "tuple[str, np.ndarray, np.ndarray, int]",
                  pellacor_doc,
                  pellacor);
}
