// The transforms of BatchedRealFft for a fixed number of lanes. Included by batched_fft.cpp (two
// lanes, the instructions every x86-64 processor has) and by batched_fft_wide.cpp (four lanes,
// compiled for AVX). Everything here has internal linkage and uses no library code, so the two
// compilations never share a function at link time: nothing built for AVX runs on a processor
// without it. The tables come as plain arrays, complex numbers as (re, im) pairs of doubles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::fft_tables {

// One complex transform of length len / 2 as kissfft plans it.
struct Plan {
    const double* twiddles;         // (re, im) pairs
    // Per stage, the twiddles its butterflies read, in the order they read them: for k = 0 ..
    // remainder - 1 the factors twiddles[q k fstride], q = 1 .. radix - 1. The same values as in
    // `twiddles`, but contiguous, where the full table would be read at strides of fstride.
    const double* const* stage_twiddles;
    const int* radix;               // stage radices, outermost first
    const int* remainder;           // transform length below each stage
    const std::uint32_t* position;  // where the innermost stage copies input k
    // Inputs are placed tile by tile (see for_each_input): runs of tile_inputs consecutive inputs,
    // tile_runs of them per tile, so that both the inputs read and the places written stay in
    // cache. tile_inputs * tile_runs divides len / 2.
    std::ptrdiff_t tile_inputs, tile_runs;
    bool inverse;
};

struct Tables {
    Plan plans[2];                // forward, inverse
    const double* real_twiddles;  // (re, im) pairs, len / 4 of them
    std::ptrdiff_t len;
};

// The four-lane transforms (batched_fft_wide.cpp).
void forward_wide(const Tables& t, int count, const double* const* samples, double* const* spectra,
                  void* values);
void inverse_of_products_wide(const Tables& t, int count, const double* const* a, const double* const* b,
                              std::ptrdiff_t head, std::ptrdiff_t tail, double* const* out, void* values);

}  // namespace qx::fft_tables

namespace {

using std::ptrdiff_t;

// L doubles in one vector; arithmetic on it is L independent IEEE operations.
template <int L>
struct LaneVector;
template <>
struct LaneVector<2> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<4> {
    typedef double type __attribute__((vector_size(32)));
};

template <int L>
struct LaneTransforms {
    using Lanes = typename LaneVector<L>::type;

    struct C {
        Lanes re, im;
    };

    static C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
    static C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
    static C conj(C a) { return {a.re, -a.im}; }
    // a times the complex number t[0] + j t[1], as the compiler multiplies std::complex<double>:
    // (ac - bd, ad + bc).
    static C mul(C a, double c, double d) { return {a.re * c - a.im * d, a.re * d + a.im * c}; }
    static C mul(C a, const double* t) { return mul(a, t[0], t[1]); }
    static C scale(C a, double s) { return {a.re * s, a.im * s}; }

    // The butterflies of one stage, for k in [k0, k1) only; each is kissfft's, operation for
    // operation. stw: the stage's contiguous twiddles (Plan::stage_twiddles), tw: the full table.
    static void butterfly2(const double* stw, C* F, ptrdiff_t m, ptrdiff_t k0, ptrdiff_t k1) {
        for (ptrdiff_t k = k0; k < k1; ++k) {
            const C t = mul(F[m + k], stw + 2 * k);
            F[m + k] = sub(F[k], t);
            F[k] = add(F[k], t);
        }
    }

    static void butterfly3(const double* tw, const double* stw, C* F, ptrdiff_t fstride, ptrdiff_t m,
                           ptrdiff_t k0, ptrdiff_t k1) {
        const double epi3 = tw[2 * (fstride * m) + 1];
        for (ptrdiff_t k = k0; k < k1; ++k) {
            C* f = F + k;
            const C s1 = mul(f[m], stw + 4 * k);
            const C s2 = mul(f[2 * m], stw + 4 * k + 2);
            const C s3 = add(s1, s2);
            C s0 = sub(s1, s2);
            f[m] = C{f[0].re - 0.5 * s3.re, f[0].im - 0.5 * s3.im};
            s0 = scale(s0, epi3);
            f[0] = add(f[0], s3);
            f[2 * m] = C{f[m].re + s0.im, f[m].im - s0.re};
            f[m] = add(f[m], C{-s0.im, s0.re});
        }
    }

    static void butterfly4(const double* stw, bool inverse, C* F, ptrdiff_t m, ptrdiff_t k0, ptrdiff_t k1) {
        for (ptrdiff_t k = k0; k < k1; ++k) {
            const C s0 = mul(F[k + m], stw + 6 * k);
            const C s1 = mul(F[k + 2 * m], stw + 6 * k + 2);
            const C s2 = mul(F[k + 3 * m], stw + 6 * k + 4);
            const C s5 = sub(F[k], s1);
            F[k] = add(F[k], s1);
            const C s3 = add(s0, s2);
            C s4 = sub(s0, s2);
            // kissfft multiplies by +-1 (exact) to turn s4 by -j (forward) or +j (inverse).
            s4 = inverse ? C{-s4.im, s4.re} : C{s4.im, -s4.re};
            F[k + 2 * m] = sub(F[k], s3);
            F[k] = add(F[k], s3);
            F[k + m] = add(s5, s4);
            F[k + 3 * m] = sub(s5, s4);
        }
    }

