// The same long identification under two cache configurations, as Eigen would detect them on two
// processors, must give the same results bit for bit: the cross-spectra (whose lag-to-frequency
// products run over more lags than one block of a product holds), and the ARX fits, error bounds,
// grades and low-order models of every CV of a plant test of 24,000 samples.
#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "qx/errors.hpp"
#include "qx/frequency.hpp"
#include "qx/host.hpp"
#include "qx/identify.hpp"
#include "qx/product_blocking.hpp"

namespace checks {

namespace {

constexpr qx::Index kSamples = 24000, kMvs = 4, kCvs = 2;

// A host that runs without an interpreter: output dropped, no interruption, no random streams.
class QuietHost : public qx::Host {
public:
    void print(const std::string&) override {}
    void log(qx::LogLevel, const std::string&) override {}
    void progress(double) override {}
    void progress_delta(double) override {}
    void warn(qx::WarningKind, const std::string&) override {}
    void check_interrupt() override {}
    void random_seed(std::uint32_t) override { throw qx::RuntimeError("no random streams here"); }
    qx::Vec random_uniform(qx::Index) override { throw qx::RuntimeError("no random streams here"); }
    qx::Vec random_normal(qx::Index) override { throw qx::RuntimeError("no random streams here"); }
};

double standard_normal(std::mt19937_64& generator) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double u = 1.0 - uniform(generator), v = uniform(generator);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Binary test signals that switch about every 40 samples; CV 0 is self-regulating with first-order
// responses, CV 1 integrates; both carry coloured noise.
qx::IdentificationData plant_test() {
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    qx::IdentificationData data;
    data.MVdata.resize(kSamples, kMvs);
    for (qx::Index j = 0; j < kMvs; ++j) {
        double level = 1.0;
        for (qx::Index t = 0; t < kSamples; ++t) {
            if (uniform(generator) < 1.0 / 40.0) level = -level;
            data.MVdata(t, j) = level;
        }
    }
    data.CVdata = qx::Mat::Zero(kSamples, kCvs);
    for (qx::Index k = 0; k < kCvs; ++k) {
        double noise = 0.0, integral = 0.0;
        std::vector<double> state(kMvs, 0.0);
        for (qx::Index t = 1; t < kSamples; ++t) {
            double y = 0.0;
            for (qx::Index j = 0; j < kMvs; ++j) {
                const double pole = 0.9 + 0.02 * static_cast<double>(j);
                const qx::Index delay = 2 + j + k;
                const double u = t > delay ? data.MVdata(t - delay, j) : 0.0;
                state[static_cast<std::size_t>(j)] =
                    pole * state[static_cast<std::size_t>(j)] + (1.0 - pole) * u;
                y += (j % 2 == 0 ? 1.0 : -0.5) * state[static_cast<std::size_t>(j)];
            }
            noise = 0.9 * noise + 0.02 * standard_normal(generator);
            integral += 0.05 * y;
            data.CVdata(t, k) = (k == 1 ? integral : y) + noise;
        }
    }
    data.mv_size_shape = {kSamples, kMvs};
    data.MVsize = qx::Mat::Ones(kSamples, kMvs);
    data.Delay = qx::IMat::Zero(kCvs, kMvs);
    for (qx::Index k = 0; k < kCvs; ++k)
        for (qx::Index j = 0; j < kMvs; ++j) data.Delay(k, j) = 2 + j + k;
    data.slices.assign(kCvs, (qx::Mat(1, 2) << -1.0, -1.0).finished());
    data.CV_INT = {0, 1};
    return data;
}

struct Outcome {
    qx::CMat spectra;
    std::vector<qx::CvResult> cvs;
};

// Everything computed under the cache sizes (l1, l2, l3) that Eigen would detect, after the core
// started as it does in every module.
Outcome identify_with_caches(std::ptrdiff_t l1, std::ptrdiff_t l2, std::ptrdiff_t l3) {
    Eigen::setCpuCacheSizes(l1, l2, l3);
    qx::use_fixed_product_blocking();
    QuietHost host;
    qx::IdentificationData data = plant_test();
    Outcome outcome;
    qx::Mat signals(kSamples, kMvs + kCvs);
    signals << data.MVdata, data.CVdata;
    outcome.spectra =
        qx::cross_spectra(signals, kSamples / 30, qx::identification_grid(), qx::LagWindow::parzen);
    std::mt19937_64 generator(3);
    qx::Vec noise(17046);
    for (qx::Index i = 0; i < noise.size(); ++i) noise[i] = standard_normal(generator);
    for (const qx::CvTask& task : qx::prepare_identification(data, host))
        outcome.cvs.push_back(qx::identify_single_cv(task, noise, host));
    return outcome;
}

template <class Matrix>
void expect_same(const Matrix& got, const Matrix& expected, const std::string& what, Failures& failures) {
    using Scalar = typename Matrix::Scalar;
    if (got.rows() != expected.rows() || got.cols() != expected.cols()) return failures.add(what + ": shape");
    failures.expect_same_bits(reinterpret_cast<const double*>(got.data()),
                              reinterpret_cast<const double*>(expected.data()),
                              static_cast<std::size_t>(got.size()) * sizeof(Scalar) / sizeof(double), what);
}

}  // namespace

int products_independent_of_caches() {
    Failures failures;
    // A processor with Eigen's usual x86 sizes, and one with larger caches.
    const Outcome small = identify_with_caches(32 * 1024, 256 * 1024, 2 * 1024 * 1024);
    const Outcome large = identify_with_caches(64 * 1024, 1024 * 1024, 32 * 1024 * 1024);
    expect_same(small.spectra, large.spectra, "cross-spectra", failures);
    for (std::size_t k = 0; k < small.cvs.size(); ++k) {
        const qx::CvResult &a = small.cvs[k], &b = large.cvs[k];
        const std::string cv = "CV " + std::to_string(k) + " ";
        expect_same(a.bnd, b.bnd, cv + "bounds", failures);
        expect_same(a.bnd_future, b.bnd_future, cv + "future bounds", failures);
        expect_same(a.nonD, b.nonD, cv + "nonD", failures);
        expect_same(a.ratio_future, b.ratio_future, cv + "future ratios", failures);
        expect_same(a.response, b.response, cv + "frequency response", failures);
        expect_same(a.low_order_A, b.low_order_A, cv + "low-order A", failures);
        expect_same(a.low_order_B, b.low_order_B, cv + "low-order B", failures);
        if (a.grade != b.grade || a.grade_future != b.grade_future) failures.add(cv + "grades");
    }
    return failures.count();
}

}  // namespace checks
