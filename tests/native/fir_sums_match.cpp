// The FIR sums of the simulations and prediction errors give the same values, bit for bit, through
// their AVX build and their narrow one: both builds of fir::add_terms (the narrow one as this file
// compiles it, with the core's flags) add every count of terms their table holds to sums that
// already hold values, over stretches of every length around the vector widths, from starts at any
// alignment, with lags that begin at zero or further back and skip the places of zero coefficients.
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "estimation/fir_sums.hpp"
#include "numerics/cpu_features.hpp"

namespace checks {

int fir_sums_match() {
    using qx::fir::Index;
    if (!qx::processor_has_avx()) {
        std::printf("the processor has no AVX: only the narrow build of the FIR sums runs here\n");
        return 0;
    }
    Failures failures;
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<Index> step(1, 2);
    const auto draws = [&](Index n) {
        std::vector<double> v(static_cast<std::size_t>(n));
        for (double& e : v) e = normal(generator);
        return v;
    };
    const int most = static_cast<int>(std::size(qx::fir::add_taps_by_count));
    for (int count = 1; count <= most; ++count)
        for (const Index first_lag : {0, 7, 130}) {
            std::vector<Index> lag{first_lag};
            while (static_cast<int>(lag.size()) < count) lag.push_back(lag.back() + step(generator));
            const std::vector<double> coef = draws(count);
            for (const Index offset : {0, 1, 3})
                for (const Index length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 47, 2048, 2051}) {
                    const Index from = lag.back() + offset, to = from + length;
                    const std::vector<double> x = draws(to);
                    std::vector<double> narrow = draws(to), wide = narrow;
                    qx::fir::add_terms(count, coef.data(), lag.data(), x.data(), narrow.data(), from, to);
                    qx::fir::add_terms_wide(count, coef.data(), lag.data(), x.data(), wide.data(), from, to);
                    failures.expect_same_bits(wide.data(), narrow.data(), static_cast<std::size_t>(to),
                                              std::to_string(count) + " terms, lags from " +
                                                  std::to_string(first_lag) + ", samples " +
                                                  std::to_string(from) + " .. " + std::to_string(to));
                }
        }
    return failures.count();
}

}  // namespace checks
