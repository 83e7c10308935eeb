/*
 * Builds and solves least-squares normal matrices for ARX models from row slices of a time series.
 * For each slice the input columns are delayed in place, and a block matrix is formed of N1-scaled
 * circular correlations between the CV, the MVs and one or two unit impulses. A matrix for each
 * requested order is cut from the one built for the largest order. Slices are merged by adding
 * their CV and MV lag blocks while keeping each slice's impulse blocks apart. The merged system is
 * solved with the leading coefficient fixed to one, and a single-precision FFT route builds the
 * same block layout from spectra.
 */
#include "qx/estimation/refarx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <unsupported/Eigen/FFT>

#include "qx/errors.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

namespace {

// Argument checks shared by the two slice-matrix builders; the row mismatch is tested before the
// empty case, so a mismatched empty input reports the mismatch.
void check_slice_shapes(Index u_rows, Index y_rows, Index n_lags) {
    if (u_rows != y_rows)
        throw ValueError("all the input array dimensions except for the concatenation axis must match exactly: "
                         "Usl has " + std::to_string(u_rows) + " rows, Ysl " + std::to_string(y_rows));
    if (y_rows == 0) throw ValueError("invalid number of data points (0) specified");
    if (n_lags < 1) throw ValueError("n must be at least 1, got " + std::to_string(n_lags));
}

// Moves rows begin .. begin + Nsl - 1 of column k down by d inside that range, zeros in front.
void shift_in_slice(Mat& U, Index k, Index begin, Index Nsl, std::int64_t d) {
    // Precondition 0 <= d <= Nsl, which check_slice_delay enforces before each call in
    // reference_arx; a larger shift would make head(shift) reach past the segment.
    auto column = U.col(k).segment(begin, Nsl);
    const Index shift = static_cast<Index>(d);
    if (shift == 0) return;
    // Copies run from the last row backwards so each source is read before it is overwritten; Nsl
    // = 5, d = 2 turns a, b, c, d, e into 0, 0, a, b, c.
    for (Index t = Nsl - 1; t >= shift; --t) column[t] = column[t - shift];
    column.head(shift).setZero();
}

// JhJ without its first row and column, and minus the rest of its first column.
struct ReducedSystem {
    Mat M;
    Vec rhs;
};

// With the first coefficient fixed to 1, rows 1 onward of JhJ [1; theta] = 0 become M theta = rhs,
// hence the negated column. A 1 x 1 JhJ gives a 0 x 0 system; a JhJ without columns raises
// IndexError.
ReducedSystem reduce_normal_matrix(const Mat& JhJ, Index n, Index nuo) {
    require_nonnegative_dimensions({n, nuo});
    if (JhJ.cols() == 0) throw IndexError(index_error_text(0, 1, 0));
    const Index rows = std::max<Index>(0, JhJ.rows() - 1), cols = JhJ.cols() - 1;
    return {JhJ.bottomRightCorner(rows, cols), -JhJ.col(0).tail(rows)};
}

// Prepends the fixed leading coefficient 1 that reduce_normal_matrix took out of the unknowns.
ArxModel model_from_theta(const Vec& theta, Index n, Index nuo) {
    Vec v(theta.size() + 1);
    v << 1.0, theta;
    return model_from_solution(v, n, nuo);
}

}  // namespace

// Delays columns of raw strided memory item by item with memcpy, so any element of item_size bytes
// works. Non-positive delays leave a column alone, and delays of rows or more zero it completely.
// delays must hold at least cols entries, since it is not bounds-checked.
void delay_columns_in_place(const StridedBytes& a, const std::vector<std::int64_t>& delays) {
    for (Index k = 0; k < a.cols; ++k) {
        const std::int64_t d = delays[static_cast<std::size_t>(k)];
        if (d <= 0) continue;
        std::byte* column = a.data + k * a.col_stride;
        const Index shift = std::min<std::int64_t>(d, a.rows);
        // Moves from the last row backwards so each item is read before its slot is overwritten.
        for (Index t = a.rows - 1; t >= shift; --t)
            std::memcpy(column + t * a.row_stride, column + (t - shift) * a.row_stride,
                        static_cast<std::size_t>(a.item_size));
        for (Index t = 0; t < shift; ++t)
            std::memset(column + t * a.row_stride, 0, static_cast<std::size_t>(a.item_size));
    }
}

