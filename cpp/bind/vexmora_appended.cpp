// Toolkit: appended models (joined, taken apart, unscaled) and their CV-wise tables. Functions
// whose results keep the caller's element type or share its memory (stacking, diagonals, the blocks
// of an appended model) are carried out with NumPy's own operations.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/models/appended.hpp"
#include "qx/models/scaling.hpp"
#include "vexmora_arguments.hpp"
#include "vexmora_registrations.hpp"

namespace qx::bind::vexmora {

namespace {

// obj.<attribute>, raising the AttributeError of reading it from an object that is no array.
[[nodiscard]] py::object array_attribute(py::handle obj, const char* attribute) {
    // Plain attribute access, so an object without the attribute raises AttributeError, and any
    // object that has it passes.
    return obj.attr(attribute);
}

int ndim_of(py::handle obj) { return array_attribute(obj, "ndim").cast<int>(); }

// Whole-number orders of an appended model (a list, tuple or integer array).
std::vector<Index> orders_argument(py::handle ORDS) {
    std::vector<Index> ords;
    // Any iterable is accepted, and each entry goes through index_argument with OverflowError as
    // its error class.
    for (py::handle order : py::iter(ORDS)) ords.push_back(index_argument(order, PyExc_OverflowError));
    return ords;
}

// The appended-model checks on the caller's arrays, reading each size only when it is tested.
void check_appended_arguments(const Args& args, const std::vector<Index>& ords) {
    // The lambda fetches a size only when the check asks for it. matrix is the argument position
    // (0 for A) and axis the dimension, so a non-array argument fails only when one of its sizes
    // is needed.
    check_appended_model(
        [&](int matrix, int axis) { return shape_at(require_ndarray(args[matrix]), axis); }, ords);
}

// count entries from first: span(3, 2) is the slice 3:5.
py::slice span(Index first, Index count) { return py::slice(first, first + count, 1); }

// Indexing through __getitem__ keeps NumPy's semantics, so basic slices return views of the
// caller's arrays.
py::object item(py::handle obj, py::object index) { return obj.attr("__getitem__")(index); }

// Both operands are first copied to float64 arrays. If one is empty, the other copy is returned as
// it is, keeping its own shape, even one-dimensional.
py::object tt_ac(const Args& args) {
    py::object A1 = numpy().attr("array")(real_float_array(args[0], "A1"));
    py::object A2 = numpy().attr("array")(real_float_array(args[1], "A2"));
    if (A1.attr("size").cast<Index>() == 0) return A2;
    if (A2.attr("size").cast<Index>() == 0) return A1;
    std::vector<Mat> blocks;
    for (py::handle operand : {A1, A2}) {
        // atleast_2d turns a scalar into 1 x 1 and a vector into one row before the block is read.
        py::array block = numpy().attr("atleast_2d")(operand);
        // The position in the message is the operand's index (0 for A1, 1 for A2), counted from
        // the blocks already collected.
        if (block.ndim() > 2)
            throw py::value_error("arguments in the following positions have dimension greater than 2: [" +
                                  std::to_string(blocks.size()) + "]");
        blocks.push_back(to_mat(block));
    }
    return from_mat(block_diagonal(blocks[0], blocks[1]));
}

// The operands go to numpy.vstack untouched, so NumPy's rules decide the result's dtype, and
// one-dimensional operands are stacked as rows.
py::object tt_bd(const Args& args) {
    py::list operands;
    operands.append(args[0]);
    operands.append(args[1]);
    return numpy().attr("vstack")(operands);
}

py::object matlab_diag(const Args& args) {
    // size is read before numpy.diag runs, so an object that has none fails with AttributeError.
    // With exactly one element, the (0, 0) entry of the result is returned as a scalar.
    py::object size = array_attribute(args[0], "size");
    py::object diagonal = numpy().attr("diag")(args[0]);
    if (equals_one(size)) return item(diagonal, py::make_tuple(0, 0));
    return diagonal;
}

py::object bellgarth(const Args& args) {
    // ORDS is converted and the appended sizes are checked against it before k is used.
    const std::vector<Index> ords = orders_argument(args[4]);
    check_appended_arguments(args, ords);
    // cv_state_block gives CV k's first state and its state count; a k that cannot be turned into
    // an index is reported as IndexError.
    const auto [first, order] = cv_state_block(ords, index_argument(args[5], PyExc_IndexError));
    // The caller's own k object, not its converted value, indexes C, D and K, so Ck and Dk come
    // out one-dimensional.
    py::handle k = args[5];
    py::object Kk = py::none();
    // An empty K is treated like a missing one and yields None.
    if (!args[6].is_none() && array_attribute(args[6], "size").cast<Index>() > 0)
        Kk = item(args[6], py::make_tuple(span(first, order), k));
    const py::slice all{py::none(), py::none(), py::none()};
    // Every result is a basic slice of an argument, so Ak, Bk, Ck, Dk and Kk share memory with the
    // caller's arrays.
    return py::make_tuple(item(args[0], py::make_tuple(span(first, order), span(first, order))),
                          item(args[1], py::make_tuple(span(first, order), all)),
                          item(args[2], py::make_tuple(k, span(first, order))), item(args[3], py::make_tuple(k, all)),
                          Kk);
}

// An array of at most two dimensions as the core holds it (a vector as one row).
NdMat nd_argument(py::handle obj, const char* name) {
    // Returns the values as a matrix together with the original rank. Two-dimensional input is
    // kept as it is, while one- and zero-dimensional input becomes a single row: a 0-D value gives
    // a 1 x 1 matrix with ndim 0.
    py::array values = real_float_array(obj, name);
    if (values.ndim() > 2) throw py::value_error(std::string(name) + " must have at most two dimensions");
    if (values.ndim() == 2) return {to_mat(values), 2};
    return {to_mat(values.attr("reshape")(1, -1)), static_cast<int>(values.ndim())};
}

// Undoes nd_argument: rank 2 returns the matrix, rank 1 the first row as a vector, and rank 0
// entry (0, 0) as numpy.float64.
py::object nd_result(const NdMat& m) {
    if (m.ndim == 2) return from_mat(m.values);
    if (m.ndim == 1) return from_vec(m.values.row(0).transpose());
    return numpy().attr("float64")(m.values(0, 0));
}

// Two paths, chosen by the rank of STDu. A vector applies the same MV scalings to every CV; any
// other rank scales each CV by its own row and needs ORDS.
py::object unscale(const Args& args) {
    // The column count of b is read first, so b must be an array with a second dimension before
    // anything else is checked.
    probe(shape_at(require_ndarray(args[1]), 1));
    const Index ny = ndim_of(args[2]) == 1 ? 1 : shape_at(require_ndarray(args[2]), 0);
    py::handle STDu = args[4], STDy = args[5];
    if (ndim_of(STDu) == 1) {
        probe(array_attribute(STDy, "size"));
        const Vec stdu = vector_argument(STDu, "STDu");
        if (ndim_of(STDy) != 1) throw py::value_error("STDy must be a vector");
        const Vec stdy = vector_argument(STDy, "STDy");
        const Mat b = real_matrix(args[1], "b");
        const NdMat c = nd_argument(args[2], "c"), d = nd_argument(args[3], "d");
        PythonHost host;
        const SharedUnscaling s = unscale_shared(b, c, d, stdu, stdy, host);
        // With shared scalings, A is the caller's a object itself, and C and D keep the ranks that
        // c and d had.
        return py::make_tuple(args[0], from_mat(s.B), nd_result(s.C), nd_result(s.D));
    }
    // len(ORDS) is taken before the orders are converted, so a None ORDS fails here. A
    // zero-dimensional STDu passes -1 as its row count.
    const Index ords_count = py::len(args[6]);
    check_per_cv_scaling(ny, ords_count, ndim_of(STDu) == 0 ? -1 : shape_at(require_ndarray(STDu), 0));
    const std::vector<Index> ords = orders_argument(args[6]);
    check_appended_arguments(args, ords);
    const Mat a = real_matrix(args[0], "a"), b = real_matrix(args[1], "b");
    const Mat c = real_matrix(args[2], "c"), d = real_matrix(args[3], "d");
    const Mat stdu = real_matrix(STDu, "STDu");
    const Vec stdy = vector_argument(STDy, "STDy");
    PythonHost host;
    const StateSpace s = unscale_per_cv(a, b, c, d, ords, stdu, stdy, host);
    if (ny == 1) {
        // One CV: its own parts, A as a view of the caller's a.
        const auto [first, order] = cv_state_block(ords, 0);
        // C and D come back as one-dimensional rows for the single CV.
        return py::make_tuple(item(args[0], py::make_tuple(span(first, order), span(first, order))), from_mat(s.B),
                              from_vec(s.C.row(0).transpose()), from_vec(s.D.row(0).transpose()));
    }
    // With several CVs, every result is a new matrix from the core.
    return state_space_tuple(s);
}

py::object frunscal(const Args& args) {
    py::handle FRscal = args[0], STDu = args[1], STDy = args[2];
    const int stdu_ndim = ndim_of(STDu);
    // Unless STDu is a vector, its second dimension must exist, so a zero-dimensional STDu fails
    // here before the rank test below.
    if (stdu_ndim != 1) probe(shape_at(require_ndarray(STDu), 1));
    if (stdu_ndim > 2) throw py::value_error("STDu must be a vector or a matrix");
    probe(py::len(STDy));
    py::array table = require_ndarray(FRscal);
    // FRscal must be an array with a second dimension, and more than two dimensions are refused
    // just after.
    probe(shape_at(table, 1));
    if (table.ndim() > 2) throw py::value_error("FRscal must be a two-dimensional table");
    py::array scalings = real_float_array(STDu, "STDu");
    // A vector STDu becomes one row applied to every CV. A matrix keeps one row per CV, which
    // per_cv records.
    const Mat stdu = stdu_ndim == 1 ? Mat(to_vec(scalings).transpose()) : to_mat(scalings);
    const Vec stdy = vector_argument(STDy, "STDy");
    PythonHost host;
    // The warning comes before the table is read: a table that cannot be read fails after it.
    warn_on_zero_scaling(stdu, host);
    const bool per_cv = stdu_ndim != 1;
    // Complex tables are computed in complex128 and real ones in float64. Either result is cast
    // back to FRscal's dtype when it differs, so a float32 table yields float32.
    if (table.dtype().kind() == 'c') {
        const CMat values = to_cmat(numpy().attr("asarray")(table, py::dtype::of<std::complex<double>>()));
        py::array result = from_cmat(unscale_table(values, stdu, per_cv, stdy));
        return table.dtype().is(result.dtype()) ? result : py::array(result.attr("astype")(table.dtype()));
    }
    py::array result = from_mat(unscale_table(to_mat(as_float_array(table)), stdu, per_cv, stdy));
    return table.dtype().is(result.dtype()) ? result : py::array(result.attr("astype")(table.dtype()));
}

}  // namespace

// Each def_ function adds one entry to the vexmora module's function table.
void def_frunscal(py::module_& m) {
    def(m, "frunscal", {"FRscal", "STDu", "STDy"},
        "CV-wise frequency responses (or error bounds) of a scaled model in engineering units.\n\n"
        "FRscal: table with column k * nu + j for CV k and MV j. STDu: MV scalings, a vector of nu\n"
        "or an ny x nu matrix (row k for CV k). STDy: the ny CV scalings. Column k * nu + j is\n"
        "multiplied by STDy[k] / STDu[j] (or STDu[k, j]); the result keeps FRscal's shape and type.",
        frunscal);
}

void def_bellgarth(py::module_& m) {
    def(m, "bellgarth", {"A", "B", "C", "D", "ORDS", "k", Param("K", py::none())},
        "The MISO model of CV k cut out of an appended state-space model.\n\n"
        "ORDS holds the state orders of the CVs in order. Returns (Ak, Bk, Ck, Dk, Kk) as views of\n"
        "the arguments: Ak o x o, Bk o x nu, Ck and Dk one-dimensional, Kk the CV's column of K\n"
        "(None without K).",
        bellgarth);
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
    // matlab_diag is registered with a type annotation but no docstring and no annotated result.
    def_annotated(m, "matlab_diag", {{"x", "np.ndarray"}}, nullptr, nullptr, matlab_diag);
}

void def_unscale(py::module_& m) {
    // ORDS defaults to None; the per-CV path, taken when STDu is not a vector, reads its length.
    def(m, "unscale", {"a", "b", "c", "d", "STDu", "STDy", Param("ORDS", py::none())},
        "State-space model of scaled data back to engineering units.\n\n"
        "STDu: a vector of nu MV scalings for all CVs, or an ny x nu matrix with one row per CV\n"
        "(then ORDS, the CVs' state orders, is needed). STDy: the ny CV scalings. Returns\n"
        "(A, B, C, D) with B diag(1/STDu), diag(STDy) C and diag(STDy) D diag(1/STDu); with a\n"
        "vector STDu, A is a itself.",
        unscale);
}

}  // namespace qx::bind::vexmora
