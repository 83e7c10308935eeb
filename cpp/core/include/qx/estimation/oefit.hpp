// Single-input single-output output-error fit with a known dead time:
// y(t) = [B(q) / A(q)] u(t - delay) + e(t).
#pragma once

#include "qx/types.hpp"

namespace qx {

struct OutputErrorModel {
    Vec A;  // na + 1 coefficients, A[0] = 1, no root outside the unit circle
    Vec B;  // nb coefficients, B[0] acting at lag 0 of the delayed input; the delay is not included
};

// Five least-squares passes on data prefiltered by the last denominator (the first one a plain ARX
// fit), then `iterations` full Gauss-Newton steps on the output error from the fifth pass's model and
// again from the ARX model. The candidate with the smaller error variance is returned; on a tie, and
// whenever its variance is finite while the other's is not, the one refined from the prefiltered
// start. Every least-squares solution is minimum-norm with NumPy's lstsq cut-off and is followed by
// the reflection of unstable roots of A.
// Throws ValueError when y's length differs from u's, for a negative na, nb or delay ("negative
// dimensions are not allowed"), a delay not below the number of samples or max(na, nb) not below it,
// and the polynomial errors of the root reflection (na = 0: "A is a scalar").
OutputErrorModel fit_output_error(const Vec& u, const Vec& y, Index na, Index nb, Index delay,
                                  Index iterations);

}  // namespace qx