// Returns the square (nuyt * n_lags) matrix whose block (b, c), entry (i, j), is N1 times the
// circular correlation C_bc(i - j) of the zero-padded signals. It is assembled from linear lagged
// products plus the terms that wrap past N1, and impulse signals are read off directly, so no
// transform is taken here.
Mat slice_normal_matrix(const Mat& Usl, const Vec& ysl, Index n_lags) {
    const Index Nsl = ysl.size();
    if (Nsl == 0) throw ValueError("invalid number of data points (0) specified");
    if (Usl.rows() != Nsl) throw ValueError("Usl and Ysl must have the same number of rows");
    if (n_lags < 1) throw ValueError("n must be at least 1, got " + std::to_string(n_lags));
    const Index N1 = slice_fft_length(Nsl);
    if (N1 < n_lags)
        throw ValueError("the FFT length " + std::to_string(N1) + " of the slice is below the number of lags " +
                         std::to_string(n_lags));

    // Signal 0 is the CV, signal 1 + j MV j.
    const LaggedProducts linear = lagged_products(Usl, ysl, {0, Nsl}, n_lags - 1);
    const auto x = [&](Index t, Index b) { return b == 0 ? ysl[t] : Usl(t, b - 1); };
    const Index p = Usl.cols() + 1;
    // When the FFT length exceeds the slice, the zero-extended signals get an extra impulse at t =
    // Nsl; the impulse at t = 0 is always present, so nuyt is p + 2 or p + 1.
    const bool extended = N1 > Nsl;
    const Index nuyt = p + (extended ? 2 : 1);
    // Signals beyond the data are unit impulses at these times.
    std::vector<Index> impulse_at(static_cast<std::size_t>(nuyt), -1);
    if (extended) impulse_at[static_cast<std::size_t>(p)] = Nsl;
    impulse_at[static_cast<std::size_t>(nuyt - 1)] = 0;

    // Maps any integer, negatives included, into 0 .. N1 - 1; with N1 = 8, wrap(-2) is 6.
    auto wrap = [N1](Index t) { return ((t % N1) + N1) % N1; };
    auto value = [&](Index b, Index t) {  // z_b(t) for 0 <= t < N1
        const Index at = impulse_at[static_cast<std::size_t>(b)];
        if (at >= 0) return t == at ? 1.0 : 0.0;
        return t < Nsl ? x(t, b) : 0.0;
    };
    // C_bc(l) = sum_t z_b(t) z_c((t + l) mod N1), |l| < n_lags.
    auto circular = [&](Index b, Index c, Index l) {
        const Index at_b = impulse_at[static_cast<std::size_t>(b)], at_c = impulse_at[static_cast<std::size_t>(c)];
        // For an impulse at a, sum_t z_b(t) z_c(t + l) has the single term z_c(a + l); the next
        // line likewise keeps only t = at_c - l.
        if (at_b >= 0) return value(c, wrap(at_b + l));
        if (at_c >= 0) return value(b, wrap(at_c - l));
        // The linear products hold the pairs whose lag stays inside the data; the loops add those
        // that wrap. Example N1 = 8, Nsl = 6, l = 3: only t = 5 wraps and adds x_b(5) z_c(0); for
        // l = -2 the wrapped partners fall at 6 and 7, beyond the data, and add zero.
        double sum = l <= 0 ? linear(b, c, -l) : linear(c, b, l);
        // Products that the circular lag wraps around the end of the N1 samples.
        if (l > 0)
            for (Index t = std::max<Index>(0, N1 - l); t < Nsl; ++t) sum += x(t, b) * value(c, t + l - N1);
        else
            for (Index t = 0; t < std::min(-l, Nsl); ++t) sum += x(t, b) * value(c, t + l + N1);
        return sum;
    };

    const Index n = n_lags;
    const double scale = static_cast<double>(N1);
    // Only blocks with c >= b, and in diagonal blocks only j >= i, are computed; the final loop
    // mirrors them into the lower triangle.
    Mat J(nuyt * n, nuyt * n);
    for (Index b = 0; b < nuyt; ++b)
        for (Index c = b; c < nuyt; ++c)
            for (Index i = 0; i < n; ++i)
                for (Index j = (b == c ? i : 0); j < n; ++j) J(b * n + i, c * n + j) = scale * circular(b, c, i - j);
    for (Index r = 0; r < J.rows(); ++r)
        for (Index s = 0; s < r; ++s) J(r, s) = J(s, r);
    return J;
}

