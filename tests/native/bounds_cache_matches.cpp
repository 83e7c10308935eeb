// The error bounds of a run of CVs that share the MVs' spectra and lag sums through one cache must
// equal, bit for bit, the bounds of each CV computed alone, however the CVs change what the cache
// holds: the same usable samples again, other usable samples (over which the MVs take other values,
// as the identification high-passes them over the usable intervals), usable samples that agree only
// past the spectra's start-up, fewer MVs, another lag count. Runs at several record lengths sweep
// the lag count, and so the depth of the lag-to-frequency products, across Eigen's depth blocks of
// those products, and the MV counts across the ways the formed columns fill the product's panels.
// The low-order model from given prediction errors must equal the one that computes them.
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "checks.hpp"
#include "drivers/identify_steps.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/errors.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/frequency/loworder.hpp"
#include "qx/numerics/product_blocking.hpp"

namespace checks {

namespace {

constexpr qx::Index kMvs = 20;

// One CV of a run: its MVs (columns of the plant's, with their names), its usable samples, its noise.
struct CvCase {
    const char* what;
    std::vector<qx::Index> mvs;
    qx::Index gap_begin, gap_end;  // 1-based samples left out, none when equal
    double noise_scale;
    qx::Index order;  // of the model, which sets the lag count through the usable samples only
};

const std::vector<qx::Index> kTwentyMvs = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                           10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// A run of CVs through one cache, on a record long enough for the lag count (samples / 30) to exceed
// the products' depth blocks.
constexpr qx::Index kRunSamples = 24000;
const CvCase kRun[] = {
    {"first CV", {0, 1, 2}, 0, 0, 0.1, 4},
    {"same samples, other CV", {0, 1, 2}, 0, 0, 0.3, 4},
    {"other usable samples", {0, 1, 2}, 700, 1300, 0.1, 4},
    {"as many usable samples, other ones", {0, 1, 2}, 1000, 1600, 0.2, 4},
    // Samples 1-20 and 31 on, then 11 on: past the first 40 the same rows, other intervals.
    {"usable samples from 31 on after a start", {0, 1, 2}, 21, 31, 0.2, 4},
    {"the same samples past the start-up, another start", {0, 1, 2}, 1, 11, 0.2, 4},
    {"back to all samples, two MVs", {0, 2}, 0, 0, 0.2, 3},
    {"all three MVs again", {0, 1, 2}, 0, 0, 0.5, 5},
    // Twenty MVs: the spectra's products of the MV pairs are kept as well (231 columns, of which
    // the residual's are the last 21, not a whole number of 4-column panels from the start).
    {"twenty MVs", kTwentyMvs, 0, 0, 0.1, 4},
    {"twenty MVs, other CV", kTwentyMvs, 0, 0, 0.3, 4},
    {"twenty MVs, other order", kTwentyMvs, 0, 0, 0.2, 6},
    {"nineteen MVs, other order",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19},
     0,
     0,
     0.2,
     6},
    {"twenty MVs, a gap", kTwentyMvs, 5000, 9000, 0.1, 4},
};

// Runs at other record lengths, all samples usable. The lag count is round(samples / 30), odd, but
// at least 201 and at most a third of the samples past the start-up; Eigen's depth block of these
// products is at most 760 lags (with the cache sizes the core fixes), and a longer product's depth
// is split into blocks of equal size but the last.
struct SweepLength {
    qx::Index samples, lags, depth_blocks;
};
const SweepLength kSweep[] = {
    {600, 187, 1},     // fewer lags than the usual least, limited by the samples
    {6000, 201, 1},    // the least lag count
    {22770, 759, 1},   // one block of the largest depth
    {22830, 761, 2},   // just past it
    {45630, 1521, 3},  // three blocks
};
// The MV counts of each sweep run, each twice (a CV that fills the cache, one that reuses it): the
// columns formed after the kept MV pairs' products are 6, 7, 9 and 8, every remainder of a 4-column
// panel.
const qx::Index kSweepMvCounts[] = {3, 3, 4, 4, 5, 5, 7, 7};
constexpr qx::Index kSweepOrder = 4;

template <class Matrix>
void expect_same(Failures& failures, const Matrix& got, const Matrix& expected, const std::string& what) {
    if (got.rows() != expected.rows() || got.cols() != expected.cols())
        failures.add(what + ": shapes differ");
    else
        failures.expect_same_bits(got.data(), expected.data(), static_cast<std::size_t>(got.size()), what);
}

// Switching levels with a little noise, one column per MV.
qx::Mat plant_mvs(qx::Index samples, std::mt19937_64& generator) {
    std::normal_distribution<double> normal;
    qx::Mat mvs(samples, kMvs);
    for (qx::Index j = 0; j < kMvs; ++j) {
        double level = 1.0;
        for (qx::Index t = 0; t < samples; ++t) {
            if (normal(generator) > 1.8) level = -level;
            mvs(t, j) = level + 0.05 * normal(generator);
        }
    }
    return mvs;
}

// The MVs of a CV, whose values follow from their names and the usable samples, as they do in an
// identification: the same name over other usable samples takes other values.
qx::Mat cv_mvs(const qx::Mat& plant, const CvCase& cv) {
    const qx::Index nu = static_cast<qx::Index>(cv.mvs.size());
    const double shift = 1e-4 * static_cast<double>(cv.gap_begin) + 1e-5 * static_cast<double>(cv.gap_end);
    qx::Mat U(plant.rows(), nu);
    for (qx::Index i = 0; i < nu; ++i)
        U.col(i) = plant.col(cv.mvs[static_cast<std::size_t>(i)]).array() + shift;
    return U;
}

// The model of a CV, its output with noise, and its usable samples.
struct CvData {
    qx::Vec Ah;
    qx::Mat Bh;
    std::vector<qx::Index> delays;
    qx::Vec y;
    qx::IVec samples;
};

CvData cv_data(const qx::Mat& U, const CvCase& cv, std::mt19937_64& generator) {
    std::normal_distribution<double> normal;
    const qx::Index nu = U.cols(), n = U.rows();
    CvData d;
    d.Ah = qx::Vec::Zero(cv.order + 1);
    d.Ah[0] = 1.0;
    d.Ah[1] = -0.6;
    d.Bh = qx::Mat::Zero(nu, cv.order + 1);
    for (qx::Index i = 0; i < nu; ++i) d.Bh(i, 1) = 0.3 + 0.1 * static_cast<double>(i);
    d.delays.assign(static_cast<std::size_t>(nu), 1);
    d.y = qx::simulate_miso(d.Ah, d.Bh, qx::delay_columns(U, d.delays));
    for (qx::Index t = 0; t < n; ++t) d.y[t] += cv.noise_scale * normal(generator);
    std::vector<std::int64_t> kept;
    for (qx::Index s = 1; s <= n; ++s)
        if (s < cv.gap_begin || s >= cv.gap_end) kept.push_back(s);
    d.samples = Eigen::Map<const qx::IVec>(kept.data(), static_cast<qx::Index>(kept.size()));
    return d;
}

// The bounds of one CV through the cache against those computed alone; returns the latter.
qx::ErrorBounds expect_bounds_match(Failures& failures, const qx::Mat& U, const CvData& d,
                                    const std::vector<qx::Index>& mvs, qx::MvSpectraCache& cache,
                                    const std::string& what) {
    const qx::Vec w = qx::identification_grid();
    const qx::CMat G = qx::miso_frequency_response(d.Ah, d.Bh, w);
    const qx::ErrorBounds alone = qx::upper_error_bounds(d.Ah, d.Bh, G, U, d.y, w, d.delays, d.samples);
    const qx::Vec residual = qx::arx_prediction_errors(d.Ah, d.Bh, U, d.y, d.delays);
    const qx::ErrorBounds shared =
        qx::upper_error_bounds(d.Ah, G, U, d.y, w, d.samples, residual, mvs, &cache);
    expect_same(failures, shared.bounds, alone.bounds, what + "bounds");
    expect_same(failures, shared.ratio_future, alone.ratio_future, what + "ratios");
    if (shared.grade != alone.grade) failures.add(what + "grades");
    return alone;
}

// Some of these synthetic models have no low-order fit: both ways must then fail alike.
void expect_low_order_match(Failures& failures, const qx::Mat& U, const CvData& d,
                            const qx::ErrorBounds& bounds, const std::string& what) {
    const qx::Vec w = qx::identification_grid();
    const qx::Index nlo = qx::low_order_grid_points;
    const qx::Vec residual = qx::arx_prediction_errors(d.Ah, d.Bh, U, d.y, d.delays);
    const auto low_order = [&](bool given_residual) -> std::variant<qx::LowOrderModel, std::string> {
        try {
            const qx::Mat top = bounds.bounds.topRows(nlo);
            return given_residual ? qx::low_order_model(d.Ah, d.Bh, U, d.y, d.delays, d.samples, top,
                                                        w.head(nlo), false, residual)
                                  : qx::low_order_model(d.Ah, d.Bh, U, d.y, d.delays, d.samples, top,
                                                        w.head(nlo), false);
        } catch (const qx::Error& e) {
            return std::string(e.what());
        }
    };
    const auto low = low_order(false), low_given = low_order(true);
    if (low.index() != low_given.index()) {
        failures.add(what + "low-order: only one way fails");
    } else if (low.index() == 1) {
        if (std::get<1>(low) != std::get<1>(low_given)) failures.add(what + "low-order errors");
    } else {
        expect_same(failures, std::get<0>(low_given).A, std::get<0>(low).A, what + "low-order A");
        expect_same(failures, std::get<0>(low_given).B, std::get<0>(low).B, what + "low-order B");
    }
}

// Whether the sweep still crosses what it is meant to: the lag counts it expects, split into the
// expected number of depth blocks by Eigen's blocking of these products.
void expect_sweep_crosses_depth_blocks(Failures& failures) {
    const qx::Index rows = qx::identification_grid().size();
    for (const SweepLength& length : kSweep) {
        const qx::Index lags = qx::spectrum_lag_count(
            length.samples - 40,
            std::max<qx::Index>(
                static_cast<qx::Index>(std::nearbyint(static_cast<double>(length.samples) / 30.0)), 200));
        qx::Index depth = lags, m = rows, n = 36;
        Eigen::internal::computeProductBlockingSizes<double, double>(depth, m, n);
        const qx::Index blocks = (lags + depth - 1) / depth;
        if (lags != length.lags || blocks != length.depth_blocks)
            failures.add("sweep of " + std::to_string(length.samples) + " samples: " + std::to_string(lags) +
                         " lags in " + std::to_string(blocks) + " depth blocks, not " +
                         std::to_string(length.lags) + " in " + std::to_string(length.depth_blocks));
    }
}

}  // namespace

