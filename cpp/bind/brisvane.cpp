// The ARX estimation engine: one or three high-order MISO ARX models from sliced, delayed data,
// and the per-slice normal-matrix helpers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/arx.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "common/wrappers.hpp"
#include "qx/errors.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/estimation/refarx.hpp"

namespace qx::bind {

namespace {

// The in-slice delays of the nuo MVs: Delay[k] for k < nuo (IndexError when Delay is shorter).
// Entries of 0 or below mean no shift; a positive entry must be a whole number, as it serves as
// a slice bound.
std::vector<std::int64_t> slice_delays(py::handle Delay, Index nuo) {
    std::vector<std::int64_t> delays(static_cast<std::size_t>(nuo), 0);
    if (Delay.is_none()) return delays;
    for (Index k = 0; k < nuo; ++k) {
        py::object d = Delay[py::int_(k)];
        if (PyIndex_Check(d.ptr()))
            delays[static_cast<std::size_t>(k)] = whole_number(d);
        else if (compares(d, Py_GT, py::int_(0)))
            throw py::type_error(kSliceIndexError);
    }
    return delays;
}

qx::StridedBytes bytes_of(const py::array& a) {
    return {static_cast<std::byte*>(const_cast<void*>(a.data())), a.shape(0), a.shape(1), a.strides(0),
            a.strides(1), a.itemsize()};
}

constexpr py::ssize_t kItem = sizeof(double);
using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
using StridedMap = Eigen::Map<const Mat, 0, Stride>;

// The data as float64 in memory that a strided map can read without a copy when possible.
py::array float_data(const py::array& a) {
    py::array data = as_float_array(a);
    for (py::ssize_t k = 0; k < data.ndim(); ++k)
        if (data.strides(k) < 0 || data.strides(k) % kItem != 0)
            return py::module_::import("numpy").attr("ascontiguousarray")(data);
    return data;
}

// (numpy.array(U), numpy.array(Y)): arrays of the caller's element type, new ones when `copy` (the
// estimation only reads them); with assertions on, Delay must hold one entry per column of U.
std::pair<py::array, py::array> preprocess_inputs(py::handle U_obj, py::handle Y_obj, py::handle Delay,
                                                  bool copy) {
    py::object array = py::module_::import("numpy").attr(copy ? "array" : "asarray");
    py::array U = array(U_obj), Y = array(Y_obj);
    if (!Delay.is_none() && assertions_enabled()) {
        const auto length = static_cast<Index>(py::len(Delay));  // before U's shape, as Python reads them
        check_assertion(length == shape_at(U, 1), "Delay 长度必须等于输入数量");
    }
    return {U, Y};
}

// Both entry functions: the data checked and converted, the models estimated without the GIL.
py::tuple estimate(py::handle U_obj, py::handle Y_obj, py::handle SlInd, const std::vector<Index>& orders,
                   py::handle Delay, py::handle Nini_obj) {
    auto [U, Y] = preprocess_inputs(U_obj, Y_obj, Delay, false);
    const auto [N, nuo] = unpack_shape2(U);
    if (Y.ndim() < 2) throw py::index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
    if (Y.ndim() > 2 || Y.shape(1) != 1 || Y.shape(0) != N)
        throw py::value_error("Y must be an N x 1 column with the N = " + std::to_string(N) + " samples of U");
    const std::int64_t Nini = whole_number(Nini_obj);
    const auto slices = qx::own_rows_slices(qx::slice_rows(slice_intervals(SlInd), Nini, N));
    const auto delays = slice_delays(Delay, nuo);
    const py::array u_data = float_data(U), y_data = float_data(Y);
    const StridedMap u(static_cast<const double*>(u_data.data()), N, nuo,
                       Stride(u_data.strides(1) / kItem, u_data.strides(0) / kItem));
    const StridedMap y(static_cast<const double*>(y_data.data()), N, 1,
                       Stride(y_data.strides(1) / kItem, y_data.strides(0) / kItem));
    PythonHost host;
    return polynomial_pairs(
        without_gil([&] { return qx::estimate_arx(u, y.col(0), slices, delays, orders, host); }));
}

Index order_of(py::handle n) { return static_cast<Index>(whole_number(n)); }

py::object gorsedale(const Args& a) {
    return estimate(a[0], a[1], a[2], {order_of(a[3])}, a[4], a[5]);
}

py::object corthwell(const Args& a) {
    if (assertions_enabled())
        check_assertion(compares(a[5], Py_GE, a[3]) && compares(a[5], Py_GE, a[4]),
                        "n must be the largest order");
    const Index n1 = order_of(a[3]), n2 = order_of(a[4]), n = order_of(a[5]);
    // Without the assertion a sub-order above n runs past the order-n slice matrix.
    for (Index sub : {n1, n2})
        if (sub > n)
            throw py::index_error("order " + std::to_string(sub) + " is above the largest order n = " +
                                  std::to_string(n));
    return estimate(a[0], a[1], a[2], {n1, n2, n}, a[6], a[7]);
}

py::object preprocess(const Args& a) {
    auto [U, Y] = preprocess_inputs(a[0], a[1], a[2], true);
    return py::make_tuple(U, Y);
}

// The arguments of the per-slice builders: Ysl a column, Usl the caller's array (its columns are
// shifted in place) or a new float64 array made from a sequence, with nuo columns of real numbers.
struct SliceArguments {
    py::array Usl, Ysl;
    Index n = 0, nuo = 0;
};

SliceArguments slice_arguments(const Args& a) {
    SliceArguments s;
    s.Ysl = as_array(a[1]);
    if (s.Ysl.ndim() != 2 || s.Ysl.shape(1) != 1) throw py::value_error("Ysl must be a two-dimensional column");
    s.nuo = order_of(a[3]);
    s.Usl = py::isinstance<py::array>(a[0]) ? py::reinterpret_borrow<py::array>(a[0]) : as_float_array(a[0]);
    if (s.Usl.ndim() != 2 || s.Usl.shape(1) != s.nuo)
        throw py::value_error("Usl must be a two-dimensional array of nuo = " + std::to_string(s.nuo) + " columns");
    const char kind = s.Usl.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error("Usl must hold real numbers, not elements of type " + std::string(py::str(s.Usl.dtype())));
    s.n = order_of(a[2]);
    return s;
}

// Shifts the columns of the caller's Usl down in place (delays of 0 or below: no shift).
void shift_columns(const py::array& Usl, const std::vector<std::int64_t>& delays) {
    if (std::none_of(delays.begin(), delays.end(), [](std::int64_t d) { return d > 0; })) return;
    if (!Usl.writeable()) throw py::value_error("assignment destination is read-only");
    qx::delay_columns_in_place(bytes_of(Usl), delays);
}

py::object compute_slice_JhJ_optimized(const Args& a) {
    const SliceArguments s = slice_arguments(a);
    shift_columns(s.Usl, slice_delays(a[4], s.nuo));
    const Mat u = to_mat(as_float_array(s.Usl));
    const Vec y = to_mat(as_float_array(s.Ysl)).col(0);
    return from_mat(without_gil([&] { return qx::slice_normal_matrix(u, y, s.n); }));
}

// The first-generation builder: each column in turn takes Delay[k] zeros and its first
// Nsl - Delay[k] samples, so a negative delay or one longer than the slice is refused, and the
// columns shifted before the refusal stay shifted.
py::object compute_slice_JhJ(const Args& a) {
    const SliceArguments s = slice_arguments(a);
    if (!a[4].is_none()) {
        const Index Nsl = s.Usl.shape(0);
        for (Index k = 0; k < s.nuo; ++k) {
            const std::int64_t d = whole_delay(py::object(a[4][py::int_(k)]));
            qx::check_slice_delay(d, Nsl);
            std::vector<std::int64_t> column_delay(static_cast<std::size_t>(s.nuo), 0);
            column_delay[static_cast<std::size_t>(k)] = d;
            shift_columns(s.Usl, column_delay);
        }
    }
    const Mat u = to_mat(as_float_array(s.Usl));
    const Vec y = to_mat(as_float_array(s.Ysl)).col(0);
    return from_mat(without_gil([&] { return qx::first_generation_slice_matrix(u, y, s.n); }));
}

// The single-precision builder: delays truncated toward zero by int(), the shift made in the
// caller's precision, then the data taken as float32.
py::object compute_slice_JhJ_optimized_4future(const Args& a) {
    const SliceArguments s = slice_arguments(a);
    std::vector<std::int64_t> delays(static_cast<std::size_t>(s.nuo), 0);
    if (!a[4].is_none())
        for (Index k = 0; k < s.nuo; ++k) {
            const py::int_ d(py::object(a[4][py::int_(k)]));
            delays[static_cast<std::size_t>(k)] = clamped_int64(d, 0, s.Usl.shape(0));
        }
    shift_columns(s.Usl, delays);
    using FloatColumns = py::array_t<float, py::array::f_style | py::array::forcecast>;
    const FloatColumns u32(s.Usl), y32(s.Ysl);
    const qx::MatF u = Eigen::Map<const qx::MatF>(u32.data(), u32.shape(0), u32.shape(1));
    const qx::VecF y = Eigen::Map<const qx::VecF>(y32.data(), y32.shape(0));
    return from_mat(without_gil([&] { return qx::single_precision_slice_matrix(u, y, s.n); }));
}

py::object extract_sub_matrix(const Args& a) {
    const Mat full = matrix_argument(as_float_array(a[0]), "JhJsl_full");
    return from_mat(qx::extract_sub_matrix(full, order_of(a[1]), order_of(a[2]), order_of(a[3])));
}

py::object stack_matrices(const Args& a) {
    if (a[0].is_none()) return a[1].attr("copy")();
    const Mat accum = matrix_argument(as_float_array(a[0]), "JhJ_accum");
    const Mat next = matrix_argument(as_float_array(a[1]), "JhJ_new");
    return from_mat(qx::stack_normal_matrices(accum, next, order_of(a[2]), order_of(a[3])));
}

// An accumulated normal matrix as the solvers read it: a matrix of two dimensions (None or a
// number has no axis 0 to delete, a vector no column 0).
Mat normal_matrix_argument(py::handle obj) {
    py::array JhJ = as_float_array(obj);
    if (JhJ.ndim() == 0) throw qx::AxisError("axis 0 is out of bounds for array of dimension 0");
    if (JhJ.ndim() == 1) throw py::index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
    if (JhJ.ndim() > 2) throw py::value_error("JhJ must be a two-dimensional array");
    return to_mat(JhJ);
}

py::object solve_ls(const Args& a) {
    const Mat J = normal_matrix_argument(a[0]);
    const Index n = order_of(a[1]), nuo = order_of(a[2]);
    PythonHost host;
    return polynomial_pair(without_gil([&] { return qx::solve_normal_matrix(J, n, nuo, host); }));
}

py::object solve_ls_optimized(const Args& a) {
    const Mat J = normal_matrix_argument(a[0]);
    const Index n = order_of(a[1]), nuo = order_of(a[2]);
    return polynomial_pair(without_gil([&] { return qx::solve_normal_matrix_cholesky(J, n, nuo); }));
}

// The wrapper made by timer: calls the function and prints its wall time in milliseconds. Its
// name, documentation and module are the function's (functools.update_wrapper), kept in the
// instance's own __dict__.
struct Timed {
    py::object func;
};

py::object call_timed(const Timed& self, const py::args& args, const py::kwargs& kwargs) {
    const py::object perf_counter = py::module_::import("time").attr("perf_counter");
    const py::object start = perf_counter();
    py::object result = self.func(*args, **kwargs);
    const py::object elapsed = perf_counter() - start;
    const py::object milliseconds = py::module_::import("builtins").attr("format")(elapsed * py::int_(1000), ".6f");
    py::print(py::str("[{}] 耗时: {} 毫秒").format(self.func.attr("__name__"), milliseconds));
    return result;
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(brisvane, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "import numpy as np");
    // The wrapper type is held by timer alone, not offered as a module name.
    const py::object timed_type =
        py::class_<Timed>(m, "_Timed", py::dynamic_attr()).def("__call__", &call_timed);
    bind_as_method(timed_type);
    pickle_by_reference(timed_type);
    py::delattr(m, "_Timed");
    def(m, "timer", {"func"},
        "Decorator: the wrapped call prints \"[<name>] 耗时: <milliseconds, six decimals> 毫秒\" to\n"
        "sys.stdout after func returns, and returns func's result.",
        [timed_type](const Args& a) {
            py::object wrapper = py::cast(Timed{py::reinterpret_borrow<py::object>(a[0])});
            py::module_::import("functools").attr("update_wrapper")(wrapper, a[0]);
            return wrapper;
        });
    def(m, "_preprocess_inputs", {"U", "Y", "Delay"},
        "(U, Y) as new NumPy arrays of their own element type; with assertions on, Delay (when given)\n"
        "must hold one entry per column of U.",
        preprocess);
    def(m, "_compute_slice_JhJ", {"Usl", "Ysl", "n", "nuo", "Delay"},
        "The normal matrix of _compute_slice_JhJ_optimized by the first-generation method. Column k of\n"
        "Usl becomes Delay[k] zeros followed by its first Nsl - Delay[k] samples: a negative delay, one\n"
        "longer than the slice or a float raise. A slice with n above N1 / 2 and an odd number of\n"
        "signal pairs raises IndexError.",
        compute_slice_JhJ);
    def(m, "_compute_slice_JhJ_optimized", {"Usl", "Ysl", "n", "nuo", "Delay"},
        "Normal matrix of one data slice at n lags per signal.\n\n"
        "Signals: the CV, the nuo MVs (column k of Usl shifted down in place by Delay[k] samples, zeros\n"
        "in front), an end impulse at t = Nsl when the FFT length N1 (Nsl rounded up to a power of two)\n"
        "exceeds Nsl, and a start impulse at t = 0. Entry (b n + i, c n + j) is\n"
        "N1 * sum_t z_b((t - i) mod N1) z_c((t - j) mod N1) over the zero-extended signals.",
        compute_slice_JhJ_optimized);
    def(m, "_compute_slice_JhJ_optimized_4future", {"Usl", "Ysl", "n", "nuo", "Delay"},
        "The normal matrix of _compute_slice_JhJ_optimized computed in single precision (float32 data,\n"
        "complex64 spectra and transforms), returned as an exactly symmetric float64 matrix. Delays\n"
        "are truncated toward zero by int(); the caller's Usl is shifted in its own precision.",
        compute_slice_JhJ_optimized_4future);
    def(m, "_extract_sub_matrix", {"JhJsl_full", "n_full", "n_sub", "nuyt"},
        "The slice matrix for n_sub lags: lags 0 .. n_sub - 1 of each of the nuyt blocks of n_full lags.",
        extract_sub_matrix);
    def(m, "_stack_matrices_optimized", {"JhJ_accum", "JhJ_new", "n", "nuo"},
        "Adds a trimmed slice matrix to the accumulated one (None before the first slice): the first\n"
        "n (nuo + 1) rows and columns are summed, the slice's impulse rows and columns appended.",
        stack_matrices);
    def(m, "_solve_ls", {"JhJ", "n", "nuo"},
        "(A, B) from an accumulated normal matrix with the CV's lag-0 coefficient fixed at 1: direct\n"
        "solve, minimum-norm least squares when the matrix is singular.",
        solve_ls);
    def(m, "_solve_ls_optimized", {"JhJ", "n", "nuo"},
        "(A, B) as _solve_ls, by Cholesky factorisation of the lower triangle of the reduced matrix;\n"
        "least squares when that triangle is not positive definite. A reduced matrix that is not\n"
        "square raises ValueError.",
        solve_ls_optimized);
    def(m, "gorsedale", {"U", "Y", "SlInd", "n", Param("Delay", py::none()), Param("Nini", py::int_(120))},
        "MISO ARX model of order n from the slices of one CV's data.\n\n"
        "U: N x nu MV data, Y: N x 1 CV, SlInd: rows [s1, s2] of 1-based inclusive sample numbers (the\n"
        "first row loses its first Nini samples), Delay: None or one whole-sample delay per MV, applied\n"
        "inside each slice. Returns (A, B): A of n + 1 coefficients with A[0] = 1, B of nu rows and\n"
        "n + 1 columns (lag 0 first, delays not included).",
        gorsedale);
    def(m, "corthwell",
        {"U", "Y", "SlInd", "n1", "n2", "n", Param("Delay", py::none()), Param("Nini", py::int_(120))},
        "MISO ARX models of orders n1, n2 and n (the largest) from one pass over the slices of one CV's\n"
        "data; arguments as gorsedale. Returns (A1, B1, A2, B2, A3, B3), each pair the model\n"
        "gorsedale returns for that order.",
        corthwell);
}