// Keeps the first n_sub lags of each of nuyt blocks of width n_full, in rows and columns alike.
// Example: n_full = 3, n_sub = 2, nuyt = 2 keeps indices 0, 1, 3, 4 and gives a 4 x 4 matrix.
// Every index is bounds-checked before anything is copied.
Mat extract_sub_matrix(const Mat& full, Index n_full, Index n_sub, Index nuyt) {
    if (n_full < 0 || n_sub < 0 || nuyt < 0) throw ValueError("n_full, n_sub and nuyt must not be negative");
    std::vector<Index> index;
    for (Index b = 0; b < nuyt; ++b)
        for (Index i = 0; i < n_sub; ++i) index.push_back(b * n_full + i);
    for (Index i : index) {
        if (i >= full.rows()) throw IndexError(index_error_text(i, 0, full.rows()));
        if (i >= full.cols()) throw IndexError(index_error_text(i, 1, full.cols()));
    }
    const Index m = static_cast<Index>(index.size());
    Mat out(m, m);
    for (Index q = 0; q < m; ++q)
        for (Index r = 0; r < m; ++r) out(r, q) = full(index[r], index[q]);
    return out;
}

// Merges two normal matrices that share their first k = n (nuo + 1) parameters. The shared k x k
// corners are added, and each matrix's shared rows and columns are carried over. The remaining
// parameters of accum and next sit in separate diagonal blocks with zero coupling. Example: accum
// 10 x 10, next 9 x 9, k = 6 gives 13 x 13, with next's three own parameters at 10 .. 12.
Mat stack_normal_matrices(const Mat& accum, const Mat& next, Index n, Index nuo) {
    const Index k = n * (nuo + 1);
    if (k < 0 || accum.rows() < k || accum.cols() < k || next.rows() < k || next.cols() < k)
        throw ValueError("could not broadcast the shared part of " + std::to_string(k) +
                         " rows and columns: shapes " + shape_text({accum.rows(), accum.cols()}) + " and " +
                         shape_text({next.rows(), next.cols()}));
    const Index h_acc = accum.rows(), w_acc = accum.cols();
    const Index h_new = next.rows() - k, w_new = next.cols() - k;
    Mat out = Mat::Zero(h_acc + h_new, w_acc + w_new);
    out.topLeftCorner(k, k) = accum.topLeftCorner(k, k) + next.topLeftCorner(k, k);
    out.block(0, k, k, w_acc - k) = accum.block(0, k, k, w_acc - k);
    out.block(0, w_acc, k, w_new) = next.block(0, k, k, w_new);
    out.block(k, 0, h_acc - k, k) = accum.block(k, 0, h_acc - k, k);
    out.block(k, k, h_acc - k, w_acc - k) = accum.block(k, k, h_acc - k, w_acc - k);
    out.block(h_acc, 0, h_new, k) = next.block(k, 0, h_new, k);
    out.block(h_acc, w_acc, h_new, w_new) = next.block(k, k, h_new, w_new);
    return out;
}

// Solves the reduced system through solve_or_lstsq, reports poor conditioning to host, and
// restores the leading 1 in the model.
ArxModel solve_normal_matrix(const Mat& JhJ, Index n, Index nuo, Host& host) {
    const ReducedSystem s = reduce_normal_matrix(JhJ, n, nuo);
    const SystemSolution theta = solve_or_lstsq(s.M, s.rhs, false);
    warn_if_ill_conditioned(theta, host);
    return model_from_theta(theta.x, n, nuo);
}

