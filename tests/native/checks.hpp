// Checks of the core that Python cannot reach: they need Eigen's own FFT, control over what Eigen
// believes the processor's caches to be, or core interfaces that no module exposes. Each check
// prints what differs and returns the number of failures.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace checks {

// Failures of one check, each reported as it is found.
class Failures {
public:
    void add(const std::string& what) {
        std::printf("FAIL %s\n", what.c_str());
        ++count_;
    }
    // Bit-for-bit equality of n doubles; NaNs compare by their bits too.
    void expect_same_bits(const double* got, const double* expected, std::size_t n, const std::string& what) {
        if (std::memcmp(got, expected, n * sizeof(double)) != 0) add(what);
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

int fft_matches_eigen();
int products_independent_of_caches();
int bounds_cache_matches();
int spectra_cache_keys();
int fir_sums_match();
int integrating_cv_named();

}  // namespace checks
