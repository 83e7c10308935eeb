// The FIR sums of misosim.cpp compiled for AVX on x86-64 (see CMakeLists.txt); called only where the
// processor has AVX.
#include "fir_sums.hpp"

namespace qx::fir {

void add_terms_wide(int count, const double* coef, const Index* lag, const double* x, double* acc, Index from,
                    Index to) {
    add_terms(count, coef, lag, x, acc, from, to);
}

}  // namespace qx::fir
