#include "qx/batched_fft.hpp"

#include <algorithm>
#include <cstdint>
#include <unsupported/Eigen/FFT>

#include "qx/errors.hpp"

namespace qx {

namespace {

using Complex = std::complex<double>;
constexpr int kLanes = BatchedRealFft::kLanes;

// One value per lane; arithmetic on it is kLanes independent IEEE operations.
using Lanes = double __attribute__((vector_size(sizeof(double) * kLanes)));

struct LaneComplex {
    Lanes re, im;
};

inline LaneComplex operator+(LaneComplex a, LaneComplex b) { return {a.re + b.re, a.im + b.im}; }
inline LaneComplex operator-(LaneComplex a, LaneComplex b) { return {a.re - b.re, a.im - b.im}; }
inline LaneComplex conj(LaneComplex a) { return {a.re, -a.im}; }
// The product of std::complex<double> as the compiler forms it: (ac - bd, ad + bc).
inline LaneComplex operator*(LaneComplex a, Complex t) {
    const double c = t.real(), d = t.imag();
    return {a.re * c - a.im * d, a.re * d + a.im * c};
}
inline LaneComplex operator*(LaneComplex a, double s) { return {a.re * s, a.im * s}; }

// Eigen keeps its plans and real-transform twiddles protected; this view reads them.
struct EigenKissPlans : Eigen::internal::kissfft_impl<double> {
    using Eigen::internal::kissfft_impl<double>::get_plan;
    using Eigen::internal::kissfft_impl<double>::real_twiddles;
};

}  // namespace

struct BatchedRealFft::Impl {
    struct Plan {
        std::vector<Complex> twiddles;
        std::vector<int> radix, remainder;
        bool inverse = false;
        // Where the recursion's innermost stage copies input k in the output array; the inputs are
        // put there as they are formed, so the transforms work in place.
        std::vector<std::uint32_t> position;
    };
    Plan plans[2];  // forward, inverse; complex transforms of len / 2
    std::vector<Complex> real_twiddles;
    std::vector<LaneComplex> values;  // the transform in place, then the forward half spectrum

    // The butterflies of one stage, for k in [k0, k1) only; each is kissfft's, operation for operation.
    static void butterfly2(const Plan& plan, LaneComplex* F, Index fstride, Index m, Index k0, Index k1) {
        const Complex* tw = plan.twiddles.data();
        for (Index k = k0; k < k1; ++k) {
            const LaneComplex t = F[m + k] * tw[k * fstride];
            F[m + k] = F[k] - t;
            F[k] = F[k] + t;
        }
    }

    static void butterfly3(const Plan& plan, LaneComplex* F, Index fstride, Index m, Index k0, Index k1) {
        const Complex* tw = plan.twiddles.data();
        const double epi3 = tw[fstride * m].imag();
        for (Index k = k0; k < k1; ++k) {
            LaneComplex* f = F + k;
            const LaneComplex s1 = f[m] * tw[k * fstride];
            const LaneComplex s2 = f[2 * m] * tw[2 * k * fstride];
            const LaneComplex s3 = s1 + s2;
            LaneComplex s0 = s1 - s2;
            f[m] = LaneComplex{f[0].re - 0.5 * s3.re, f[0].im - 0.5 * s3.im};
            s0 = s0 * epi3;
            f[0] = f[0] + s3;
            f[2 * m] = LaneComplex{f[m].re + s0.im, f[m].im - s0.re};
            f[m] = f[m] + LaneComplex{-s0.im, s0.re};
        }
    }

    static void butterfly4(const Plan& plan, LaneComplex* F, Index fstride, Index m, Index k0, Index k1) {
        const Complex* tw = plan.twiddles.data();
        for (Index k = k0; k < k1; ++k) {
            const LaneComplex s0 = F[k + m] * tw[k * fstride];
            const LaneComplex s1 = F[k + 2 * m] * tw[k * fstride * 2];
            const LaneComplex s2 = F[k + 3 * m] * tw[k * fstride * 3];
            const LaneComplex s5 = F[k] - s1;
            F[k] = F[k] + s1;
            const LaneComplex s3 = s0 + s2;
            LaneComplex s4 = s0 - s2;
            // kissfft multiplies by +-1 (exact) to turn s4 by -j (forward) or +j (inverse).
            s4 = plan.inverse ? LaneComplex{-s4.im, s4.re} : LaneComplex{s4.im, -s4.re};
            F[k + 2 * m] = F[k] - s3;
            F[k] = F[k] + s3;
            F[k + m] = s5 + s4;
            F[k + 3 * m] = s5 - s4;
        }
    }

