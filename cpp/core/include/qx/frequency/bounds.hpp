// Upper error bounds on the frequency response of a high-order MISO ARX model and the grades drawn
// from them, plus the usable data rows that the low-order model selection shares with them.
#pragma once

#include <string>
#include <vector>

#include "qx/frequency/frequency.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// 0-based rows of the 1-based sample numbers of one CV's usable data, in their order. A number
// below 1 raises ValueError, one above n_rows IndexError (NumPy's text), so that no sample number
// wraps around or reaches past the data.
std::vector<Index> usable_rows(const IVec& samples, Index n_rows);

// The entries of v at the given rows.
Vec take_rows(const Vec& v, const std::vector<Index>& rows);

// Grades of a bound-to-response ratio: "A" up to 0.3 (0.33 for the future grade), "B" up to 0.6,
// "C" up to 0.95, "D" otherwise, NaN included.
char current_grade(double ratio);
char future_grade(double ratio);

struct ErrorBounds {
    std::string grade;         // one letter per MV
    IVec non_d;                // 1 where grade is not 'D'
    Mat bounds;                // Nw x nu 3-sigma bounds on |G_j(w) error|
    std::string grade_future;  // one letter per MV
    Mat bounds_future;         // equal to bounds
    Vec ratio_future;          // band ratio per MV, the value both grades come from
};

// Bounds and grades of the model y = sum_j B_j/A u_j(t - delays[j]) + e/A for one CV:
//   Ah: monic A row (order HiOrd = size - 1), Bh: nu x nb B rows, Gh: Nw x nu responses B_j/A,
//   U: N x nu MVs (undelayed), y: the CV (N), w: Nw grid frequencies, delays: nu dead times,
//   samples: 1-based numbers of the CV's usable samples.
// The bound on MV j at w is 3 sqrt(r lam / |A(w)|^2 |[Phi(w)^-1]_jj|), with Phi the Parzen-window
// spectrum matrix of (u, residual) over the usable samples less the first 40, lam the residual's
// sample variance and r = HiOrd / Nbnd (Nbnd + dM) / (Nbnd - dM) the small-sample variance factor
// (Nbnd = min(Ns, 10000) usable samples, dM = HiOrd (nu + 1) parameters). Grades come from
// sum(bounds) / sum(|Gh|) over grid points 100 .. 159.
// Throws ValueError "Not enough data after discarding first 40 samples." (Ns <= 40), LinAlgError
// "Singular matrix" (a singular spectrum matrix), ValueError "Not enough data relative to model
// order." (Ns <= HiOrd, then Nbnd <= dM), besides the prediction-error checks on Ah, Bh, U, y.
ErrorBounds upper_error_bounds(const Vec& Ah, const Mat& Bh, const CMat& Gh, const Mat& U, const Vec& y,
                               const Vec& w, const std::vector<Index>& delays, const IVec& samples);

// The MVs' share of the bounds' spectra that the CVs of one identification share: the spectra of the
// MVs and the lag sums of every MV pair, kept under the CV's usable rows and the MVs' ids by the rule
// of the per-call caches (frequency.hpp), for the next CV with the same usable rows (others start
// afresh). Kept by the caller for the length of its run.
class MvSpectraCache {
public:
    MvSpectraCache() = default;
    // A cache that keeps what `other` keeps, with work buffers of its own: the CVs of another
    // thread start from the work of one CV.
    MvSpectraCache(const MvSpectraCache& other) : rows_(other.rows_), spectra_(other.spectra_) {}
    MvSpectraCache(MvSpectraCache&&) noexcept = default;
    MvSpectraCache& operator=(MvSpectraCache&&) noexcept = default;

    // Forms and keeps what upper_error_bounds with this cache, these MVs (U, ids mv_ids) and these
    // usable samples keeps, before any such call: the spectra of the MVs, the lag sums of every
    // pair of them and their products with the frequencies' tables, in the layout of columns the
    // bounds use. Nothing when the samples are too few for a spectrum (the bounds refuse those).
    void prepare(const Mat& U, const Vec& w, const IVec& samples, const std::vector<Index>& mv_ids);

private:
    friend ErrorBounds upper_error_bounds(const Vec&, const CMat&, const Mat&, const Vec&, const Vec&,
                                          const IVec&, const Vec&, const std::vector<Index>&,
                                          MvSpectraCache*, const IntervalRestarts&);
    // The Parzen-window spectra of `signals`, the MVs named mv_ids and then the residual, over a CV
    // whose usable rows are `rows`.
    CMat spectra(const SignalColumns& signals, const std::vector<Index>& rows, Index lags, const Vec& w,
                 const std::vector<Index>& mv_ids);

    std::vector<Index> rows_;  // the usable rows the kept work was done for; empty: none
    CrossSpectraCache spectra_;
    Mat gathered_;  // the signals at rows that are not consecutive, a buffer reused from CV to CV
};

// upper_error_bounds with the model's prediction errors given, through which alone Bh and the
// delays enter: residual must be arx_prediction_errors(Ah, Bh, U, y, delays), whose checks the
// caller has then made. With a cache, column j of U is the MV named mv_ids[j] (distinct ids, one per
// column): the caller vouches that, for the life of the cache, an MV's values at the usable samples
// follow from its name and the usable samples (in one identification, the record's column
// high-passed over the CV's usable intervals, which the usable samples determine). Results are bit
// for bit those of the call without the cache. With restarts.prediction > 0, the first that many
// prediction errors of every usable interval after the first count as zero in the spectra (their
// rows stay, so the MVs' spectra do not change) and are left out of the residual variance.
ErrorBounds upper_error_bounds(const Vec& Ah, const CMat& Gh, const Mat& U, const Vec& y, const Vec& w,
                               const IVec& samples, const Vec& residual,
                               const std::vector<Index>& mv_ids = {}, MvSpectraCache* cache = nullptr,
                               const IntervalRestarts& restarts = {});

}  // namespace qx
