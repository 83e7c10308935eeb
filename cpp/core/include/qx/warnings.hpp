// Warnings of the numerics. The core decides and words every warning and reports it to a
// WarningSink where it arises. The host forwards each one to the caller at once, so a warning
// arrives among the work's other effects (output, files, errors) where serial code raises it.
// Work split into parallel items gives every item its own RecordedWarnings and replays them in
// item order afterwards, so the order never depends on the threads.
#pragma once

#include <string>
#include <vector>

namespace qx {

// Warning classes the system raises; the bindings map each to its Python class.
enum class WarningKind {
    user,             // UserWarning
    runtime,          // RuntimeWarning
    linalg,           // scipy.linalg.LinAlgWarning
    bad_coefficients  // scipy.signal.BadCoefficients
};

class WarningSink {
public:
    virtual ~WarningSink() = default;
    virtual void warn(WarningKind kind, const std::string& text) = 0;
};

// The warnings of one work item, kept in order until replay() passes them on.
class RecordedWarnings final : public WarningSink {
public:
    void warn(WarningKind kind, const std::string& text) override { records_.push_back({kind, text}); }
    void replay(WarningSink& sink) const {
        for (const Record& r : records_) sink.warn(r.kind, r.text);
    }

private:
    struct Record {
        WarningKind kind;
        std::string text;
    };
    std::vector<Record> records_;
};

}  // namespace qx
