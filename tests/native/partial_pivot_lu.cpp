// The LU factorisation with partial pivoting must be Eigen::PartialPivLU's bit for bit (the factors,
// the row exchanges, the solution, the determinant and the condition estimate), for matrices below and
// above the size at which the trailing updates run side by side, with and without workers, with a
// block of columns left over and with an exactly zero pivot; and an interruption must stop the
// factorisation and its condition estimate at their own cancellation points, where no loop polls, on a
// single processor (where the thread that installed the check runs them) as on a worker.
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "checks.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

qx::Mat random_matrix(qx::Index n, std::mt19937_64& generator) {
    std::normal_distribution<double> normal;
    qx::Mat A(n, n);
    for (qx::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(generator);
    return A;
}

void compare_with_eigen(const qx::Mat& A, Failures& failures, const std::string& what) {
    const qx::LuResult got = qx::lu_factor(A);
    const Eigen::PartialPivLU<qx::Mat> expected(A);
    const qx::Index n = A.rows();
    const auto size = static_cast<std::size_t>(A.size());
    failures.expect_same_bits(got.lu.matrixLU().data(), expected.matrixLU().data(), size, what + ": factors");
    if (got.lu.permutationP().indices() != expected.permutationP().indices())
        failures.add(what + ": row exchanges differ");
    if (n == 0) return;
    const qx::Vec b = qx::Vec::LinSpaced(n, -1.0, 2.0);
    const qx::Vec x = got.lu.solve(b), expected_x = expected.solve(b);
    failures.expect_same_bits(x.data(), expected_x.data(), static_cast<std::size_t>(n), what + ": solution");
    if (got.singular) return;
    const double rcond = qx::lu_rcond(got), expected_rcond = expected.rcond();
    failures.expect_same_bits(&rcond, &expected_rcond, 1, what + ": rcond");
    const double det = got.lu.determinant(), expected_det = expected.determinant();
    failures.expect_same_bits(&det, &expected_det, 1, what + ": determinant");
}

void check_factorisations(Failures& failures, const std::string& where) {
    std::mt19937_64 generator(47);
    // From 512 rows on the updates run side by side; 2100 rows take blocks of 256 columns, the sizes
    // past them leave an unfinished panel of the product kernel and blocks of fewer columns at the end.
    for (const qx::Index n : {0, 1, 17, 200, 511, 512, 600, 1100, 1103, 2100, 2101})
        compare_with_eigen(random_matrix(n, generator), failures, where + ", size " + std::to_string(n));
    // Row 700 a copy of row 100: an exactly zero pivot in a late block.
    qx::Mat twins = random_matrix(1100, generator);
    twins.row(700) = twins.row(100);
    compare_with_eigen(twins, failures, where + ", exactly singular");
    if (!qx::lu_factor(twins).singular) failures.add(where + ": the zero pivot is not reported");
}

struct Interrupted {};
std::atomic<bool> interrupt_due{false};
void interrupt_when_due() {
    if (interrupt_due) throw Interrupted{};
}

// Whether the loop whose item the calling thread runs has stopped: its cancellation point then throws.
bool loop_stopped() {
    try {
        qx::cancellation_point();
    } catch (...) {
        return true;
    }
    return false;
}

// Runs `stage` with the interrupt due from its start: on one processor, where the thread that installed
// the check runs it, or on a worker once the interrupt has stopped the loop of its item. Only the
// stage's own cancellation points can stop it: it starts no loop, whose items would poll. The check is
// due before the stage starts, whatever the machine's load, so the verdict takes no timing.
void stops_when_interrupted(const std::function<void()>& stage, bool on_worker, const std::string& what,
                            Failures& failures) {
    const qx::ScopedInterruptCheck check(interrupt_when_due);
    interrupt_due = true;
    bool interrupted = false, ended = false, loop_stopped_in_time = true;
    try {
        if (on_worker) {
            const qx::ParallelSection section(2);
            qx::parallel_for(1, [&](qx::Index) {
                loop_stopped_in_time = wait_until(loop_stopped, std::chrono::seconds(10));
                stage();
                ended = true;
            });
        } else {
            // Longer than the interval between checks: the first cancellation point calls it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stage();
            ended = true;
        }
    } catch (const Interrupted&) {
        interrupted = true;
    }
    interrupt_due = false;
    if (!loop_stopped_in_time) failures.add(what + ": the interrupt did not stop the loop within 10 s");
    if (ended)
        failures.add(what + ": ran to its end though interrupted");
    else if (!interrupted)
        failures.add(what + ": the interruption did not come through");
}

// The factorisation of 540 rows, which goes block by block of columns (from 512 rows on) but leaves
// fewer than 512 rows below each block, whose update is then a single product, and its condition
// estimate stop at their own cancellation points: before each block of columns and before each solve.
void check_interruption(Failures& failures) {
    std::mt19937_64 generator(53);
    const qx::Mat A = random_matrix(540, generator);
    const qx::LuResult factored = qx::lu_factor(A);
    const auto cases = [&](bool on_worker, const std::string& where) {
        stops_when_interrupted([&] { qx::lu_factor(A); }, on_worker, where + ", the factorisation", failures);
        stops_when_interrupted([&] { qx::lu_rcond(factored); }, on_worker, where + ", the condition estimate",
                               failures);
    };
    on_one_processor([&] { cases(false, "on one processor"); });
    cases(true, "on a worker");
}

}  // namespace

int partial_pivot_lu() {
    Failures failures;
    check_factorisations(failures, "alone");
    {
        const qx::ParallelSection section(3);
        qx::parallel_for(1, [&](qx::Index) { check_factorisations(failures, "on a worker of 3"); });
    }
    check_interruption(failures);
    return failures.count();
}

}  // namespace checks
