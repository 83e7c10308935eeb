// Real FFTs of several signals at once that give, value for value, what Eigen::FFT (its kissfft
// back end, half spectra, scaled inverse) gives for each signal alone. The cross-spectra rest on
// these exact values: the error bounds feed the low-order reduction, whose iterated fit magnifies a
// change in the last bit of a bound by up to ten orders of magnitude, so a faster transform must
// not round differently.
//
// The speed comes from doing the same operations on kLanes signals side by side (one vector
// instruction serves them all) and, in the inverse, from skipping the butterflies whose results no
// requested sample needs. Each lane's operations are those of Eigen's kissfft in the same order, on
// the twiddle factors and radix plan Eigen computes itself.
#pragma once

#include <complex>
#include <memory>

#include "qx/types.hpp"

namespace qx {

class BatchedRealFft {
public:
    static constexpr int kLanes = 2;

    // Transforms of length len: a multiple of 4 whose half has no prime factor above 5.
    explicit BatchedRealFft(Index len);

    Index length() const { return len_; }

    // spectra[l][0 .. len/2] = the half spectrum of samples[l][0 .. len - 1], for every lane l.
    void forward(const double* const samples[kLanes], std::complex<double>* const spectra[kLanes]);

    // The scaled inverse of the half spectra conj(a[l]) b[l] (len/2 + 1 values each), a circular
    // cross-correlation, written only at the samples out[l][0 .. head - 1] and
    // out[l][len - tail .. len - 1]; the rest of out is left as it was.
    void inverse_of_products(const std::complex<double>* const a[kLanes], const std::complex<double>* const b[kLanes],
                             Index head, Index tail, double* const out[kLanes]);

    ~BatchedRealFft();
    BatchedRealFft(BatchedRealFft&&) noexcept;
    BatchedRealFft& operator=(BatchedRealFft&&) noexcept;

private:
    struct Impl;  // plans and the lane-interleaved work buffers
    Index len_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qx
