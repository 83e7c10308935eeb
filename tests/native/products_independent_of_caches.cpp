// The same long identification under two cache configurations, as Eigen would detect them on two
// processors, must give the same results bit for bit once the core fixes the blocking (without it,
// they differ): the cross-spectra (whose lag-to-frequency products run over more lags than one block
// of a product holds), and the ARX fits, error bounds, grades and low-order models of every CV of a
// plant test of 24,000 samples.
#include <Eigen/Core>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "drivers/identify_steps.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/host.hpp"
#include "qx/numerics/product_blocking.hpp"

namespace checks {

namespace {

constexpr qx::Index kSamples = 24000, kMvs = 4, kCvs = 2;

double standard_normal(std::mt19937_64& generator) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double u = 1.0 - uniform(generator), v = uniform(generator);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Binary test signals that switch about every 40 samples; CV 0 is self-regulating with first-order
// responses, CV 1 integrates; both carry coloured noise.
qx::IdentificationInput plant_test() {
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    qx::IdentificationInput data;
    qx::Mat& MVdata = data.record.MVdata;
    qx::Mat& CVdata = data.record.CVdata;
    MVdata.resize(kSamples, kMvs);
    for (qx::Index j = 0; j < kMvs; ++j) {
        double level = 1.0;
        for (qx::Index t = 0; t < kSamples; ++t) {
            if (uniform(generator) < 1.0 / 40.0) level = -level;
            MVdata(t, j) = level;
        }
    }
    CVdata = qx::Mat::Zero(kSamples, kCvs);
    for (qx::Index k = 0; k < kCvs; ++k) {
        double noise = 0.0, integral = 0.0;
        std::vector<double> state(kMvs, 0.0);
        for (qx::Index t = 1; t < kSamples; ++t) {
            double y = 0.0;
            for (qx::Index j = 0; j < kMvs; ++j) {
                const double pole = 0.9 + 0.02 * static_cast<double>(j);
                const qx::Index delay = 2 + j + k;
                const double u = t > delay ? MVdata(t - delay, j) : 0.0;
                state[static_cast<std::size_t>(j)] =
                    pole * state[static_cast<std::size_t>(j)] + (1.0 - pole) * u;
                y += (j % 2 == 0 ? 1.0 : -0.5) * state[static_cast<std::size_t>(j)];
            }
            noise = 0.9 * noise + 0.02 * standard_normal(generator);
            integral += 0.05 * y;
            CVdata(t, k) = (k == 1 ? integral : y) + noise;
        }
    }
    data.mv_size_shape = {kSamples, kMvs};
    data.Delay = qx::IMat::Zero(kCvs, kMvs);
    for (qx::Index k = 0; k < kCvs; ++k)
        for (qx::Index j = 0; j < kMvs; ++j) data.Delay(k, j) = 2 + j + k;
    return data;
}

// The CVs' arguments of the plant test, held as values: nothing excluded, CV 1 integrating.
class PlantTestArguments : public qx::CallArguments {
public:
    void check_slices_scale() override {}
    qx::CvArguments cv(qx::Index k) override { return {(qx::Mat(1, 2) << -1.0, -1.0).finished(), k == 1, {}}; }
};

struct Outcome {
    qx::CMat spectra;
    std::vector<qx::CvResult> cvs;
};

// Everything computed under the cache sizes (l1, l2, l3) that Eigen would detect, with the core
// started as every module starts it (fixed blocking) or, to show what it prevents, without.
Outcome identify_with_caches(std::ptrdiff_t l1, std::ptrdiff_t l2, std::ptrdiff_t l3, bool fixed_blocking) {
    Eigen::setCpuCacheSizes(l1, l2, l3);
    if (fixed_blocking) qx::use_fixed_product_blocking();
    QuietHost host;
    qx::IdentificationInput data = plant_test();
    Outcome outcome;
    qx::Mat signals(kSamples, kMvs + kCvs);
    signals << data.record.MVdata, data.record.CVdata;
    outcome.spectra =
        qx::cross_spectra(signals, kSamples / 30, qx::identification_grid(), qx::LagWindow::parzen);
    std::mt19937_64 generator(3);
    qx::Vec noise(17046);
    for (qx::Index i = 0; i < noise.size(); ++i) noise[i] = standard_normal(generator);
    PlantTestArguments arguments;
    qx::IMat delays;
    qx::OpenRecord open = qx::open_record(data.record, arguments, qx::identification_opening(data, delays), host);
    const std::vector<qx::CvTask> tasks = qx::prepare_identification(data, open, delays, host);
    // The CVs in turn, as a driver runs them, sharing the workspace of the loop.
    const qx::CvStepRunner run_step = [](qx::Index, const std::function<void()>& work) { work(); };
    outcome.cvs = qx::identify_cvs(tasks, host, host, run_step, [&] { return noise; });
    return outcome;
}

template <class Matrix>
bool same_bits(const Matrix& a, const Matrix& b) {
    using Scalar = typename Matrix::Scalar;
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(Scalar)) == 0;
}

// The results in which two outcomes differ.
std::vector<std::string> differences(const Outcome& a, const Outcome& b) {
    std::vector<std::string> differ;
    if (!same_bits(a.spectra, b.spectra)) differ.push_back("cross-spectra");
    for (std::size_t k = 0; k < a.cvs.size(); ++k) {
        const qx::CvResult &x = a.cvs[k], &y = b.cvs[k];
        const std::string cv = "CV " + std::to_string(k) + " ";
        const auto check = [&](bool same, const char* what) {
            if (!same) differ.push_back(cv + what);
        };
        check(same_bits(x.bnd, y.bnd), "bounds");
        check(same_bits(x.bnd_future, y.bnd_future), "future bounds");
        check(same_bits(x.nonD, y.nonD), "nonD");
        check(same_bits(x.ratio_future, y.ratio_future), "future ratios");
        check(same_bits(x.response, y.response), "frequency response");
        check(same_bits(x.low_order_A, y.low_order_A), "low-order A");
        check(same_bits(x.low_order_B, y.low_order_B), "low-order B");
        check(x.grade == y.grade && x.grade_future == y.grade_future, "grades");
    }
    return differ;
}

}  // namespace

int products_independent_of_caches() {
    Failures failures;
    // A processor with Eigen's usual x86 sizes, and one with larger caches.
    constexpr std::ptrdiff_t small[] = {32 * 1024, 256 * 1024, 2 * 1024 * 1024};
    constexpr std::ptrdiff_t large[] = {64 * 1024, 1024 * 1024, 32 * 1024 * 1024};
    // Without fixed blocking the two processors must disagree: otherwise this plant's products stay
    // within one block and the check below proves nothing.
    if (differences(identify_with_caches(small[0], small[1], small[2], false),
                    identify_with_caches(large[0], large[1], large[2], false))
            .empty())
        failures.add("the products do not exceed one block under either cache configuration");
    const Outcome fixed_small = identify_with_caches(small[0], small[1], small[2], true);
    if (Eigen::l1CacheSize() != qx::product_blocking_l1 || Eigen::l2CacheSize() != qx::product_blocking_l2 ||
        Eigen::l3CacheSize() != qx::product_blocking_l3)
        failures.add("the blocking sizes are not the fixed ones");
    const Outcome fixed_large = identify_with_caches(large[0], large[1], large[2], true);
    for (const std::string& what : differences(fixed_small, fixed_large)) failures.add(what);
    return failures.count();
}

}  // namespace checks
