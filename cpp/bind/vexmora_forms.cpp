// Toolkit: appended models, unscaling, polynomial and state-space forms, stabilisation and linear
// solving. Functions whose results keep the caller's element type or share its memory (stacking,
// diagonals, the blocks of an appended model) are carried out with NumPy's own operations.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/appended.hpp"
#include "qx/errors.hpp"
#include "qx/linalg.hpp"
#include "qx/polynomial.hpp"
#include "vexmora_parts.hpp"

namespace qx::bind::vexmora {

namespace {

// The numpy module, looked up on each call.
py::module_ numpy() { return py::module_::import("numpy"); }

// True for NumPy arrays, false for lists, tuples and numbers; quorvant uses it to refuse an Apl it
// would have to work on as an array.
bool is_ndarray(py::handle obj) { return py::isinstance<py::array>(obj); }

// obj.<attribute>, raising the AttributeError of reading it from an object that is no array.
[[nodiscard]] py::object array_attribute(py::handle obj, const char* attribute) {
    return obj.attr(attribute);
}

// Reads ndim through Python, so a list or a number raises AttributeError instead of being
// converted; unscale and frunscal choose their paths by it.
int ndim_of(py::handle obj) { return array_attribute(obj, "ndim").cast<int>(); }

// Converts first and then checks the rank: a 0-d value raises IndexError naming the argument, and
// any rank other than 1 raises ValueError.
Vec vector_argument(py::handle obj, const char* name) {
    py::array values = real_float_array(obj, name);
    if (values.ndim() == 0) throw py::index_error(std::string("invalid index to scalar variable ") + name);
    if (values.ndim() != 1) throw py::value_error(std::string(name) + " must be a one-dimensional array");
    return to_vec(values);
}

// The two-dimension test is left to matrix_argument, which receives the already-converted float
// array.
Mat real_matrix(py::handle obj, const char* name) {
    return matrix_argument(real_float_array(obj, name), name);
}

// Packs the operands into a tuple so numpy.result_type receives them as separate positional
// arguments; arrays and dtypes may be mixed, e.g. an int32 array with float64() gives float64.
py::dtype result_type(std::initializer_list<py::handle> operands) {
    py::tuple args(operands.size());
    std::size_t i = 0;
    for (py::handle operand : operands) args[i++] = py::reinterpret_borrow<py::object>(operand);
    return numpy().attr("result_type")(*args);
}

// The float64 operand stands for zero padding in the type rules of quorvant.
py::dtype float64() { return py::dtype::of<double>(); }

// A float64 result in the element type NumPy's arithmetic gives for the operands: integer and
// narrower float types are kept; anything else stays float64.
py::array as_type(py::array values, const py::dtype& dtype) {
    const char kind = dtype.kind();
    // Example: an int32 dtype gives an int32 result (astype truncates toward zero), float32 a
    // float32 result, while bool, complex or float64 leave the float64 values as they are.
    if (kind == 'i' || kind == 'u' || (kind == 'f' && dtype.itemsize() < 8))
        return values.attr("astype")(dtype);
    return values;
}

// Whole-number orders of an appended model (a list, tuple or integer array).
std::vector<Index> orders_argument(py::handle ORDS) {
    std::vector<Index> ords;
    // Each order goes through index_argument with OverflowError as the exception type handed to
    // it; zero and repeated orders are not refused here.
    for (py::handle order : py::iter(ORDS)) ords.push_back(index_argument(order, PyExc_OverflowError));
    return ords;
}

// The appended-model checks on the caller's arrays, reading each size only when it is tested.
void check_appended_arguments(const Args& args, const std::vector<Index>& ords) {
    // Sizes are read lazily through the callback, with matrix an index into args and axis the
    // dimension, so an argument that is no ndarray fails only when its size is first needed.
    check_appended_model(
        [&](int matrix, int axis) { return shape_at(require_ndarray(args[matrix]), axis); }, ords);
}

// Half-open slice [first, first + count) with step 1; e.g. first 2 and count 3 select 2, 3 and 4.
py::slice span(Index first, Index count) { return py::slice(first, first + count, 1); }

// Indexes through __getitem__ so NumPy's own rules apply: basic slices of an ndarray are views of
// it.
py::object item(py::handle obj, py::object index) { return obj.attr("__getitem__")(index); }

// NumPy's default-integer row [1, 0, ..., 0] of n entries.
py::array unit_row(Index n) {
    py::array row = numpy().attr("zeros")(n, numpy().attr("int_"));
    // An n of 0 gives an empty row; the leading 1 is written only when the row has an entry.
    if (n > 0) row.attr("__setitem__")(0, 1);
    return row;
}

// Only NumPy's divide-by-zero text is issued as a runtime warning, once, when any scaling is
// exactly zero; no error is raised and the work goes on.
void warn_on_zero_scaling(const Mat& scalings) {
    if ((scalings.array() == 0.0).any())
        PythonHost().warn(qx::WarningKind::runtime, "divide by zero encountered in divide");
}

// ---- polynomial and state-space forms ----

py::object quorvant(const Args& args) {
    // Apl's rank is checked before Bpl is required to be an ndarray, and Bpl's column count is
    // read before it is converted.
    const Vec a = vector_argument(args[0], "Apl");
    py::array Bpl = require_ndarray(args[1]);
    const Index b_cols = shape_at(Bpl, 1);
    const Mat b = real_matrix(Bpl, "Bpl");
    std::optional<Vec> c;
    py::object c_values;
    if (!args[2].is_none()) {
        c_values = as_array(args[2]);
        c = vector_argument(c_values, "Cpl");
    }
    // Apl is padded with zeros (into a new array) when Bpl or Cpl is longer; any other Apl is
    // worked on as an array after the monic tests, which a list cannot be.
    if (!is_ndarray(args[0]) && a.size() >= std::max(b_cols, c ? c->size() : 0)) {
        // The monic tests still run first, so a non-monic list reports that fault before the
        // TypeError.
        check_monic_armax(a, c);
        throw py::type_error("Apl must be a NumPy array, not " + type_name(args[0]));
    }
    // The conversion touches only core values, so it runs with the GIL released.
    const ObserverForm f = without_gil([&] { return armax_to_observer_form(a, b, c); });

    // Element types as NumPy's arithmetic gives them; padding with float64 zeros makes float64.
    const Index length = f.A.rows() + 1;
    py::array Apl = as_array(args[0]);
    // Example: an int64 Apl shorter than n + 1 is promoted with float64 to float64, while one
    // already of full length keeps int64.
    py::dtype a_type = a.size() < length ? result_type({Apl, float64()}) : Apl.dtype();
    py::dtype b_type = b_cols < length ? result_type({Bpl, float64()}) : Bpl.dtype();
    py::array K = from_vec(f.K);
    if (c) {
        // K's type combines Cpl's padded type with Apl's, e.g. a float32 Cpl with an int64 Apl
        // gives float64; without Cpl, K stays float64.
        py::object c_type = c->size() < length ? result_type({c_values, float64()}) : c_values.attr("dtype");
        K = as_type(K, result_type({c_type, a_type}));
    }
    // A stays float64, B takes Apl's and Bpl's combined type, C is the integer unit row of n
    // entries and D keeps Bpl's type.
    return py::make_tuple(from_mat(f.A), as_type(from_mat(f.B), result_type({a_type, b_type})),
                          unit_row(f.A.rows()), as_type(from_vec(f.D), b_type), K);
}

py::object ss2armax(const Args& args) {
    py::array A = require_ndarray(args[0]);
    // A's axis-0 size is read before the two-dimension test, and B's axis-1 size before either
    // matrix is converted.
    probe(shape_at(A, 0));
    // A one-dimensional A raises IndexError in NumPy's own words.
    if (A.ndim() < 2) throw py::index_error("too many indices for array: A is " + std::to_string(A.ndim()) +
                                            "-dimensional");
    py::array B = require_ndarray(args[1]);
    probe(shape_at(B, 1));
    const Mat a = real_matrix(A, "A"), b = real_matrix(B, "B");
    // A C, D or K that is not a vector fails the shape tests of the conversion, at their turn.
    const auto vector_or_empty = [](py::handle obj, const char* name) {
        py::array values = real_float_array(obj, name);
        return values.ndim() == 1 ? to_vec(values) : Vec();
    };
    const Vec c = vector_or_empty(args[2], "C"), d = vector_or_empty(args[3], "D");
    std::optional<Vec> k;
    if (!args[4].is_none()) k = vector_or_empty(args[4], "K");
    const ArmaxPolynomials p = observer_form_to_armax(a, b, c, d, k);
    // Apl's type is int64 combined with A's dtype: an int32 A gives int64, a float32 A float64.
    py::dtype a_type = result_type({py::dtype::of<std::int64_t>(), A.dtype()});
    py::object Cpl = py::none();
    // Cpl exists only when K was given; its type combines Apl's type with K's dtype.
    if (p.C) Cpl = as_type(from_vec(*p.C), result_type({a_type, as_array(args[4]).dtype()}));
    return py::make_tuple(as_type(from_vec(p.A), a_type), from_mat(p.B), Cpl);
}

py::object bj2armax(const Args& args) {
    // Any of the four arguments of length 0 raises ValueError before conversion; an object without
    // a length raises TypeError from len.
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
    // Each result's type follows the two polynomials multiplied to form it: Ap from Abj and Dbj,
    // Bp from Bbj and Dbj, Cp from Abj and Cbj.
    return py::make_tuple(as_type(from_vec(p.A), result_type({A, D})),
                          as_type(from_mat(p.B), result_type({B, D})),
                          as_type(from_vec(*p.C), result_type({A, C})));
}

py::object stabpoly(const Args& args) {
    // The length is taken from the raw argument; an A of one element becomes the polynomial [1]
    // whatever its value, and skips the one-dimension test.
    const std::size_t length = py::len(args[0]);
    py::array A = real_float_array(args[0], "A");
    if (length != 1 && A.ndim() != 1) throw py::value_error("A must be a one-dimensional polynomial row");
    const Vec a = length == 1 ? Vec::Ones(1) : to_vec(A);
    return from_vec(reflect_unstable_roots(a));
}

// C and D of a single-output model, as vectors or as single rows.
Vec row_argument(py::handle obj, const char* name) {
    py::array values = real_float_array(obj, name);
    // A 1 x n row is flattened to n values; a column of more than one row is refused.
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
    // For nu = 3 these pass: 5, [5], [5, 6, 7], [[5, 6, 7]]; a 3 x 1 column or a row of 2 raises
    // ValueError.
    const bool row_shape = gain.ndim() == 0 || (gain.ndim() == 1 && one_or_nu(gain.shape(0))) ||
                           (gain.ndim() == 2 && gain.shape(0) == 1 && one_or_nu(gain.shape(1)));
    if (!row_shape)
        throw py::value_error("NewGain must be a single number or a row of " + std::to_string(nu) + " gains");
    const Vec new_gain = flatten(gain);
    const double pole = real_number(args[5], "Pole");
    const ObserverForm f = modify_gains(a, b, c, d, new_gain, pole);
    // C is the integer unit row sized to the new order.
    return py::make_tuple(from_mat(f.A), from_mat(f.B), unit_row(f.A.rows()), from_vec(f.D));
}

// ---- appended models ----

py::object tt_ac(const Args& args) {
    // numpy.array copies by default, so a returned operand shares no memory with the caller's.
    py::object A1 = numpy().attr("array")(real_float_array(args[0], "A1"));
    py::object A2 = numpy().attr("array")(real_float_array(args[1], "A2"));
    // An empty operand returns the other in its converted shape, without the block step.
    if (A1.attr("size").cast<Index>() == 0) return A2;
    if (A2.attr("size").cast<Index>() == 0) return A1;
    std::vector<Mat> blocks;
    for (py::handle operand : {A1, A2}) {
        // atleast_2d makes a vector one row, e.g. [1, 2] a 1 x 2 block; a rank above 2 is refused,
        // and the count of blocks already made names position 0 or 1.
        py::array block = numpy().attr("atleast_2d")(operand);
        if (block.ndim() > 2)
            throw py::value_error("arguments in the following positions have dimension greater than 2: [" +
                                  std::to_string(blocks.size()) + "]");
        blocks.push_back(to_mat(block));
    }
    return from_mat(block_diagonal(blocks[0], blocks[1]));
}

py::object tt_bd(const Args& args) {
    py::list operands;
    operands.append(args[0]);
    operands.append(args[1]);
    // vstack takes NumPy's promoted element type, turns vectors into rows and raises ValueError on
    // mismatched column counts.
    return numpy().attr("vstack")(operands);
}

py::object matlab_diag(const Args& args) {
    // Reading size first makes a non-array fail with AttributeError.
    py::object size = array_attribute(args[0], "size");
    py::object diagonal = numpy().attr("diag")(args[0]);
    // With a one-element vector such as [5], numpy.diag gives [[5]] and its entry 5 is returned as
    // a scalar.
    if (equals_one(size)) return item(diagonal, py::make_tuple(0, 0));
    return diagonal;
}

py::object bellgarth(const Args& args) {
    const std::vector<Index> ords = orders_argument(args[4]);
    // The orders are checked against the arrays' shapes before any slicing; cv_state_block then
    // turns ORDS and the converted k into the first state and count of CV k's block.
    check_appended_arguments(args, ords);
    const auto [first, order] = cv_state_block(ords, index_argument(args[5], PyExc_IndexError));
    // The raw k, not its converted index, selects the row of C and D and the column of K, so
    // NumPy's indexing rules apply there.
    py::handle k = args[5];
    py::object Kk = py::none();
    // A None or empty K gives None for Kk.
    if (!args[6].is_none() && array_attribute(args[6], "size").cast<Index>() > 0)
        Kk = item(args[6], py::make_tuple(span(first, order), k));
    const py::slice all{py::none(), py::none(), py::none()};
    // Every part is basic indexing of the caller's objects, so for ndarrays they are views sharing
    // memory: Ak the diagonal block, Bk its rows of B, Ck and Dk row k.
    return py::make_tuple(item(args[0], py::make_tuple(span(first, order), span(first, order))),
                          item(args[1], py::make_tuple(span(first, order), all)),
                          item(args[2], py::make_tuple(k, span(first, order))), item(args[3], py::make_tuple(k, all)),
                          Kk);
}

// An array of at most two dimensions as the core holds it (a vector as one row).
NdMat nd_argument(py::handle obj, const char* name) {
    py::array values = real_float_array(obj, name);
    if (values.ndim() > 2) throw py::value_error(std::string(name) + " must have at most two dimensions");
    if (values.ndim() == 2) return {to_mat(values), 2};
    // A vector becomes one row and a 0-d value a 1 x 1 matrix, with the original rank kept so
    // nd_result can restore it.
    return {to_mat(values.attr("reshape")(1, -1)), static_cast<int>(values.ndim())};
}

// Restores the recorded rank: 2 gives a matrix, 1 the single row as a vector, 0 a NumPy float64
// scalar.
py::object nd_result(const NdMat& m) {
    if (m.ndim == 2) return from_mat(m.values);
    if (m.ndim == 1) return from_vec(m.values.row(0).transpose());
    return numpy().attr("float64")(m.values(0, 0));
}

py::object unscale(const Args& args) {
    // Axis 1 of b is read first, before any scaling is looked at.
    probe(shape_at(require_ndarray(args[1]), 1));
    // ny is 1 for a one-dimensional c, otherwise c's row count.
    const Index ny = ndim_of(args[2]) == 1 ? 1 : shape_at(require_ndarray(args[2]), 0);
    py::handle STDu = args[4], STDy = args[5];
    // A one-dimensional STDu is the shared scaling for every CV; any other rank takes the per-CV
    // path, which needs ORDS.
    if (ndim_of(STDu) == 1) {
        // STDy's size is read before STDu is converted.
        probe(array_attribute(STDy, "size"));
        const Vec stdu = vector_argument(STDu, "STDu");
        if (ndim_of(STDy) != 1) throw py::value_error("STDy must be a vector");
        const Vec stdy = vector_argument(STDy, "STDy");
        const Mat b = real_matrix(args[1], "b");
        const NdMat c = nd_argument(args[2], "c"), d = nd_argument(args[3], "d");
        warn_on_zero_scaling(stdu);
        const SharedUnscaling s = unscale_shared(b, c, d, stdu, stdy);
        // a is returned as the caller's own object, unchanged.
        return py::make_tuple(args[0], from_mat(s.B), nd_result(s.C), nd_result(s.D));
    }
    // len is taken before ORDS is iterated, so a None ORDS raises TypeError here.
    const Index ords_count = py::len(args[6]);
    // A 0-d STDu reaches the count check as -1 rows.
    check_per_cv_scaling(ny, ords_count, ndim_of(STDu) == 0 ? -1 : shape_at(require_ndarray(STDu), 0));
    const std::vector<Index> ords = orders_argument(args[6]);
    check_appended_arguments(args, ords);
    const Mat a = real_matrix(args[0], "a"), b = real_matrix(args[1], "b");
    const Mat c = real_matrix(args[2], "c"), d = real_matrix(args[3], "d");
    const Mat stdu = real_matrix(STDu, "STDu");
    const Vec stdy = vector_argument(STDy, "STDy");
    // Only the first ny rows of STDu, or all of them when there are fewer, are tested for zeros.
    warn_on_zero_scaling(stdu.topRows(std::min(ny, stdu.rows())));
    const StateSpace s = unscale_per_cv(a, b, c, d, ords, stdu, stdy);
    if (ny == 1) {
        // One CV: its own parts, A as a view of the caller's a.
        const auto [first, order] = cv_state_block(ords, 0);
        return py::make_tuple(item(args[0], py::make_tuple(span(first, order), span(first, order))), from_mat(s.B),
                              from_vec(s.C.row(0).transpose()), from_vec(s.D.row(0).transpose()));
    }
    // Several CVs: the whole unscaled model as new arrays.
    return state_space_tuple(s);
}

py::object frunscal(const Args& args) {
    py::handle FRscal = args[0], STDu = args[1], STDy = args[2];
    const int stdu_ndim = ndim_of(STDu);
    // Sizes are read in the order STDu, STDy, FRscal before any conversion, so the first faulty
    // argument in that order is the one reported.
    if (stdu_ndim != 1) probe(shape_at(require_ndarray(STDu), 1));
    if (stdu_ndim > 2) throw py::value_error("STDu must be a vector or a matrix");
    probe(py::len(STDy));
    py::array table = require_ndarray(FRscal);
    probe(shape_at(table, 1));
    if (table.ndim() > 2) throw py::value_error("FRscal must be a two-dimensional table");
    py::array scalings = real_float_array(STDu, "STDu");
    // A one-dimensional STDu becomes one 1 x nu row used for every CV; a matrix holds one row per
    // CV, and per_cv tells the core which form it got.
    const Mat stdu = stdu_ndim == 1 ? Mat(to_vec(scalings).transpose()) : to_mat(scalings);
    const Vec stdy = vector_argument(STDy, "STDy");
    warn_on_zero_scaling(stdu);
    const bool per_cv = stdu_ndim != 1;
    // Complex tables are worked as complex128, real ones as float64; the result is cast back only
    // when its dtype differs, e.g. a float32 table returns float32 and an integer table is
    // truncated toward zero.
    if (table.dtype().kind() == 'c') {
        const CMat values = to_cmat(numpy().attr("asarray")(table, py::dtype::of<std::complex<double>>()));
        py::array result = from_cmat(unscale_table(values, stdu, per_cv, stdy));
        return table.dtype().is(result.dtype()) ? result : py::array(result.attr("astype")(table.dtype()));
    }
    py::array result = from_mat(unscale_table(to_mat(as_float_array(table)), stdu, per_cv, stdy));
    return table.dtype().is(result.dtype()) ? result : py::array(result.attr("astype")(table.dtype()));
}

// ---- linear equations ----

py::object mldivide(const Args& args) {
    py::array A = as_array(args[0]), B = as_array(args[1]);
    probe(shape_at(A, 1));  // the squareness test reads both sizes
    if (A.ndim() > 2) throw py::value_error("A must be a two-dimensional matrix");
    if (B.ndim() > 2) throw py::value_error("B must be a vector or a two-dimensional matrix");
    const Mat a = real_matrix(A, "A");
    py::array b_values = real_float_array(B, "B");
    // A B of rank 0 or 1 becomes one column and the solution a vector; e.g. B = [1, 2] gives a 2 x
    // 1 right side and a result of length 2.
    const bool vector = b_values.ndim() < 2;
    const Mat b = vector ? Mat(to_vec(b_values.attr("reshape")(-1))) : to_mat(b_values);
    // Solving runs with the GIL released.
    const LeftDivision x = without_gil([&] { return left_divide(a, b); });
    // rcond may be absent; when present and ill-conditioned, a linalg warning carries its value
    // and the solution is still returned.
    if (x.rcond && is_ill_conditioned(*x.rcond))
        PythonHost().warn(qx::WarningKind::linalg, ill_conditioned_message(*x.rcond));
    if (vector) return from_vec(x.x.col(0));
    return from_mat(x.x);
}

}  // namespace

void def_quorvant(py::module_& m) {
    // Cpl defaults to None, which quorvant takes as no noise polynomial, giving zeros for K.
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

void def_frunscal(py::module_& m) {
    def(m, "frunscal", {"FRscal", "STDu", "STDy"},
        "CV-wise frequency responses (or error bounds) of a scaled model in engineering units.\n\n"
        "FRscal: table with column k * nu + j for CV k and MV j. STDu: MV scalings, a vector of nu\n"
        "or an ny x nu matrix (row k for CV k). STDy: the ny CV scalings. Column k * nu + j is\n"
        "multiplied by STDy[k] / STDu[j] (or STDu[k, j]); the result keeps FRscal's shape and type.",
        frunscal);
}

void def_gainmodifyss(py::module_& m) {
    def(m, "gainmodifyss", {"A", "B", "C", "D", "NewGain", "Pole"},
        "New steady-state gains for a MISO state-space model in observer canonical form.\n\n"
        "Adds to every MV's transfer function a first-order term with pole Pole whose gain is the\n"
        "difference between NewGain (a number or a row of nu gains) and the present gain. C and D\n"
        "may be vectors or single rows. Returns (An, Bn, Cn, Dn), one order higher.",
        gainmodifyss);
}

void def_bellgarth(py::module_& m) {
    // K defaults to None, which gives None for Kk.
    def(m, "bellgarth", {"A", "B", "C", "D", "ORDS", "k", Param("K", py::none())},
        "The MISO model of CV k cut out of an appended state-space model.\n\n"
        "ORDS holds the state orders of the CVs in order. Returns (Ak, Bk, Ck, Dk, Kk) as views of\n"
        "the arguments: Ak o x o, Bk o x nu, Ck and Dk one-dimensional, Kk the CV's column of K\n"
        "(None without K).",
        bellgarth);
}

void def_mldivide(py::module_& m) {
    def(m, "mldivide", {"A", "B"},
        "Solution x of A x = B.\n\n"
        "Square non-singular A: the exact solution. Singular or non-square A: the minimum-norm\n"
        "least-squares solution. B may be a vector or a matrix of right-hand sides.",
        mldivide);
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
    // Registered with np.ndarray annotations for A and for the return value.
    def_annotated(m, "stabpoly", {{"A", "np.ndarray"}}, "np.ndarray",
        "Stabilise a monic polynomial: every root outside the unit circle is replaced by its\n"
        "mirror image 1/conj(r) inside it. Returns a float64 row of as many coefficients, first 1.",
        stabpoly);
}

void def_tt_ac(py::module_& m) {
    def(m, "tt_ac", {"A1", "A2"},
        "A or C matrices of two MISO models joined block-diagonally, as float64.\n\n"
        "When one operand is empty the other is returned.",
        tt_ac);
}

void def_tt_bd(py::module_& m) {
    def(m, "tt_bd", {"B1", "B2"}, "B or D matrices of two MISO models stacked: B1 over B2.", tt_bd);
}

void def_matlab_diag(py::module_& m) {
    // Registered with an annotation for x and no docstring or return annotation.
    def_annotated(m, "matlab_diag", {{"x", "np.ndarray"}}, nullptr, nullptr, matlab_diag);
}

void def_unscale(py::module_& m) {
    def(m, "unscale", {"a", "b", "c", "d", "STDu", "STDy", Param("ORDS", py::none())},
        "State-space model of scaled data back to engineering units.\n\n"
        "STDu: a vector of nu MV scalings for all CVs, or an ny x nu matrix with one row per CV\n"
        "(then ORDS, the CVs' state orders, is needed). STDy: the ny CV scalings. Returns\n"
        "(A, B, C, D) with B diag(1/STDu), diag(STDy) C and diag(STDy) D diag(1/STDu); with a\n"
        "vector STDu, A is a itself.",
        unscale);
}

}  // namespace qx::bind::vexmora
