// The full tiles of the Cholesky updates' product compiled for AVX (see packed_product.hpp and
// CMakeLists.txt): per entry the sums of Eigen's kernel, four rows in one vector.
#include <immintrin.h>

#include "packed_product.hpp"

namespace qx::packed_product {

namespace {

// Rows formed per pass over the columns: their panels of the left operand (256 KB at a depth of 128)
// stay in the level-2 cache while every panel of columns is taken in turn.
constexpr Index kChunkRows = 256;

inline __m256d add_term(__m256d sum, __m256d a, const double* b) {
    return _mm256_add_pd(sum, _mm256_mul_pd(a, _mm256_broadcast_sd(b)));
}

inline void store_sum(double* res, __m256d sum, __m256d alpha) {
    _mm256_storeu_pd(res, _mm256_add_pd(_mm256_mul_pd(sum, alpha), _mm256_loadu_pd(res)));
}

// Two panels of rows (a0, a1) against one panel of columns (b).
void tile_8x4(const double* a0, const double* a1, const double* b, Index depth, __m256d alpha, double* res,
              Index stride) {
    __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    for (Index k = 0; k < depth; ++k) {
        const __m256d x0 = _mm256_loadu_pd(a0 + 4 * k), x1 = _mm256_loadu_pd(a1 + 4 * k);
        const double* bk = b + 4 * k;
        c0 = add_term(c0, x0, bk);
        c4 = add_term(c4, x1, bk);
        c1 = add_term(c1, x0, bk + 1);
        c5 = add_term(c5, x1, bk + 1);
        c2 = add_term(c2, x0, bk + 2);
        c6 = add_term(c6, x1, bk + 2);
        c3 = add_term(c3, x0, bk + 3);
        c7 = add_term(c7, x1, bk + 3);
    }
    store_sum(res, c0, alpha);
    store_sum(res + 4, c4, alpha);
    store_sum(res + stride, c1, alpha);
    store_sum(res + stride + 4, c5, alpha);
    store_sum(res + 2 * stride, c2, alpha);
    store_sum(res + 2 * stride + 4, c6, alpha);
    store_sum(res + 3 * stride, c3, alpha);
    store_sum(res + 3 * stride + 4, c7, alpha);
}

void tile_4x4(const double* a, const double* b, Index depth, __m256d alpha, double* res, Index stride) {
    __m256d c0 = _mm256_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
    for (Index k = 0; k < depth; ++k) {
        const __m256d x = _mm256_loadu_pd(a + 4 * k);
        const double* bk = b + 4 * k;
        c0 = add_term(c0, x, bk);
        c1 = add_term(c1, x, bk + 1);
        c2 = add_term(c2, x, bk + 2);
        c3 = add_term(c3, x, bk + 3);
    }
    store_sum(res, c0, alpha);
    store_sum(res + stride, c1, alpha);
    store_sum(res + 2 * stride, c2, alpha);
    store_sum(res + 3 * stride, c3, alpha);
}

}  // namespace

void add_full_tiles_wide(const double* A, const double* B, Index rows, Index depth, Index cols, double alpha,
                         double* res, Index stride) {
    const __m256d alpha_v = _mm256_set1_pd(alpha);
    for (Index first = 0; first < rows; first += kChunkRows) {
        const Index end = rows - first < kChunkRows ? rows : first + kChunkRows;
        for (Index j = 0; j < cols; j += 4) {
            const double* b = B + j * depth;
            double* res_j = res + j * stride;
            Index i = first;
            for (; i + 8 <= end; i += 8)
                tile_8x4(A + i * depth, A + (i + 4) * depth, b, depth, alpha_v, res_j + i, stride);
            if (i < end) tile_4x4(A + i * depth, b, depth, alpha_v, res_j + i, stride);
        }
    }
}

}  // namespace qx::packed_product
