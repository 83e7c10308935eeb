// High-order MISO ARX estimation from sliced, delayed plant data.
//
// The model of order m: y(t) + sum_{i=1..m} a_i y(t-i) = sum_j sum_{i=0..m} b_ji u_j(t - d_j - i) + e(t).
// Each slice is used on its own: delays shift an MV inside the slice with zeros in front (unless
// the slice may read rows before its start, ArxSlice::history), and the order-m fit takes the
// equations t = m .. Nsl - 1 of every slice (all lagged values inside the slice), each slice
// weighted by its FFT length N1 (Nsl rounded up to a power of two), the weight the frequency-domain
// form of these normal equations carries, or by the weight its caller gives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qx/host.hpp"
#include "qx/numerics/buffer_pool.hpp"
#include "qx/types.hpp"

namespace qx {

// A monic A row of order + 1 coefficients and the nu x (order + 1) B rows, lag 0 first.
struct ArxModel {
    Vec A;
    Mat B;
};

// Rows begin .. end - 1 (0-based) of the data.
struct RowRange {
    Index begin = 0, end = 0;
    Index size() const { return end - begin; }
};

// The data rows of the slices [s1, s2] (1-based, inclusive): the first slice loses its first
// `Nini` samples, ends beyond the data stop at n_samples, a start at or past the end gives an
// empty range. Sample numbers below 1 (and a start moved before the data by a negative Nini)
// raise ValueError.
std::vector<RowRange> slice_rows(const std::vector<std::array<std::int64_t, 2>>& intervals, std::int64_t Nini,
                                 Index n_samples);

// Work buffers that the ARX fits and lagged sums of one caller share, one computation at a time: sized
// by the first and reused by the next, since memory of record or model size freed after one fit is
// mapped, zero-filled and page-faulted anew by the next (at 100 MVs a fit's normal matrices alone take
// 250 MB). Holds nothing beyond the caller's object.
struct ArxWorkspace {
    std::vector<double> signals;        // a slice's signals, time-major
    std::vector<UnsetBuffer> normal;    // the normal matrices of a fit's orders, lowest first
    UnsetBuffer rows_product;           // the equations a lower order takes before the window
    std::vector<double> sums;           // lagged sums
    std::vector<double> spectra;        // the cross-spectra the lagged sums come from
    std::vector<double> block_spectra;  // the spectra of one round of groups of blocks
};

// ValueError with the true cause when no slice has more rows than `order`: the data left once the
// estimator's start-up (the first `skipped` samples of the first slice) is taken are too short for
// `models`, named in the message.
void require_slice_longer_than(const std::vector<RowRange>& slices, Index order, std::int64_t skipped,
                               const std::string& models);

// A slice of equations: its rows, how many rows before them a delayed MV may read (zeros in front
// of the MV beyond those), and the weight of its equations.
struct ArxSlice {
    RowRange rows;
    Index history = 0;
    double weight = 0.0;
};

// Each slice read from its own rows only and weighted by its FFT length.
std::vector<ArxSlice> own_rows_slices(const std::vector<RowRange>& slices);

// ARX models of the given orders (returned in that order) from U (N x nu) and y (N), the slices
// and one whole-sample delay per MV (0 or below: none). Slices without a single equation for an
// order are left out of that order's fit; ValueError names an order no slice serves (AxisError
// when there are no slices at all). MVs without energy in the data used get exactly zero B rows.
// Warns through `host` (scipy.linalg.LinAlgWarning) when a system is ill-conditioned.
std::vector<ArxModel> estimate_arx(const ConstMatRef& U, const ConstVecRef& y,
                                   const std::vector<ArxSlice>& slices,
                                   const std::vector<std::int64_t>& delays, const std::vector<Index>& orders,
                                   Host& host, ArxWorkspace* workspace = nullptr);

// Lagged products of one slice's undelayed signals x_0 = y, x_{1+j} = U_j (rows of `rows`):
// (a, b, l) = sum_{t=l}^{rows-1} x_a(t) x_b(t - l) for l = 0 .. max_lag, slice-local t.
struct LaggedProducts {
    Index p = 0, max_lag = 0;
    std::vector<double> sums;
    double operator()(Index a, Index b, Index l) const {
        return sums[static_cast<std::size_t>((a * p + b) * (max_lag + 1) + l)];
    }
};
LaggedProducts lagged_products(const ConstMatRef& U, const ConstVecRef& y, RowRange rows, Index max_lag,
                               ArxWorkspace* workspace = nullptr);

// The model of order `order` from the weighted normal matrix G of the regressors (y, u_0, ...,
// u_{nu-1}) at lags 0 .. order, as estimate_arx solves it (regressors without energy left out;
// LinAlgWarning through `host` when ill-conditioned). The system is factored where G is stored, which
// it overwrites: where the Cholesky factorisation fails (a singular or indefinite system, which
// solve_or_lstsq solves by LU or least squares), `form_again` is called to form G anew in its storage.
ArxModel solve_window_normal_matrix(Eigen::Map<Mat> G, Index order, Index nu, Host& host,
                                    const std::function<void()>& form_again);

// FFT length of a slice: n_samples when it is a power of two, else the next power of two above.
Index slice_fft_length(Index n_samples);

// ---- Pieces the reference estimators share ----------------------------------------------------

// A linear system solved as scipy.linalg.solve solves it, falling back to scipy.linalg.lstsq's
// minimum-norm solution when the matrix is exactly singular; lstsq alone for a matrix that is not
// square. With `symmetric`, Cholesky is tried first (half the work of LU for the positive definite
// normal matrices); the LU path takes over when it fails. Non-finite entries raise ValueError.
struct SystemSolution {
    Vec x;
    double rcond = 0.0;
    bool direct = false;  // solved directly (LinAlgWarning when ill-conditioned), not by least squares
};
SystemSolution solve_or_lstsq(const Mat& M, const Vec& rhs, bool symmetric);

// scipy.linalg.solve's LinAlgWarning for a direct solution that is ill-conditioned.
void warn_if_ill_conditioned(const SystemSolution& s, WarningSink& warnings);

// The model of the normal equations' solution v: A = v[0 .. n-1], B row j = -v[(j + 1) n ..
// (j + 2) n - 1]. A v too short for nuo B rows raises NumPy's ValueError of the assignment.
ArxModel model_from_solution(const Vec& v, Index n, Index nuo);

}  // namespace qx
