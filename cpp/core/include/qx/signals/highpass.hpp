// The high-pass of the data preparation: its band for a record of N samples, at which the
// identification and the delay estimation filter their usable intervals, and the toolkit's hipass,
// which filters a record as a whole.
#pragma once

#include <cstdint>

#include "qx/types.hpp"

namespace qx {

// High-pass band of the data preparation for N samples (fraction of the Nyquist frequency).
double highpass_band(std::int64_t n_samples);

// The toolkit's hipass (Qandrix.tools.elsmarken); the drivers use usable_highpass.
// Every column of X minus its fourth-order Butterworth low-pass output (cut-off `band` as a
// fraction of the Nyquist frequency), filtered as second-order sections from a zero state, into
// out of X's shape (any strides; it may be X itself). A band outside (0, 1) raises the design's
// ValueError, also when X has no columns.
void highpass_filter(const ConstMatRef& X, double band, MatRef out);

}  // namespace qx
