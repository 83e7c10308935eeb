// Toolkit: MISO polynomial and state-space forms (ARMAX, Box-Jenkins, observer canonical form),
// gain modification and stabilisation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "qx/errors.hpp"
#include "qx/models/polynomial.hpp"
#include "vexmora_arguments.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

// The operands (arrays, array-likes or dtypes) are passed to numpy.result_type as positional
// arguments, so the promotion follows NumPy's rules for the whole set.
py::dtype result_type(std::initializer_list<py::handle> operands) {
    py::tuple args(operands.size());
    std::size_t i = 0;
    for (py::handle operand : operands) args[i++] = py::reinterpret_borrow<py::object>(operand);
    return numpy().attr("result_type")(*args);
}

py::dtype float64() { return py::dtype::of<double>(); }

// A float64 result in the element type NumPy's arithmetic gives for the operands: integer and
// narrower float types are kept; anything else stays float64.
py::array as_type(py::array values, const py::dtype& dtype) {
    // Values are always computed in float64, and astype then truncates them into the requested
    // type. For example, int32 gives integers and float32 gives single precision, while float64,
    // complex and bool dtypes leave the array unchanged.
    const char kind = dtype.kind();
    if (kind == 'i' || kind == 'u' || (kind == 'f' && dtype.itemsize() < 8))
        return values.attr("astype")(dtype);
    return values;
}

// NumPy's default-integer row [1, 0, ..., 0] of n entries.
py::array unit_row(Index n) {
    // For n = 0 the row is empty and nothing is set.
    py::array row = numpy().attr("zeros")(n, numpy().attr("int_"));
    if (n > 0) row.attr("__setitem__")(0, 1);
    return row;
}

py::object quorvant(const Args& args) {
    const Vec a = vector_argument(args[0], "Apl");
    py::array Bpl = require_ndarray(args[1]);
    // Bpl's column count is read before its conversion and later decides whether Bpl was padded.
    const Index b_cols = shape_at(Bpl, 1);
    const Mat b = real_matrix(Bpl, "Bpl");
    std::optional<Vec> c;
    py::object c_values;
    // An explicit None means no noise polynomial. Otherwise the array is kept so that its dtype
    // can decide K's element type.
    if (!args[2].is_none()) {
        c_values = as_array(args[2]);
        c = vector_argument(c_values, "Cpl");
    }
    // Apl is padded with zeros (into a new array) when Bpl or Cpl is longer; any other Apl is
    // worked on as an array after the monic tests, which a list cannot be.
    if (!is_ndarray(args[0]) && a.size() >= std::max(b_cols, c ? c->size() : 0)) {
        check_monic_armax(a, c);
        throw py::type_error("Apl must be a NumPy array, not " + type_name(args[0]));
    }
    const ObserverForm f = without_gil([&] { return armax_to_observer_form(a, b, c); });

    // Element types as NumPy's arithmetic gives them; padding with float64 zeros makes float64.
    const Index length = f.A.rows() + 1;
    py::array Apl = as_array(args[0]);
    // An integer Apl shorter than length promotes to float64 with the padding, while an integer
    // Apl of full length keeps its integer type.
    py::dtype a_type = a.size() < length ? result_type({Apl, float64()}) : Apl.dtype();
    py::dtype b_type = b_cols < length ? result_type({Bpl, float64()}) : Bpl.dtype();
    py::array K = from_vec(f.K);
    if (c) {
        py::object c_type = c->size() < length ? result_type({c_values, float64()}) : c_values.attr("dtype");
        // K's type combines Cpl's type and Apl's type; without Cpl, K stays float64.
        K = as_type(K, result_type({c_type, a_type}));
    }
    // The element types are: A always float64, B Apl's and Bpl's types combined, C NumPy's default
    // integer, and D Bpl's type.
    return py::make_tuple(from_mat(f.A), as_type(from_mat(f.B), result_type({a_type, b_type})),
                          unit_row(f.A.rows()), as_type(from_vec(f.D), b_type), K);
}

