/*
 * Fixes the cache sizes Eigen uses when blocking its matrix products.
 */
#include "qx/numerics/product_blocking.hpp"

#include <Eigen/Core>

namespace qx {

void use_fixed_product_blocking() {
    Eigen::setCpuCacheSizes(product_blocking_l1, product_blocking_l2, product_blocking_l3);
}

}  // namespace qx
