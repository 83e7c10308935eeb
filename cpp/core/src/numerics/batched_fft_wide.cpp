// The four-lane transforms, compiled for AVX on x86-64 (see CMakeLists.txt). batched_fft.cpp calls
// them only where the processor has AVX; the two- and four-lane transforms do the same operations
// per signal, so results are the same on every processor.
#include "batched_fft_lanes.hpp"

namespace qx::fft_tables {

void forward_wide(const Tables& t, int count, const double* const* samples, double* const* spectra,
                  void* values) {
    LaneTransforms<4>::forward(t, count, samples, spectra, values);
}

void inverse_of_products_wide(const Tables& t, int count, const double* const* a, const double* const* b,
                              std::ptrdiff_t head, std::ptrdiff_t tail, double* const* out, void* values) {
    LaneTransforms<4>::inverse_of_products(t, count, a, b, head, tail, out, values);
}

}  // namespace qx::fft_tables
