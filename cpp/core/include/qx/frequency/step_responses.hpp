// Unit-step responses of discrete state-space models: a step applied at sample 0 to one input
// from the zero state, every other input held at zero.
#pragma once

#include "qx/models/statespace.hpp"
#include "qx/types.hpp"

namespace qx {

// The simulation of a single-input model (B n x 1, D ny x 1) under a unit step over `samples`
// samples (at least 1): y(0) = D, x(0) = 0.
Simulation unit_step_simulation(const StateSpace& model, Index samples);

// The step responses of every output k to every input j of `model`, each shifted right by its
// delay(k, j), truncated to whole samples, with leading zeros and cut to the rows of the tables. stp_cv
// receives pair (k, j) in column k * nu + j, stp_mv in column j * ny + k; both must be T x ny*nu
// and hold zeros on entry, except that stp_mv may have no columns: then only stp_cv is filled. A
// delay that is negative, not below T or not a number raises ValueError "Invalid delay Delay[k,j] =
// d" for the first such pair with the inputs outermost.
//
// The model is split into the independent parts that the zero pattern of A and C shows (states
// coupled through A, and the states each output reads), and each part is simulated on its own;
// a model that does not split is one part. The arithmetic of every response is the same in
// either case, so the results do not depend on the split.
void step_response_tables(const StateSpace& model, const Mat& delay, Eigen::Ref<RowMat> stp_cv,
                          Eigen::Ref<RowMat> stp_mv);

}  // namespace qx
