/*
 * Reads the model arguments of the conversion and response bindings as NumPy and SciPy read them,
 * and binds the state-space conversions. convert checks the arguments in a fixed order (A and B
 * shapes, then Method, then Ts or C and D), so the first bad argument decides which error is
 * raised. It then runs the core conversion with the GIL released, after every matrix has been
 * copied into core types.
 */
#include "common/model_args.hpp"

#include <string>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/values.hpp"

namespace qx::bind::models {

namespace {

// The conversion method by the first letter of method.lower(): 'z' (zero-order hold), 't'
// (bilinear transform), or 0 for anything else. An object without lower() raises AttributeError.
char method_letter(py::handle method) {
    // A lower() that returns a non-str, such as the one on bytes, yields 0, and that ends in the
    // method ValueError.
    const py::object lowered = object(method).attr("lower")();
    if (!py::isinstance<py::str>(lowered)) return 0;
    const std::string text = lowered.cast<std::string>();
    if (text.starts_with("z")) return 'z';
    if (text.starts_with("t")) return 't';
    return 0;
}

py::object convert(const Args& args, const StateSpaceConversion& conversion) {
    auto [A, B, C, D] = model_arrays(args);
    // A and B are checked before Method is read, so a one-dimensional A raises the unpacking error
    // even when Method is also wrong.
    probe(unpack_shape2(A));
    probe(unpack_shape2(B));
    const char method = method_letter(args[5]);
    if (method == 'z') {
        const double Ts = sampling_time(args[4]);
        // The matrices are copied while the GIL is still held, because the lambda below runs
        // without it and must not touch Python arrays.
        const Mat a = to_mat(A), b = to_mat(B);
        // A default host carries the conversion's warnings into Python's warnings machinery.
        PythonHost host;
        const auto [Ad, Bd] = without_gil([&] { return conversion.zero_order_hold(a, b, Ts, host); });
        // Zero-order hold converts only A and B; C and D come back as copies of the float64
        // arrays.
        return py::make_tuple(from_mat(Ad), from_mat(Bd), C.attr("copy")(), D.attr("copy")());
    }
    if (method == 't') {
        // Under the bilinear transform, C and D are converted here, before Ts, so their dimension
        // errors come first.
        const StateSpace model{to_mat(A), to_mat(B), matrix_argument(C, "C", DimensionRefusal::counted),
                               matrix_argument(D, "D", DimensionRefusal::counted)};
        const double Ts = sampling_time(args[4]);
        return state_space_tuple(without_gil([&] { return conversion.bilinear(model, Ts); }));
    }
    throw py::value_error("Conversion method wrong: must be 'zoh' or 'tustin'.");
}

}  // namespace

std::array<py::array, 4> model_arrays(const Args& args) {
    return {as_float_array(args[0]), as_float_array(args[1]), as_float_array(args[2]),
            as_float_array(args[3])};
}

std::int64_t sample_count(py::handle obj) {
    return int64_of(python_int(obj), "Python int too large to convert to C long long");
}

Mat model_matrix(const py::array& a, const char* name) {
    if (a.ndim() > 2) throw py::value_error(std::string(name) + " must have at most two dimensions");
    // atleast_2d turns a scalar into a 1 x 1 matrix and a length-n vector into 1 x n.
    return to_mat(py::module_::import("numpy").attr("atleast_2d")(a));
}

void check_feedthrough(const py::array& D, Index columns) {
    if (D.ndim() < 2)
        throw py::index_error("too many indices for array: array is " + std::to_string(D.ndim()) +
                              "-dimensional, but 2 were indexed");
    if (D.ndim() > 2) throw py::value_error("D must be a two-dimensional matrix");
    if (D.shape(1) < columns) throw py::value_error("U and D not compatible");
}

double sampling_time(py::handle Ts) {
    // Text is refused here because float() would otherwise parse a string such as "0.1".
    if (py::isinstance<py::str>(Ts) || py::isinstance<py::bytes>(Ts))
        throw py::type_error("Ts must be a number, not " + type_name(Ts));
    return py::float_(object(Ts));
}

MatrixShape shape_of(const py::array& a) {
    MatrixShape shape;
    shape.ndim = static_cast<int>(a.ndim());
    // Axes the array lacks keep MatrixShape's default values.
    if (a.ndim() >= 1) shape.rows = a.shape(0);
    if (a.ndim() >= 2) shape.cols = a.shape(1);
    return shape;
}

void def_conversion(py::module_& m, const char* name, StateSpaceConversion conversion, const char* doc) {
    // The conversion is moved into the lambda, so each bound function owns its own copy; Method
    // defaults to "zoh".
    def(m, name, {"A", "B", "C", "D", "Ts", Param("Method", py::str("zoh"))}, doc,
        [conversion = std::move(conversion)](const Args& args) { return convert(args, conversion); });
}

}  // namespace qx::bind::models