    static void butterfly5(const Plan& plan, LaneComplex* F, Index fstride, Index m, Index k0, Index k1) {
        const Complex* tw = plan.twiddles.data();
        const Complex ya = tw[fstride * m], yb = tw[fstride * 2 * m];
        for (Index u = k0; u < k1; ++u) {
            LaneComplex *f0 = F + u, *f1 = f0 + m, *f2 = f0 + 2 * m, *f3 = f0 + 3 * m, *f4 = f0 + 4 * m;
            const LaneComplex s0 = *f0;
            const LaneComplex s1 = *f1 * tw[u * fstride];
            const LaneComplex s2 = *f2 * tw[2 * u * fstride];
            const LaneComplex s3 = *f3 * tw[3 * u * fstride];
            const LaneComplex s4 = *f4 * tw[4 * u * fstride];
            const LaneComplex s7 = s1 + s4, s10 = s1 - s4, s8 = s2 + s3, s9 = s2 - s3;
            *f0 = *f0 + s7;
            *f0 = *f0 + s8;
            const LaneComplex s5 = s0 + LaneComplex{(s7.re * ya.real()) + (s8.re * yb.real()),
                                                    (s7.im * ya.real()) + (s8.im * yb.real())};
            const LaneComplex s6{(s10.im * ya.imag()) + (s9.im * yb.imag()),
                                 -(s10.re * ya.imag()) - (s9.re * yb.imag())};
            *f1 = s5 - s6;
            *f4 = s5 + s6;
            const LaneComplex s11 = s0 + LaneComplex{(s7.re * yb.real()) + (s8.re * ya.real()),
                                                     (s7.im * yb.real()) + (s8.im * ya.real())};
            const LaneComplex s12{-(s10.im * yb.imag()) + (s9.im * ya.imag()),
                                  (s10.re * yb.imag()) - (s9.re * ya.imag())};
            *f2 = s11 + s12;
            *f3 = s11 - s12;
        }
    }

    // The recursion of work() with its innermost copies only: fills plan.position.
    static void fill_positions(Plan& plan, std::size_t stage, Index out, Index in, Index fstride) {
        const Index p = plan.radix[stage], m = plan.remainder[stage];
        for (Index q = 0; q < p; ++q) {
            if (m > 1)
                fill_positions(plan, stage + 1, out + q * m, in + q * fstride, fstride * p);
            else
                plan.position[static_cast<std::size_t>(in + q * fstride)] = static_cast<std::uint32_t>(out + q);
        }
    }

