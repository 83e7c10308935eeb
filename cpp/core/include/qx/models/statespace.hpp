// Discrete state-space models x(t+1) = A x(t) + B u(t), y(t) = C x(t) + D u(t): shape rules,
// simulation and steady-state gain.
#pragma once

#include "qx/types.hpp"

namespace qx {

// A: n x n, B: n x nu, C: ny x n, D: ny x nu.
struct StateSpace {
    Mat A, B, C, D;
};

// A model from four matrices under SciPy's state-space shape rule: n is the first non-zero of
// (rows of A, rows of B, columns of C), nu of (columns of B, columns of D), ny of (rows of C, rows
// of D); an empty matrix stands for zeros of the shape its place needs; any other mismatch raises
// ValueError "Parameter X has shape (r, c) but should be (r', c')!".
StateSpace make_state_space(Mat A, Mat B, Mat C, Mat D);

// Outputs and states over the N rows of U (N x nu, N >= 1) from the initial state x0 (n values).
// Stored one sample per column: column t of Xt is x(t) (column 0 is x0), column t of Yt is y(t).
struct Simulation {
    Mat Yt;  // ny x N
    Mat Xt;  // n x N
};
Simulation simulate(const StateSpace& model, const Mat& U, const Vec& x0);

// Steady-state gain C (I - A)^-1 B + D (ny x nu), the inverse taken explicitly and the products
// from left to right. An exactly zero pivot of I - A raises LinAlgError "Singular matrix"; shapes
// that do not fit raise ValueError.
Mat steady_state_gain(const Mat& A, const Mat& B, const Mat& C, const Mat& D);

}  // namespace qx
