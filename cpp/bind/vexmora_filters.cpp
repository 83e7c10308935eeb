// Toolkit: Butterworth designs and column filtering.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/filters.hpp"
#include "vexmora_arguments.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// SciPy's rule for a filter order: abs(int(N)) must equal N, so 4 and 4.0 pass while 4.5, -1
// and "4" do not.
Index filter_order(py::handle order) {
    const py::int_ whole(object(order));
    if (!py::module_::import("builtins").attr("abs")(whole).equal(object(order)))
        throw py::value_error("Filter order must be a nonnegative integer");
    return whole.cast<Index>();
}

// scipy.signal.butter's checks on its critical frequency, in its order, around the order check.
qx::TransferFunction butter_design(py::handle order, py::handle band, qx::FilterType type) {
    const Vec w = flatten(as_float_array(band));
    if ((w.array() <= 0.0).any()) throw py::value_error(qx::band_not_positive_message);
    if (w.size() > 1 && !(w[0] < w[1])) throw py::value_error("Wn[0] must be less than Wn[1]");
    const Index n = filter_order(order);
    if ((w.array() >= 1.0).any()) throw py::value_error(qx::band_not_below_one_message);
    if (w.size() != 1)
        throw py::value_error("Must specify a single critical frequency Wn for lowpass or highpass filter");
    return qx::butter(n, w[0], type);
}

// The high-pass of the given order: a stored table where the order and the band match one,
// otherwise SciPy's design. The band is tested for closeness only when the order matches, and a
// band of several values then has no single truth value.
qx::TransferFunction highpass_design(py::handle order, py::handle band) {
    for (const Index table_order : {4, 6}) {
        if (!object(order).equal(py::int_(table_order))) continue;
        const Vec w = flatten(as_float_array(band));
        if (w.size() != 1)
            throw py::value_error(
                "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()");
        if (auto stored = qx::stored_highpass(table_order, w[0])) return *stored;
        break;
    }
    return butter_design(order, band, qx::FilterType::highpass);
}

Vec coefficient_row(py::handle obj, const char* name) {
    py::array a = real_float_array(obj, name);
    if (a.ndim() == 0) a = numpy().attr("atleast_1d")(a);
    return to_vec(a);
}

using ColumnWork = std::function<Mat(const Mat&)>;

// `work` applied to the real data of X; complex data are worked through their real and
// imaginary parts (the filters are real and linear). Other element types are refused.
py::array real_or_complex(const py::array& X, const ColumnWork& work) {
    const char kind = X.dtype().kind();
    if (kind == 'c') {
        const Mat re = to_mat(as_float_array(X.attr("real"))), im = to_mat(as_float_array(X.attr("imag")));
        auto [out_re, out_im] = without_gil([&] { return std::pair{work(re), work(im)}; });
        const auto j = py::reinterpret_steal<py::object>(PyComplex_FromDoubles(0.0, 1.0));
        return from_mat(out_re) + from_mat(out_im) * j;
    }
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error("the data must hold numbers, not elements of type " +
                             std::string(py::str(X.dtype())));
    const Mat data = to_mat(as_float_array(X));
    return from_mat(without_gil([&] { return work(data); }));
}

// A two-dimensional NumPy array with signals in columns, taken as given.
py::array signal_columns(py::handle obj) {
    py::array X = require_ndarray(obj);
    probe(shape_at(X, 1));
    if (X.ndim() > 2) throw py::value_error("the signals must be a two-dimensional array");
    return X;
}

// The filtered columns written into an array made like X, so the result keeps X's element type
// (filtered values stored into an integer array are truncated toward zero).
py::array written_like(const py::array& X, const py::array& values) {
    py::array out = numpy().attr("zeros_like")(X);
    out.attr("__setitem__")(py::ellipsis(), values);
    return out;
}

py::object hipass_columns(py::handle X_obj, py::handle band) {
    py::array X = signal_columns(X_obj);
    const qx::TransferFunction tf = highpass_design(py::int_(4), real_float_array(band, "band"));
    return written_like(X,
                        real_or_complex(X, [&](const Mat& x) { return qx::lfilter_columns(tf.b, tf.a, x); }));
}

py::object buttfilt(const Args& args) {
    return transfer_function_pair(
        butter_design(args[0], real_float_array(args[1], "Band"), qx::FilterType::lowpass));
}

py::object buttfilthi(const Args& args) {
    return transfer_function_pair(highpass_design(args[0], real_float_array(args[1], "Band")));
}

py::object buttfilt_hi(const Args& args) {
    const py::int_ whole(object(args[0]));
    if (!whole.equal(object(args[0]))) throw py::value_error("Filter order must be a whole number");
    const Index n = whole.cast<Index>();
    const double band = real_number(args[1], "Band");
    PythonHost host;
    const qx::TransferFunction tf =
        without_gil([&] { return qx::butter_highpass_state_space(n, band, host); });
    return py::make_tuple(from_mat(tf.b.transpose()), from_vec(tf.a));
}

