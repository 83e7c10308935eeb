// The FIR sums of the simulations and prediction errors give the same values, bit for bit, through
// their AVX build and their narrow one: lengths around the stretches of the work items, delays that
// reach past the start, models of one to many terms and zero coefficients.
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "qx/misosim.hpp"

namespace checks {

int fir_sums_match() {
    Failures failures;
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    const auto random_matrix = [&](qx::Index rows, qx::Index cols) {
        qx::Mat m(rows, cols);
        for (qx::Index j = 0; j < cols; ++j)
            for (qx::Index i = 0; i < rows; ++i) m(i, j) = normal(generator);
        return m;
    };
    for (const qx::Index n : {1, 5, 47, 2047, 2048, 2049, 10000}) {
        for (const qx::Index order : {0, 1, 3, 4, 5, 13, 40}) {
            const qx::Index nu = 3;
            const qx::Mat U = random_matrix(n, nu);
            const qx::Vec y = random_matrix(n, 1).col(0);
            qx::Vec A = random_matrix(order + 1, 1).col(0) * 0.1;
            A[0] = 1.0;
            qx::Mat B = random_matrix(nu, order + 1);
            if (order > 1) B(1, 1) = 0.0;
            const std::vector<qx::Index> delays{0, std::min<qx::Index>(n, 7), std::min<qx::Index>(n, 130)};
            const std::string what = "n " + std::to_string(n) + ", order " + std::to_string(order);
            qx::Vec errors[2];
            qx::Mat simulated[2];
            for (int narrow = 0; narrow < 2; ++narrow) {
                qx::force_narrow_fir_sums(narrow == 1);
                errors[narrow] = qx::arx_prediction_errors(A, B, U, y, delays);
                simulated[narrow] = qx::simulate_miso_models({A, A}, {B, -B}, U, delays);
            }
            qx::force_narrow_fir_sums(false);
            failures.expect_same_bits(errors[0].data(), errors[1].data(), static_cast<std::size_t>(n),
                                      "prediction errors, " + what);
            failures.expect_same_bits(simulated[0].data(), simulated[1].data(),
                                      static_cast<std::size_t>(simulated[0].size()), "simulations, " + what);
        }
    }
    return failures.count();
}

}  // namespace checks