ArxModel solve_normal_matrix_direct(const Mat& JhJ, Index n, Index nuo, Host& host) {
    const ReducedSystem s = reduce_normal_matrix(JhJ, n, nuo);
    require_finite(s.M, s.rhs);
    // An empty reduced system, as from a 1 x 1 JhJ, skips the solver, and the model holds only the
    // leading 1.
    if (s.M.rows() == 0 && s.M.cols() == 0) return model_from_theta(Vec(0), n, nuo);
    const SolveResult theta = solve_with_rcond(s.M, s.rhs);
    warn_if_ill_conditioned(theta.rcond, host);
    return model_from_theta(theta.x.col(0), n, nuo);
}

ArxModel solve_normal_matrix_cholesky(const Mat& JhJ, Index n, Index nuo) {
    const ReducedSystem s = reduce_normal_matrix(JhJ, n, nuo);
    require_finite(s.M, s.rhs);
    if (s.M.rows() != s.M.cols())
        throw ValueError("Input array is expected to be square but has the shape: " +
                         shape_text({s.M.rows(), s.M.cols()}) + ".");
    // Eigen's LLT reads the lower triangle and stops at the first pivot that is not positive,
    // the rule of LAPACK's potrf.
    const Eigen::LLT<Mat, Eigen::Lower> llt(s.M);
    // If the factorisation fails, the same system is solved by least squares with
    // scipy_lstsq_cutoff, so a singular or indefinite M still yields a model.
    if (llt.info() == Eigen::Success) return model_from_theta(llt.solve(s.rhs), n, nuo);
    return model_from_theta(lstsq(s.M, s.rhs, scipy_lstsq_cutoff()).x.col(0), n, nuo);
}

// d = Nsl is accepted and makes shift_in_slice zero that column's whole segment; negative or
// longer delays raise.
void check_slice_delay(std::int64_t d, Index Nsl) {
    require_nonnegative_dimension(d, "Delay entry");
    if (d > Nsl)
        throw ValueError("could not broadcast a delay of " + std::to_string(d) + " samples into a slice of " +
                         std::to_string(Nsl) + " samples");
}

// Rejects lag counts that would index past the N1 transform values of a paired-FFT layout, then
// builds the matrix with slice_normal_matrix. Pairs are the nuyt (nuyt + 1) / 2 signal pairs.
// Example: nuo = 0 and Nsl = N1 = 4 give 3 pairs; with n_lags = 3, 2 + 2 >= 4, so IndexError is
// raised.
Mat first_generation_slice_matrix(const Mat& Usl, const Vec& ysl, Index n_lags) {
    check_slice_shapes(Usl.rows(), ysl.size(), n_lags);
    const Index Nsl = ysl.size(), N1 = slice_fft_length(Nsl);
    const Index nuyt = Usl.cols() + (N1 > Nsl ? 3 : 2);
    const Index pairs = nuyt * (nuyt + 1) / 2;
    // The first, paired block reads lags back to -(n - 1) from the N1 transform values.
    if (n_lags - 1 > 2 * N1)
        throw IndexError(index_error_text(N1 - n_lags + 1, 0, N1));
    if (N1 < n_lags)
        throw ValueError("shape mismatch: value array of shape " +
                         shape_text({n_lags, N1}, ShapeStyle::compact) +
                         " could not be broadcast to indexing result of shape " +
                         shape_text({n_lags, n_lags}, ShapeStyle::compact));
    // The lone last pair is read at N1 / 2 + lag of its centred transform.
    if (pairs % 2 == 1 && N1 / 2 + n_lags - 1 >= N1)
        throw IndexError(index_error_text(N1 / 2 + n_lags - 1, 0, N1));
    return slice_normal_matrix(Usl, ysl, n_lags);
}

