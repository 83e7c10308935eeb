#include "qx/frequency/bounds.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "qx/errors.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// The lag window grows with the data as Ns / 30 but is never shorter than this.
constexpr Index kMinSpectrumLags = 200;
// Samples at the start of the usable data left out of the spectra (the model's start-up).
constexpr Index kSpectrumSkip = 40;
// The variance factor counts at most this many samples, so long records keep a finite bound.
constexpr Index kMaxBoundSamples = 10000;
// Grid points 100 .. 159 (the first 60 logarithmic points of the identification grid) grade a model.
constexpr Index kBandFirst = 100, kBandEnd = 160;

// Sum over the grading band of one column of a table, in NumPy's order.
template <class Value>
double band_sum(Index band_end, Value&& value) {
    Vec band(std::max<Index>(band_end - kBandFirst, 0));
    for (Index f = 0; f < band.size(); ++f) band[f] = value(kBandFirst + f);
    return pairwise_sum(band);
}

// The prediction errors as the spectra read them: the first `prediction` of every usable interval
// after the first read the gap before it, so they are zeros, their rows kept.
Vec restarted_residual(const Vec& residual, const std::vector<Index>& rows, Index prediction) {
    Vec restarted = residual;
    const std::vector<Index> past_startup = positions_after_startups(rows, 0, prediction);
    std::size_t next = 0;
    for (Index i = 0; i < static_cast<Index>(rows.size()); ++i) {
        if (next < past_startup.size() && past_startup[next] == i) {
            ++next;
            continue;
        }
        restarted[rows[static_cast<std::size_t>(i)]] = 0.0;
    }
    return restarted;
}

// The signals of the joint spectrum, the MVs and then the residual Eh, at the usable rows past the
// start-up, which count as one continuous record. Consecutive rows are read where they lie, others
// gathered into `gathered` first.
SignalColumns spectrum_signals(const Mat& U, const Vec& Eh, const std::vector<Index>& rows, Mat& gathered) {
    const Index nu = U.cols(), Ns = static_cast<Index>(rows.size()), kept = Ns - kSpectrumSkip;
    bool consecutive = true;
    for (Index i = kSpectrumSkip + 1; i < Ns && consecutive; ++i) consecutive = rows[i] == rows[i - 1] + 1;
    SignalColumns signals{{}, kept};
    for (Index j = 0; j <= nu; ++j) {
        const double* source = j < nu ? U.col(j).data() : Eh.data();
        if (consecutive) {
            signals.columns.push_back(source + rows[kSpectrumSkip]);
            continue;
        }
        if (j == 0) gathered.resize(kept, nu + 1);
        for (Index i = kSpectrumSkip; i < Ns; ++i) gathered(i - kSpectrumSkip, j) = source[rows[i]];
        signals.columns.push_back(gathered.col(j).data());
    }
    return signals;
}

// Lags of the joint spectrum over Ns usable samples.
Index spectrum_lags(Index Ns) {
    return std::max(static_cast<Index>(std::nearbyint(static_cast<double>(Ns) / 30.0)), kMinSpectrumLags);
}

// The residual's sample variance over the usable rows from the model's start-up on, leaving out
// the restarted prediction errors of later intervals.
double residual_variance(const Vec& Eh, const std::vector<Index>& rows, Index hi_ord, bool restarting,
                         Index prediction) {
    const Index Ns = static_cast<Index>(rows.size());
    const Index lam_start = std::max<Index>(hi_ord - 1, 0);
    Vec kept_residual;
    if (restarting) {
        const std::vector<Index> counted = positions_after_startups(rows, lam_start, prediction);
        kept_residual.resize(static_cast<Index>(counted.size()));
        for (std::size_t i = 0; i < counted.size(); ++i)
            kept_residual[static_cast<Index>(i)] = Eh[rows[static_cast<std::size_t>(counted[i])]];
    } else {
        kept_residual.resize(Ns - lam_start);
        for (Index i = lam_start; i < Ns; ++i) kept_residual[i - lam_start] = Eh[rows[i]];
    }
    return numpy_var(kept_residual, 1);
}

