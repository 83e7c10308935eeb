// Centring and scaling of one CV's data set over the record as a whole, as the toolkit's datapre_on
// does. The identification and the delay estimation read only the usable intervals instead.
#pragma once

#include "qx/types.hpp"

namespace qx {

// The moments of one CV's data set: means over its usable samples, standard deviations (divisor N)
// over all samples of the centred data.
struct PreparedCv {
    Vec MeanUk;
    Vec STDuk;
    double MeanYk = 0.0;
    double STDyk = 0.0;
};

// The toolkit's datapre_on (Qandrix.tools.yarrowen); the drivers use qx/signals/usable_signals.hpp.
// Centres and scales one CV's data set, U (N x nu) and the CV y (N x 1), into Ush and ysh of the
// same shapes (any strides; they may be U and y themselves). MV columns of zero deviation stay
// unscaled. `samples` are 1-based numbers into U's rows and y. An empty selection and numbers
// below 1 raise ValueError, numbers beyond the data IndexError, and a CV whose standard deviation
// is zero or not finite ValueError.
PreparedCv prepare_cv_data(const ConstMatRef& U, const ConstMatRef& y, const IVec& samples, MatRef Ush,
                           MatRef ysh);

}  // namespace qx
