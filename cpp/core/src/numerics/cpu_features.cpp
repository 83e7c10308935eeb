/*
 * Reports whether the processor has AVX; builds other than x86-64 with GCC or Clang always report
 * false.
 */
#include "cpu_features.hpp"

namespace qx {

bool processor_has_avx() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // Static, so the processor is queried only on the first call.
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
#else
    return false;
#endif
}

}  // namespace qx
