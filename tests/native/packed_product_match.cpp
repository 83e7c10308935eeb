// The product kernel of the Cholesky updates gives Eigen's kernel's sums bit for bit: for packed
// operands of every shape around the kernel's panels (rows and columns of unfinished panels, which
// Eigen's kernel takes in other ways than the full tiles), depths around its peeling of 8 and past
// the AVX build's stretch of 256 rows, two values of alpha, and results that hold values, among them
// zeros of either sign, as do products that are zero. Where the processor has AVX, the full tiles come
// from the AVX build; elsewhere both sides are Eigen's kernel.
#include <cmath>
#include <random>
#include <string>

#include <Eigen/Core>

#include "checks.hpp"
#include "numerics/cpu_features.hpp"
#include "numerics/packed_product.hpp"

namespace checks {

int packed_product_match() {
    namespace ei = Eigen::internal;
    using Traits = ei::gebp_traits<double, double>;
    using ResMapper = ei::blas_data_mapper<double, qx::Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
    ei::gebp_kernel<double, double, qx::Index, ResMapper, Traits::mr, Traits::nr, false, false> eigen_kernel;
    if (!qx::processor_has_avx()) std::printf("the processor has no AVX: both sides are Eigen's kernel here\n");

    Failures failures;
    std::mt19937_64 generator(11);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> one_in(0, 15);
    // Normal draws, one in 16 of them a zero of either sign.
    const auto draws = [&](qx::Index n) {
        qx::Vec v(n);
        for (double& e : v) {
            const int pick = one_in(generator);
            e = pick == 0 ? 0.0 : pick == 1 ? -0.0 : normal(generator);
        }
        return v;
    };
    for (const qx::Index rows : {1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 255, 256, 257, 262, 515})
        for (const qx::Index depth : {1, 3, 8, 9, 128, 131})
            for (const qx::Index cols : {1, 3, 4, 5, 8, 16, 18})
                for (const double alpha : {-1.0, 0.75}) {
                    const qx::Vec A = draws(rows * depth), B = draws(depth * cols);
                    const qx::Index stride = rows + 3;
                    const qx::Vec start = draws(stride * cols);
                    qx::Vec expected = start, got = start;
                    eigen_kernel(ResMapper(expected.data(), stride, 1), A.data(), B.data(), rows, depth, cols, alpha,
                                 -1, -1, 0, 0);
                    qx::packed_product::add_packed_product(A.data(), B.data(), rows, depth, cols, alpha, got.data(),
                                                           stride);
                    failures.expect_same_bits(got.data(), expected.data(), static_cast<std::size_t>(got.size()),
                                              std::to_string(rows) + " x " + std::to_string(depth) + " x " +
                                                  std::to_string(cols) + ", alpha " + std::to_string(alpha));
                }
    return failures.count();
}

}  // namespace checks
