/*
 * Helpers for NumPy-style numerics: pairwise sums and the mean and variance built on them, complex
 * division by the ratio of the divisor's parts, shape and bounds error text, finiteness,
 * squareness and dimension checks that throw ValueError or LinAlgError, and float-to-text
 * conversion.
 */
#include "qx/numerics/numpy_compat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "qx/errors.hpp"

namespace qx {

namespace {

void require_linalg_square(Index rows, Index cols) {
    if (rows != cols) throw LinAlgError("Last 2 dimensions of the array must be square");
}

constexpr const char* negative_dimensions_text = "negative dimensions are not allowed";

}  // namespace

double pairwise_sum(const double* values, Index n) {
    // Adding 0.0 turns a sum of -0.0 into +0.0 under round-to-nearest.
    return 0.0 + detail::pairwise_run(0, n, [values](Index first, Index count) {
               return detail::pairwise_leaf(values + first, count);
           });
}

double numpy_mean(const Vec& v) { return pairwise_sum(v) / static_cast<double>(v.size()); }

double numpy_var(const double* values, Index n, Index ddof) {
    // Two passes: the mean first, then the squared deviations from it, which avoids the
    // cancellation of summing squares and subtracting.
    const double mean = pairwise_sum(values, n) / static_cast<double>(n);
    // The squared deviations formed a leaf at a time: the sum over an array of them, without one.
    const double squares = detail::pairwise_run(0, n, [values, mean](Index first, Index count) {
        // The buffer holds kPairwiseLeaf entries, so no leaf handed in may have a larger count.
        double leaf[detail::kPairwiseLeaf];
        for (Index i = 0; i < count; ++i) {
            const double d = values[first + i] - mean;
            leaf[i] = d * d;
        }
        return detail::pairwise_leaf(leaf, count);
    });
    // With n = 3 and ddof = 1 the sum is divided by 2; a ddof of n or more gives a divisor of 0
    // and so an infinite or NaN result.
    return (0.0 + squares) / static_cast<double>(std::max<Index>(n - ddof, 0));
}

std::complex<double> complex_divide(std::complex<double> a, std::complex<double> b) {
    const double ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
    const double abs_br = std::fabs(br), abs_bi = std::fabs(bi);
    // Dividing through by the larger part of b keeps the intermediate terms from overflowing; for
    // a = 1, b = 2 + i: ratio 0.5, scale 1 / 2.5 = 0.4, result 0.4 - 0.2i.
    if (abs_br >= abs_bi) {
        // A zero divisor divides each part of a by +0, giving an infinity or, for a zero part,
        // NaN.
        if (abs_br == 0.0 && abs_bi == 0.0) return {ar / abs_br, ai / abs_br};
        const double ratio = bi / br;
        const double scale = 1.0 / (br + bi * ratio);
        return {(ar + ai * ratio) * scale, (ai - ar * ratio) * scale};
    }
    const double ratio = br / bi;
    const double scale = 1.0 / (bi + br * ratio);
    return {(ar * ratio + ai) * scale, (ai * ratio - ar) * scale};
}

std::string index_error_text(Index index, int axis, Index size) {
    return "index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
           " with size " + std::to_string(size);
}

std::string shape_text(const std::vector<Index>& shape, ShapeStyle style) {
    const char* separator = style == ShapeStyle::tuple ? ", " : ",";
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? separator : "") + std::to_string(shape[i]);
    // A one-entry shape keeps the tuple's trailing comma: {3} gives "(3,)", and {2, 3} in tuple
    // style gives "(2, 3)".
    return text + (shape.size() == 1 ? ",)" : ")");
}

void require_finite(Eigen::Ref<const Mat> a) {
    if (!a.allFinite()) throw ValueError("array must not contain infs or NaNs");
}

void require_finite(Eigen::Ref<const Mat> a, Eigen::Ref<const Mat> b) {
    require_finite(a);
    require_finite(b);
}

void require_linalg_finite(Eigen::Ref<const Mat> a) {
    if (!a.allFinite()) throw LinAlgError("Array must not contain infs or NaNs");
}

void require_linalg_square(const Mat& A) { require_linalg_square(A.rows(), A.cols()); }

void require_linalg_square(const CMat& A) { require_linalg_square(A.rows(), A.cols()); }

void require_nonnegative_dimensions(std::initializer_list<Index> sizes) {
    for (const Index size : sizes)
        if (size < 0) throw ValueError(negative_dimensions_text);
}

void require_nonnegative_dimension(Index size, const char* name) {
    if (size < 0)
        throw ValueError(std::string(negative_dimensions_text) + " (" + name + " " + std::to_string(size) +
                         ")");
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // to_chars gives the shortest text that reads back as the same double; an integral value such
    // as "2" becomes "2.0", while exponent forms like "1e+20" stay as they are.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// Seventeen significant digits in the general format are enough to read back every double exactly.
std::string float_text_17g(double value) {
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

}  // namespace qx