py::object d_data(const Args& args) {
    py::array Y = signal_columns(args[0]);
    const Index columns = shape_at(Y, 1);
    std::vector<bool> flagged;
    for (Index i = 0; i < columns; ++i) flagged.push_back(equals_one(object(args[1])[py::int_(i)]));
    py::array dY = numpy().attr("copy")(Y);
    if (std::find(flagged.begin(), flagged.end(), true) == flagged.end()) return dY;
    const py::array computed =
        real_or_complex(Y, [&](const Mat& y) { return qx::filtered_differences(y, flagged); });
    // Only the flagged columns are written, so the others keep their exact values.
    for (Index i = 0; i < columns; ++i) {
        if (!flagged[static_cast<std::size_t>(i)]) continue;
        const py::tuple column_index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), i);
        dY.attr("__setitem__")(column_index, computed[column_index]);
    }
    return dY;
}

py::object filtini(const Args& args) {
    const Vec b = coefficient_row(args[0], "B"), a = coefficient_row(args[1], "A");
    py::object np = numpy();
    py::array X = np.attr("array")(args[2]);
    if (X.ndim() == 1) X = X.attr("reshape")(-1, 1);
    const auto [n, nx] = unpack_shape2(X);
    static_cast<void>(n);
    // 50 samples held at Xini lead into the data, so the filter starts settled at that level.
    const py::object held = np.attr("ones")(py::make_tuple(50, nx)) * object(args[3]);
    py::array extended = np.attr("vstack")(py::make_tuple(held, X));
    py::array filtered = real_or_complex(extended, [&](const Mat& x) { return qx::lfilter_columns(b, a, x); });
    return filtered[py::slice(50, extended.shape(0), 1)];
}

}  // namespace

void def_buttfilt(py::module_& m) { def(m, "buttfilt", {"Order", "Band"}, nullptr, buttfilt); }

void def_buttfilthi(py::module_& m) { def(m, "buttfilthi", {"n", "Band"}, nullptr, buttfilthi); }

void def_buttfilt_hi(py::module_& m) {
    def(m, "buttfilt_hi", {"n", "Band"},
        "Butterworth high-pass design computed from the analog prototype in state space.\n\n"
        "n: filter order (at least 1). Band: cut-off as a fraction of the Nyquist frequency,\n"
        "0 <= Band < 1. The prototype is turned into a high-pass by s -> Wn/s and discretised by the\n"
        "Tustin transformation at Ts = 0.5. Returns (Bf, Af): Bf a 1 x (n + 1) array, Af a vector of\n"
        "n + 1 coefficients with Af[0] = 1, both in ascending powers of z^-1.",
        buttfilt_hi);
}

void def_d_data(py::module_& m) {
    def(m, "d_data", {"Ydat", "CV_INT"},
        "Integrating CVs replaced by their filtered first differences.\n\n"
        "Ydat: N x ny array of CV data. CV_INT: one flag per column, 1 for an integrating CV. Every\n"
        "flagged column becomes [0, diff(y)] filtered by the first-order Butterworth low-pass at\n"
        "0.2 of the Nyquist frequency; other columns are kept. Returns an array of Ydat's shape and\n"
        "element type.",
        d_data);
}

void def_filtini(py::module_& m) {
    def(m, "filtini", {"B", "A", "X", "Xini"},
        "Filtering that starts from a held initial level.\n\n"
        "B, A: numerator and denominator rows (A[0] nonzero). X: signals, one per column (a vector is\n"
        "one column). Xini: the value held before the data, a number or one per column. The filter\n"
        "runs over 50 samples at Xini followed by X, and the 50 warm-up samples are dropped.\n"
        "Returns an N x nx array.",
        filtini);
}

void def_hipass(py::module_& m) {
    def(m, "hipass", {"X", Param("band", py::float_(0.002))},
        "Column-wise high-pass filtering.\n\n"
        "X: N x nx array, signals in columns. band: cut-off of the order-4 Butterworth high-pass\n"
        "as a fraction of the Nyquist frequency. Every column is filtered from a zero state; the\n"
        "result has X's shape and element type.",
        [](const Args& args) { return hipass_columns(args[0], args[1]); });
}

void def_hipass001(py::module_& m) {
    def(m, "hipass001", {"X"},
        "Column-wise high-pass filtering with the order-4 Butterworth high-pass at 0.002 of the\n"
        "Nyquist frequency.\n\n"
        "X: N x nx array, signals in columns. Returns an array of X's shape and element type.",
        [](const Args& args) { return hipass_columns(args[0], py::float_(0.002)); });
}

}  // namespace qx::bind::vexmora
