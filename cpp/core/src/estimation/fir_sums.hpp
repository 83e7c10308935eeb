// The inner loop of the FIR sums of misosim.cpp, shared by its two builds: the one of the core's
// flags and one for AVX (misosim_wide.cpp, see CMakeLists.txt), which misosim.cpp calls where the
// processor has AVX. Every sample's terms are added in the same order in both, so the sums are the
// same bit for bit; the wider build only handles more samples at once. The loops have internal
// linkage and the header includes no library code, so that each file keeps its own build of
// everything it compiles: shared, the linker would keep one, and the AVX one could run on a
// processor without AVX. The native checks (tests/native/fir_sums_match.cpp) call both builds.
#pragma once

#include <cstddef>

namespace qx::fir {

using Index = std::ptrdiff_t;  // the core's Index

namespace {

// acc[t] += coef[k] x[t - lag[k]] for k = 0 .. G - 1 in turn, for t in [from, to).
template <int G>
void add_taps(const double* coef, const Index* lag, const double* x, double* __restrict acc, Index from,
              Index to) {
    for (Index t = from; t < to; ++t) {
        double sum = acc[t];
        for (int k = 0; k < G; ++k) sum += coef[k] * x[t - lag[k]];
        acc[t] = sum;
    }
}

using AddTaps = void (*)(const double*, const Index*, const double*, double*, Index, Index);

// add_taps<count> at entry count - 1: the most terms add_terms takes at once is its size.
constexpr AddTaps add_taps_by_count[] = {add_taps<1>, add_taps<2>, add_taps<3>, add_taps<4>,
                                         add_taps<5>, add_taps<6>, add_taps<7>, add_taps<8>};

// add_taps for 1 to std::size(add_taps_by_count) terms.
inline void add_terms(int count, const double* coef, const Index* lag, const double* x,
                      double* __restrict acc, Index from, Index to) {
    add_taps_by_count[count - 1](coef, lag, x, acc, from, to);
}

}  // namespace

// add_terms as compiled for AVX.
void add_terms_wide(int count, const double* coef, const Index* lag, const double* x, double* acc, Index from,
                    Index to);

}  // namespace qx::fir
