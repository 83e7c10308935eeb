// Eigen's matrix products (and the factorisations built on them) split the inner dimension into
// blocks whose depth Eigen derives from the processor's cache sizes, detected at run time. Where the
// inner dimension is longer than one block the sums are formed block by block, so the same product
// rounds differently on a processor with other caches: a long plant test would give other error
// bounds, and through the low-order reduction, which magnifies their last bits, other low-order
// models on a laptop than on a server. The core therefore computes every product with one fixed
// set of sizes.
#pragma once

#include <cstddef>

namespace qx {

// The cache sizes every product's blocking is derived from: those of the processor the stored
// reference results were computed on, so its results stay as they were.
inline constexpr std::ptrdiff_t product_blocking_l1 = 48 * 1024;
inline constexpr std::ptrdiff_t product_blocking_l2 = 2 * 1024 * 1024;
inline constexpr std::ptrdiff_t product_blocking_l3 = 480 * 1024 * 1024;

// Makes Eigen block its products by the sizes above instead of the detected ones. Eigen keeps the
// sizes once per shared object, so every binary that links the core calls this before its first
// product: each extension module does when it is imported.
void use_fixed_product_blocking();

}  // namespace qx