// 3 sqrt(r lam / |A(w)|^2 |[Phi(w)^-1]_jj|) at every grid point f and MV j, with r = nN_ratio and
// 1 / A(w) = noise_response[f].
Mat bound_table(const CVec& noise_response, const CMat& inverse_diagonal, double lam, double nN_ratio,
                Index nu) {
    const Index nw = noise_response.size();
    Mat bounds(nw, nu);
    for (Index f = 0; f < nw; ++f) {
        const double Atf = std::hypot(noise_response[f].real(), noise_response[f].imag());
        const double FIv = Atf * Atf * lam;
        for (Index j = 0; j < nu; ++j) {
            const Complex d = inverse_diagonal(f, j);
            bounds(f, j) = 3.0 * std::sqrt(nN_ratio * FIv * std::hypot(d.real(), d.imag()));
        }
    }
    return bounds;
}

// Grades every MV by its ratio of bounds to responses over the grading band.
void grade_bounds(const CMat& Gh, Index nu, ErrorBounds& r) {
    const Index band_end = std::min(r.bounds.rows(), kBandEnd);
    if (band_end > kBandFirst && Gh.rows() < band_end)
        throw IndexError(index_error_text(Gh.rows(), 0, Gh.rows()));
    if (Gh.cols() < nu) throw IndexError(index_error_text(Gh.cols(), 1, Gh.cols()));
    r.grade.assign(nu, ' ');
    r.grade_future.assign(nu, ' ');
    r.non_d = IVec::Ones(nu);
    r.ratio_future.resize(nu);
    for (Index j = 0; j < nu; ++j) {
        const double bound_sum = band_sum(band_end, [&](Index f) { return r.bounds(f, j); });
        const double response_sum =
            band_sum(band_end, [&](Index f) { return std::hypot(Gh(f, j).real(), Gh(f, j).imag()); });
        const double ratio = bound_sum / response_sum;
        r.grade[j] = current_grade(ratio);
        if (r.grade[j] == 'D') r.non_d[j] = 0;
        r.grade_future[j] = future_grade(ratio);
        r.ratio_future[j] = ratio;
    }
}

}  // namespace

std::vector<Index> usable_rows(const IVec& samples, Index n_rows) {
    std::vector<Index> rows(samples.size());
    for (Index i = 0; i < samples.size(); ++i) {
        const auto s = samples[i];
        if (s < 1)
            throw ValueError("SlSampk holds the sample number " + std::to_string(s) +
                             "; sample numbers start at 1");
        if (s > n_rows) throw IndexError(index_error_text(s - 1, 0, n_rows));
        rows[i] = s - 1;
    }
    return rows;
}

Vec take_rows(const Vec& v, const std::vector<Index>& rows) {
    Vec out(static_cast<Index>(rows.size()));
    for (Index i = 0; i < out.size(); ++i) out[i] = v[rows[i]];
    return out;
}

// Written as chains of "<=" so that a NaN ratio falls through to "D".
char current_grade(double ratio) {
    if (ratio <= 0.3) return 'A';
    if (ratio <= 0.6) return 'B';
    if (ratio <= 0.95) return 'C';
    return 'D';
}

char future_grade(double ratio) {
    if (ratio <= 0.33) return 'A';
    if (ratio <= 0.6) return 'B';
    if (ratio <= 0.95) return 'C';
    return 'D';
}

ErrorBounds upper_error_bounds(const Vec& Ah, const Mat& Bh, const CMat& Gh, const Mat& U, const Vec& y,
                               const Vec& w, const std::vector<Index>& delays, const IVec& samples) {
    // Residuals over the whole record: samples in excluded intervals serve as regressors too.
    return upper_error_bounds(Ah, Gh, U, y, w, samples, arx_prediction_errors(Ah, Bh, U, y, delays));
}

