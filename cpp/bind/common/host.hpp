// The core's Host, served by the interpreter: sys.stdout, loguru's logger, Qandrix.pacegauge,
// the warnings machinery, signal checks and NumPy's process-wide random generator. Every method
// takes the GIL itself, so the core may call it while the GIL is released.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "qx/host.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx::bind {

namespace py = pybind11;

// The package function a host works for, named in its log records: loguru files a record under
// the module of the Python frame that writes it, and compiled code has no frame of its own.
struct LogOrigin {
    const char* module;    // "Qandrix.felkrist"
    const char* function;  // "estdelayon"
};

class PythonHost : public qx::Host {
public:
    PythonHost() = default;
    // A host working for a package function files its log records under that function, and reports
    // progress to the `pacegauge` and `pacegauge_delta` bound on its module, looked up at every call,
    // so that a host replacing a driver's names (Qandrix.quellant.pacegauge_delta, say) receives them.
    explicit PythonHost(LogOrigin origin) : origin_(origin), progress_module_(origin.module) {}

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
    // Hosts of work that does not log name no function; a line would be filed under the package.
    LogOrigin origin_{"Qandrix", "<module>"};
    const char* progress_module_ = "Qandrix.pacegauge";
};

// Prints `text` and a line end to sys.stdout as print() does, on a line of its own: a progress bar
// that holds its terminal line on another stream (standard error) ends that line first.
void print_line(const std::string& text);

// Runs the Python signal handlers of signals that arrived (taking the GIL) and throws what they
// raise: KeyboardInterrupt after Ctrl-C.
void check_signals();

// Runs `work` with the GIL released and returns its result; exceptions pass through. The parallel
// loops `work` starts check for signals between items, so Ctrl-C stops them soon.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    py::gil_scoped_release released;
    const qx::ScopedInterruptCheck interruptible(check_signals);
    return std::forward<Work>(work)();
}

}  // namespace qx::bind
