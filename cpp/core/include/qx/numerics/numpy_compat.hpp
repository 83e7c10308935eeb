// NumPy's own arithmetic and texts, for code that computes, decides or reports as the NumPy
// computation it stands for does: the pairwise summation of float64 reductions and the mean and
// variance built on it, complex division, the texts of NumPy's index and shape errors, the checks
// NumPy and SciPy make on array arguments, and Python's (and printf's) printing of a float.
#pragma once

#include <array>
#include <complex>
#include <initializer_list>
#include <string>
#include <vector>

#include "qx/numerics/parallel.hpp"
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

// pairwise_sum of every column of an n x m table, each summed as if alone: value(i, j) is entry i
// of column j, asked for once. The table is read a block of rows at a time (the summation's leaves
// of at most 128 rows), every column of a block before the next, so that a table stored row after
// row, as a C-ordered array is, is read once and not once per column. The halves of the first
// splits of long tables are summed on several threads, which may call value at the same time for
// different rows; the sums do not depend on the threads.
template <class Value>
Vec pairwise_column_sums(Index n, Index m, const Value& value);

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

// A number with 17 significant digits, as printf's "%.17g" writes it ("0.10000000000000001", "1e+20",
// "nan"): enough to tell any two doubles apart.
std::string float_text_17g(double value);

namespace detail {

// NumPy's pairwise summation of a run of at most kPairwiseLeaf values: fewer than 8 added in turn,
// more in eight running sums. Longer runs are split down to such leaves.
inline constexpr Index kPairwiseLeaf = 128;
inline double pairwise_leaf(const double* a, Index n) {
    if (n < 8) {
        double s = 0.0;
        for (Index i = 0; i < n; ++i) s += a[i];
        return s;
    }
    double r[8];
    for (Index k = 0; k < 8; ++k) r[k] = a[k];
    Index i = 8;
    for (; i < n - n % 8; i += 8)
        for (Index k = 0; k < 8; ++k) r[k] += a[i + k];
    double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) s += a[i];
    return s;
}

// Where NumPy splits a run of n > kPairwiseLeaf values: at a multiple of 8 near the middle.
inline Index pairwise_split(Index n) {
    const Index half = n / 2;
    return half - half % 8;
}

// The pairwise sum of a run of n values starting at `first`, each leaf of `count` values from
// `start` summed by leaf(start, count): the summation over values the caller forms a leaf at a time.
template <class Leaf>
double pairwise_run(Index first, Index n, const Leaf& leaf) {
    if (n <= kPairwiseLeaf) return leaf(first, n);
    const Index half = pairwise_split(n);
    return pairwise_run(first, half, leaf) + pairwise_run(first + half, n - half, leaf);
}

// The splits of pairwise_sum for rows first .. first + n - 1 of every column, into sums. A leaf's
// entries are copied row by row into `tile` (kPairwiseLeaf values per column) and summed there;
// `spare` holds m values per level of the splits below this one.
template <class Value>
void pairwise_column_run(const Value& value, Index first, Index n, Index m, double* sums, double* tile,
                         double* spare) {
    if (n <= kPairwiseLeaf) {
        for (Index i = 0; i < n; ++i)
            for (Index j = 0; j < m; ++j) tile[j * kPairwiseLeaf + i] = value(first + i, j);
        for (Index j = 0; j < m; ++j) sums[j] = pairwise_leaf(tile + j * kPairwiseLeaf, n);
        return;
    }
    const Index half = pairwise_split(n);
    pairwise_column_run(value, first, half, m, sums, tile, spare + m);
    pairwise_column_run(value, first + half, n - half, m, spare, tile, spare + m);
    for (Index j = 0; j < m; ++j) sums[j] += spare[j];
}

// Every split halves the rows, so 64 levels cover any count.
inline constexpr Index kPairwiseLevels = 64;
// The first splits whose halves go to the threads: those of more than kPartRows rows (well above
// a leaf, so each is a split of the summation itself), down to 2^kPartDepth parts.
inline constexpr Index kPartRows = 32768;
inline constexpr int kPartDepth = 4;

// The rows [first, first + count) of the parts of rows first .. first + n - 1, in order.
inline void pairwise_parts(Index first, Index n, int depth, std::vector<std::array<Index, 2>>& parts) {
    if (depth == kPartDepth || n <= kPartRows) {
        parts.push_back({first, n});
        return;
    }
    const Index half = pairwise_split(n);
    pairwise_parts(first, half, depth + 1, parts);
    pairwise_parts(first + half, n - half, depth + 1, parts);
}

// The sums of the parts (a column of m each, from `next` on) joined into sums as
// pairwise_column_run joins its halves.
inline void join_pairwise_parts(Index n, int depth, const Mat& part_sums, Index& next, double* sums,
                                double* spare) {
    const Index m = part_sums.rows();
    if (depth == kPartDepth || n <= kPartRows) {
        for (Index j = 0; j < m; ++j) sums[j] = part_sums(j, next);
        ++next;
        return;
    }
    const Index half = pairwise_split(n);
    join_pairwise_parts(half, depth + 1, part_sums, next, sums, spare + m);
    join_pairwise_parts(n - half, depth + 1, part_sums, next, spare, spare + m);
    for (Index j = 0; j < m; ++j) sums[j] += spare[j];
}

}  // namespace detail

template <class Value>
Vec pairwise_column_sums(Index n, Index m, const Value& value) {
    std::vector<std::array<Index, 2>> parts;
    detail::pairwise_parts(0, n, 0, parts);
    Mat part_sums(m, static_cast<Index>(parts.size()));
    parallel_for(static_cast<Index>(parts.size()), [&](Index p) {
        Vec tile(detail::kPairwiseLeaf * m), spare(detail::kPairwiseLevels * m);
        const auto [first, count] = parts[static_cast<std::size_t>(p)];
        detail::pairwise_column_run(value, first, count, m, part_sums.col(p).data(), tile.data(),
                                    spare.data());
    });
    Vec sums(m), spare(detail::kPairwiseLevels * m);
    Index next = 0;
    detail::join_pairwise_parts(n, 0, part_sums, next, sums.data(), spare.data());
    for (Index j = 0; j < m; ++j) sums[j] = 0.0 + sums[j];
    return sums;
}

}  // namespace qx
