#include "qx/estimation/misosim.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "fir_sums.hpp"
#include "numerics/cpu_features.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/filters.hpp"

namespace qx {

std::vector<Index> whole_sample_delays(const Vec& values, Index n_samples) {
    std::vector<Index> delays(values.size());
    for (Index j = 0; j < values.size(); ++j) {
        const double v = values[j];
        if (!std::isfinite(v))
            throw ValueError("delay " + std::to_string(j) + " is not a finite number");
        const double d = std::trunc(v);
        if (d < 0 || d > static_cast<double>(n_samples))
            throw ValueError("delay " + std::to_string(j) + " (" + std::to_string(static_cast<long long>(d)) +
                             " samples) is outside 0 .. " + std::to_string(n_samples) +
                             ", the number of samples");
        delays[j] = static_cast<Index>(d);
    }
    return delays;
}

static void check_delay_range(const std::vector<Index>& delays, Index cols, Index rows) {
    if (static_cast<Index>(delays.size()) < cols)
        throw IndexError(index_error_text(static_cast<Index>(delays.size()), 0, static_cast<Index>(delays.size())));
    for (Index j = 0; j < cols; ++j)
        if (delays[j] < 0 || delays[j] > rows) throw ValueError("delay outside 0 .. number of samples");
}

void delay_columns(const StridedBytes& src, const StridedBytes& dst, const std::vector<Index>& delays) {
    if (src.rows != dst.rows || src.cols != dst.cols || src.item_size != dst.item_size)
        throw ValueError("delay_columns: source and destination differ in shape or element size");
    check_delay_range(delays, src.cols, src.rows);
    const auto size = static_cast<std::size_t>(src.item_size);
    for (Index j = 0; j < src.cols; ++j) {
        const Index d = delays[j];
        for (Index t = d; t < src.rows; ++t)
            std::memcpy(dst.data + t * dst.row_stride + j * dst.col_stride,
                        src.data + (t - d) * src.row_stride + j * src.col_stride, size);
    }
}

Mat delay_columns(const Mat& U, const std::vector<Index>& delays) {
    Mat out(U.rows(), U.cols());
    delay_columns(U, delays, out);
    return out;
}

void delay_columns(const Mat& U, const std::vector<Index>& delays, Mat& out) {
    check_delay_range(delays, U.cols(), U.rows());
    if (out.rows() != U.rows() || out.cols() != U.cols())
        throw ValueError("delay_columns: the output must have the shape of the signals");
    for (Index j = 0; j < U.cols(); ++j) {
        const Index d = delays[j];
        out.col(j).head(d).setZero();
        out.col(j).tail(U.rows() - d) = U.col(j).head(U.rows() - d);
    }
}

Vec simulate_miso(const Vec& Ap, const Mat& Bp, const Mat& U) {
    if (Bp.rows() != U.cols()) throw ValueError("U and Bp are not compatible");
    const Index n = U.rows();
    Vec total = Vec::Zero(n);
    if (U.cols() == 0) return total;
    const Index order = std::max(Ap.size(), Bp.cols()) - 1;
    Vec response(n), state(order < 0 ? 0 : order);
    for (Index k = 0; k < U.cols(); ++k) {
        const Vec b = Bp.row(k).transpose();
        state.setZero();
        lfilter(b, Ap, U.col(k).data(), 1, response.data(), 1, n, state);
        if (!response.allFinite()) return Vec::Constant(n, INFINITY);
        total += response;
    }
    return total;
}

namespace {

// Samples per work item of the FIR sums: a stretch of every signal and of the sums stays in cache.
constexpr Index kFirSamples = 2048;
// Terms added per pass over a stretch of the sums: a pass adds them to the stored sum one after
// the other, so the sums are those of one term per pass whatever the count; eight keep the AVX
// registers busy with fewer loads and stores of the sums.
constexpr int kTapsPerPass = 8;
static_assert(kTapsPerPass >= 1 &&
                  static_cast<std::size_t>(kTapsPerPass) <= std::size(fir::add_taps_by_count),
              "fir::add_terms takes at most as many terms as its table has entries");

// The nonzero terms c[i] x[t - delay - i] of an FIR filter, in the order of the coefficients.
struct FirTaps {
    std::vector<double> coef;
    std::vector<Index> lag;
};

FirTaps fir_taps(const Vec& c, Index delay, double sign) {
    FirTaps taps;
    for (Index i = 0; i < c.size(); ++i) {
        const double ci = sign * c[i];
        if (ci == 0.0) continue;
        taps.coef.push_back(ci);
        taps.lag.push_back(delay + i);
    }
    return taps;
}

// acc[t] += the terms of the filter for t in [begin, end), samples before the start of x counting
// as zero. Every sample's terms are added in the order of the coefficients, as one pass per term
// would add them, so the sums do not depend on the stretch; several terms are added per pass.
void add_fir(const FirTaps& taps, const double* x, Index begin, Index end, double* acc) {
    for (std::size_t g = 0; g < taps.coef.size(); g += kTapsPerPass) {
        const int count = static_cast<int>(std::min<std::size_t>(kTapsPerPass, taps.coef.size() - g));
        const double* coef = taps.coef.data() + g;
        const Index* lag = taps.lag.data() + g;
        // Before every term of the pass has a sample, add those that have one, term by term.
        const Index full = std::clamp(lag[count - 1], begin, end);
        for (Index t = begin; t < full; ++t)
            for (int k = 0; k < count; ++k)
                if (t >= lag[k]) acc[t] += coef[k] * x[t - lag[k]];
        if (processor_has_avx())
            fir::add_terms_wide(count, coef, lag, x, acc, full, end);
        else
            fir::add_terms(count, coef, lag, x, acc, full, end);
    }
}

// Calls work(begin, end) for consecutive stretches of n samples, on the worker threads.
template <class Work>
void for_each_stretch(Index n, const Work& work) {
    parallel_for((n + kFirSamples - 1) / kFirSamples, [&](Index item) {
        const Index begin = item * kFirSamples;
        work(begin, std::min(n, begin + kFirSamples));
    });
}

}  // namespace

Vec arx_prediction_errors(const Vec& Ap, const Mat& Bp, const Mat& U, const Vec& y) {
    return arx_prediction_errors(Ap, Bp, U, y, std::vector<Index>(static_cast<std::size_t>(U.cols()), 0));
}

Vec arx_prediction_errors(const Vec& Ap, const Mat& Bp, const Mat& U, const Vec& y,
                          const std::vector<Index>& delays) {
    check_delay_range(delays, U.cols(), U.rows());
    if (Ap.size() == 0) throw IndexError(index_error_text(0, 0, 0));
    if (Ap[0] != 1.0) throw ValueError("Ap must be monic");
    if (U.cols() != Bp.rows()) throw ValueError("U and Bp are not compatible");
    if (Bp.cols() == 0 && Bp.rows() > 0)
        throw ValueError("Parameter b is not a non-empty 1d array, since b.shape=(0,)!");
    const Index n = y.size();
    if (U.rows() != n)
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(n) + ",) (" +
                         std::to_string(U.rows()) + ",) ");
    const FirTaps output = fir_taps(Ap, 0, 1.0);
    std::vector<FirTaps> inputs;
    for (Index j = 0; j < Bp.rows(); ++j)
        inputs.push_back(fir_taps(Bp.row(j).transpose(), delays[static_cast<std::size_t>(j)], -1.0));
    Vec e = Vec::Zero(n);
    for_each_stretch(n, [&](Index begin, Index end) {
        add_fir(output, y.data(), begin, end, e.data());
        for (Index j = 0; j < Bp.rows(); ++j)
            add_fir(inputs[static_cast<std::size_t>(j)], U.col(j).data(), begin, end, e.data());
    });
    e.head(std::min(n, Ap.size() - 1)).setZero();
    return e;
}

