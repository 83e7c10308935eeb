// Toolkit: cross-spectra, the inverse spectral diagonal and frequency responses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// A Python integer from `obj` as an array size: non-integers raise TypeError, negative sizes the
// ValueError NumPy gives for them.
Index array_size(py::handle obj) {
    // The integer conversion runs before the sign test, so a float such as 3.0 fails as a
    // non-integer even though its value would be a valid size.
    const Index size = python_index(obj).cast<Index>();
    require_nonnegative_dimensions({size});
    return size;
}

// The lag request after the cap at round(N / 3), compared as Python compares: a request that is
// not a whole number and is not capped cannot size the covariance table.
Index capped_lag_request(py::handle M, Index samples) {
    py::object request = py::reinterpret_borrow<py::object>(M);
    // Integer round(N / 3): add one when the remainder is 2. For example, N = 8 gives 2 + 1 = 3
    // (8/3 is about 2.67), N = 7 gives 2 and N = 9 gives 3.
    const py::int_ cap(samples / 3 + (samples % 3 == 2 ? 1 : 0));
    // Python's own comparison keeps a float request as it is. With N = 30 (cap 10), M = 20.5 is
    // replaced by the integer 10 and passes, while M = 2.5 stays a float and array_size rejects
    // it.
    if (cap < request) request = cap;
    return array_size(request);
}

// A new float64 array of `like`'s shape holding `values` in row (C) order.
py::array shaped_like(const Vec& values, const py::array& like) {
    // The result is allocated without initialisation, and the copy fills exactly values.size()
    // doubles. values must therefore hold one entry per element of `like`. An empty result skips
    // the copy.
    std::vector<py::ssize_t> shape(like.shape(), like.shape() + like.ndim());
    py::array_t<double> out(shape);
    if (values.size() > 0) std::memcpy(out.mutable_data(), values.data(), sizeof(double) * values.size());
    return out;
}

// The arguments are tested in a fixed order: len(w), w's type, the lag request M, U's element
// type, U's conversion, the sample count, WIN's type and window name, w's size, and then w's
// conversion. Whichever test fails first decides the error.
py::object crsspct(const Args& args) {
    py::array U = require_ndarray(args[0]);
    const auto [n, nu] = unpack_shape2(U);
    // len() is taken before the type test, so an unsized w such as a bare number raises len()'s
    // TypeError rather than the AttributeError below.
    const Index nw = static_cast<Index>(py::len(args[2]));
    if (!py::isinstance<py::array>(args[2]))
        throw py::attribute_error("'" + type_name(args[2]) + "' object has no attribute 'reshape'");
    py::array w = py::reinterpret_borrow<py::array>(args[2]);
    const Index requested = capped_lag_request(args[1], n);
    const char kind = U.dtype().kind();
    // Bool, integer, float and complex arrays pass this test; any other element type (object,
    // string, ...) stops here before conversion.
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c')
        throw py::type_error("crsspct: U must hold real numbers, not elements of type " +
                             std::string(py::str(U.dtype())));
    // U is converted before the empty-sample test, so a conversion error on an empty U is reported
    // first.
    const Mat signals = to_mat(real_float_array(U, "U"));
    if (n == 0) throw py::value_error("U holds no samples: the covariances are undefined");
    if (!py::isinstance<py::str>(args[3])) throw py::value_error("Window type not correct");
    const LagWindow window = parse_lag_window(args[3].cast<std::string>());
    // len(w) counts the first axis and size counts every element. A w of shape (3, 2) gives 3 and
    // 6 and the message "(6,1) into shape (3,)". Without signals (nu == 0) the mismatch is let
    // through.
    if (nu > 0 && w.size() != nw)
        throw py::value_error("could not broadcast input array from shape (" + std::to_string(w.size()) +
                              ",1) into shape (" + std::to_string(nw) + ",)");
    const Vec frequencies = flatten(real_float_array(w, "w"));
    // The GIL is released only around the numeric work; every Python object is read before and
    // converted after.
    return from_cmat(without_gil([&] { return cross_spectra(signals, requested, frequencies, window); }));
}

py::object fiinvdia(const Args& args) {
    py::array FIu = require_ndarray(args[0]);
    // Only the column count is used: it must be nu squared, one entry per element of the nu x nu
    // matrix.
    [[maybe_unused]] const auto [nw, nunu] = unpack_shape2(FIu);
    py::object nu = py::reinterpret_borrow<py::object>(args[1]);
    // The product and the comparison are done in Python arithmetic, so nu = 2.0 passes this test
    // (4 == 4.0) and is then refused as a non-integer by array_size.
    if (py::int_(nunu).not_equal(nu * nu)) throw py::value_error("Dimension of FIu not compatible with nu");
    const Index size = array_size(nu);
    // Real tables are promoted to the complex element type by numpy.asarray before the copy.
    const CMat table = to_cmat(py::module_::import("numpy").attr("asarray")(FIu, py::dtype::of<Complex>()));
    return from_cmat(without_gil([&] { return inverse_spectrum_diagonal(table, size); }));
}

// A coefficient row as numpy.polyval iterates it.
Vec coefficient_row(py::handle obj, const char* name) {
    py::array row = real_float_array(obj, name);
    // A 0-d coefficient raises the TypeError that iterating it in numpy.polyval would raise.
    if (row.ndim() == 0) throw py::type_error("iteration over a 0-d array");
    if (row.ndim() > 1)
        throw py::value_error(std::string(name) + " must be a one-dimensional coefficient row");
    return to_vec(row);
}

