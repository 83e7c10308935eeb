// The recursion of a cascade of second-order sections as scipy.signal.sosfilt runs it: every section
// in the transposed direct form II, the output of one the input of the next. The high-pass of the
// usable data (usable_signals.cpp), which the drivers and the toolkit's hipass run, gives sosfilt's
// values to the last bit only through this order of operations.
#pragma once

#include <cstddef>

namespace qx {

// One sample x through `sections` sections: `coef` holds six coefficients [b0 b1 b2 1 a1 a2] per
// section and `state` two delay elements per section, section after section. Advances the state and
// returns the output of the last section.
inline double sos_cascade_step(const double* coef, double* state, std::ptrdiff_t sections, double x) {
    double current = x;
    for (std::ptrdiff_t s = 0; s < sections; ++s) {
        const double* c = coef + 6 * s;
        double* z = state + 2 * s;
        const double next = c[0] * current + z[0];
        z[0] = c[1] * current - c[4] * next + z[1];
        z[1] = c[2] * current - c[5] * next;
        current = next;
    }
    return current;
}

}  // namespace qx
