/*
 * Builds per-slice normal matrices from FFT cross spectra and sums them over slices into one
 * ArxModel per order. reference_arx checks its inputs and may add seeded noise to y. It then
 * delays each input column inside every slice, builds one slice matrix with the most lags, and
 * cuts each order's block from it into a running sum before solving. The single-precision builder
 * packs two cross spectra into one complex transform.
 */
#include "qx/refarx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <unsupported/Eigen/FFT>

#include "qx/errors.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/parallel.hpp"

namespace qx {

namespace {

// Rejects unequal row counts, empty slices and fewer than one lag, so both slice builders can take
// Nsl and n as at least 1.
void check_slice_shapes(Index u_rows, Index y_rows, Index n_lags) {
    if (u_rows != y_rows)
        throw ValueError("all the input array dimensions except for the concatenation axis must match exactly: "
                         "Usl has " + std::to_string(u_rows) + " rows, Ysl " + std::to_string(y_rows));
    if (y_rows == 0) throw ValueError("invalid number of data points (0) specified");
    if (n_lags < 1) throw ValueError("n must be at least 1, got " + std::to_string(n_lags));
}

// Moves rows begin .. begin + Nsl - 1 of column k down by d inside that range, zeros in front.
void shift_in_slice(Mat& U, Index k, Index begin, Index Nsl, std::int64_t d) {
    auto column = U.col(k).segment(begin, Nsl);
    const Index shift = static_cast<Index>(d);
    if (shift == 0) return;
    // Walks from the end so each source row is read before it is overwritten: with Nsl = 5 and d =
    // 2, rows 4, 3 and 2 take rows 2, 1 and 0, and rows 0 and 1 become zero. A delay equal to Nsl
    // skips the loop and zeroes the whole range.
    for (Index t = Nsl - 1; t >= shift; --t) column[t] = column[t - shift];
    column.head(shift).setZero();
}

}  // namespace

void check_slice_delay(std::int64_t d, Index Nsl) {
    if (d < 0) throw ValueError("negative dimensions are not allowed (Delay entry " + std::to_string(d) + ")");
    if (d > Nsl)
        throw ValueError("could not broadcast a delay of " + std::to_string(d) + " samples into a slice of " +
                         std::to_string(Nsl) + " samples");
}

Mat first_generation_slice_matrix(const Mat& Usl, const Vec& ysl, Index n_lags) {
    check_slice_shapes(Usl.rows(), ysl.size(), n_lags);
    const Index Nsl = ysl.size(), N1 = fft_length(Nsl);
    // There is one channel more when the FFT length exceeds the slice, and pairs counts the
    // channel pairs r <= s, e.g. 10 for nuyt = 4.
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

Mat single_precision_slice_matrix(const MatF& Usl, const VecF& ysl, Index n_lags) {
    using Complex = std::complex<float>;
    check_slice_shapes(Usl.rows(), ysl.size(), n_lags);
    const Index Nsl = ysl.size(), N1 = fft_length(Nsl), n = n_lags;
    if (N1 < n)
        throw ValueError("the FFT length " + std::to_string(N1) + " of the slice is below the number of lags " +
                         std::to_string(n));
    const Index nuo = Usl.cols(), nuyt = nuo + (N1 > Nsl ? 3 : 2);
    const auto size = static_cast<std::size_t>(N1);

    // Spectra: the CV, the MVs, the end impulse at t = Nsl (zero-extended slices) and the start
    // impulse at t = 0.
    std::vector<std::vector<Complex>> Z(static_cast<std::size_t>(nuyt), std::vector<Complex>(size));
    // Row b = 0 carries the CV and row b >= 1 carries MV column b - 1, each zero-padded to N1;
    // each item owns its FFT object and buffer and writes only its own row of Z.
    parallel_for(nuo + 1, [&](Index b) {
        Eigen::FFT<float> fft;
        std::vector<float> signal(size, 0.0f);
        for (Index t = 0; t < Nsl; ++t) signal[static_cast<std::size_t>(t)] = b == 0 ? ysl[t] : Usl(t, b - 1);
        fft.fwd(Z[static_cast<std::size_t>(b)].data(), signal.data(), N1);
    });
    if (N1 > Nsl) {
        // exp(-2 pi i Nsl k / N1) with Nsl k reduced modulo N1 exactly: the argument stays below
        // 2 pi, so single precision keeps it to a few units in the last place.
        const float minus_two_pi = static_cast<float>(-2.0 * std::numbers::pi);
        std::vector<Complex>& phase = Z[static_cast<std::size_t>(nuo + 1)];
        Index index = 0;
        for (Index k = 0; k < N1; ++k) {
            phase[static_cast<std::size_t>(k)] =
                std::polar(1.0f, minus_two_pi * (static_cast<float>(index) / static_cast<float>(N1)));
            // Stepping the index by Nsl modulo N1 gives Nsl k mod N1 without forming the product;
            // with Nsl = 5 and N1 = 8 it runs 0, 5, 2, 7, 4.
            index = (index + Nsl) % N1;
        }
    }
    // An impulse at t = 0 transforms to all ones.
    std::fill(Z.back().begin(), Z.back().end(), Complex(1.0f, 0.0f));

    // Pairs r <= s in row order; packed row m carries pair 2m in its real part, pair 2m + 1 in its
    // imaginary part.
    std::vector<std::array<Index, 2>> pairs;
    for (Index r = 0; r < nuyt; ++r)
        for (Index s = r; s < nuyt; ++s) pairs.push_back({r, s});
    // Rounds up: 10 pairs give 5 packed rows, and 9 give 5 as well, the last holding one pair
    // alone, where couple is false and only the real part is written.
    const Index packed = (static_cast<Index>(pairs.size()) + 1) / 2;

    Mat J = Mat::Zero(nuyt * n, nuyt * n);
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
                // Adds i times the second pair's product; the transform is linear, so the real
                // part of c then gives the first pair's values and the imaginary part the
                // second's.
                product[f] += Complex(-second.imag(), second.real());
            }
        }
        Eigen::FFT<float> fft;
        fft.fwd(c.data(), product.data(), N1);
        // Block entry (i, j) is the transform at lag (j - i) mod N1.
        for (Index i = 0; i < n; ++i)
            for (Index j = 0; j < n; ++j) {
                // Folds negative lags into 0 .. N1 - 1: with i = 2, j = 0 and N1 = 8, -2 % 8 is -2
                // in C++, and adding 8 gives 6.
                const Complex value = c[static_cast<std::size_t>(((j - i) % N1 + N1) % N1)];
                J(pairs[first][0] * n + i, pairs[first][1] * n + j) = value.real();
                if (couple) J(pairs[first + 1][0] * n + i, pairs[first + 1][1] * n + j) = value.imag();
            }
    });
    // Only blocks with r <= s were written; mirroring the upper triangle fills the rest, so J
    // comes out symmetric.
    for (Index r = 0; r < J.rows(); ++r)
        for (Index s = 0; s < r; ++s) J(r, s) = J(s, r);
    return J;
}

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

    // A positive randFactor perturbs y with normal draws after seeding the host, each scaled by
    // randFactor, a fixed factor and the square root of numpy_var(y, 1).
    if (randFactor > 0.0) {
        host.random_seed(1704);
        const double sigma = std::sqrt(numpy_var(y, 1));
        const Vec draws = host.random_normal(y.size());
        for (Index t = 0; t < y.size(); ++t) y[t] += ((randFactor * draws[t]) * 0.0003) * sigma;
    }
    if (slices.empty()) throw ValueError("SlInd holds no slice: there is no data to estimate a model from");

    // Each slice matrix is built once with orders.back() + 1 lags, and every order's block is cut
    // from it.
    const Index m = orders.back() + 1;
    std::vector<Mat> accum(orders.size());
    bool first = true;
    for (const RowRange& rows : slices) {
        host.check_interrupt();
        const Index Nsl = rows.size();
        // U is this function's own copy, so delaying its columns in place leaves the caller's data
        // unchanged.
        if (delays)
            for (Index k = 0; k < nuo; ++k) {
                const std::int64_t d = (*delays)[static_cast<std::size_t>(k)];
                check_slice_delay(d, Nsl);
                shift_in_slice(U, k, rows.begin, Nsl, d);
            }
        const Mat full = first_generation_slice_matrix(U.middleRows(rows.begin, Nsl), y.segment(rows.begin, Nsl), m);
        // The channel count comes back from the matrix, whose side is channels times lags.
        const Index nuyt = full.rows() / m;
        for (std::size_t k = 0; k < orders.size(); ++k) {
            const Index lags = orders[k] + 1;
            Mat part = lags == m ? full : extract_sub_matrix(full, m, lags, nuyt);
            const Index kept = part.rows() - 1;
            part = part.topLeftCorner(kept, kept).eval();
            // The first slice seeds each order's sum; later slices are merged by
            // stack_normal_matrices with that order's lag count.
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
