// Rate conversion of an identified model through continuous time (Tustin both ways).
#include "qx/c2d.hpp"
#include "qx/identify.hpp"

namespace qx {

DiscreteModel resample_tustin(const DiscreteModel& model, double T) {
    const StateSpace continuous = tustin_continualize({model.A, model.B, model.C, model.D}, T);
    const StateSpace resampled = tustin_discretize(continuous, 1.0);
    return {resampled.A, resampled.B, resampled.C, resampled.D};
}

}  // namespace qx
