// Rate conversion of an identified model through continuous time (Tustin both ways), and the
// observer canonical form every CV's model is handed on in.
#include <optional>

#include "qx/errors.hpp"
#include "qx/models/c2d.hpp"
#include "qx/models/modelconv.hpp"

namespace qx {

StateSpace resample_tustin(const StateSpace& model, double T) {
    return tustin_discretize(tustin_continualize(model, T), 1.0);
}

StateSpace observer_model(const ObserverForm& form) {
    StateSpace model{form.A, form.B, Mat::Zero(1, form.A.rows()), form.D.transpose()};
    if (form.A.rows() > 0) model.C(0, 0) = 1.0;
    return model;
}

StateSpace observer_canonical_form(const StateSpace& model) {
    const Index n = model.A.rows(), nu = model.B.cols();
    if (model.A.cols() != n || model.B.rows() != n || model.C.rows() != 1 || model.C.cols() != n ||
        model.D.rows() != 1 || model.D.cols() != nu)
        throw ValueError("A single-output model needs A n x n, B n x nu, C 1 x n and D 1 x nu");
    Mat numerators(nu, n + 1);
    for (Index j = 0; j < nu; ++j) {
        numerators.row(j) = ss2tf({model.A, model.B.col(j), model.C, model.D.col(j)}).b.transpose();
        // ss2tf forms the lag-0 coefficient as 1 + (D - 1); the feedthrough itself is exact.
        numerators(j, 0) = model.D(0, j);
    }
    return observer_model(miso_state_space(characteristic_polynomial(model.A), numerators, std::nullopt));
}

}  // namespace qx
