/*
 * Builds and simulates discrete linear state-space models with x[t+1] = A x[t] + B u[t] and y[t] =
 * C x[t] + D u[t]. make_state_space works out the state, input and output counts from whichever
 * matrices are given and fills empty ones with zeros. simulate runs the recursion over the rows of
 * U. steady_state_gain returns C (I - A)^-1 B + D. Their error texts follow numpy's wording.
 */
#include "qx/models/statespace.hpp"

#include <initializer_list>
#include <string>

#include "qx/errors.hpp"
#include "qx/numerics/linalg.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

namespace {

// An empty matrix becomes zeros of the expected shape; any other shape must match exactly.
void fit_shape(Mat& M, const char* name, Index rows, Index cols) {
    if (M.size() == 0) {
        M = Mat::Zero(rows, cols);
        return;
    }
    if (M.rows() != rows || M.cols() != cols)
        throw ValueError(std::string("Parameter ") + name + " has shape " + shape_text({M.rows(), M.cols()}) +
                         " but should be " + shape_text({rows, cols}) + "!");
}

// The first size that is not zero, or zero.
Index first_nonzero(std::initializer_list<Index> sizes) {
    for (Index s : sizes)
        if (s != 0) return s;
    return 0;
}

}  // namespace

StateSpace make_state_space(Mat A, Mat B, Mat C, Mat D) {
    // Each count comes from the first matrix that has it. For example, with A empty and B of shape
    // 3x2, n = 3 and A becomes 3x3 zeros. If every source is zero, the count is 0.
    const Index n = first_nonzero({A.rows(), B.rows(), C.cols()});
    const Index nu = first_nonzero({B.cols(), D.cols()});
    const Index ny = first_nonzero({C.rows(), D.rows()});
    fit_shape(A, "A", n, n);
    fit_shape(B, "B", n, nu);
    fit_shape(C, "C", ny, n);
    fit_shape(D, "D", ny, nu);
    return {std::move(A), std::move(B), std::move(C), std::move(D)};
}

Simulation simulate(const StateSpace& model, const Mat& U, const Vec& x0) {
    // Each row of U is one time step, so N is the number of steps and the number of columns in Xt
    // and Yt.
    const Index N = U.rows(), n = model.A.rows();
    if (U.cols() != model.B.cols())
        throw ValueError("simulate: U has " + std::to_string(U.cols()) + " columns, the model " +
                         std::to_string(model.B.cols()) + " inputs");
    if (x0.size() != n)
        throw ValueError("simulate: the initial state has " + std::to_string(x0.size()) +
                         " values, the model " + std::to_string(n) + " states");
    // With no steps there is no column to hold x0, so this raises the IndexError of indexing an
    // empty axis.
    if (N == 0) throw IndexError(index_error_text(0, 0, 0));
    Simulation s;
    s.Xt.resize(n, N);
    s.Xt.col(0) = x0;
    // The input terms of all steps in one product, then the state recursion alone.
    s.Xt.rightCols(N - 1).noalias() = model.B * U.topRows(N - 1).transpose();
    for (Index t = 0; t + 1 < N; ++t) s.Xt.col(t + 1).noalias() += model.A * s.Xt.col(t);
    // Row t of U is column t of U^T, which lines up with state column t.
    s.Yt.noalias() = model.C * s.Xt;
    s.Yt.noalias() += model.D * U.transpose();
    return s;
}

Mat steady_state_gain(const Mat& A, const Mat& B, const Mat& C, const Mat& D) {
    const Index n = A.rows();
    if (A.cols() != n) throw ValueError("A must be a square matrix, not " + shape_text({A.rows(), A.cols()}));
    if (C.cols() != n || B.rows() != n)
        throw ValueError("matmul: shapes " + shape_text({C.rows(), C.cols()}) + ", " + shape_text({n, n}) +
                         " and " + shape_text({B.rows(), B.cols()}) + " do not fit");
    if (D.rows() != C.rows() || D.cols() != B.cols())
        throw ValueError("operands could not be broadcast together with shapes " +
                         shape_text({C.rows(), B.cols()}) + " " + shape_text({D.rows(), D.cols()}));
    // For scalars A = 0.5, B = 1, C = 1 and D = 0, this gives (1 - 0.5)^-1 = 2, so the gain is 2.
    const Mat inverse = inv(Mat::Identity(n, n) - A);
    const Mat left = C * inverse;
    return left * B + D;
}

}  // namespace qx
