// The Cholesky factorisation formed in place of a normal matrix's storage must be Eigen::LLT's of a copy
// bit for bit: the factor, the solution, rcond and where it fails, for matrices below and above the
// sizes at which LLT works in blocks and at which the blocks' updates run side by side, in storage whose
// columns lie further apart than the matrix's (beyond 4,000 rows Eigen's products switch kernels), and it
// must not read the strict upper triangle.
// The ARX window's system solved in place of its normal matrix must give the model and warnings of the
// system copied out and solved by solve_or_lstsq, forming the matrix again only where its Cholesky
// factorisation fails: for a positive definite system, one with a regressor without energy, an
// indefinite one (LU) and an exactly singular one (least squares).
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/numerics/linalg.hpp"

namespace checks {

namespace {

// A host that keeps the warnings it is given.
class WarningsHost : public QuietHost {
public:
    void warn(qx::WarningKind, const std::string& text) override { warnings.push_back(text); }
    std::vector<std::string> warnings;
};

qx::Mat random_gram(qx::Index n, std::mt19937_64& generator) {
    std::normal_distribution<double> normal;
    qx::Mat X(n + 3, n);
    for (qx::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(generator);
    return X.transpose() * X;
}

void expect_same(const qx::Mat& got, const qx::Mat& expected, Failures& failures, const std::string& what) {
    if (got.rows() != expected.rows() || got.cols() != expected.cols())
        failures.add(what + ": shapes differ");
    else
        failures.expect_same_bits(got.data(), expected.data(), static_cast<std::size_t>(got.size()), what);
}

// A factored in storage of `stride` rows whose strict upper triangle holds NaN, against LLT of A.
void compare_with_llt(const qx::Mat& A, qx::Index stride, Failures& failures) {
    const qx::Index n = A.rows();
    const std::string what = "size " + std::to_string(n) + ", stride " + std::to_string(stride);
    qx::Mat storage = qx::Mat::Constant(stride, n, std::numeric_limits<double>::quiet_NaN());
    for (qx::Index j = 0; j < n; ++j) storage.col(j).segment(j, n - j) = A.col(j).tail(n - j);
    Eigen::Map<qx::Mat, 0, Eigen::OuterStride<>> view(storage.data(), n, n, Eigen::OuterStride<>(stride));
    const qx::CholeskyInPlace in_place(view);
    const Eigen::LLT<qx::Mat> llt(A);
    if (in_place.positive_definite() != (llt.info() == Eigen::Success)) {
        failures.add(what + ": positive definite " + std::to_string(in_place.positive_definite()));
        return;
    }
    if (!in_place.positive_definite()) return;
    const qx::Mat factor = view.triangularView<Eigen::Lower>();
    const qx::Mat expected = llt.matrixL();
    expect_same(factor, expected, failures, what + ": factor");
    const qx::Vec b = qx::Vec::LinSpaced(n, -1.0, 2.0);
    // Into a vector, as the ARX solutions are: Eigen solves into a matrix of one column by other kernels.
    const qx::Vec x = in_place.solve(b), expected_x = llt.solve(b);
    failures.expect_same_bits(x.data(), expected_x.data(), static_cast<std::size_t>(n), what + ": solution");
    const double rcond = in_place.rcond(), expected_rcond = llt.rcond();
    failures.expect_same_bits(&rcond, &expected_rcond, 1, what + ": rcond");
}

void check_factorisations(Failures& failures) {
    std::mt19937_64 generator(41);
    // From 1100 rows on the blocks' updates run side by side; the sizes past 1100 leave 1, 2 and 3 rows of
    // an unfinished panel of the product kernel.
    for (const qx::Index n : {1, 5, 31, 32, 33, 100, 257, 1100, 1101, 1102, 1103}) {
        const qx::Mat A = random_gram(n, generator);
        compare_with_llt(A, n, failures);
        compare_with_llt(A, n + 7, failures);
    }
    compare_with_llt(random_gram(1101, generator), 4100, failures);
    // A pivot that is not positive, in the first block and in a later one.
    for (const qx::Index bad : {3, 900}) {
        qx::Mat A = random_gram(1100, generator);
        A(bad, bad) = -1.0;
        compare_with_llt(A, 1100, failures);
    }
}

// The window's system of G solved in place against the same system copied out and solved by
// solve_or_lstsq.
void compare_window_solve(const qx::Mat& G, qx::Index order, qx::Index nu, bool cholesky_fails, Failures& failures,
                          const std::string& what) {
    std::vector<qx::Index> keep;
    for (qx::Index r = 1; r < G.rows(); ++r)
        if (G(r, r) != 0.0) keep.push_back(r);
    qx::Vec rhs(static_cast<qx::Index>(keep.size()));
    for (std::size_t j = 0; j < keep.size(); ++j) rhs[static_cast<qx::Index>(j)] = -G(keep[j], 0);
    const qx::SystemSolution kept = qx::solve_or_lstsq(G(keep, keep), rhs, true);
    qx::Vec v = qx::Vec::Zero(G.rows());
    v[0] = 1.0;
    for (std::size_t i = 0; i < keep.size(); ++i) v[keep[i]] = kept.x[static_cast<qx::Index>(i)];
    WarningsHost expected_host;
    qx::warn_if_ill_conditioned(kept, expected_host);
    const qx::ArxModel expected = qx::model_from_solution(v, order + 1, nu);

    qx::Mat storage = G;
    const Eigen::Map<qx::Mat> map(storage.data(), G.rows(), G.cols());
    WarningsHost host;
    int formed_again = 0;
    const qx::ArxModel got = qx::solve_window_normal_matrix(map, order, nu, host, [&] {
        ++formed_again;
        storage = G;
    });
    if (formed_again != (cholesky_fails ? 1 : 0))
        failures.add(what + ": formed again " + std::to_string(formed_again) + " times");
    expect_same(got.A, expected.A, failures, what + ": A");
    expect_same(got.B, expected.B, failures, what + ": B");
    if (host.warnings != expected_host.warnings) failures.add(what + ": warnings differ");
}

void check_window_solves(Failures& failures) {
    std::mt19937_64 generator(43);
    const qx::Index order = 6, nu = 4, n = (nu + 1) * (order + 1);
    const qx::Mat G = random_gram(n, generator);
    compare_window_solve(G, order, nu, false, failures, "positive definite");
    qx::Mat dead = G;
    dead.row(9).setZero();
    dead.col(9).setZero();
    compare_window_solve(dead, order, nu, false, failures, "a regressor without energy");
    qx::Mat indefinite = G;
    indefinite(20, 20) = -indefinite(20, 20);
    compare_window_solve(indefinite, order, nu, true, failures, "indefinite");
    // Two equal regressors: the second pivot is exactly zero, for Cholesky and for LU.
    qx::Mat twins = qx::Mat::Zero(n, n);
    twins(0, 0) = 2.0;
    twins.block(0, 1, 1, 2).setConstant(0.5);
    twins.block(1, 0, 2, 1).setConstant(0.5);
    twins.block(1, 1, 2, 2).setConstant(1.0);
    compare_window_solve(twins, order, nu, true, failures, "exactly singular");
}

}  // namespace

int cholesky_in_place() {
    Failures failures;
    check_factorisations(failures);
    check_window_solves(failures);
    return failures.count();
}

}  // namespace checks