py::object ss2armax(const Args& args) {
    py::array A = require_ndarray(args[0]);
    // Reading A's first axis makes a 0-d A fail first. A one-dimensional A is then refused as a
    // two-index lookup would be.
    probe(shape_at(A, 0));
    if (A.ndim() < 2) throw py::index_error("too many indices for array: A is " + std::to_string(A.ndim()) +
                                            "-dimensional");
    py::array B = require_ndarray(args[1]);
    // B's second axis is read before any conversion, so a one-dimensional B raises IndexError
    // here.
    probe(shape_at(B, 1));
    const Mat a = real_matrix(A, "A"), b = real_matrix(B, "B");
    // A C, D or K that is not a vector fails the shape tests of the conversion, at their turn.
    const auto vector_or_empty = [](py::handle obj, const char* name) {
        py::array values = real_float_array(obj, name);
        return values.ndim() == 1 ? to_vec(values) : Vec();
    };
    const Vec c = vector_or_empty(args[2], "C"), d = vector_or_empty(args[3], "D");
    std::optional<Vec> k;
    // K is converted only when it is given; None leaves the noise polynomial out of the
    // conversion.
    if (!args[4].is_none()) k = vector_or_empty(args[4], "K");
    const ArmaxPolynomials p = observer_form_to_armax(a, b, c, d, k);
    // Apl's type is int64 promoted with A's type: a bool or int32 A gives int64, a float32 A gives
    // float64.
    py::dtype a_type = result_type({py::dtype::of<std::int64_t>(), A.dtype()});
    py::object Cpl = py::none();
    // Cpl exists only when K was given, and its type adds K's element type to Apl's.
    if (p.C) Cpl = as_type(from_vec(*p.C), result_type({a_type, as_array(args[4]).dtype()}));
    // Bpl is always returned as float64.
    return py::make_tuple(as_type(from_vec(p.A), a_type), from_mat(p.B), Cpl);
}

py::object bj2armax(const Args& args) {
    // All four arguments are counted before any is converted. An empty one raises the
    // not-enough-inputs error, and an unsized one raises len()'s TypeError.
    for (std::size_t i = 0; i < 4; ++i)
        if (py::len(args[i]) == 0) throw qx::ValueError(not_enough_inputs_message);
    const Vec abj = vector_argument(args[0], "Abj"), cbj = vector_argument(args[2], "Cbj"),
              dbj = vector_argument(args[3], "Dbj");
    py::array Bbj = real_float_array(args[1], "Bbj");
    if (Bbj.ndim() > 2) throw py::value_error("Bbj must hold one row per MV");
    // A vector holds one single-coefficient row per MV.
    const Mat bbj = Bbj.ndim() == 2 ? to_mat(Bbj) : Mat(to_mat(Bbj.attr("reshape")(-1, 1)));
    const ArmaxPolynomials p = box_jenkins_to_armax(abj, bbj, cbj, dbj);
    py::object A = as_array(args[0]), B = as_array(args[1]), C = as_array(args[2]), D = as_array(args[3]);
    // The types are: Ap from Abj and Dbj, Bp from Bbj and Dbj, and Cp from Abj and Cbj, the
    // factors of each product.
    return py::make_tuple(as_type(from_vec(p.A), result_type({A, D})),
                          as_type(from_mat(p.B), result_type({B, D})),
                          as_type(from_vec(*p.C), result_type({A, C})));
}

py::object stabpoly(const Args& args) {
    // len() is taken first, so a bare number raises TypeError before conversion.
    const std::size_t length = py::len(args[0]);
    py::array A = real_float_array(args[0], "A");
    if (length != 1 && A.ndim() != 1) throw py::value_error("A must be a one-dimensional polynomial row");
    // Any argument of length one becomes the polynomial [1], whatever its entry, and skips the
    // dimension test. For example, [[1, 2]] also gives [1].
    const Vec a = length == 1 ? Vec::Ones(1) : to_vec(A);
    return from_vec(reflect_unstable_roots(a));
}

// C and D of a single-output model, as vectors or as single rows.
Vec row_argument(py::handle obj, const char* name) {
    py::array values = real_float_array(obj, name);
    // A 1 x n row is accepted and flattened to n values; an n x 1 column with n > 1 is refused.
    if (values.ndim() == 1 || (values.ndim() == 2 && values.shape(0) == 1)) return flatten(values);
    throw py::value_error(std::string(name) + " must be a vector or a single row");
}

