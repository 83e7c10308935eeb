/*
 * Adds alpha A B for packed operands to res, routing the full 4 x 4 tiles to the AVX routine on
 * processors with AVX and every remaining row and column to Eigen's gebp kernel.
 */
#include "packed_product.hpp"

#include <Eigen/Core>

#include "cpu_features.hpp"

namespace qx::packed_product {

namespace {

namespace ei = Eigen::internal;
using Traits = ei::gebp_traits<double, double>;
using ResMapper = ei::blas_data_mapper<double, Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
using Kernel = ei::gebp_kernel<double, double, Index, ResMapper, Traits::mr, Traits::nr, false, false>;
static_assert(Traits::mr == 4 && Traits::nr == 4 && Traits::LhsProgress == 2,
              "the AVX kernel repeats the sums of Eigen's kernel for SSE2 without FMA");

}  // namespace

void add_packed_product(const double* A, const double* B, Index rows, Index depth, Index cols, double alpha,
                        double* res, Index stride) {
    Kernel eigen_kernel;
    // The panel of row or column p starts at entry p depth, hence the operand offsets; the -1
    // strides make the kernel take depth as the panel stride.
    const auto kernel = [&](Index first_row, Index first_col, Index rows_here, Index cols_here) {
        eigen_kernel(ResMapper(res + first_row + first_col * stride, stride, 1), A + depth * first_row,
                     B + depth * first_col, rows_here, depth, cols_here, alpha, -1, -1, 0, 0);
    };
    if (!processor_has_avx()) {
        kernel(0, 0, rows, cols);
        return;
    }
    // For rows 10 and cols 7: the AVX routine takes rows 0-7 by columns 0-3, the kernel rows 0-7
    // by columns 4-6, then rows 8-9 by all columns.
    const Index full_rows = rows / 4 * 4, full_cols = cols / 4 * 4;
    if (full_rows > 0 && full_cols > 0)
        add_full_tiles_wide(A, B, full_rows, depth, full_cols, alpha, res, stride);
    if (full_rows > 0 && full_cols < cols) kernel(0, full_cols, full_rows, cols - full_cols);
    if (full_rows < rows) kernel(full_rows, 0, rows - full_rows, cols);
}

}  // namespace qx::packed_product
