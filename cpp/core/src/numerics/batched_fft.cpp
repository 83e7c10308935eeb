#include "qx/numerics/batched_fft.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <unsupported/Eigen/FFT>
#include <vector>

#include "batched_fft_lanes.hpp"
#include "cpu_features.hpp"
#include "qx/errors.hpp"

// The transforms below repeat the kissfft of Eigen 3.4.0 operation for operation and read its
// protected plans and twiddles. Another Eigen may plan, lay out or round its transforms otherwise,
// and the results would silently stop matching Eigen::FFT.
#if !(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4 && EIGEN_MINOR_VERSION == 0)
#error "Qandrix needs Eigen 3.4.0: its batched FFT repeats that version's kissfft value for value"
#endif

namespace qx {

namespace {

using Complex = std::complex<double>;

// Eigen keeps its plans and real-transform twiddles protected; this view reads them.
struct EigenKissPlans : Eigen::internal::kissfft_impl<double> {
    using Eigen::internal::kissfft_impl<double>::get_plan;
    using Eigen::internal::kissfft_impl<double>::real_twiddles;
};

// The recursion of kissfft's transform with only its innermost copies: position[k] is where input
// k lands before the first butterflies.
void fill_positions(const std::vector<int>& radix, const std::vector<int>& remainder, std::size_t stage,
                    Index out, Index in, Index fstride, std::vector<std::uint32_t>& position) {
    const Index p = radix[stage], m = remainder[stage];
    for (Index q = 0; q < p; ++q) {
        if (m > 1)
            fill_positions(radix, remainder, stage + 1, out + q * m, in + q * fstride, fstride * p, position);
        else
            position[static_cast<std::size_t>(in + q * fstride)] = static_cast<std::uint32_t>(out + q);
    }
}

// Per stage, the twiddles its butterflies read, in their order (see fft_tables::Plan).
std::vector<std::vector<double>> stage_twiddles(const std::vector<std::complex<double>>& twiddles,
                                                const std::vector<int>& radix, const std::vector<int>& remainder) {
    std::vector<std::vector<double>> stages(radix.size());
    std::size_t fstride = 1;
    for (std::size_t s = 0; s < radix.size(); ++s) {
        const std::size_t p = static_cast<std::size_t>(radix[s]), m = static_cast<std::size_t>(remainder[s]);
        stages[s].reserve(2 * m * (p - 1));
        for (std::size_t k = 0; k < m; ++k)
            for (std::size_t q = 1; q < p; ++q) {
                const std::complex<double>& t = twiddles[q * k * fstride];
                stages[s].push_back(t.real());
                stages[s].push_back(t.imag());
            }
        fstride *= p;
    }
    return stages;
}

// Inputs per run and runs per tile of the input placement: the first stages' radices make up a run,
// the last stages' a tile's runs, both about kTileSide long. Short transforms, which stay in cache
// anyway, and plans too short to split take their inputs in order.
void choose_tiles(const std::vector<int>& radix, Index n, Index& tile_inputs, Index& tile_runs) {
    constexpr Index kTileSide = 32, kShortest = Index{1} << 14;
    tile_inputs = n;
    tile_runs = 1;
    if (n < kShortest) return;
    std::size_t first = 0, last = radix.size();
    Index run = 1, runs = 1;
    while (run < kTileSide && first < radix.size()) run *= radix[first++];
    while (runs < kTileSide && last > first) runs *= radix[--last];
    if (run < kTileSide || runs < kTileSide) return;
    tile_inputs = run;
    tile_runs = runs;
}

const double* as_doubles(const Complex* c) { return reinterpret_cast<const double*>(c); }
double* as_doubles(Complex* c) { return reinterpret_cast<double*>(c); }

}  // namespace

struct BatchedRealFft::Impl {
    struct PlanData {
        std::vector<Complex> twiddles;
        std::vector<std::vector<double>> stage_twiddles;
        std::vector<const double*> stage_pointers;
        std::vector<int> radix, remainder;
        std::vector<std::uint32_t> position;
    };
    PlanData plans[2];  // forward, inverse; complex transforms of len / 2
    std::vector<Complex> real_twiddles;
    fft_tables::Tables tables{};
    // len / 2 + 1 lane values of kMaxLanes complex numbers; aligned for the widest vectors.
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double[], Free> values;
};

BatchedRealFft::BatchedRealFft(Index len) : len_(len), impl_(std::make_unique<Impl>()) {
    if (len < 4 || len % 4 != 0 || len > (Index{1} << 30))
        throw RuntimeError("batched FFT: the length must be a multiple of 4 below 2^30");
    const int ncfft = static_cast<int>(len / 2);
    EigenKissPlans eigen;
    for (int inverse = 0; inverse < 2; ++inverse) {
        const auto& source = eigen.get_plan(ncfft, inverse == 1);
        Impl::PlanData& plan = impl_->plans[inverse];
        plan.twiddles = source.m_twiddles;
        plan.radix = source.m_stageRadix;
        plan.remainder = source.m_stageRemainder;
        for (int p : plan.radix)
            if (p > 5) throw RuntimeError("batched FFT: the length has a prime factor above 5");
        plan.position.resize(static_cast<std::size_t>(ncfft));
        fill_positions(plan.radix, plan.remainder, 0, 0, 0, 1, plan.position);
        plan.stage_twiddles = stage_twiddles(plan.twiddles, plan.radix, plan.remainder);
        for (const auto& stage : plan.stage_twiddles) plan.stage_pointers.push_back(stage.data());
        Index tile_inputs = 0, tile_runs = 0;
        choose_tiles(plan.radix, ncfft, tile_inputs, tile_runs);
        impl_->tables.plans[inverse] = {as_doubles(plan.twiddles.data()),
                                        plan.stage_pointers.data(),
                                        plan.radix.data(),
                                        plan.remainder.data(),
                                        plan.position.data(),
                                        tile_inputs,
                                        tile_runs,
                                        inverse == 1};
    }
    const Complex* rtw = eigen.real_twiddles(ncfft / 2);
    impl_->real_twiddles.assign(rtw, rtw + ncfft / 2);
    impl_->tables.real_twiddles = as_doubles(impl_->real_twiddles.data());
    impl_->tables.len = len;
    constexpr std::size_t alignment = 64;
    const std::size_t bytes =
        (static_cast<std::size_t>(ncfft + 1) * 2 * kMaxLanes * sizeof(double) + alignment - 1) / alignment *
        alignment;
    impl_->values.reset(static_cast<double*>(std::aligned_alloc(alignment, bytes)));
    if (!impl_->values) throw std::bad_alloc();
}

namespace {
std::atomic<bool> two_lanes_forced{false};
}

int BatchedRealFft::lanes() {
    static const int lanes = processor_has_avx() ? 4 : 2;
    return two_lanes_forced.load(std::memory_order_relaxed) ? 2 : lanes;
}

void BatchedRealFft::force_two_lanes(bool on) { two_lanes_forced.store(on, std::memory_order_relaxed); }

BatchedRealFft::~BatchedRealFft() = default;
BatchedRealFft::BatchedRealFft(BatchedRealFft&&) noexcept = default;
BatchedRealFft& BatchedRealFft::operator=(BatchedRealFft&&) noexcept = default;

// A full batch of four goes to the four-lane transform; anything less, two signals at a time.
void BatchedRealFft::forward(int count, const double* const samples[], Complex* const spectra[]) {
    if (count < 1 || count > lanes()) throw RuntimeError("batched FFT: signal count outside 1 .. lanes()");
    double* out[kMaxLanes];
    for (int l = 0; l < count; ++l) out[l] = as_doubles(spectra[l]);
    if (count == 4) {
        fft_tables::forward_wide(impl_->tables, 4, samples, out, impl_->values.get());
        return;
    }
    for (int first = 0; first < count; first += 2)
        LaneTransforms<2>::forward(impl_->tables, std::min(2, count - first), samples + first, out + first,
                                   impl_->values.get());
}

void BatchedRealFft::inverse_of_products(int count, const Complex* const a[], const Complex* const b[],
                                         Index head, Index tail, double* const out[]) {
    if (count < 1 || count > lanes()) throw RuntimeError("batched FFT: signal count outside 1 .. lanes()");
    head = std::clamp<Index>(head, 0, len_);
    tail = std::clamp<Index>(tail, 0, len_ - head);
    const double *a_values[kMaxLanes], *b_values[kMaxLanes];
    for (int l = 0; l < count; ++l) {
        a_values[l] = as_doubles(a[l]);
        b_values[l] = as_doubles(b[l]);
    }
    if (count == 4) {
        fft_tables::inverse_of_products_wide(impl_->tables, 4, a_values, b_values, head, tail, out,
                                             impl_->values.get());
        return;
    }
    for (int first = 0; first < count; first += 2)
        LaneTransforms<2>::inverse_of_products(impl_->tables, std::min(2, count - first), a_values + first,
                                               b_values + first, head, tail, out + first,
                                               impl_->values.get());
}

}  // namespace qx
