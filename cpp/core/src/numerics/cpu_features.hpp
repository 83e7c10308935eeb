// What the processor offers to the parts of the core that have a build for wider vectors (the
// batched FFT's four-lane transforms, the FIR sums, the product kernel of the Cholesky updates): they
// take it only where this says so, and give the same values either way.
#pragma once

namespace qx {

// True on x86-64 processors with AVX.
bool processor_has_avx();

}  // namespace qx
