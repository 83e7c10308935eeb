#include "qx/signals/highpass.hpp"

#include <vector>

#include "qx/signals/usable_signals.hpp"

namespace qx {

double highpass_band(std::int64_t n_samples) {
    if (n_samples <= 10000) return 0.001;
    if (n_samples <= 20000) return 0.0005;
    if (n_samples <= 40000) return 0.0003;
    return 0.0001;
}

void highpass_filter(const ConstMatRef& X, double band, MatRef out) {
    // Columns in parallel groups: one interval over all rows, nothing centred or scaled (x - 0 is
    // x), so every sample sees the operations of sosfilt followed by x - low-pass.
    const IMat whole = X.rows() > 0 ? IMat{{1, X.rows()}} : IMat(0, 2);
    usable_highpass(X, Vec::Zero(X.cols()), Vec(), whole, band, std::vector<bool>(whole.rows(), false), out);
}

}  // namespace qx