    static void butterfly5(const double* tw, const double* stw, C* F, ptrdiff_t fstride, ptrdiff_t m,
                           ptrdiff_t k0, ptrdiff_t k1) {
        const double* ya = tw + 2 * (fstride * m);
        const double* yb = tw + 2 * (fstride * 2 * m);
        const double yar = ya[0], yai = ya[1], ybr = yb[0], ybi = yb[1];
        for (ptrdiff_t u = k0; u < k1; ++u) {
            C *f0 = F + u, *f1 = f0 + m, *f2 = f0 + 2 * m, *f3 = f0 + 3 * m, *f4 = f0 + 4 * m;
            const C s0 = *f0;
            const C s1 = mul(*f1, stw + 8 * u);
            const C s2 = mul(*f2, stw + 8 * u + 2);
            const C s3 = mul(*f3, stw + 8 * u + 4);
            const C s4 = mul(*f4, stw + 8 * u + 6);
            const C s7 = add(s1, s4), s10 = sub(s1, s4), s8 = add(s2, s3), s9 = sub(s2, s3);
            *f0 = add(*f0, s7);
            *f0 = add(*f0, s8);
            const C s5 = add(s0, C{(s7.re * yar) + (s8.re * ybr), (s7.im * yar) + (s8.im * ybr)});
            const C s6{(s10.im * yai) + (s9.im * ybi), -(s10.re * yai) - (s9.re * ybi)};
            *f1 = sub(s5, s6);
            *f4 = add(s5, s6);
            const C s11 = add(s0, C{(s7.re * ybr) + (s8.re * yar), (s7.im * ybr) + (s8.im * yar)});
            const C s12{-(s10.im * ybi) + (s9.im * yai), (s10.re * ybi) - (s9.re * yai)};
            *f2 = add(s11, s12);
            *f3 = sub(s11, s12);
        }
    }

    // kissfft's recursive stage `stage` on inputs already placed in F (see Plan::position): a
    // transform of length radix * remainder in place. Only the outputs [0, head) and
    // [length - tail, length) are needed; the butterflies that feed no needed output are skipped,
    // the others run as they would in the full transform.
    static void work(const qx::fft_tables::Plan& plan, int stage, C* F, ptrdiff_t fstride, ptrdiff_t head,
                     ptrdiff_t tail) {
        const ptrdiff_t p = plan.radix[stage], m = plan.remainder[stage];
        // Output k + q m of this stage comes from output k of every sub-transform.
        ptrdiff_t k_head = m, k_tail = 0;
        if (head < m && tail < m && head + tail < m) {
            k_head = head;
            k_tail = tail;
        }
        if (m > 1)
            for (ptrdiff_t q = 0; q < p; ++q) work(plan, stage + 1, F + q * m, fstride * p, k_head, k_tail);
        const double* stw = plan.stage_twiddles[stage];
        const auto run = [&](ptrdiff_t k0, ptrdiff_t k1) {
            switch (p) {
                case 2:
                    butterfly2(stw, F, m, k0, k1);
                    break;
                case 3:
                    butterfly3(plan.twiddles, stw, F, fstride, m, k0, k1);
                    break;
                case 4:
                    butterfly4(stw, plan.inverse, F, m, k0, k1);
                    break;
                default:
                    butterfly5(plan.twiddles, stw, F, fstride, m, k0, k1);
                    break;
            }
        };
        run(0, k_head);
        if (k_tail > 0) run(m - k_tail, m);
    }

    // place(k) for every input k of the plan's transform of length n, tile by tile: within a tile
    // the inputs come in tile_runs runs of tile_inputs consecutive ones. The first inputs are the
    // lowest digits of k and decide the outermost stages, so the runs land in tile_inputs blocks
    // of tile_runs consecutive places, and neither the reads nor the writes of a tile leave the
    // cache.
    template <class Place>
    static void for_each_input(const qx::fft_tables::Plan& plan, ptrdiff_t n, const Place& place) {
        const ptrdiff_t run = plan.tile_inputs, runs = plan.tile_runs, run_stride = n / runs;
        for (ptrdiff_t tile = 0; tile < run_stride; tile += run)
            for (ptrdiff_t r = 0; r < runs; ++r)
                for (ptrdiff_t k = tile + r * run_stride; k < tile + r * run_stride + run; ++k) place(k);
    }