    // kissfft's recursive stage `stage` on inputs already placed in xout (see Plan::position): a
    // transform of length radix * remainder in place. Only the outputs [0, head) and
    // [length - tail, length) are needed; the butterflies that feed no needed output are skipped,
    // the others run as they would in the full transform.
    static void work(const Plan& plan, std::size_t stage, LaneComplex* xout, Index fstride, Index head, Index tail) {
        const Index p = plan.radix[stage], m = plan.remainder[stage];
        // Output k + q m of this stage comes from output k of every sub-transform.
        Index k_head = m, k_tail = 0;
        if (head < m && tail < m && head + tail < m) {
            k_head = head;
            k_tail = tail;
        }
        if (m > 1)
            for (Index q = 0; q < p; ++q) work(plan, stage + 1, xout + q * m, fstride * p, k_head, k_tail);
        const auto run = [&](Index k0, Index k1) {
            switch (p) {
                case 2: butterfly2(plan, xout, fstride, m, k0, k1); break;
                case 3: butterfly3(plan, xout, fstride, m, k0, k1); break;
                case 4: butterfly4(plan, xout, fstride, m, k0, k1); break;
                default: butterfly5(plan, xout, fstride, m, k0, k1); break;
            }
        };
        run(0, k_head);
        if (k_tail > 0) run(m - k_tail, m);
    }
};

BatchedRealFft::BatchedRealFft(Index len) : len_(len), impl_(std::make_unique<Impl>()) {
    if (len < 4 || len % 4 != 0 || len > (Index{1} << 30))
        throw RuntimeError("batched FFT: the length must be a multiple of 4 below 2^30");
    const int ncfft = static_cast<int>(len / 2);
    EigenKissPlans eigen;
    for (int inverse = 0; inverse < 2; ++inverse) {
        const auto& source = eigen.get_plan(ncfft, inverse == 1);
        Impl::Plan& plan = impl_->plans[inverse];
        plan.twiddles = source.m_twiddles;
        plan.radix = source.m_stageRadix;
        plan.remainder = source.m_stageRemainder;
        plan.inverse = inverse == 1;
        for (int p : plan.radix)
            if (p > 5) throw RuntimeError("batched FFT: the length has a prime factor above 5");
        plan.position.resize(static_cast<std::size_t>(ncfft));
        Impl::fill_positions(plan, 0, 0, 0, 1);
    }
    const Complex* rtw = eigen.real_twiddles(ncfft / 2);
    impl_->real_twiddles.assign(rtw, rtw + ncfft / 2);
    impl_->values.resize(static_cast<std::size_t>(ncfft + 1));
}

BatchedRealFft::~BatchedRealFft() = default;
BatchedRealFft::BatchedRealFft(BatchedRealFft&&) noexcept = default;
BatchedRealFft& BatchedRealFft::operator=(BatchedRealFft&&) noexcept = default;

void BatchedRealFft::forward(const double* const samples[kLanes], Complex* const spectra[kLanes]) {
    const Index ncfft = len_ / 2;
    LaneComplex* dst = impl_->values.data();
    // The even samples as real parts, the odd ones as imaginary parts of a half-length transform,
    // each placed where the transform's innermost stage would copy it.
    const std::uint32_t* position = impl_->plans[0].position.data();
    for (Index i = 0; i < ncfft; ++i) {
        LaneComplex v;
        for (int l = 0; l < kLanes; ++l) {
            v.re[l] = samples[l][2 * i];
            v.im[l] = samples[l][2 * i + 1];
        }
        dst[position[i]] = v;
    }
    Impl::work(impl_->plans[0], 0, dst, 1, ncfft, 0);
    const Complex* rtw = impl_->real_twiddles.data();
    const LaneComplex dc{dst[0].re + dst[0].im, Lanes{}};
    const LaneComplex nyquist{dst[0].re - dst[0].im, Lanes{}};
    for (Index k = 1; k <= ncfft / 2; ++k) {
        const LaneComplex fpk = dst[k], fpnk = conj(dst[ncfft - k]);
        const LaneComplex f1k = fpk + fpnk, f2k = fpk - fpnk;
        const LaneComplex tw = f2k * rtw[k - 1];
        dst[k] = (f1k + tw) * 0.5;
        dst[ncfft - k] = conj(f1k - tw) * 0.5;
    }
    dst[0] = dc;
    dst[ncfft] = nyquist;
    for (int l = 0; l < kLanes; ++l)
        for (Index k = 0; k <= ncfft; ++k) spectra[l][k] = Complex(dst[k].re[l], dst[k].im[l]);
}

void BatchedRealFft::inverse_of_products(const Complex* const a[kLanes], const Complex* const b[kLanes], Index head,
                                         Index tail, double* const out[kLanes]) {
    const Index ncfft = len_ / 2;
    head = std::min(std::max<Index>(head, 0), len_);
    tail = std::min(std::max<Index>(tail, 0), len_ - head);
    LaneComplex* dst = impl_->values.data();
    // The spectrum at bin k: conj(a) b, formed as it is needed.
    const auto at = [&](Index k) {
        LaneComplex v;
        for (int l = 0; l < kLanes; ++l) {
            const double ar = a[l][k].real(), ai = a[l][k].imag(), br = b[l][k].real(), bi = b[l][k].imag();
            v.re[l] = ar * br + ai * bi;
            v.im[l] = ar * bi - ai * br;
        }
        return v;
    };
    // Each value goes straight to where the transform's innermost stage would copy it.
    const std::uint32_t* position = impl_->plans[1].position.data();
    const LaneComplex first = at(0), last = at(ncfft);
    dst[position[0]] = LaneComplex{first.re + last.re, first.re - last.re};
    const Complex* rtw = impl_->real_twiddles.data();
    for (Index k = 1; k <= ncfft / 2; ++k) {
        const LaneComplex fk = at(k), fnkc = conj(at(ncfft - k));
        const LaneComplex fek = fk + fnkc, tmp = fk - fnkc;
        const LaneComplex fok = tmp * std::conj(rtw[k - 1]);
        dst[position[k]] = fek + fok;
        dst[position[ncfft - k]] = conj(fek - fok);
    }
    // Sample s is the real (even s) or imaginary (odd s) part of complex output s / 2.
    const Index complex_head = (head + 1) / 2, complex_tail = ncfft - (len_ - tail) / 2;
    if (complex_head + complex_tail >= ncfft)
        Impl::work(impl_->plans[1], 0, dst, 1, ncfft, 0);
    else
        Impl::work(impl_->plans[1], 0, dst, 1, complex_head, complex_tail);
    const double scale = 1. / static_cast<double>(len_);  // Eigen::FFT's scaling of the inverse
    const auto sample = [&](Index s, int l) { return (s % 2 == 0 ? dst[s / 2].re[l] : dst[s / 2].im[l]) * scale; };
    for (int l = 0; l < kLanes; ++l) {
        for (Index s = 0; s < head; ++s) out[l][s] = sample(s, l);
        for (Index s = len_ - tail; s < len_; ++s) out[l][s] = sample(s, l);
    }
}

}  // namespace qx
