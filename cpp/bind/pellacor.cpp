// Plant test design: one pseudo-random binary sequence per MV, their correlation and the test length.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/testsignals.hpp"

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
    m.doc() =
        "Plant test design. The entry function pellacor draws one pseudo-random binary test signal per MV "
        "from NumPy's process-wide generator and plans the length of the test. The numerical toolkit of the "
        "package is Qandrix.tools.";
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.fendrawl import fendrawl");
    // The examples of the help text run as doctests (tests/test_help_texts.py).
    def_annotated(m, "pellacor", {{"n_signal", "int"}, {"T2ST", "int"}},
                  "tuple[str, np.ndarray, np.ndarray, int]",
                  R"doc(Design a plant test: one pseudo-random binary sequence per MV.

Parameters
----------
n_signal : int
    Number of test signals, one per MV to be moved; 0 or more. Other numbers are truncated.
T2ST : int
    Time to steady state of the process in samples, positive. Other numbers are truncated.

Returns
-------
Message : str
    "ok".
TestSig : numpy.ndarray
    60*T2ST x n_signal matrix of +1/-1 signals with a mean switching period of T2ST/6 samples,
    drawn from NumPy's process-wide generator (numpy.random.seed makes them reproducible).
R : numpy.ndarray
    n_signal x n_signal correlation matrix of the signals (zero-dimensional for one signal).
Ntest : int
    Planned test length in samples: 15*T2ST, lengthened by 10 % per signal beyond ten.

Raises
------
TypeError
    An argument that is not a number.
ValueError
    A T2ST that leaves no signal length, a negative n_signal.

Examples
--------
>>> import numpy as np
>>> from Qandrix.pellacor import pellacor
>>> np.random.seed(0)
>>> Message, TestSig, R, Ntest = pellacor(3, 20)
>>> Message, TestSig.shape, R.shape, Ntest
('ok', (1200, 3), (3, 3), 300)
)doc",
                  pellacor);
}
