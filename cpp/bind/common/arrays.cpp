/*
 * Moves data between NumPy arrays and Eigen matrices and vectors for the bindings. Arguments are
 * first converted to float64 with numpy.asarray, then copied by walking their byte strides, so any
 * memory layout is read. Results go back as new C-ordered arrays. Where the strides are whole
 * elements, strided Eigen maps view an array's memory without a copy. The argument checks raise
 * Python errors whose wording follows NumPy's or Python's own messages for the same fault.
 */
#include "common/arrays.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>

#include "common/probe.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx::bind {

namespace {

py::object numpy_function(const char* name) { return py::module_::import("numpy").attr(name); }

template <class T>
void require_dtype(const py::array& a) {
    // The element type must match exactly: callers convert with as_float_array first, and nothing
    // here casts.
    if (!a.dtype().is(py::dtype::of<T>())) throw py::type_error("internal: array of the wrong element type");
}

template <class T, class M>
M copy_2d(const py::array& a) {
    require_dtype<T>(a);
    if (a.ndim() != 2)
        throw py::value_error("expected a two-dimensional array, got " + std::to_string(a.ndim()) + " dimensions");
    const Index rows = a.shape(0), cols = a.shape(1);
    M m(rows, cols);
    const char* base = static_cast<const char*>(a.data());
    const auto rs = a.strides(0), cs = a.strides(1);
    // A stretch of rows at a time, so that a row-major source is read once, not once per column;
    // a record's table in pieces of rows on all processors (the copy reads no Python object).
    constexpr Index stretch = 64, piece_rows = 16384, smallest_parallel = Index{1} << 20;
    // Within each stretch of 64 rows every column is visited, so consecutive reads of a row-major
    // source stay close in memory.
    const auto copy_rows = [&](Index first, Index end) {
        for (Index i0 = first; i0 < end; i0 += stretch)
            for (Index j = 0; j < cols; ++j)
                for (Index i = i0; i < std::min(end, i0 + stretch); ++i)
                    m(i, j) = *reinterpret_cast<const T*>(base + i * rs + j * cs);
    };
    // Below 2^20 entries one thread copies. For example, 100000 x 20 holds 2,000,000 entries and
    // splits into ceil(100000 / 16384) = 7 pieces, the last covering rows 98304 to 99999.
    if (rows * cols < smallest_parallel) {
        copy_rows(0, rows);
    } else {
        // The pieces write disjoint row ranges of m, so the threads never write the same entry.
        qx::parallel_for((rows + piece_rows - 1) / piece_rows, [&](Index piece) {
            copy_rows(piece * piece_rows, std::min(rows, (piece + 1) * piece_rows));
        });
    }
    return m;
}

template <class Scalar, class M>
py::array to_c_array(const M& m) {
    py::array_t<Scalar> out({m.rows(), m.cols()});
    Scalar* rows = out.mutable_data();
    const Index n_rows = m.rows(), n_cols = m.cols();
    // Tile by tile, so that neither the columns read nor the rows written leave the cache between
    // neighbouring entries: a record-sized table is copied in one pass over each.
    constexpr Index tile = 64;
    for (Index i0 = 0; i0 < n_rows; i0 += tile)
        for (Index j0 = 0; j0 < n_cols; j0 += tile)
            for (Index j = j0; j < std::min(n_cols, j0 + tile); ++j)
                for (Index i = i0; i < std::min(n_rows, i0 + tile); ++i) rows[i * n_cols + j] = m(i, j);
    return out;
}

}  // namespace

py::array as_float_array(py::handle obj) {
    // An array already of float64 is passed through by asarray without a copy; anything else
    // becomes a new float64 array.
    return numpy_function("asarray")(obj, py::arg("dtype") = py::dtype::of<double>());
}

py::array as_array(py::handle obj) { return numpy_function("asarray")(obj); }

namespace {

[[nodiscard]] py::array real_values(py::handle obj, const char* name) {
    py::array values = as_array(obj);
    // Complex input is refused here because the later float64 conversion would otherwise drop the
    // imaginary part.
    if (values.dtype().kind() == 'c')
        throw py::type_error(std::string(name) + " must hold real numbers, not complex ones");
    return values;
}

}  // namespace

py::array real_float_array(py::handle obj, const char* name) {
    return as_float_array(real_values(obj, name));
}

double real_number(py::handle obj, const char* name) {
    probe(real_values(obj, name));
    // The number is read with Python's float() on the caller's original object, after the complex
    // check on its array form.
    return py::float_(py::reinterpret_borrow<py::object>(obj)).cast<double>();
}

std::string type_name(py::handle obj) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    std::string module = py::str(type.attr("__module__"));
    std::string name = py::str(type.attr("__qualname__"));
    // Built-in types give their bare name, for example "list"; others are prefixed by their
    // module, for example "numpy.ndarray".
    if (module == "builtins") return name;
    return module + "." + name;
}

py::array require_ndarray(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) {
        std::string name = Py_TYPE(obj.ptr())->tp_name;
        // An object with a shape of its own (a DataFrame, a memory view) is refused for not being
        // an array, not for a missing shape.
        if (py::hasattr(obj, "shape"))
            throw py::attribute_error("'" + name +
                                      "' object is not a NumPy array; numpy.asarray converts it");
        throw py::attribute_error("'" + name + "' object has no attribute 'shape'");
    }
    // No conversion takes place: the result is the caller's own array.
    return py::reinterpret_borrow<py::array>(obj);
}

