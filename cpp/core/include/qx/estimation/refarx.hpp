// The earlier-generation ARX forms and the reference ARX estimators that keep that per-slice
// method: MVs delayed in place inside each slice, every slice's circular normal matrix with its
// impulse regressors built (in double, first-generation or single precision), cut to the lower
// orders, trimmed, stacked and the whole system solved.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qx/estimation/arx.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx {

using MatF = Eigen::MatrixXf;
using VecF = Eigen::VectorXf;

// Shifts column k of `a` down by delays[k] rows in place, zeros in front; delays of 0 or below
// leave the column alone, delays of the row count or more clear it.
void delay_columns_in_place(const StridedBytes& a, const std::vector<std::int64_t>& delays);

// Normal matrix of one slice in circular form: the CV, the MVs (already delayed), an end impulse
// at t = Nsl when N1 > Nsl and a start impulse at t = 0, each at lags 0 .. n_lags - 1 over the
// zero-extended, circularly lagged signals of length N1, times N1. Entry (b n + i, c n + j) is
// N1 * sum_t z_b((t - i) mod N1) z_c((t - j) mod N1).
Mat slice_normal_matrix(const Mat& Usl, const Vec& ysl, Index n_lags);

// Rows and columns at lags 0 .. n_sub - 1 of every one of the nuyt blocks of n_full lags.
Mat extract_sub_matrix(const Mat& full, Index n_full, Index n_sub, Index nuyt);

// Appends a trimmed slice matrix to the accumulated one: the first n (nu + 1) rows and columns
// are summed, the slice's remaining rows and columns are kept as a block of their own.
Mat stack_normal_matrices(const Mat& accum, const Mat& next, Index n, Index nuo);

// The model from an accumulated normal matrix with the CV's lag-0 coefficient fixed at 1: direct
// solve (LinAlgWarning when ill-conditioned), minimum-norm least squares when exactly singular or
// not square.
ArxModel solve_normal_matrix(const Mat& JhJ, Index n, Index nuo, Host& host);

// As solve_normal_matrix, by a plain direct solve: LinAlgError "Singular matrix" when exactly
// singular, no least-squares fallback.
ArxModel solve_normal_matrix_direct(const Mat& JhJ, Index n, Index nuo, Host& host);

// As solve_normal_matrix, by Cholesky factorisation of the lower triangle (the upper one is not
// read); minimum-norm least squares when that triangle is not positive definite. ValueError when
// the reduced matrix is not square.
ArxModel solve_normal_matrix_cholesky(const Mat& JhJ, Index n, Index nuo);

// The earlier in-slice delay writes d zeros followed by the first Nsl - d samples over a column of
// Nsl samples: a negative delay or one longer than the slice does not fit (ValueError).
void check_slice_delay(std::int64_t d, Index Nsl);

// slice_normal_matrix(Usl, ysl, n_lags) as the earlier builder produces it. That builder reads the
// lag-0 to lag-(n-1) correlations by plain indexing into the N1 values of each pair's transform,
// so a slice too short for its lags is refused: ValueError when N1 < n_lags (IndexError when
// n_lags - 1 > 2 N1), and IndexError when the pair count is odd and n_lags > N1 / 2, since the
// lone last pair is read around the middle of its shifted transform.
Mat first_generation_slice_matrix(const Mat& Usl, const Vec& ysl, Index n_lags);

// The same normal matrix computed in single precision throughout (float spectra, products and
// correlation transforms), widened to double and exactly symmetric. The end impulse's phase index
// Nsl k is reduced modulo N1 in integers before the exponential, so its spectrum keeps single
// precision however long the slice. ValueError for an empty slice or N1 < n_lags.
Mat single_precision_slice_matrix(const MatF& Usl, const VecF& ysl, Index n_lags);

// The reference estimators. From the working copies U (N x nu) and y (N):
// - with randFactor > 0, NumPy's process-wide generator is reseeded with 1704 and y receives
//   ((randFactor * draw) * 0.0003) * std(y, ddof = 1) from N standard normal draws;
// - per slice, each MV column of the slice is shifted down by its delay inside the working copy
//   (so a later, overlapping slice sees the shifted samples), then the first-generation matrix is
//   built for the largest lag count orders.back() + 1, the lower orders cut out of it, each matrix
//   trimmed of its last row and column and stacked;
// - each stacked system is solved directly, with no least-squares fallback.
// Returns one model per entry of `orders` (the last is the largest order), in that order. ValueError
// when there is no slice; `delays`, when given, must hold at least nu entries.
std::vector<ArxModel> reference_arx(Mat U, Vec y, const std::vector<RowRange>& slices,
                                    const std::optional<std::vector<std::int64_t>>& delays,
                                    const std::vector<Index>& orders, double randFactor, Host& host);

}  // namespace qx