    // Half spectra (len / 2 + 1 (re, im) pairs each) of the first `count` lanes' samples; lanes
    // beyond count repeat lane 0 and are not written. values: len / 2 + 1 lane values.
    static void forward(const qx::fft_tables::Tables& t, int count, const double* const* samples,
                        double* const* spectra, void* values) {
        const ptrdiff_t ncfft = t.len / 2;
        C* dst = static_cast<C*>(values);
        const double* lane[L];
        for (int l = 0; l < L; ++l) lane[l] = samples[l < count ? l : 0];
        // The even samples as real parts, the odd ones as imaginary parts of a half-length
        // transform, each placed where the transform's innermost stage would copy it.
        const std::uint32_t* position = t.plans[0].position;
        for_each_input(t.plans[0], ncfft, [&](ptrdiff_t i) {
            C v;
            for (int l = 0; l < L; ++l) {
                v.re[l] = lane[l][2 * i];
                v.im[l] = lane[l][2 * i + 1];
            }
            dst[position[i]] = v;
        });
        work(t.plans[0], 0, dst, 1, ncfft, 0);
        const double* rtw = t.real_twiddles;
        const C dc{dst[0].re + dst[0].im, Lanes{}};
        const C nyquist{dst[0].re - dst[0].im, Lanes{}};
        for (ptrdiff_t k = 1; k <= ncfft / 2; ++k) {
            const C fpk = dst[k], fpnk = conj(dst[ncfft - k]);
            const C f1k = add(fpk, fpnk), f2k = sub(fpk, fpnk);
            const C tw = mul(f2k, rtw + 2 * (k - 1));
            dst[k] = scale(add(f1k, tw), 0.5);
            dst[ncfft - k] = scale(conj(sub(f1k, tw)), 0.5);
        }
        dst[0] = dc;
        dst[ncfft] = nyquist;
        for (int l = 0; l < count; ++l)
            for (ptrdiff_t k = 0; k <= ncfft; ++k) {
                spectra[l][2 * k] = dst[k].re[l];
                spectra[l][2 * k + 1] = dst[k].im[l];
            }
    }

    // The scaled inverse of the half spectra conj(a[l]) b[l] for the first `count` lanes, written
    // only at the samples out[l][0 .. head - 1] and out[l][len - tail .. len - 1].
    static void inverse_of_products(const qx::fft_tables::Tables& t, int count, const double* const* a,
                                    const double* const* b, ptrdiff_t head, ptrdiff_t tail,
                                    double* const* out, void* values) {
        const ptrdiff_t ncfft = t.len / 2;
        C* dst = static_cast<C*>(values);
        const double *lane_a[L], *lane_b[L];
        for (int l = 0; l < L; ++l) {
            lane_a[l] = a[l < count ? l : 0];
            lane_b[l] = b[l < count ? l : 0];
        }
        // The spectrum at bin k: conj(a) b, formed as it is needed.
        const auto at = [&](ptrdiff_t k) {
            C v;
            for (int l = 0; l < L; ++l) {
                const double ar = lane_a[l][2 * k], ai = lane_a[l][2 * k + 1];
                const double br = lane_b[l][2 * k], bi = lane_b[l][2 * k + 1];
                v.re[l] = ar * br + ai * bi;
                v.im[l] = ar * bi - ai * br;
            }
            return v;
        };
        // Each value goes straight to where the transform's innermost stage would copy it. Inputs k
        // and ncfft - k come from the same two bins and are formed together, when for_each_input
        // reaches the lower of the two: the higher one's place lies in the mirror tile.
        const std::uint32_t* position = t.plans[1].position;
        const C first = at(0), last = at(ncfft);
        dst[position[0]] = C{first.re + last.re, first.re - last.re};
        const double* rtw = t.real_twiddles;
        for_each_input(t.plans[1], ncfft, [&](ptrdiff_t k) {
            if (k == 0 || k > ncfft / 2) return;
            const C fk = at(k), fnkc = conj(at(ncfft - k));
            const C fek = add(fk, fnkc), tmp = sub(fk, fnkc);
            const C fok = mul(tmp, rtw[2 * (k - 1)], -rtw[2 * (k - 1) + 1]);
            dst[position[k]] = add(fek, fok);
            dst[position[ncfft - k]] = conj(sub(fek, fok));
        });
        // Sample s is the real (even s) or imaginary (odd s) part of complex output s / 2.
        const ptrdiff_t complex_head = (head + 1) / 2, complex_tail = ncfft - (t.len - tail) / 2;
        if (complex_head + complex_tail >= ncfft)
            work(t.plans[1], 0, dst, 1, ncfft, 0);
        else
            work(t.plans[1], 0, dst, 1, complex_head, complex_tail);
        const double scale_by = 1. / static_cast<double>(t.len);  // Eigen::FFT's scaling of the inverse
        for (int l = 0; l < count; ++l) {
            const auto sample = [&](ptrdiff_t s) {
                return (s % 2 == 0 ? dst[s / 2].re[l] : dst[s / 2].im[l]) * scale_by;
            };
            for (ptrdiff_t s = 0; s < head; ++s) out[l][s] = sample(s);
            for (ptrdiff_t s = t.len - tail; s < t.len; ++s) out[l][s] = sample(s);
        }
    }
};

}  // namespace
