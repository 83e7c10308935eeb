// The LU factorisation with partial pivoting must be Eigen::PartialPivLU's bit for bit (the factors,
// the row exchanges, the solution, the determinant and the condition estimate), for matrices below and
// above the size at which the trailing updates run side by side, with and without workers, with a
// block of columns left over and with an exactly zero pivot; and an interruption must stop a long
// factorisation part-way, on a single processor (where the thread that installed the check runs it)
// as on a worker.
#include <chrono>
#include <random>
#include <string>

#include "checks.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/parallel.hpp"

namespace checks {

namespace {

using Clock = std::chrono::steady_clock;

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
Clock::time_point interrupt_at;
void interrupt_when_due() {
    if (Clock::now() >= interrupt_at) throw Interrupted{};
}

// Seconds until the factorisation of A and its condition estimate ended: uninterrupted, or by the check
// throwing `after` into it.
double factorisation_seconds(const qx::Mat& A, bool in_pool, std::chrono::milliseconds after,
                             bool& interrupted) {
    const qx::ScopedInterruptCheck check(interrupt_when_due);
    const Clock::time_point start = Clock::now();
    interrupt_at = start + after;
    interrupted = false;
    try {
        if (in_pool) {
            const qx::ParallelSection section(2);
            qx::parallel_for(1, [&](qx::Index) { qx::lu_rcond(qx::lu_factor(A)); });
        } else {
            qx::lu_rcond(qx::lu_factor(A));
        }
    } catch (const Interrupted&) {
        interrupted = true;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void check_interruption(Failures& failures) {
    std::mt19937_64 generator(53);
    const qx::Mat A = random_matrix(2600, generator);
    const auto compare = [&](bool in_pool, const std::string& where) {
        bool interrupted = false;
        const double whole = factorisation_seconds(A, in_pool, std::chrono::hours(1), interrupted);
        const double stopped = factorisation_seconds(A, in_pool, std::chrono::milliseconds(20), interrupted);
        if (!interrupted) failures.add(where + ": the interruption did not reach the factorisation");
        if (stopped > whole / 3)
            failures.add(where + ": interrupted after 0.02 s, it took " + std::to_string(stopped) + " s of " +
                         std::to_string(whole) + " s");
    };
    on_one_processor([&] { compare(false, "on one processor"); });
    compare(true, "on a worker");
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
