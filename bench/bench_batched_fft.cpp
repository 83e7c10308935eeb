// Timing of the batched real FFT at the lengths of long plant tests, one thread: a full batch of
// forward transforms and of the partial inverses the error bounds ask for (head = lags, tail =
// lags - 1, lags = N / 30), against Eigen::FFT doing the same transforms one signal at a time.
// Prints the median of R runs per length.
//
// Build against a core built by CMake (build/libqx_core.a), with the core's floating-point flags:
//   g++ -O2 -std=c++20 -ffp-contract=off -Icpp/core/include -I/usr/include/eigen3 \
//       bench/bench_batched_fft.cpp build/libqx_core.a -o build/bench_batched_fft
// Run: build/bench_batched_fft [R]   (taskset -c 0 for one pinned core)
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "qx/numerics/batched_fft.hpp"

namespace {

using Complex = std::complex<double>;

template <class Work>
double median_seconds(int repeat, const Work& work) {
    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void bench_length(long n, int repeat) {
    const long lags = n / 30, len = [&] {
        // The bounds' length: the smallest 4 * 2^a 3^b 5^c at or above n + lags - 1.
        long best = 4;
        while (best < n + lags - 1) best *= 2;
        for (long p5 = 1; 4 * p5 < best; p5 *= 5)
            for (long p35 = p5; 4 * p35 < best; p35 *= 3) {
                long l = 4 * p35;
                while (l < n + lags - 1) l *= 2;
                best = std::min(best, l);
            }
        return best;
    }();
    const int lanes = qx::BatchedRealFft::lanes();
    std::mt19937_64 generator(5);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> samples(lanes, std::vector<double>(len, 0.0)), out = samples;
    std::vector<std::vector<Complex>> spectra(lanes, std::vector<Complex>(len / 2 + 1));
    for (auto& s : samples) std::generate(s.begin(), s.begin() + n, [&] { return normal(generator); });
    const double* in[qx::BatchedRealFft::kMaxLanes];
    Complex* spec[qx::BatchedRealFft::kMaxLanes];
    const Complex* a[qx::BatchedRealFft::kMaxLanes];
    double* res[qx::BatchedRealFft::kMaxLanes];
    for (int l = 0; l < lanes; ++l) {
        in[l] = samples[l].data();
        spec[l] = spectra[l].data();
        a[l] = spectra[l].data();
        res[l] = out[l].data();
    }
    qx::BatchedRealFft fft(len);
    const double forward = median_seconds(repeat, [&] { fft.forward(lanes, in, spec); });
    const double inverse =
        median_seconds(repeat, [&] { fft.inverse_of_products(lanes, a, a, lags, lags - 1, res); });

    Eigen::FFT<double> eigen;
    eigen.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    std::vector<Complex> eigen_spectrum;
    std::vector<double> eigen_samples;
    const double eigen_forward = median_seconds(repeat, [&] {
        for (int l = 0; l < lanes; ++l) eigen.fwd(eigen_spectrum, samples[l]);
    });
    const double eigen_inverse = median_seconds(repeat, [&] {
        for (int l = 0; l < lanes; ++l) eigen.inv(eigen_samples, spectra[l], len);
    });
    std::printf("len %8ld (N %7ld), %d signals: forward %7.2f ms (Eigen %7.2f), inverse %7.2f ms (Eigen %7.2f)\n",
                len, n, lanes, 1e3 * forward, 1e3 * eigen_forward, 1e3 * inverse, 1e3 * eigen_inverse);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    for (const long n : {20000L, 200000L, 1000000L}) bench_length(n, repeat);
}