std::pair<Index, Index> unpack_shape2(const py::array& a) {
    // The wording matches Python's error for unpacking a shape tuple of the wrong length.
    if (a.ndim() > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (a.ndim() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(a.ndim()) + ")");
    return {a.shape(0), a.shape(1)};
}

Index shape_at(const py::array& a, py::ssize_t axis) {
    // Only axes past the end are refused, with the message that indexing a too-short shape tuple
    // gives.
    if (axis >= a.ndim()) throw py::index_error("tuple index out of range");
    return a.shape(axis);
}

Mat to_mat(const py::array& a) { return copy_2d<double, Mat>(a); }

CMat to_cmat(const py::array& a) { return copy_2d<std::complex<double>, CMat>(a); }

Mat matrix_argument(const py::array& values, const char* name, DimensionRefusal refusal) {
    if (values.ndim() == 2) return to_mat(values);
    // The refusal mode chooses only the wording; both modes raise ValueError.
    if (refusal == DimensionRefusal::counted)
        throw py::value_error(std::string(name) + " must be a two-dimensional matrix, not of " +
                              std::to_string(values.ndim()) + " dimensions");
    throw py::value_error(std::string(name) + " must be a two-dimensional array");
}

Vec to_vec(const py::array& a) {
    require_dtype<double>(a);
    if (a.ndim() != 1)
        throw py::value_error("expected a one-dimensional array, got " + std::to_string(a.ndim()) + " dimensions");
    Vec v(a.shape(0));
    const char* base = static_cast<const char*>(a.data());
    for (Index i = 0; i < v.size(); ++i) v[i] = *reinterpret_cast<const double*>(base + i * a.strides(0));
    return v;
}

Vec flatten(const py::array& a) {
    require_dtype<double>(a);
    // Flattening in C order reads row by row: [[1, 2, 3], [4, 5, 6]] gives 1 to 6, whereas F order
    // below gives 1, 4, 2, 5, 3, 6.
    py::array flat = numpy_function("ravel")(a, py::arg("order") = "C");
    return to_vec(flat);
}

Vec flatten_fortran(const py::array& a) {
    require_dtype<double>(a);
    py::array flat = numpy_function("ravel")(a, py::arg("order") = "F");
    return to_vec(flat);
}

py::array from_mat(const Mat& m) { return to_c_array<double>(m); }

py::array from_cmat(const CMat& m) { return to_c_array<std::complex<double>>(m); }

py::array from_vec(const Vec& v) {
    py::array_t<double> out(v.size());
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

py::array from_cvec(const CVec& v) {
    py::array_t<std::complex<double>> out(v.size());
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

namespace {

bool element_strides(const py::array& a) {
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    bool whole = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
    // A view needs data aligned to a double and every stride non-negative and a whole number of
    // doubles; a reversed array fails the check.
    for (py::ssize_t d = 0; d < a.ndim(); ++d) whole = whole && a.strides(d) >= 0 && a.strides(d) % item == 0;
    return whole;
}

template <class View, class Data>
View view_of(const py::array& a, Data* data) {
    require_dtype<double>(a);
    if (a.ndim() != 1 && a.ndim() != 2)
        throw py::value_error("internal: a view needs one or two dimensions, got " +
                              std::to_string(a.ndim()));
    if (!element_strides(a)) throw py::value_error("internal: the array's strides are not whole elements");
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    const Index rows = a.shape(0), cols = a.ndim() == 2 ? a.shape(1) : 1;
    // Inner is the row step and outer the column step in elements. A C-contiguous 3 x 4 array with
    // strides (32, 8) gives inner 4 and outer 1.
    const Index inner = a.strides(0) / item, outer = a.ndim() == 2 ? a.strides(1) / item : rows * inner;
    return View(data, rows, cols, AnyStride(outer, inner));
}

}  // namespace

py::array viewable_float_array(py::handle obj) {
    py::array a = as_float_array(obj);
    if (element_strides(a)) return a;
    // An array that cannot be viewed is copied into a new C-ordered array, which always passes the
    // stride check.
    return numpy_function("array")(a, py::arg("order") = "C");
}

// The map reads the array's memory in place and is valid only while that array is alive.
Eigen::Map<const Mat, 0, AnyStride> matrix_view(const py::array& a) {
    return view_of<Eigen::Map<const Mat, 0, AnyStride>>(a, static_cast<const double*>(a.data()));
}

// Writes through this map land in the caller's array.
Eigen::Map<Mat, 0, AnyStride> writable_view(py::array& a) {
    return view_of<Eigen::Map<Mat, 0, AnyStride>>(a, static_cast<double*>(a.mutable_data()));
}

py::array column(const Vec& v) {
    py::array_t<double> out({v.size(), Index{1}});
    std::copy(v.data(), v.data() + v.size(), out.mutable_data());
    return out;
}

IVec whole_numbers(py::handle obj, const char* what) {
    constexpr double int64_bound = 9223372036854775808.0;  // 2^63
    const Vec v = flatten(as_float_array(obj));
    IVec out(v.size());
    for (Index i = 0; i < v.size(); ++i) {
        // Values are truncated toward zero, so 2.7 gives 2 and -2.7 gives -2. NaN and infinities
        // fail both comparisons and are refused.
        const double whole = std::trunc(v[i]);
        if (!(whole > -int64_bound - 1.0 && whole < int64_bound))
            throw py::value_error(std::string(what) + " must hold finite whole numbers");
        out[i] = static_cast<std::int64_t>(whole);
    }
    return out;
}

}  // namespace qx::bind