Mat simulate_miso_models(const std::vector<Vec>& A, const std::vector<Mat>& B, const Mat& U,
                         const std::vector<Index>& delays) {
    check_delay_range(delays, U.cols(), U.rows());
    const auto models = static_cast<Index>(A.size());
    if (static_cast<Index>(B.size()) != models)
        throw ValueError("one numerator table per denominator is needed");
    // The numerators scaled by a[0], as lfilter scales them; one filter per model and input.
    std::vector<std::vector<FirTaps>> numerators(static_cast<std::size_t>(models));
    for (Index m = 0; m < models; ++m) {
        const Vec& a = A[static_cast<std::size_t>(m)];
        const Mat& b = B[static_cast<std::size_t>(m)];
        if (b.rows() != U.cols()) throw ValueError("U and Bp are not compatible");
        check_filter_coefficients(Vec::Ones(1), a);
        for (Index j = 0; j < b.rows(); ++j)
            numerators[static_cast<std::size_t>(m)].push_back(
                fir_taps(b.row(j).transpose() / a[0], delays[static_cast<std::size_t>(j)], 1.0));
    }
    const Index n = U.rows();
    Mat Y(n, models);
    for_each_stretch(n, [&](Index begin, Index end) {
        for (Index m = 0; m < models; ++m) {
            Y.col(m).segment(begin, end - begin).setZero();
            for (Index j = 0; j < U.cols(); ++j)
                add_fir(numerators[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)], U.col(j).data(),
                        begin, end, Y.col(m).data());
        }
    });
    // Then each sum through 1 / A, one model per thread.
    parallel_for(models, [&](Index m) {
        const Vec& Am = A[static_cast<std::size_t>(m)];
        const Vec a = Am.tail(Am.size() - 1) / Am[0];
        double* y = Y.col(m).data();
        for (Index t = 0; t < n; ++t) {
            double value = y[t];
            for (Index i = 0; i < std::min(a.size(), t); ++i) value -= a[i] * y[t - 1 - i];
            y[t] = value;
        }
        if (!Y.col(m).allFinite()) Y.col(m).setConstant(INFINITY);
    });
    return Y;
}

}  // namespace qx
