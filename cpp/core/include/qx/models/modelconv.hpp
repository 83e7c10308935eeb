// Conversions of identified models: a CV's ARMAX polynomials to state space (static models
// included), the observer canonical form, the rate conversion through continuous time (Tustin),
// the zero-order-hold continuous equivalent of a discrete model, and the shape consistency of a
// state-space model. Scaling to and from engineering units is in
// qx/models/scaling.hpp.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "qx/models/polynomial.hpp"
#include "qx/models/statespace.hpp"
#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// The observer canonical form of armax_to_observer_form, also for a static model (common length
// 1): no states, D the lag-0 coefficients.
ObserverForm miso_state_space(const Vec& Apl, const Mat& Bpl, const std::optional<Vec>& Cpl);

// One model sample of T input samples to one input sample by the Tustin transformation there and
// back.
StateSpace resample_tustin(const StateSpace& model, double T);

// A CV's observer canonical form as a model with the output row C = [1, 0, ..., 0].
StateSpace observer_model(const ObserverForm& form);

// The same transfer functions in observer canonical form, for any realisation of a single-output
// model: A's characteristic polynomial over one numerator per input, the lag-0 coefficients being
// D. The order stays n, and inputs without effect keep zero numerators. ValueError for shapes that
// do not fit.
StateSpace observer_canonical_form(const StateSpace& model);

// The continuous model whose zero-order-hold discretisation with sampling time Ts is (A, B):
// logm([[A, B'], [0, I]]) / Ts, real part, where B' holds the columns of B that are not all zero;
// the other columns of Bc are exactly zero, and without such columns Ac = logm(A) / Ts. A discrete
// pole at 0 or a real one on the negative axis, to working precision (zoh_continualize), has no
// real continuous equivalent and raises ValueError, as does a Ts that is not positive and finite.
// Returns (Ac, Bc); an inaccurate logarithm is reported once both are complete.
std::pair<Mat, Mat> zoh_continuous_model(const Mat& A, const Mat& B, double Ts, WarningSink& warnings);

// The shape of an array as far as it has one: rows is size 0 (ndim >= 1), cols size 1 (ndim >= 2).
struct MatrixShape {
    int ndim = 2;
    Index rows = 0, cols = 0;
};

// The first misfit of A (n x n), B (n x nu), C (ny x n), D (ny x nu) as a message, "" when they
// fit. A size that a test reads from an argument lacking that dimension is reported as
// "<name> must be a 2-D matrix.".
std::string state_space_mismatch(const MatrixShape& A, const MatrixShape& B, const MatrixShape& C,
                                 const MatrixShape& D);

}  // namespace qx