py::object gainmodifyss(const Args& args) {
    const Mat a = real_matrix(args[0], "A"), b = real_matrix(args[1], "B");
    const Vec c = row_argument(args[2], "C"), d = row_argument(args[3], "D");
    py::array gain = real_float_array(args[4], "NewGain");
    // NewGain must broadcast against the 1 x nu row of present gains without adding rows.
    const Index nu = d.size();
    const auto one_or_nu = [nu](Index size) { return size == 1 || size == nu; };
    // With nu = 3, the accepted shapes are (), (1,), (3,), (1, 1) and (1, 3). Shape (3, 1) is
    // refused because broadcasting it would add rows.
    const bool row_shape = gain.ndim() == 0 || (gain.ndim() == 1 && one_or_nu(gain.shape(0))) ||
                           (gain.ndim() == 2 && gain.shape(0) == 1 && one_or_nu(gain.shape(1)));
    if (!row_shape)
        throw py::value_error("NewGain must be a single number or a row of " + std::to_string(nu) + " gains");
    // A single gain stays one value here; expanding it to every MV is left to modify_gains.
    const Vec new_gain = flatten(gain);
    const double pole = real_number(args[5], "Pole");
    const ObserverForm f = modify_gains(a, b, c, d, new_gain, pole);
    // C is rebuilt as the integer row [1, 0, ..., 0] for the new order.
    return py::make_tuple(from_mat(f.A), from_mat(f.B), unit_row(f.A.rows()), from_vec(f.D));
}

}  // namespace

void def_quorvant(py::module_& m) {
    def(m, "quorvant", {"Apl", "Bpl", Param("Cpl", py::none())},
        "MISO ARMAX polynomials to the observer canonical state space of one CV.\n\n"
        "Apl: monic denominator, Bpl: one numerator row per MV (lag 0 first), Cpl: optional monic\n"
        "noise polynomial. All are padded with zeros to one length n + 1. Returns (A, B, C, D, K):\n"
        "A n x n with -Apl[1:] in column 0 and ones on the superdiagonal, B n x nu, C the integer\n"
        "row [1, 0, ..., 0], D the lag-0 coefficients, K = Cpl[1:] - Apl[1:] (zeros without Cpl).",
        quorvant);
}

void def_bj2armax(py::module_& m) {
    def(m, "bj2armax", {"Abj", "Bbj", "Cbj", "Dbj"},
        "MISO Box-Jenkins polynomials y = [Bbj/Abj] u + [Cbj/Dbj] e to ARMAX polynomials.\n\n"
        "Returns (Ap, Bp, Cp) = (Abj * Dbj, each row of Bbj * Dbj, Abj * Cbj), products of\n"
        "polynomials as full convolutions.",
        bj2armax);
}

void def_gainmodifyss(py::module_& m) {
    def(m, "gainmodifyss", {"A", "B", "C", "D", "NewGain", "Pole"},
        "New steady-state gains for a MISO state-space model in observer canonical form.\n\n"
        "Adds to every MV's transfer function a first-order term with pole Pole whose gain is the\n"
        "difference between NewGain (a number or a row of nu gains) and the present gain. C and D\n"
        "may be vectors or single rows. Returns (An, Bn, Cn, Dn), one order higher.",
        gainmodifyss);
}

void def_ss2armax(py::module_& m) {
    def(m, "ss2armax", {"A", "B", "C", "D", Param("K", py::none())},
        "Observer canonical state space of one CV back to MISO ARMAX polynomials.\n\n"
        "A n x n with ones on the superdiagonal, B n x nu, C = [c0, 0, ..., 0], D the nu lag-0\n"
        "coefficients, K optional noise gains (vectors of n). Returns (Apl, Bpl, Cpl); Cpl is None\n"
        "without K. An output factor c0 other than 1 is moved into the numerators.",
        ss2armax);
}

void def_stabpoly(py::module_& m) {
    // stabpoly is registered with Python type annotations for its argument and its result.
    def_annotated(m, "stabpoly", {{"A", "np.ndarray"}}, "np.ndarray",
        "Stabilise a monic polynomial: every root outside the unit circle is replaced by its\n"
        "mirror image 1/conj(r) inside it. Returns a float64 row of as many coefficients, first 1.",
        stabpoly);
}

}  // namespace qx::bind::vexmora
