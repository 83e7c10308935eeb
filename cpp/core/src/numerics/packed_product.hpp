// The product kernel of the Cholesky factorisation's trailing updates, for operands packed as Eigen's
// product kernel (gebp) takes them on a processor without AVX: the left operand in panels of 4 rows,
// the right one in panels of 4 columns, each panel's entries for one k side by side, panel after
// panel (the panel of row or column p starts at entry p depth); the rows and columns of an unfinished
// panel follow in Eigen's own packing.
//
// Eigen's kernel sums every entry of the full 4 x 4 tiles from zero, term by term in the order of k,
// each term a product and then a sum, and adds alpha times the sum to the result; only the rows of a
// half panel it sums in two halves. The AVX build does exactly that for the full tiles, four rows at
// once instead of two, so that their entries are the same bit for bit; add_packed_product leaves the
// rows and columns of unfinished panels to Eigen's kernel, called on them alone, which takes them as
// it takes them in the whole.
//
// The AVX build's file (packed_product_wide.cpp, see CMakeLists.txt) includes no library code, so
// that no inline function of a library is compiled there for AVX and picked by the linker for every
// caller. The native checks (tests/native/packed_product_match.cpp) compare both with Eigen's kernel.
#pragma once

#include <cstddef>

namespace qx::packed_product {

using Index = std::ptrdiff_t;  // the core's Index

// What Eigen's kernel adds to res for the packed operands A (rows x depth) and B (depth x cols):
// res += alpha A B, res column-major with columns `stride` apart. The full tiles come from the AVX
// build where the processor has AVX.
void add_packed_product(const double* A, const double* B, Index rows, Index depth, Index cols, double alpha,
                        double* res, Index stride);

// The full tiles of add_packed_product compiled for AVX: rows and cols multiples of 4.
void add_full_tiles_wide(const double* A, const double* B, Index rows, Index depth, Index cols, double alpha,
                         double* res, Index stride);

}  // namespace qx::packed_product
