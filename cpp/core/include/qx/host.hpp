// What the numerics need from the process that hosts them: output, logging, progress, warnings,
// interruption and NumPy's random streams. The core stays free of Python; the bindings provide an
// implementation that calls into the interpreter (taking the GIL for each call).
#pragma once

#include <cstdint>
#include <string>

#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

enum class LogLevel { debug, info, warning, error };

// A host is a WarningSink that passes every warning on to the caller at once.
class Host : public WarningSink {
public:
    virtual void print(const std::string& text) = 0;  // text written as is to sys.stdout
    virtual void log(LogLevel level, const std::string& text) = 0;
    virtual void progress(double percent) = 0;
    virtual void progress_delta(double delta) = 0;
    // Throws when the user asked to stop (Ctrl-C); call between long steps.
    virtual void check_interrupt() = 0;

    // NumPy's process-wide legacy generator (numpy.random.seed / rand / randn).
    virtual void random_seed(std::uint32_t seed) = 0;
    virtual Vec random_uniform(Index n) = 0;
    virtual Vec random_normal(Index n) = 0;
};

}  // namespace qx