int bounds_cache_matches() {
    qx::use_fixed_product_blocking();
    Failures failures;
    expect_sweep_crosses_depth_blocks(failures);
    std::mt19937_64 generator(11);
    const qx::Mat plant = plant_mvs(kSweep[std::size(kSweep) - 1].samples, generator);

    qx::MvSpectraCache cache;
    for (const CvCase& cv : kRun) {
        const qx::Mat U = cv_mvs(plant.topRows(kRunSamples), cv);
        const CvData d = cv_data(U, cv, generator);
        const std::string what = std::string(cv.what) + ": ";
        const qx::ErrorBounds alone = expect_bounds_match(failures, U, d, cv.mvs, cache, what);
        expect_low_order_match(failures, U, d, alone, what);
    }

    for (const SweepLength& length : kSweep) {
        qx::MvSpectraCache sweep_cache;
        for (std::size_t c = 0; c < std::size(kSweepMvCounts); ++c) {
            std::vector<qx::Index> mvs(static_cast<std::size_t>(kSweepMvCounts[c]));
            for (std::size_t i = 0; i < mvs.size(); ++i) mvs[i] = static_cast<qx::Index>(i);
            const CvCase cv{"", mvs, 0, 0, 0.1 + 0.1 * static_cast<double>(c % 2), kSweepOrder};
            const qx::Mat U = cv_mvs(plant.topRows(length.samples), cv);
            const CvData d = cv_data(U, cv, generator);
            expect_bounds_match(failures, U, d, mvs, sweep_cache,
                                std::to_string(length.samples) + " samples, CV " + std::to_string(c) +
                                    " with " + std::to_string(mvs.size()) + " MVs: ");
        }
    }
    return failures.count();
}

}  // namespace checks
