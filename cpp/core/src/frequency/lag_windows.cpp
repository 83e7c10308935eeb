// The lag windows of the cross-spectra: the window letters, the lag count a request over a number
// of samples gets, and the weights.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"

namespace qx {

LagWindow parse_lag_window(const std::string& letter) {
    if (letter == "H" || letter == "h") return LagWindow::hann;
    if (letter == "P" || letter == "p") return LagWindow::parzen;
    if (letter == "R" || letter == "r") return LagWindow::rectangular;
    throw ValueError("Window type not correct");
}

Index spectrum_lag_count(Index samples, Index requested) {
    const Index cap = samples / 3 + (samples % 3 == 2 ? 1 : 0);  // round(samples / 3); never a half
    const Index lags = std::min(requested, cap);
    return lags % 2 == 0 ? lags + 1 : lags;
}

Vec lag_window(LagWindow window, Index lags) {
    Vec W = Vec::Ones(lags);
    if (lags == 1 || window == LagWindow::rectangular) return W;
    const double last = static_cast<double>(lags - 1);
    const Index middle = (lags - 1) / 2;
    for (Index tau = 0; tau < lags; ++tau) {
        const double t = static_cast<double>(tau);
        const double x = t / last;
        if (window == LagWindow::hann)
            W[tau] = 0.5 * std::cos(t * std::numbers::pi / last) + 0.5;
        else if (tau <= middle)
            W[tau] = 1.0 - 6.0 * (t * t / (last * last)) * (1.0 - x);
        else
            W[tau] = 2.0 * std::pow(1.0 - x, 3);
    }
    return W;
}

}  // namespace qx
