#include "qx/estimation/pairmodels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "qx/errors.hpp"
#include "qx/estimation/oefit.hpp"
#include "qx/models/c2d.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/testsignals.hpp"

namespace qx {

namespace {

constexpr Index step_length = 300;
constexpr Index lead_in = 100;          // zeros before the test sequence; also the window of the 10 % search
constexpr Index impulse_length = 3500;  // taps of the truncated impulse response
constexpr double start_fraction = 0.1;  // a step sample this large (relative to the peak) has started
constexpr double quiet_fraction = 0.03;
constexpr Index no_start = 98;
constexpr double noise_level = 1e-05;
constexpr Index refinement_passes = 1;

constexpr Index sequence_length = 10000;
constexpr double switch_period = 800.0;
constexpr double shortest_run = 100.0;
constexpr double longest_run = 2500.0;
constexpr std::uint32_t sequence_seed = 1760;

double population_std(const Vec& x) {
    const double n = static_cast<double>(x.size());
    const double mean = x.sum() / n;
    return std::sqrt((x.array() - mean).square().sum() / n);
}

// One pair's fit: its extra delay and its continuous model.
struct PairFit {
    bool fitted = false;
    Index extra = 0;
    TransferFunction continuous;
};

// A ratio of two sums as NumPy divides float64 scalars, with the warnings of the IEEE exceptions
// the division raises.
double gain(double num_sum, double den_sum, WarningSink& warnings) {
    const bool zero_by_zero = den_sum == 0.0 && num_sum == 0.0;
    if (zero_by_zero || (std::isinf(den_sum) && std::isinf(num_sum)))
        warnings.warn(WarningKind::runtime, "invalid value encountered in scalar divide");
    else if (den_sum == 0.0 && std::isfinite(num_sum))
        warnings.warn(WarningKind::runtime, "divide by zero encountered in scalar divide");
    return num_sum / den_sum;
}

// Zero-order-hold equivalent in continuous time of the discrete num/den (descending powers of z),
// through the controllable canonical realisation.
TransferFunction continuous_zoh(const Vec& num, const Vec& den, double ts, WarningSink& warnings) {
    const StateSpace ss = tf2ss(trim_leading_zeros(num), den, warnings);
    if (ss.A.size() == 0) throw ValueError("not enough values to unpack (expected 2, got 1)");
    return d2c_transfer_function(ss, ts, "zoh", warnings);
}

// The low-order model of the pair whose high-order numerator is b, with the warnings it raises.
void fit_pair(const Vec& Apl, const Vec& b, const Vec& u, const Vec& noise, Index order, double ts,
              WarningSink& warnings, PairFit& fit) {
    if ((b.array() == 0.0).all()) return;
    const Vec step = lfilter(b, Apl, Vec::Ones(step_length));
    const double peak = step.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
    fit.extra = extra_delay(step);

    // The pair's dead time beyond `extra` samples: the first taps are cleared, nothing moves.
    Vec impulse_input = Vec::Zero(impulse_length);
    impulse_input[0] = 1.0;
    Vec impulse = lfilter(b, Apl, impulse_input);
    impulse.head(fit.extra).setZero();
    Vec y = convolve_head(impulse, u);
    const double spread = population_std(y);
    y.array() += (noise.array() * spread) * noise_level;

    const double gain_high = gain(b.sum(), Apl.sum(), warnings);
    const OutputErrorModel oe = fit_output_error(u, y, order, order, fit.extra, refinement_passes);
    Vec num = oe.B;
    const double gain_low = gain(num.sum(), oe.A.sum(), warnings);
    // An integrating pair has no finite gain to force.
    const bool finite_gains = std::isfinite(gain_high) && std::isfinite(gain_low);
    if (finite_gains && std::abs(gain_high) > start_fraction * peak && gain_low != 0.0)
        num = num / gain_low * gain_high;

    // The leading zero is the one sample of lag that the zero-order hold stands for.
    Vec delayed(num.size() + 1);
    delayed << 0.0, num;
    fit.continuous = continuous_zoh(delayed, oe.A, ts, warnings);
    fit.fitted = true;
}

}  // namespace

LowOrderModelSet zero_low_order_models(Index ny, Index nu) {
    LowOrderModelSet models;
    models.extra_delay = IMat::Zero(ny, nu);
    for (Index k = 0; k < max_low_order; ++k) {
        models.num[k] = Mat::Zero(ny, nu);
        models.den[k] = Mat::Zero(ny, nu);
    }
    return models;
}

Vec pair_test_input(Host& host) {
    host.random_seed(sequence_seed);
    const Vec draws = host.random_uniform(sequence_length);
    Vec u = Vec::Zero(lead_in + sequence_length);
    u.tail(sequence_length) = binary_sequence(draws, 1.0 / switch_period, shortest_run, longest_run);
    return u;
}

Index extra_delay(const Vec& step) {
    const double peak = step.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
    Index started = no_start;
    for (Index k = 0; k < std::min(lead_in, step.size()); ++k)
        if (std::abs(step[k]) >= start_fraction * peak) {
            started = k + 1;
            break;
        }
    if (!(started > 1)) return 0;
    for (Index k = std::min(started, step.size()) - 1; k >= 0; --k)
        if (std::abs(step[k]) <= quiet_fraction * peak) return k + 1;
    return 0;
}

Vec convolve_head(const Vec& h, const Vec& u) {
    const Index n = u.size();
    Vec y = Vec::Zero(n);
    if (h.size() == 0) return y;
    // u is a sum of steps d * 1(t >= s); each adds d times the truncated step response of h.
    Vec step(h.size());
    double total = 0.0;
    for (Index k = 0; k < h.size(); ++k) step[k] = total += h[k];
    const Index last = h.size() - 1;
    double previous = 0.0;
    for (Index s = 0; s < n; ++s) {
        const double jump = u[s] - previous;
        previous = u[s];
        if (jump == 0.0) continue;
        const Index rising = std::min(last, n - 1 - s);
        y.segment(s, rising + 1) += jump * step.head(rising + 1);
        if (s + last + 1 < n) y.tail(n - s - last - 1).array() += jump * step[last];
    }
    return y;
}

void fit_pair_models(const Vec& Apl, const Mat& Bpl, Index cv, const Vec& u, const Vec& noise, Index order,
                     double ts, Host& host, LowOrderModelSet& models) {
    if (noise.size() != u.size())
        throw ValueError("the noise must have one value per sample of the test input");
    // The pairs are independent: fit them side by side, then warn and store in the order of the MVs,
    // ending at the first pair that fails as a fit of one pair after another would.
    const Index nu = Bpl.rows();
    std::vector<PairFit> fits(static_cast<std::size_t>(nu));
    parallel_for_recorded(
        nu, nu,
        [&](Index j, Index, Host& pair_host) {
            fit_pair(Apl, Bpl.row(j).transpose(), u, noise, order, ts, pair_host,
                     fits[static_cast<std::size_t>(j)]);
        },
        [&](Index j, const RecordedItem& pair_calls) {
            pair_calls.replay(host);
            const PairFit& fit = fits[static_cast<std::size_t>(j)];
            if (!fit.fitted) return;
            models.extra_delay(cv, j) = fit.extra;
            for (Index k = 1; k <= max_low_order; ++k)
                if (order >= k && fit.continuous.b.size() > k && fit.continuous.a.size() > k) {
                    models.num[k - 1](cv, j) = fit.continuous.b[k];
                    models.den[k - 1](cv, j) = fit.continuous.a[k];
                }
        });
}

}  // namespace qx
