// The identification of several CVs at once prepares what CVs with the first CV's usable intervals
// share before any CV's step; where that preparation fails, the failure is still the first CV's own
// step's: the step runs, logs the CV and raises the error named after it.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "drivers/identify_steps.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/errors.hpp"
#include "qx/host.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

int first_cv_step() {
    Failures failures;
    const qx::Index N = 3000, nu = 2;
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    qx::Mat U(N, nu), Y(N, 2);
    for (qx::Index t = 0; t < N; ++t) {
        for (qx::Index j = 0; j < nu; ++j) U(t, j) = normal(random);
        for (qx::Index k = 0; k < 2; ++k) Y(t, k) = normal(random);
    }
    qx::UsableSamples usable;
    usable.intervals.resize(1, 2);
    usable.intervals << 1, N;
    usable.samples = qx::IVec::LinSpaced(N, 1, N);
    std::vector<qx::CvTask> tasks(2);
    for (qx::Index k = 0; k < 2; ++k) {
        qx::CvTask& t = tasks[static_cast<std::size_t>(k)];
        t.labels = qx::RecordLabels::of_cv(k, {"FI100", "TI101"}, {}, 1);
        t.Y = &Y;
        t.y_column = k;
        t.U = &U;
        t.delays = qx::Vec::Ones(nu);
        t.usable = usable;
        t.mv_ind = {0, 1};
    }
    tasks[0].mv_ind.clear();  // the first CV's identification, and its preparation, fail
    std::vector<qx::Index> steps;
    const qx::CvStepRunner run_step = [&](qx::Index k, const std::function<void()>& work) {
        steps.push_back(k);
        work();
    };
    const qx::NoiseSource noise = [&] {
        qx::Vec v(1000);
        for (qx::Index i = 0; i < v.size(); ++i) v[i] = normal(random);
        return v;
    };
    QuietHost host;
    LogHost cv_host;
    std::string error;
    // Several workers whatever the machine: the CVs run side by side, which the preparation serves.
    const qx::ParallelSection section(4);
    try {
        qx::identify_cvs(tasks, host, cv_host, run_step, noise);
    } catch (const qx::ValueError& e) {
        error = e.what();
    }
    if (error != "CV 1 'FI100': no MV selected") failures.add("the first CV's error was \"" + error + "\"");
    if (steps != std::vector<qx::Index>{0})
        failures.add("the error did not come from the first CV's step alone");
    if (cv_host.lines.empty() || cv_host.lines[0].rfind("Identifying CV 1 ", 0) != 0)
        failures.add("the first CV's step did not log the CV");
    return failures.count();
}

}  // namespace checks
