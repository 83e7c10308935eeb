// Checks of the core that Python cannot reach: they need Eigen's own FFT, control over what Eigen
// believes the processor's caches to be, or core interfaces that no module exposes. Each check
// prints what differs and returns the number of failures.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qx/drivers/cv_steps.hpp"
#include "qx/errors.hpp"
#include "qx/host.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/types.hpp"

namespace checks {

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

// A quiet host that keeps the log lines it is given.
class LogHost : public QuietHost {
public:
    void log(qx::LogLevel, const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// Keeps the processor busy for `span`, as a work item of that length would.
inline void spin_for(std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Waits, leaving the processor to the other threads, until `ready` holds or `limit` has passed; whether
// it holds.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(1)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The processors the calling thread may use: those of its affinity mask.
inline int processors_allowed() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// Runs `work` on a thread of its own that may use the first `count` processors of the calling thread's
// affinity (all of them where it has fewer), as a host caps a call by its thread's affinity.
inline void on_processors(int count, const std::function<void()>& work) {
    std::thread thread([count, &work] {
        cpu_set_t allowed, first;
        CPU_ZERO(&first);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < count; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &first);
        sched_setaffinity(0, sizeof first, &first);  // where it fails, the checks of worker_count() tell
        work();
    });
    thread.join();
}

// Runs `work` on a thread that may use one processor only: the parallel loops it starts outside a
// section run their items one after the other, as on a machine of one processor.
inline void on_one_processor(const std::function<void()>& work) { on_processors(1, work); }

inline constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

// CVs of 0.45 GiB a call gets now from the memory budget, in a section of four workers: four when
// nothing else is held, one beside a call that holds 1.5 GiB, on any machine.
inline qx::Index cvs_of_045() {
    const qx::ParallelSection four(4);
    return qx::ConcurrentCvs(10, 0.45 * GiB).count();
}

// Failures of one check, each reported as it is found.
class Failures {
public:
    void add(const std::string& what) {
        std::printf("FAIL %s\n", what.c_str());
        ++count_;
    }
    // Bit-for-bit equality of n doubles; NaNs compare by their bits too. No values may come as null
    // pointers (empty vectors), which memcmp must not be given even for zero bytes.
    void expect_same_bits(const double* got, const double* expected, std::size_t n, const std::string& what) {
        if (n > 0 && std::memcmp(got, expected, n * sizeof(double)) != 0) add(what);
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

int fft_matches_eigen();
int products_independent_of_caches();
int bounds_cache_matches();
int spectra_cache_keys();
int fir_sums_match();
int integrating_cv_named();
int parallel_loops();
int first_cv_step();
int cv_budget();
int recorded_loop();
int cholesky_in_place();
int packed_product_match();
int background_release();
int partial_pivot_lu();

}  // namespace checks
