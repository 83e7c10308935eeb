// The core's Host, served by the interpreter: sys.stdout, loguru's logger, Qandrix.pacegauge,
// the warnings machinery, signal checks and NumPy's process-wide random generator. Every method
// takes the GIL itself, so the core may call it while the GIL is released.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "qx/host.hpp"

namespace qx::bind {

namespace py = pybind11;

class PythonHost : public qx::Host {
public:
    PythonHost() = default;
    // Progress goes to the functions `pacegauge` and `pacegauge_delta` of the module named
    // `progress_module`, looked up at every call, so that a host replacing a driver's bound names
    // (Qandrix.quellant.pacegauge_delta, say) receives the calls.
    explicit PythonHost(const char* progress_module) : progress_module_(progress_module) {}

    void print(const std::string& text) override;
    void log(qx::LogLevel level, const std::string& text) override;
    void progress(double percent) override;
    void progress_delta(double delta) override;
    void warn(qx::WarningKind kind, const std::string& text) override;
    void check_interrupt() override;
    void random_seed(std::uint32_t seed) override;
    Vec random_uniform(Index n) override;
    Vec random_normal(Index n) override;

private:
    const char* progress_module_ = "Qandrix.pacegauge";
};

// Runs `work` with the GIL released and returns its result; exceptions pass through.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    py::gil_scoped_release released;
    return std::forward<Work>(work)();
}

}  // namespace qx::bind