// Builds the block correlation matrix in float from spectra: each signal is transformed once, then
// every two signal pairs share one further transform. The forward transform of conj(Z_r) Z_s is N1
// times the circular correlation at the negated lag. Reading it at (j - i) mod N1 therefore gives
// N1 C_rs(i - j), the layout of slice_normal_matrix.
Mat single_precision_slice_matrix(const MatF& Usl, const VecF& ysl, Index n_lags) {
    using Complex = std::complex<float>;
    check_slice_shapes(Usl.rows(), ysl.size(), n_lags);
    const Index Nsl = ysl.size(), N1 = slice_fft_length(Nsl), n = n_lags;
    if (N1 < n)
        throw ValueError("the FFT length " + std::to_string(N1) + " of the slice is below the number of lags " +
                         std::to_string(n));
    const Index nuo = Usl.cols(), nuyt = nuo + (N1 > Nsl ? 3 : 2);
    const auto size = static_cast<std::size_t>(N1);

    // Spectra: the CV, the MVs, the end impulse at t = Nsl (zero-extended slices) and the start
    // impulse at t = 0.
    std::vector<std::vector<Complex>> Z(static_cast<std::size_t>(nuyt), std::vector<Complex>(size));
    parallel_for(nuo + 1, [&](Index b) {
        Eigen::FFT<float> fft;
        std::vector<float> signal(size, 0.0f);
        // Each task fills one signal's spectrum with its own FFT object and buffer; samples Nsl ..
        // N1 - 1 stay zero.
        for (Index t = 0; t < Nsl; ++t) signal[static_cast<std::size_t>(t)] = b == 0 ? ysl[t] : Usl(t, b - 1);
        fft.fwd(Z[static_cast<std::size_t>(b)].data(), signal.data(), N1);
    });
    if (N1 > Nsl) {
        // exp(-2 pi i Nsl k / N1) with Nsl k reduced modulo N1 exactly: the argument stays below
        // 2 pi, so single precision keeps it to a few units in the last place.
        const float minus_two_pi = static_cast<float>(-2.0 * std::numbers::pi);
        std::vector<Complex>& phase = Z[static_cast<std::size_t>(nuo + 1)];
        // index holds k Nsl mod N1 as an exact integer, avoiding the rounding of a large float
        // product; N1 = 8, Nsl = 6 gives 0, 6, 4, 2, 0, ...
        Index index = 0;
        for (Index k = 0; k < N1; ++k) {
            phase[static_cast<std::size_t>(k)] =
                std::polar(1.0f, minus_two_pi * (static_cast<float>(index) / static_cast<float>(N1)));
            index = (index + Nsl) % N1;
        }
    }
    // The impulse at t = 0 has a spectrum of all ones. Without extension this is slot nuo + 1,
    // which the phase loop then left untouched.
    std::fill(Z.back().begin(), Z.back().end(), Complex(1.0f, 0.0f));

    // Pairs r <= s in row order; packed row m carries pair 2m in its real part, pair 2m + 1 in its
    // imaginary part.
    std::vector<std::array<Index, 2>> pairs;
    for (Index r = 0; r < nuyt; ++r)
        for (Index s = r; s < nuyt; ++s) pairs.push_back({r, s});
    // Example: nuyt = 3 gives 6 pairs in 3 packed rows; nuyt = 2 gives 3 pairs, and the last row
    // carries one pair alone.
    const Index packed = (static_cast<Index>(pairs.size()) + 1) / 2;

    Mat J = Mat::Zero(nuyt * n, nuyt * n);
    // Each task writes only its own pairs' blocks in the upper triangle and only reads Z and
    // pairs, so no two tasks write the same entry.
    parallel_for(packed, [&](Index row) {
        const std::size_t first = static_cast<std::size_t>(2 * row);
        const bool couple = first + 1 < pairs.size();
        std::vector<Complex> product(size), c(size);
        auto cross = [&](std::size_t p, std::size_t f) {  // conj(Z_r[f]) Z_s[f]
            const Complex a = Z[static_cast<std::size_t>(pairs[p][0])][f];
            const Complex s = Z[static_cast<std::size_t>(pairs[p][1])][f];
            return Complex(a.real() * s.real() + a.imag() * s.imag(), a.real() * s.imag() - a.imag() * s.real());
        };
        for (std::size_t f = 0; f < size; ++f) {
            product[f] = cross(first, f);
            if (couple) {
                const Complex second = cross(first + 1, f);
                // Adding i times the second product works because both correlations are real: by
                // linearity, the transform returns the first in its real part and the second in
                // its imaginary part.
                product[f] += Complex(-second.imag(), second.real());
            }
        }
        Eigen::FFT<float> fft;
        fft.fwd(c.data(), product.data(), N1);
        // Block entry (i, j) is the transform at lag (j - i) mod N1.
        for (Index i = 0; i < n; ++i)
            for (Index j = 0; j < n; ++j) {
                // Negative j - i is wrapped; N1 = 8, i = 2, j = 0 reads index 6.
                const Complex value = c[static_cast<std::size_t>(((j - i) % N1 + N1) % N1)];
                J(pairs[first][0] * n + i, pairs[first][1] * n + j) = value.real();
                if (couple) J(pairs[first + 1][0] * n + i, pairs[first + 1][1] * n + j) = value.imag();
            }
    });
    for (Index r = 0; r < J.rows(); ++r)
        for (Index s = 0; s < r; ++s) J(r, s) = J(s, r);
    return J;
}

