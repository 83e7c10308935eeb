// A discrete or continuous transfer function as its numerator and denominator rows, the form the
// filter designs, the model conversions and the test signals hand each other.
#pragma once

#include "qx/types.hpp"

namespace qx {

// Numerator and denominator coefficients; filters store them in ascending powers of z^-1, the
// conversions in descending powers of z or s (the same rows for a proper discrete model).
struct TransferFunction {
    Vec b;
    Vec a;
};

}  // namespace qx
