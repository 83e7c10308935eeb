// A cross-spectra call that stops part-way, as Ctrl-C stops it, must leave its cache keying no
// missing data: the next call through the cache equals the call without one, bit for bit. Each case
// interrupts a call at the start of its first parallel loop, which, by what the cache already
// holds, is the loop of another stage: the transforms of a new signal, the cosine and sine tables of
// other frequencies, the products of kept tables and lag sums. A build that checks the caches' keys
// also refuses an id given again for other samples.
#include <chrono>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

constexpr qx::Index kSamples = 20000, kSignals = 4, kLags = 201;

struct Stop {};

void stop_now() { throw Stop{}; }

// A complete call on the first `before` signals (ids 0 ..) at the grid's frequencies fills the cache;
// a call on the first `signals` signals, at other frequencies or the grid's, is interrupted; the call
// on those signals at the grid's frequencies that follows must not take anything it left behind.
struct InterruptCase {
    const char* stage;
    qx::Index before, signals;
    bool other_frequencies;
};

const InterruptCase kCases[] = {
    {"transforms of a new signal", kSignals - 1, kSignals, false},
    {"tables of other frequencies", kSignals, kSignals, true},
    {"products of kept tables and sums", kSignals, kSignals, false},
};

qx::SignalColumns first_signals(const qx::Mat& U, qx::Index count) {
    qx::SignalColumns signals{{}, U.rows()};
    for (qx::Index j = 0; j < count; ++j) signals.columns.push_back(U.col(j).data());
    return signals;
}

std::vector<qx::Index> ids_of(qx::Index count) {
    std::vector<qx::Index> ids(static_cast<std::size_t>(count));
    for (qx::Index j = 0; j < count; ++j) ids[static_cast<std::size_t>(j)] = j;
    return ids;
}

// cross_spectra through the cache with an interrupt check that is due when the call's first
// parallel loop starts; whether it stopped the call.
bool interrupted_call(const qx::SignalColumns& signals, const qx::Vec& w, qx::CrossSpectraCache& cache) {
    const qx::ScopedInterruptCheck check(stop_now);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the checks' polling interval
    try {
        qx::cross_spectra(signals, kLags, w, qx::LagWindow::parzen, ids_of(signals.columns.size()), cache);
    } catch (const Stop&) {
        return true;
    }
    return false;
}

}  // namespace

int spectra_cache_keys() {
    Failures failures;
    std::mt19937_64 generator(5);
    std::normal_distribution<double> normal;
    qx::Mat U(kSamples, kSignals);
    for (qx::Index t = 0; t < kSamples; ++t)
        for (qx::Index j = 0; j < kSignals; ++j)
            U(t, j) = normal(generator) + (t > 0 ? 0.5 * U(t - 1, j) : 0.0);
    const qx::Vec grid = qx::identification_grid(), other = qx::Vec::LinSpaced(200, 0.001, 3.0);

    for (const InterruptCase& c : kCases) {
        const std::string what = std::string(c.stage) + ": ";
        qx::CrossSpectraCache cache;
        const qx::SignalColumns before = first_signals(U, c.before), signals = first_signals(U, c.signals);
        qx::cross_spectra(before, kLags, grid, qx::LagWindow::parzen, ids_of(c.before), cache);
        if (!interrupted_call(signals, c.other_frequencies ? other : grid, cache))
            failures.add(what + "the call was not interrupted");
        const qx::CMat expected = qx::cross_spectra(signals, kLags, grid, qx::LagWindow::parzen);
        const qx::CMat got =
            qx::cross_spectra(signals, kLags, grid, qx::LagWindow::parzen, ids_of(c.signals), cache);
        if (got.rows() != expected.rows() || got.cols() != expected.cols())
            failures.add(what + "shapes differ");
        else
            failures.expect_same_bits(reinterpret_cast<const double*>(got.data()),
                                      reinterpret_cast<const double*>(expected.data()),
                                      2 * static_cast<std::size_t>(got.size()), what + "spectra");
    }
#ifdef QX_CHECK_CACHE_KEYS
    // A checked build holds an id to the samples it was kept for: the same id for other samples is
    // the caller's broken promise, refused before the cache serves the other samples' work.
    qx::CrossSpectraCache cache;
    qx::cross_spectra(first_signals(U, 2), kLags, grid, qx::LagWindow::parzen, ids_of(2), cache);
    qx::SignalColumns swapped = first_signals(U, 2);
    std::swap(swapped.columns[0], swapped.columns[1]);
    try {
        qx::cross_spectra(swapped, kLags, grid, qx::LagWindow::parzen, ids_of(2), cache);
        failures.add("an id given for other samples was served from the cache");
    } catch (const qx::AssertionError&) {
    }
#endif
    return failures.count();
}

}  // namespace checks
