#include "qx/signals/testsignals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// The exact decimal digits of an integer-valued double (any magnitude).
std::string integer_text(double x) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", x + 0.0);
    return buffer;
}

// NumPy's size check of a float64 array of rows x cols (zero dimensions counted as one): the byte
// count must fit a 64-bit index.
void require_float64_size(std::int64_t rows, std::int64_t cols) {
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(std::max<std::int64_t>(rows, 1), std::max<std::int64_t>(cols, 1), &bytes) ||
        __builtin_mul_overflow(bytes, std::int64_t{8}, &bytes))
        throw ValueError(
            "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}

// The rows of the N4 x n signal matrix, with NumPy's checks on the shape.
std::int64_t signal_length(double n4, std::int64_t n_signal) {
    if (n4 >= 9223372036854775808.0) throw ValueError("Maximum allowed dimension exceeded");
    const auto rows = static_cast<std::int64_t>(n4);
    require_nonnegative_dimensions({n_signal});
    require_float64_size(rows, n_signal);
    return rows;
}

// The MemoryError of `samples` x `signals` float64 values that could not be allocated: a size that
// passed NumPy's checks but not the memory at hand. The byte count fits: require_float64_size or the
// draws already in memory vouch for it.
[[noreturn]] void signals_do_not_fit(std::int64_t samples, std::int64_t signals) {
    const std::string plural = signals == 1 ? "" : "s";
    throw MemoryError("cannot allocate the test signal" + plural + ": " + std::to_string(samples) +
                      " samples x " + std::to_string(signals) + " signal" + plural + " of float64 take " +
                      std::to_string(samples * signals * 8) + " bytes");
}

// A signal of n samples, or the MemoryError that names it.
Vec signal_storage(Index n) {
    try {
        return Vec(n);
    } catch (const std::bad_alloc&) {
        signals_do_not_fit(n, 1);
    }
}

// Covariance (divisor N - 1) of the columns after scaling each to unit sample standard deviation.
Mat column_correlation(const Mat& X) {
    const double dof = static_cast<double>(X.rows() - 1);
    Mat scaled(X.rows(), X.cols());
    for (Index j = 0; j < X.cols(); ++j) {
        const auto col = X.col(j);
        const double std_dev = std::sqrt((col.array() - col.mean()).square().sum() / dof);
        scaled.col(j) = col / std_dev;
    }
    scaled.rowwise() -= scaled.colwise().mean();
    Mat cov = scaled.transpose() * scaled;
    return cov * (1.0 / dof);
}

}  // namespace

void binary_sequence(const ConstVecRef& draws, double p, double tmin, double tmax, Eigen::Ref<Vec> out) {
    const Index n = draws.size();
    if (n == 0) throw IndexError(index_error_text(0, 0, 0));
    if (out.size() != n) throw ValueError("binary_sequence: the output must have the length of the draws");
    double level = draws[0] > 0.5 ? 1.0 : -1.0;
    std::int64_t length = 1;
    for (Index k = 0; k < n; ++k) {
        const double count = static_cast<double>(length);
        if ((draws[k] < p && count >= tmin) || count >= tmax) {
            level = -level;
            length = 1;
        } else {
            ++length;
        }
        out[k] = level;
    }
}

Vec binary_sequence(const ConstVecRef& draws, double p, double tmin, double tmax) {
    Vec u = signal_storage(draws.size());
    binary_sequence(draws, p, tmin, tmax, u);
    return u;
}

Vec binary_noise(const ConstVecRef& draws, double p, double sign_draw) {
    double level = sign_draw > 0.5 ? 1.0 : -1.0;
    Vec u = signal_storage(draws.size());
    for (Index k = 0; k < draws.size(); ++k) {
        if (draws[k] < p) level = -level;
        u[k] = level;
    }
    return u;
}

TransferFunction delay_transfer_function(const TransferFunction& tf, std::int64_t n_delay) {
    const std::int64_t longest = std::max<std::int64_t>(tf.b.size(), tf.a.size());
    std::int64_t length = 0;
    if (__builtin_add_overflow(longest, n_delay, &length)) length = std::numeric_limits<std::int64_t>::max();
    require_float64_size(length, 1);
    TransferFunction delayed{Vec::Zero(tf.b.size() + n_delay), Vec::Zero(tf.a.size() + n_delay)};
    delayed.b.tail(tf.b.size()) = tf.b;
    delayed.a.head(tf.a.size()) = tf.a;
    return delayed;
}

PlantTestDesign design_plant_test(Host& host, std::int64_t n_signal, double t2st, const std::string& t2st_text) {
    const double scaled_length = 60.0 * t2st;
    if (!std::isfinite(scaled_length)) throw OverflowError("cannot convert float infinity to integer");
    const double n4 = std::nearbyint(scaled_length);
    if (n4 <= 0)
        throw ValueError("Computed signal length N4 must be positive. Got N4=" + integer_text(n4) +
                         " from T2ST=" + t2st_text + ".");
    const double base_length = std::nearbyint(n4 / 4.0);
    const std::int64_t rows = signal_length(n4, n_signal);

    // Mean switching period of at least one sample; runs between a sixth and six times of it.
    const double switch_time = std::max(std::nearbyint(t2st / 6.0), 1.0);
    const double min_run = std::ceil(switch_time / 6.0);
    const double max_run = 6.0 * switch_time;

    PlantTestDesign design;
    try {
        design.signals.resize(rows, n_signal);
        for (std::int64_t k = 0; k < n_signal; ++k)
            binary_sequence(host.random_uniform(rows), 1.0 / switch_time, min_run, max_run,
                            design.signals.col(k));
        design.correlation = column_correlation(design.signals);
    } catch (const std::bad_alloc&) {
        // The signals, the draws of a column or the correlation's scaled copy of the signals.
        signals_do_not_fit(rows, n_signal);
    }

    // More than ten signals need a longer test, up to four times the base length.
    const auto base = static_cast<std::int64_t>(base_length);
    design.test_length = base;
    if (n_signal > 10) {
        const double extra = std::nearbyint((static_cast<double>(n_signal - 10) * 0.1) * base_length);
        design.test_length = base + std::min(static_cast<std::int64_t>(extra), 3 * base);
    }
    return design;
}

}  // namespace qx
