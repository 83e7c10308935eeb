// The assembly of an identified model refuses an integrating CV whose low-order model has no real
// pole to remove, naming the CV as every per-CV error does: its number and its tag.
#include <cstdint>
#include <string>
#include <vector>

#include "checks.hpp"
#include "drivers/identify_steps.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/errors.hpp"
#include "qx/host.hpp"

namespace checks {

namespace {

// A CV result of one MV with the low-order model 1 / A.
qx::CvResult result_of(qx::Index k, const qx::Vec& A) {
    qx::CvResult r;
    r.cv_k = k;
    r.MeanUk = qx::Vec::Zero(1);
    r.STDuk = qx::Vec::Ones(1);
    r.STDyk = 1.0;
    r.grade = r.grade_future = {'A'};
    r.w = qx::identification_grid();
    r.low_order_A = A;
    r.low_order_B = qx::Mat::Constant(1, A.size(), 0.1);
    r.bnd = r.bnd_future = qx::Mat::Zero(r.w.size(), 1);
    r.inputs = {0};
    return r;
}

// The message of the assembly's error, empty when it passes.
std::string assembly_error(const qx::Vec& integrating_A, const std::vector<std::string>& cv_names) {
    qx::IdentificationInput input;
    input.record.cv_names = cv_names;
    input.record.cvs.resize(2);
    input.record.cvs[1].integrating = true;
    qx::Vec stable(2);
    stable << 1.0, -0.5;
    QuietHost host;
    try {
        qx::assemble_model({result_of(0, stable), result_of(1, integrating_A)}, input, 1, 1, host);
    } catch (const qx::ValueError& e) {
        return e.what();
    }
    return {};
}

}  // namespace

int integrating_cv_named() {
    Failures failures;
    qx::Vec complex_poles(3), no_pole(1);
    complex_poles << 1.0, -1.6, 0.89;  // 0.8 +- 0.5i
    no_pole << 1.0;
    const struct {
        qx::Vec A;
        std::vector<std::string> names;
        std::string expected;
    } cases[] = {
        {complex_poles, {"FI100", "TI101"},
         "CV 2 'TI101': the pole nearest 1 of the model of this integrating CV is complex, so there is no real "
         "integrator to remove"},
        {no_pole, {"FI100", "TI101"}, "CV 2 'TI101': the model of this integrating CV has no pole to remove"},
        {no_pole, {"FI100"}, "CV 2: the model of this integrating CV has no pole to remove"},
    };
    for (const auto& c : cases) {
        const std::string got = assembly_error(c.A, c.names);
        if (got != c.expected) failures.add("expected \"" + c.expected + "\", got \"" + got + "\"");
    }
    return failures.count();
}

}  // namespace checks
