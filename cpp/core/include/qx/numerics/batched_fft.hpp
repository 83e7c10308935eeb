// Real FFTs of several signals at once that give, value for value, what Eigen::FFT (its kissfft
// back end, half spectra, scaled inverse) gives for each signal alone. The cross-spectra rest on
// these exact values: the error bounds feed the low-order reduction, whose iterated fit magnifies a
// change in the last bit of a bound by up to ten orders of magnitude, so a faster transform must
// not round differently.
//
// The speed comes from doing the same operations on several signals side by side (one vector
// instruction serves them all: four where the processor has AVX, else two) and, in the inverse,
// from skipping the butterflies whose results no requested sample needs. Each signal's operations
// are those of Eigen's kissfft in the same order, on the twiddle factors and radix plan Eigen
// computes itself, so the results do not depend on the processor or on how signals are batched.
//
// One instance must not be shared between threads: every call works in the instance's own buffer.
// Give each thread its own.
#pragma once

#include <complex>
#include <memory>

#include "qx/types.hpp"

namespace qx {

class BatchedRealFft {
public:
    static constexpr int kMaxLanes = 4;

    // Transforms of length len: a multiple of 4 whose half has no prime factor above 5.
    explicit BatchedRealFft(Index len);
    ~BatchedRealFft();
    BatchedRealFft(BatchedRealFft&&) noexcept;
    BatchedRealFft& operator=(BatchedRealFft&&) noexcept;

    // Signals per call that keep every lane busy: 4 with AVX, else 2.
    static int lanes();

    // With `on`, lanes() is 2 and every call takes the two-lane transforms even where the
    // processor has AVX, so that both paths can be checked on one machine. Set it only while no
    // transform runs.
    static void force_two_lanes(bool on);

    // spectra[l][0 .. len/2] = the half spectrum of samples[l][0 .. len - 1] for l < count
    // (count <= lanes()).
    void forward(int count, const double* const samples[], std::complex<double>* const spectra[]);

    // The scaled inverse of the half spectra conj(a[l]) b[l] (len/2 + 1 values each) for l < count,
    // a circular cross-correlation, written only at the samples out[l][0 .. head - 1] and
    // out[l][len - tail .. len - 1]; the rest of out is left as it was.
    void inverse_of_products(int count, const std::complex<double>* const a[],
                             const std::complex<double>* const b[], Index head, Index tail,
                             double* const out[]);

private:
    struct Impl;  // tables and the lane-interleaved work buffer
    Index len_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx
