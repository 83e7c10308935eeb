// NumPy's own arithmetic and texts, for code that computes, decides or reports as the NumPy
// computation it stands for does: the pairwise summation of float64 reductions and the mean and
// variance built on it, complex division, the texts of NumPy's index and shape errors, the checks
// NumPy and SciPy make on array arguments, and Python's printing of a float.
#pragma once

#include <complex>
#include <initializer_list>
#include <string>
#include <vector>

#include "qx/types.hpp"

namespace qx {

// numpy.sum of n float64 values: NumPy's pairwise summation over the whole run (fewer than 8
// values added in turn, up to 128 in eight running sums, longer runs split at a multiple of 8 near
// the middle), added to the reduction's start value 0.0. NumPy 2.3 and later hand a float64 array
// of any length and stride to this loop in one piece; earlier versions cut it into buffers of 8192
// values, so their sums of longer arrays can differ in the last bits. Grades and criteria compare
// such sums with fixed thresholds, so they decide as NumPy does.
double pairwise_sum(const double* values, Index n);
inline double pairwise_sum(const Vec& v) { return pairwise_sum(v.data(), v.size()); }

// numpy.mean: the pairwise sum divided by the count (NaN for no values, as 0 / 0).
double numpy_mean(const Vec& v);

// numpy.var with divisor n - ddof: the mean, the squared deviations from it and their pairwise
// sum (NaN when n - ddof is not positive, as 0 / 0).
double numpy_var(const double* values, Index n, Index ddof);
inline double numpy_var(const Vec& v, Index ddof) { return numpy_var(v.data(), v.size(), ddof); }

// a / b as NumPy divides complex numbers: Smith's method with a reciprocal scale factor. A zero
// divisor gives inf or nan.
std::complex<double> complex_divide(std::complex<double> a, std::complex<double> b);

// NumPy's IndexError text "index 5 is out of bounds for axis 0 with size 3".
std::string index_error_text(Index index, int axis, Index size);

// A shape as messages print it: as Python prints a tuple, "(2, 3)" and "(3,)", or compactly as
// NumPy's C code prints shapes in its own errors, "(2,3)" and "(3,)".
enum class ShapeStyle { tuple, compact };
std::string shape_text(const std::vector<Index>& shape, ShapeStyle style = ShapeStyle::tuple);

// The checks on array arguments, each raising the error NumPy or SciPy raises when it fails.

// numpy.asarray_chkfinite's check, which the scipy.linalg functions make on their operands:
// ValueError "array must not contain infs or NaNs" when an entry is inf or NaN.
void require_finite(Eigen::Ref<const Mat> a);
void require_finite(Eigen::Ref<const Mat> a, Eigen::Ref<const Mat> b);

// numpy.linalg's own checks, with LinAlgError: "Array must not contain infs or NaNs" and "Last 2
// dimensions of the array must be square".
void require_linalg_finite(Eigen::Ref<const Mat> a);
void require_linalg_square(const Mat& A);
void require_linalg_square(const CMat& A);

// NumPy's check on the sizes of an array it is asked to create: ValueError "negative dimensions
// are not allowed" when one is negative. The second form names the size in the message, "negative
// dimensions are not allowed (Delay entry -2)" for size -2 named "Delay entry".
void require_nonnegative_dimensions(std::initializer_list<Index> sizes);
void require_nonnegative_dimension(Index size, const char* name);

// A number as Python prints a float ("0.0", "2.5", "nan", "-inf").
std::string float_text(double value);

}  // namespace qx