// Estimates one ARX model for each entry of orders from the listed row slices of U and y. U is
// taken by value because the delays are applied to it in place, slice by slice.
std::vector<ArxModel> reference_arx(Mat U, Vec y, const std::vector<RowRange>& slices,
                                    const std::optional<std::vector<std::int64_t>>& delays,
                                    const std::vector<Index>& orders, double randFactor, Host& host) {
    const Index nuo = U.cols();
    if (orders.empty()) throw ValueError("no model order given");
    for (Index order : orders)
        if (order < 0) throw ValueError("model orders must be at least 0, got " + std::to_string(order));
    if (U.rows() != y.size()) throw ValueError("U and Y must have the same number of samples");
    if (delays && static_cast<Index>(delays->size()) < nuo)
        throw IndexError("Delay has fewer entries than U has columns");
    for (const RowRange& r : slices)
        if (r.begin < 0 || r.begin > r.end || r.end > U.rows()) throw IndexError("slice rows out of range");

    // Optional dithering: y gets normal noise scaled by randFactor * 0.0003 and sigma. Reseeding
    // host with a fixed seed first makes repeated runs add the same noise.
    if (randFactor > 0.0) {
        host.random_seed(1704);
        const double sigma = std::sqrt(numpy_var(y, 1));
        const Vec draws = host.random_normal(y.size());
        for (Index t = 0; t < y.size(); ++t) y[t] += ((randFactor * draws[t]) * 0.0003) * sigma;
    }
    if (slices.empty()) throw ValueError("SlInd holds no slice: there is no data to estimate a model from");

    // The full matrix is built for orders.back() + 1 lags and every order's matrix is cut from it,
    // so the last order has to be the largest.
    const Index m = orders.back() + 1;
    std::vector<Mat> accum(orders.size());
    bool first = true;
    for (const RowRange& rows : slices) {
        host.check_interrupt();
        const Index Nsl = rows.size();
        if (delays)
            for (Index k = 0; k < nuo; ++k) {
                const std::int64_t d = (*delays)[static_cast<std::size_t>(k)];
                check_slice_delay(d, Nsl);
                shift_in_slice(U, k, rows.begin, Nsl, d);
            }
        const Mat full = first_generation_slice_matrix(U.middleRows(rows.begin, Nsl), y.segment(rows.begin, Nsl), m);
        // nuyt is nuo + 2 or nuo + 3 depending on zero extension, so it is recovered from the
        // matrix size.
        const Index nuyt = full.rows() / m;
        for (std::size_t k = 0; k < orders.size(); ++k) {
            const Index lags = orders[k] + 1;
            Mat part = lags == m ? full : extract_sub_matrix(full, m, lags, nuyt);
            // Drops the final row and column, the last lag of the start-impulse block.
            const Index kept = part.rows() - 1;
            part = part.topLeftCorner(kept, kept).eval();
            // The first slice seeds each accumulator; later slices add into the shared CV and MV
            // lag blocks and append their own impulse parameters.
            accum[k] = first ? std::move(part) : stack_normal_matrices(accum[k], part, lags, nuo);
        }
        first = false;
    }
    std::vector<ArxModel> models;
    for (std::size_t k = 0; k < orders.size(); ++k)
        models.push_back(solve_normal_matrix_direct(accum[k], orders[k] + 1, nuo, host));
    return models;
}

}  // namespace qx