py::object d_bode2(const Args& args) {
    // An empty W is refused before any conversion; an unsized W raises len()'s TypeError here.
    if (py::len(args[2]) == 0) throw py::value_error("Not enough input arguments");
    py::array W = real_float_array(args[2], "W");
    const Vec b = coefficient_row(args[0], "Bp");
    const Vec a = coefficient_row(args[1], "Ap");
    // run is the length of W's last axis. Since W is flattened in row order, each run of that many
    // consecutive values is one last-axis segment; for W of shape (2, 5), run = 5 and there are 2
    // segments.
    const Index run = W.shape(W.ndim() - 1);
    PythonHost host;
    // Unlike crsspct, this call keeps the GIL while it evaluates.
    const Bode result = bode(b, a, flatten(W), run, host);
    return py::make_tuple(shaped_like(result.magnitude, W), shaped_like(result.phase_degrees, W));
}

py::object misofrq(const Args& args) {
    // Bp (the second parameter) is tested as an ndarray before Ap (the first), so a non-array Bp
    // is reported first.
    py::array Bp = require_ndarray(args[1]);
    py::array Ap = require_ndarray(args[0]);
    py::array W = require_ndarray(args[2]);
    // A one-dimensional Bp of nB coefficients becomes a 1 x nB matrix: one input.
    if (Bp.ndim() == 1) Bp = Bp.attr("reshape")(1, -1);
    // These TypeError messages are the ones len() gives for a 0-d array.
    if (Ap.ndim() == 0) throw py::type_error("len() of unsized object");
    [[maybe_unused]] const auto [nu, nB] = unpack_shape2(Bp);
    if (W.ndim() == 0) throw py::type_error("len() of unsized object");
    if (Ap.ndim() > 1)
        throw py::value_error("Ap must be a one-dimensional coefficient row, not of shape " + shape_repr(Ap));
    // A multi-dimensional W is accepted only when it holds a single value. For example, W of shape
    // (4, 2) is refused with the target "(4,)". With no inputs (nu == 0), no W is refused.
    if (nu > 0 && W.ndim() > 1 && W.size() != 1)
        throw py::value_error("could not broadcast input array from shape " + shape_repr(W) +
                              " into shape (" + std::to_string(W.shape(0)) + ",)");
    // Converted in the order of the parameters, one statement each (a compiler may evaluate the
    // arguments of one call in any order).
    const Vec a = to_vec(real_float_array(Ap, "Ap"));
    const Mat b = to_mat(real_float_array(Bp, "Bp"));
    const Vec w = flatten(real_float_array(W, "W"));
    PythonHost host;
    // The response is computed with the GIL held and returned as a complex matrix, one column per
    // input.
    return from_cmat(miso_frequency_response(a, b, w, host));
}

}  // namespace

void def_crsspct(py::module_& m) {
    // WIN defaults to the string "H"; the others have no default.
    def(m, "crsspct", {"U", "M", "w", Param("WIN", py::str("H"))},
        "Lag-window (Blackman-Tukey) cross-spectra of the columns of U.\n\n"
        "U: N x nu signals in columns (means are not removed). M: number of lags, capped at\n"
        "round(N / 3) and raised to the next odd number. w: nw frequencies in radians per sample.\n"
        "WIN: lag window, \"H\" (raised cosine), \"P\" (Parzen) or \"R\" (rectangular), either case.\n"
        "Returns FIu, complex nw x nu**2: column i*nu + j holds the spectrum of signals i and j,\n"
        "sum over |tau| < M of W(|tau|) C_ij(tau) exp(-j w tau), C_ij(tau) = sum_t u_i(t) u_j(t+tau) / N.",
        crsspct);
}

void def_d_bode2(py::module_& m) {
    def(m, "d_bode2", {"Bp", "Ap", "W"},
        "Magnitude and phase of the discrete transfer function Bp / Ap.\n\n"
        "Bp, Ap: coefficient rows, both evaluated as polynomials in z = exp(j W) with the first\n"
        "coefficient at the highest power (rows of unequal length are not padded). W: frequencies\n"
        "in radians per sample. Returns (MAG, PHASE) shaped like W: the linear magnitude and the\n"
        "phase in degrees, unwrapped along the last axis.",
        d_bode2);
}

void def_fiinvdia(py::module_& m) {
    def(m, "fiinvdia", {"FIu", "nu"},
        "Diagonal of the inverse spectrum matrix at every frequency.\n\n"
        "FIu: nw x nu**2 spectrum table as crsspct returns it; row k holds the nu x nu matrix row\n"
        "by row. nu: number of signals. Returns FIinvd, complex nw x nu.",
        fiinvdia);
}

void def_misofrq(py::module_& m) {
    // The parameter order Ap, Bp, W matches the args indices read in misofrq, where args[0] is Ap
    // and args[1] is Bp.
    def(m, "misofrq", {"Ap", "Bp", "W"},
        "Complex frequency responses of a MISO polynomial model.\n\n"
        "Ap: common denominator row, Bp: one numerator row per input (nu x nB, or a single row),\n"
        "both in ascending powers of q^-1; the shorter side is padded with zeros. W: frequencies in\n"
        "radians per sample. Returns Fr, complex Nw x nu, entry (k, j) = B_j / A at q = exp(j W[k]).",
        misofrq);
}

}  // namespace qx::bind::vexmora
