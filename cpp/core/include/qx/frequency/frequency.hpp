// Frequency-domain descriptions of signals and polynomial models, one section per source file: the
// lag windows (lag_windows.cpp), lag-window cross-spectra with their cache and the diagonal of the
// inverse spectrum matrix (cross_power.cpp), and responses of q^-1 polynomials on the unit circle
// (frequency_responses.cpp).
#pragma once

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

using Complex = std::complex<double>;

// ---- Lag windows -------------------------------------------------------------------------------

enum class LagWindow { hann, parzen, rectangular };

// "H"/"h", "P"/"p" or "R"/"r"; anything else raises ValueError "Window type not correct".
LagWindow parse_lag_window(const std::string& letter);

// Lags used for a request of `requested` lags over `samples` samples: at most round(samples / 3),
// then raised to the next odd number (a symmetric window needs a centre lag). Idempotent.
Index spectrum_lag_count(Index samples, Index requested);

// The weights W(0) .. W(lags - 1), W(0) not yet halved. A single lag gets the weight 1 whatever
// the window, so the spectrum falls back to the lag-0 covariance.
Vec lag_window(LagWindow window, Index lags);

// ---- Cross-spectra ----------------------------------------------------------------------------

// Blackman-Tukey estimate of the nu x nu spectrum matrix of the columns of U (N x nu) at the
// frequencies w (radians per sample), with the lag count of spectrum_lag_count(N, requested_lags):
//   Phi_ij(w) = sum_{|tau| < lags} W(|tau|) C_ij(tau) e^{-j w tau},
//   C_ij(tau) = (1/N) sum_t u_i(t) u_j(t + tau)   (no mean removal, samples beyond the data are 0).
// Row k, column i*nu + j holds Phi_ij(w[k]); the diagonal is real and column j*nu + i is the
// exact conjugate of column i*nu + j. The covariances are formed by FFT, so the cost grows as
// N log N rather than N * lags, and they equal those of Eigen::FFT's transforms bit for bit
// whatever the number of threads.
CMat cross_spectra(const Mat& U, Index requested_lags, const Vec& w, LagWindow window);

// Signals of `samples` values each, every one stored contiguously from its pointer: lets a caller
// hand over stretches of its own columns without gathering them into a matrix.
struct SignalColumns {
    std::vector<const double*> columns;
    Index samples = 0;
};

// cross_spectra of these signals as the columns of U.
CMat cross_spectra(const SignalColumns& U, Index requested_lags, const Vec& w, LagWindow window);

// Caches kept for the length of one call of a caller (the CVs of one identification, say), here and
// in the error bounds (MvSpectraCache), follow one rule:
// - Entries are keyed by the values that determine what they hold within that call: a signal's id
//   with the samples, lag count and window of its spectra here; the usable rows and the MVs' ids
//   in the bounds. Never by an address, nor by a hash of data that such a value determines. The
//   caller vouches that the same key means the same data as long as the cache keeps it; builds
//   with QX_CHECK_CACHE_KEYS (the sanitizers' build) check it on every reuse of a shared signal
//   and raise AssertionError where it fails.
// - A key is written only once the work it stands for is complete, so that an exception (an
//   interruption, a failed allocation) leaves no key over missing data.
// - Results are bit for bit those without the cache. A cache holds nothing beyond its own lifetime
//   and must not be used by two threads at once.
//
// The work that cross_spectra calls on partly the same signals share: the spectra of the shared
// signals, the lag sums of every pair of them, the cosine and sine tables of the frequencies and
// their products with the lag sums, and the transforms' tables and buffers, so that long records
// are not transformed, nor their buffers allocated, once per call.
class CrossSpectraCache {
public:
    CrossSpectraCache();
    ~CrossSpectraCache();
    CrossSpectraCache(CrossSpectraCache&&) noexcept;
    // A cache that keeps what `other` keeps (the same spectra, sums, tables and products under the
    // same keys), with buffers of its own.
    CrossSpectraCache(const CrossSpectraCache& other);
    CrossSpectraCache& operator=(CrossSpectraCache&&) noexcept;

    // Forgets every shared signal (the buffers stay for the next call): the caller's ids name
    // other data from now on.
    void forget_signals();

    struct State;

private:
    friend CMat cross_spectra(const SignalColumns&, Index, const Vec&, LagWindow, const std::vector<Index>&,
                              CrossSpectraCache&);
    std::unique_ptr<State> state_;
};

// cross_spectra with column c of U named ids[c]: a column with an id >= 0 is a shared signal whose
// spectrum and pair sums the cache keeps; -1 marks a column of this call only. Kept work counts
// only for calls with the same number of samples, lag count and window (others start afresh);
// among those, the caller vouches that an id names the same samples until it calls
// forget_signals. Ids must differ between columns.
CMat cross_spectra(const SignalColumns& U, Index requested_lags, const Vec& w, LagWindow window,
                   const std::vector<Index>& ids, CrossSpectraCache& cache);

// Row k: the diagonal of the inverse of the nu x nu matrix whose entry (i, j) is FIu(k, i*nu + j).
// ValueError "Dimension of FIu not compatible with nu" when FIu does not have nu*nu columns;
// LinAlgError "Singular matrix" when a matrix has an exactly zero pivot.
CMat inverse_spectrum_diagonal(const CMat& FIu, Index nu);

// ---- Polynomials on the unit circle -----------------------------------------------------------

// z = e^{j w} for every w.
CVec unit_circle(const Vec& w);

// c[0] z^(n-1) + ... + c[n-1] at every z by Horner's scheme (numpy.polyval's order); an empty c
// gives zeros. A q^-1 row of length n evaluated this way is z^(n-1) times its value at q = z.
CVec polyval(const Vec& c, const CVec& z);

// B / A at z = e^{j w} with both rows evaluated as stored: rows of unequal length are not
// padded, so the quotient carries the extra factor z^(len b - len a).
CVec rational_response(const Vec& b, const Vec& a, const Vec& w);

// Magnitude and unwrapped phase in degrees of rational_response. The phase is unwrapped as
// numpy.unwrap does, independently along consecutive runs of `run` values (the last axis of the
// caller's frequency array); w.size() must be a multiple of run unless w is empty.
struct Bode {
    Vec magnitude;
    Vec phase_degrees;
};
Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run);

// Responses B_k(e^{-j w}) / A(e^{-j w}) of a MISO model, one column per row of B (Nw x nu). The
// shorter of A and the rows of B is padded with trailing zeros first, so the quotient is the
// response of the q^-1 polynomials. A need not be monic.
CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w);

// bode and miso_frequency_response as the toolkit hands them out: with NumPy's RuntimeWarning of
// complex division when a denominator vanishes at a frequency and the response turns infinite.
Bode bode(const Vec& b, const Vec& a, const Vec& w, Index run, WarningSink& warnings);
CMat miso_frequency_response(const Vec& a, const Mat& B, const Vec& w, WarningSink& warnings);

}  // namespace qx
