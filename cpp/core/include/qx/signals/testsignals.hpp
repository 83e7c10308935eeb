// Binary test signals for plant tests (levels +1.0 / -1.0) and the plant test design built on them.
// The uniform draws come from NumPy's generators through the caller or the Host, so a seeded call
// reproduces NumPy's stream exactly.
#pragma once

#include <cstdint>
#include <string>

#include "qx/host.hpp"
#include "qx/transfer_function.hpp"
#include "qx/types.hpp"

namespace qx {

// Pseudo-random binary sequence from n >= 1 uniform draws. The start level is +1 when draws[0] > 0.5;
// sample k switches when (draws[k] < p and the run counter >= tmin) or the counter >= tmax. The
// counter starts at 1, so the first run is one sample shorter than the later ones. tmin and tmax
// are compared with the integer counter as given (fractions and infinities included). Throws
// IndexError when there are no draws, and MemoryError naming the signal's size when it does not
// fit in memory.
Vec binary_sequence(const ConstVecRef& draws, double p, double tmin, double tmax);
// The same into out, of the draws' length.
void binary_sequence(const ConstVecRef& draws, double p, double tmin, double tmax, Eigen::Ref<Vec> out);

// Generalized binary noise: sample k flips where draws[k] < p; the level before sample 0 is +1 when
// sign_draw > 0.5, otherwise -1. MemoryError as binary_sequence.
Vec binary_noise(const ConstVecRef& draws, double p, double sign_draw);

struct PlantTestDesign {
    Mat signals;      // N4 x n_signal, one binary sequence per column
    Mat correlation;  // n_signal x n_signal correlation matrix of the columns
    std::int64_t test_length = 0;
};

// Plant test design from the number of signals and the time to steady state in samples. t2st is the
// (integer-valued) time to steady state as a double; t2st_text is its exact decimal form for the
// message when the signal length is not positive. Draws n_signal * 60 * t2st numbers from the host's
// process-wide generator, column by column, and never reseeds it. A design that does not fit in
// memory raises MemoryError naming its samples, signals and bytes (before any draw where the signals
// themselves do not fit).
PlantTestDesign design_plant_test(Host& host, std::int64_t n_signal, double t2st, const std::string& t2st_text);

// z^-n_delay times a discrete transfer function in descending powers of z (n_delay > 0): n_delay
// zeros before the numerator and after the denominator. A length whose float64 array would exceed
// the address range raises NumPy's ValueError.
TransferFunction delay_transfer_function(const TransferFunction& tf, std::int64_t n_delay);

}  // namespace qx
