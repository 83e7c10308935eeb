// The batched real FFTs must give exactly the values of Eigen::FFT, signal by signal: the error
// bounds were computed with Eigen's transforms and the low-order reduction magnifies any change
// in their last bits. Both lane widths are checked (the two-lane one forced where the processor
// has AVX), for every signal count a call takes and the partial inverses the bounds ask for.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/batched_fft.hpp"

namespace checks {

namespace {

using Complex = std::complex<double>;

// Lengths the transform takes: multiples of 4 whose half has no prime factor above 5. Halves that
// are 2 times a prime, powers of 2, 3 and 5, mixed radices, and the longest record the bounds use.
const long kLengths[] = {4,    8,   12,  20,    16,  64,  1024, 65536, 36,   108,   972,
                         8748, 100, 500, 12500, 120, 900, 1440, 31104, 6000, 48000, 207360};
// Lengths it must refuse: too short, primes, not a multiple of 4, a prime factor above 5 in the half.
const long kRefused[] = {-4, 0, 1, 2, 3, 5, 6, 7, 10, 13, 28, 44, 4 * 49, 1L << 31};

std::string label(const char* what, long len, int count, int lane) {
    return std::string(what) + " len=" + std::to_string(len) + " count=" + std::to_string(count) +
           " lane=" + std::to_string(lane) + " lanes=" + std::to_string(qx::BatchedRealFft::lanes());
}

std::vector<double> random_signal(std::mt19937_64& generator, long len) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> signal(static_cast<std::size_t>(len));
    for (double& v : signal) v = value(generator);
    return signal;
}

// The (head, tail) parts of an inverse to check: the whole record, the bounds' lags - 1 zeros
// beyond the data (head lags, tail lags - 1), odd and even heads, one-sided parts and nothing.
std::vector<std::pair<long, long>> inverse_parts(long len) {
    std::vector<std::pair<long, long>> parts{{len, 0}, {0, 0}, {1, 0}, {0, 1}, {len / 2 + 1, len / 2 - 1}};
    for (long lags : {2L, 3L, len / 30 + 1, len / 4})
        if (lags >= 1 && 2 * lags - 1 <= len) parts.push_back({lags, lags - 1});
    parts.push_back({len / 3 + 1, 0});
    parts.push_back({0, len / 3});
    return parts;
}

void check_length(long len, std::mt19937_64& generator, Failures& failures) {
    Eigen::FFT<double> eigen;
    eigen.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    qx::BatchedRealFft fft(len);
    const int lanes = qx::BatchedRealFft::lanes();
    const std::size_t half = static_cast<std::size_t>(len / 2 + 1);
    for (int count = 1; count <= lanes; ++count) {
        std::vector<std::vector<double>> signals;
        std::vector<std::vector<Complex>> spectra(static_cast<std::size_t>(count),
                                                  std::vector<Complex>(half));
        const double* samples[qx::BatchedRealFft::kMaxLanes];
        Complex* out[qx::BatchedRealFft::kMaxLanes];
        for (int l = 0; l < count; ++l) signals.push_back(random_signal(generator, len));
        for (int l = 0; l < count; ++l) {
            samples[l] = signals[static_cast<std::size_t>(l)].data();
            out[l] = spectra[static_cast<std::size_t>(l)].data();
        }
        fft.forward(count, samples, out);
        std::vector<std::vector<Complex>> expected(static_cast<std::size_t>(count));
        for (int l = 0; l < count; ++l) {
            eigen.fwd(expected[static_cast<std::size_t>(l)], signals[static_cast<std::size_t>(l)]);
            failures.expect_same_bits(
                reinterpret_cast<const double*>(out[l]),
                reinterpret_cast<const double*>(expected[static_cast<std::size_t>(l)].data()), 2 * half,
                label("forward", len, count, l));
        }

        // Cross-correlations of signal l with signal (l + 1) % count, as the bounds form them.
        const Complex *a[qx::BatchedRealFft::kMaxLanes], *b[qx::BatchedRealFft::kMaxLanes];
        std::vector<std::vector<double>> reference(static_cast<std::size_t>(count));
        for (int l = 0; l < count; ++l) {
            a[l] = out[l];
            b[l] = out[(l + 1) % count];
            std::vector<Complex> product(half);
            for (std::size_t k = 0; k < half; ++k) product[k] = std::conj(a[l][k]) * b[l][k];
            eigen.inv(reference[static_cast<std::size_t>(l)], product, len);
        }
        const double untouched = std::numeric_limits<double>::quiet_NaN();
        for (const auto& [head, tail] : inverse_parts(len)) {
            std::vector<std::vector<double>> results(
                static_cast<std::size_t>(count),
                std::vector<double>(static_cast<std::size_t>(len), untouched));
            double* results_out[qx::BatchedRealFft::kMaxLanes];
            for (int l = 0; l < count; ++l) results_out[l] = results[static_cast<std::size_t>(l)].data();
            fft.inverse_of_products(count, a, b, head, tail, results_out);
            for (int l = 0; l < count; ++l) {
                std::vector<double> expected_samples(static_cast<std::size_t>(len), untouched);
                const std::vector<double>& full = reference[static_cast<std::size_t>(l)];
                std::copy(full.begin(), full.begin() + head, expected_samples.begin());
                std::copy(full.end() - tail, full.end(), expected_samples.end() - tail);
                failures.expect_same_bits(results_out[l], expected_samples.data(),
                                          static_cast<std::size_t>(len),
                                          label("inverse", len, count, l) + " head=" + std::to_string(head) +
                                              " tail=" + std::to_string(tail));
            }
        }
    }
}

}  // namespace

int fft_matches_eigen() {
    Failures failures;
    for (const long len : kRefused) {
        try {
            qx::BatchedRealFft refused(len);
            failures.add("length " + std::to_string(len) + " accepted");
        } catch (const qx::RuntimeError&) {
        }
    }
    for (const bool two_lanes : {false, true}) {
        qx::BatchedRealFft::force_two_lanes(two_lanes);
        std::mt19937_64 generator(2024);
        for (const long len : kLengths) check_length(len, generator, failures);
    }
    qx::BatchedRealFft::force_two_lanes(false);
    return failures.count();
}

}  // namespace checks
