// Plant test design: one pseudo-random binary sequence per MV, their correlation and the test length.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "qx/testsignals.hpp"

namespace py = pybind11;

namespace {

// An integer parameter: an exact int as it is, any other number through int(), which truncates.
py::int_ int_argument(py::handle x, const char* name) {
    if (PyLong_CheckExact(x.ptr())) return py::reinterpret_borrow<py::int_>(x);
    if (!PyNumber_Check(x.ptr())) throw qx::bind::argument_type_error(name, "int", x);
    PyObject* value = PyNumber_Long(x.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(value);
}

// The signal count for sizing arrays; counts beyond 64 bits saturate, which still fails the size checks.
std::int64_t count_value(const py::int_& n) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return value;
}

py::object pellacor(const qx::bind::Args& args) {
    const py::int_ n_signal = int_argument(args[0], "n_signal");
    const py::int_ T2ST = int_argument(args[1], "T2ST");
    const std::int64_t n = count_value(n_signal);
    const double t2st = PyLong_AsDouble(T2ST.ptr());
    if (t2st == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const std::string t2st_text = py::str(T2ST);
    qx::bind::PythonHost host;
    const qx::PlantTestDesign design =
        qx::bind::without_gil([&] { return qx::design_plant_test(host, n, t2st, t2st_text); });
    // A single signal has the zero-dimensional covariance NumPy gives for one variable.
    py::array R = n == 1 ? py::array(py::array_t<double>(std::vector<py::ssize_t>{}, &design.correlation(0, 0)))
                         : qx::bind::from_mat(design.correlation);
    return py::make_tuple("ok", qx::bind::from_mat(design.signals), R, design.test_length);
}

}  // namespace

PYBIND11_MODULE(pellacor, m) {
    qx::bind::init_module(m);
    m.attr("np") = py::module_::import("numpy");
    m.attr("fendrawl") = py::module_::import("Qandrix.tools.fendrawl").attr("fendrawl");
    qx::bind::def_annotated(m, "pellacor", {{"n_signal", "int"}, {"T2ST", "int"}},
                            "tuple[str, np.ndarray, np.ndarray, int]",
                            "Design a plant test: one pseudo-random binary sequence per MV.\n\n"
                            "n_signal: number of test signals (MVs moved together). T2ST: time to steady\n"
                            "state of the process in samples. Both are taken as integers (other numbers\n"
                            "are truncated). Returns (Message, TestSig, R, Ntest): Message is \"ok\";\n"
                            "TestSig the 60*T2ST x n_signal matrix of +1/-1 signals drawn from NumPy's\n"
                            "process-wide generator, with a mean switching period of T2ST/6 samples; R the\n"
                            "correlation matrix of its columns; Ntest the planned test length in samples\n"
                            "(15*T2ST, lengthened for more than ten signals up to 60*T2ST).",
                            pellacor);
}