// The MVs' work holds for the CVs whose usable rows are these (the MVs' values follow from them);
// the residual is each CV's own. The rows are kept once the spectra are complete.
CMat MvSpectraCache::spectra(const SignalColumns& signals, const std::vector<Index>& rows, Index lags,
                             const Vec& w, const std::vector<Index>& mv_ids) {
    const bool same_rows = rows == rows_;
    if (!same_rows) {
        spectra_.forget_signals();
        rows_.clear();
    }
    std::vector<Index> ids(mv_ids);
    ids.push_back(-1);
    CMat joint = cross_spectra(signals, lags, w, LagWindow::parzen, ids, spectra_);
    if (!same_rows) rows_ = rows;
    return joint;
}

void MvSpectraCache::prepare(const Mat& U, const Vec& w, const IVec& samples, const std::vector<Index>& mv_ids) {
    if (static_cast<Index>(mv_ids.size()) != U.cols())
        throw ValueError("MvSpectraCache::prepare: one id per MV is needed");
    const std::vector<Index> rows = usable_rows(samples, U.rows());
    const auto Ns = static_cast<Index>(rows.size());
    if (Ns <= kSpectrumSkip) return;
    // The residual's column takes part as in the bounds (its work is never kept), so that the
    // products are kept for the columns' layout of the bounds' own calls.
    const Vec no_residual = Vec::Zero(U.rows());
    const SignalColumns signals = spectrum_signals(U, no_residual, rows, gathered_);
    spectra(signals, rows, spectrum_lags(Ns), w, mv_ids);
}

ErrorBounds upper_error_bounds(const Vec& Ah, const CMat& Gh, const Mat& U, const Vec& y, const Vec& w,
                               const IVec& samples, const Vec& residual, const std::vector<Index>& mv_ids,
                               MvSpectraCache* cache, const IntervalRestarts& restarts) {
    const Index nu = U.cols();
    const Index hi_ord = Ah.size() - 1;
    const Index dM = hi_ord * (nu + 1);
    if (residual.size() != y.size() || U.rows() != y.size())
        throw ValueError("upper_error_bounds: the prediction errors must have one entry per sample of y");
    if (cache != nullptr && static_cast<Index>(mv_ids.size()) != nu)
        throw ValueError("upper_error_bounds: one id per MV is needed");
    const std::vector<Index> rows = usable_rows(samples, U.rows());
    const Index Ns = static_cast<Index>(rows.size());
    const bool restarting = restarts.prediction > 0 && several_intervals(rows);
    const Vec restarted = restarting ? restarted_residual(residual, rows, restarts.prediction) : Vec();
    const Vec& Eh = restarting ? restarted : residual;
    if (Ns <= kSpectrumSkip) throw ValueError("Not enough data after discarding first 40 samples.");

    Mat own_gathered;
    const SignalColumns signals =
        spectrum_signals(U, Eh, rows, cache != nullptr ? cache->gathered_ : own_gathered);
    const Index lags = spectrum_lags(Ns);
    const CMat spectra = cache != nullptr ? cache->spectra(signals, rows, lags, w, mv_ids)
                                          : cross_spectra(signals, lags, w, LagWindow::parzen);
    const CMat inverse_diagonal = inverse_spectrum_diagonal(spectra, nu + 1);

    // 1 / |A(e^jw)|: the noise model of the ARX fit.
    Vec one = Vec::Zero(Ah.size());
    one[0] = 1.0;
    const CVec noise_response = rational_response(one, Ah, w);

    if (Ns <= hi_ord) throw ValueError("Not enough data relative to model order.");
    const Index Nbnd = std::min(Ns, kMaxBoundSamples);
    // With no more samples than parameters the variance factor has no meaning (a division by zero
    // or the root of a negative number).
    if (Nbnd <= dM) throw ValueError("Not enough data relative to model order.");

    const double lam = residual_variance(Eh, rows, hi_ord, restarting, restarts.prediction);
    const double n_bnd = static_cast<double>(Nbnd), d_m = static_cast<double>(dM);
    const double nN_ratio = static_cast<double>(hi_ord) / n_bnd * (n_bnd + d_m) / (n_bnd - d_m);

    ErrorBounds r;
    r.bounds = bound_table(noise_response, inverse_diagonal, lam, nN_ratio, nu);
    r.bounds_future = r.bounds;
    grade_bounds(Gh, nu, r);
    return r;
}

}  // namespace qx
