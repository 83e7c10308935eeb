// The error bounds of a run of CVs that share the MVs' spectra and lag sums through one cache must
// equal, bit for bit, the bounds of each CV computed alone, however the CVs change what the cache
// holds: the same usable samples again, other usable samples, fewer MVs, an MV whose values changed
// under the same name, another lag count. The low-order model from given prediction errors must
// equal the one that computes them.
#include <cmath>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "checks.hpp"
#include "qx/bounds.hpp"
#include "qx/errors.hpp"
#include "qx/frequency.hpp"
#include "qx/identify.hpp"
#include "qx/loworder.hpp"
#include "qx/misosim.hpp"

namespace checks {

namespace {

// Long enough for the lag count (kSamples / 30) to exceed the products' depth blocks.
constexpr qx::Index kSamples = 24000, kMvs = 20;

// One CV of the run: its MVs (columns of the plant's, with their names), its usable samples, its noise.
struct CvCase {
    const char* what;
    std::vector<qx::Index> mvs;
    qx::Index gap_begin, gap_end;  // 1-based samples left out, none when equal
    double noise_scale;
    bool changed_mv;  // MV 1 takes other values under the same name
    qx::Index order;  // of the model, which sets the lag count through the usable samples only
};

const CvCase kRun[] = {
    {"first CV", {0, 1, 2}, 0, 0, 0.1, false, 4},
    {"same samples, other CV", {0, 1, 2}, 0, 0, 0.3, false, 4},
    {"an MV changed under its name", {0, 1, 2}, 0, 0, 0.1, true, 4},
    {"other usable samples", {0, 1, 2}, 700, 1300, 0.1, true, 4},
    {"as many usable samples, other ones", {0, 1, 2}, 1000, 1600, 0.2, true, 4},
    {"back to all samples, two MVs", {0, 2}, 0, 0, 0.2, true, 3},
    {"all three MVs again", {0, 1, 2}, 0, 0, 0.5, true, 5},
    // Twenty MVs: the spectra's products of the MV pairs are kept as well (231 columns, of which
    // the residual's are the last 21, not a whole number of 4-column panels from the start).
    {"twenty MVs",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     0,
     0,
     0.1,
     true,
     4},
    {"twenty MVs, other CV",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     0,
     0,
     0.3,
     true,
     4},
    {"twenty MVs, other order",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     0,
     0,
     0.2,
     true,
     6},
    {"nineteen MVs, other order",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19},
     0,
     0,
     0.2,
     true,
     6},
    {"twenty MVs, a gap",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     5000,
     9000,
     0.1,
     true,
     4},
};

template <class Matrix>
void expect_same(Failures& failures, const Matrix& got, const Matrix& expected, const std::string& what) {
    if (got.rows() != expected.rows() || got.cols() != expected.cols())
        failures.add(what + ": shapes differ");
    else
        failures.expect_same_bits(got.data(), expected.data(), static_cast<std::size_t>(got.size()), what);
}

}  // namespace

int bounds_cache_matches() {
    Failures failures;
    std::mt19937_64 generator(11);
    std::normal_distribution<double> normal;
    qx::Mat plant_mvs(kSamples, kMvs);
    for (qx::Index j = 0; j < kMvs; ++j) {
        double level = 1.0;
        for (qx::Index t = 0; t < kSamples; ++t) {
            if (normal(generator) > 1.8) level = -level;
            plant_mvs(t, j) = level + 0.05 * normal(generator);
        }
    }
    qx::Mat changed_mvs = plant_mvs;
    changed_mvs(kSamples / 2, 1) += 1e-3;
    const qx::Vec w = qx::identification_grid();
    const qx::Index nlo = qx::low_order_grid_points;

    qx::MvSpectraCache cache;
    for (const CvCase& cv : kRun) {
        const qx::Index nu = static_cast<qx::Index>(cv.mvs.size());
        const qx::Mat& source = cv.changed_mv ? changed_mvs : plant_mvs;
        qx::Mat U(kSamples, nu);
        for (qx::Index i = 0; i < nu; ++i) U.col(i) = source.col(cv.mvs[static_cast<std::size_t>(i)]);
        qx::Vec Ah = qx::Vec::Zero(cv.order + 1);
        Ah[0] = 1.0;
        Ah[1] = -0.6;
        qx::Mat Bh = qx::Mat::Zero(nu, cv.order + 1);
        for (qx::Index i = 0; i < nu; ++i) Bh(i, 1) = 0.3 + 0.1 * static_cast<double>(i);
        const std::vector<qx::Index> delays(static_cast<std::size_t>(nu), 1);
        qx::Vec y = qx::simulate_miso(Ah, Bh, qx::delay_columns(U, delays));
        for (qx::Index t = 0; t < kSamples; ++t) y[t] += cv.noise_scale * normal(generator);
        std::vector<std::int64_t> kept;
        for (qx::Index s = 1; s <= kSamples; ++s)
            if (s < cv.gap_begin || s >= cv.gap_end) kept.push_back(s);
        const qx::IVec samples = Eigen::Map<const qx::IVec>(kept.data(), static_cast<qx::Index>(kept.size()));
        const qx::CMat G = qx::miso_frequency_response(Ah, Bh, w);

        const qx::ErrorBounds alone = qx::upper_error_bounds(Ah, Bh, G, U, y, w, delays, samples);
        const qx::Vec residual = qx::arx_prediction_errors(Ah, Bh, U, y, delays);
        const qx::ErrorBounds shared =
            qx::upper_error_bounds(Ah, G, U, y, w, samples, residual, cv.mvs, &cache);
        const std::string what = std::string(cv.what) + ": ";
        expect_same(failures, shared.bounds, alone.bounds, what + "bounds");
        expect_same(failures, shared.ratio_future, alone.ratio_future, what + "ratios");
        if (shared.grade != alone.grade) failures.add(what + "grades");

        // Some of these synthetic models have no low-order fit: both ways must then fail alike.
        const auto low_order = [&](bool given_residual) -> std::variant<qx::LowOrderModel, std::string> {
            try {
                const qx::Mat bounds = alone.bounds.topRows(nlo);
                return given_residual
                           ? qx::low_order_model(Ah, Bh, U, y, delays, samples, bounds, w.head(nlo), false,
                                                 residual)
                           : qx::low_order_model(Ah, Bh, U, y, delays, samples, bounds, w.head(nlo), false);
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
    return failures.count();
}

}  // namespace checks
