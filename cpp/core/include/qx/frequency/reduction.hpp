// Reduction of a high-order MISO model to a low-order Box-Jenkins model by weighted least squares
// on its frequency response: A G - B is fitted on a grid, iteratively reweighted by the previous
// pass's 1/A, with a separate equation-error fit D (1/A_h) ~ C for a noise model of order
// min(n, 4).
#pragma once

#include "qx/types.hpp"

namespace qx {

// What stays the same for every order and pass of the reductions of one model on one grid.
struct ReductionGrid {
    Mat cos_table;  // nf x (max_order + 1): cos(i w_f)
    Mat sin_table;  // nf x (max_order + 1): sin(i w_f), so e^{-j i w_f} = cos - j sin
    CMat G;         // nf x nu: B_h,l / A_h, the responses to fit
    CVec H;         // nf: 1 / A_h, the noise model to fit
    Vec w;
};

// Ah: the high-order A row (any length), Bh: nu x nb B rows, w: the grid, max_order: the highest
// order to be fitted on this grid.
ReductionGrid reduction_grid(const Vec& Ah, const Mat& Bh, const Vec& w, Index max_order);

// A MisoBoxJenkinsModel y = sum_l B_l/A u_l + C/D e of order n, with the weighted squared fit
// error of every pass.
struct BoxJenkinsFit {
    Vec A;     // n + 1, monic, no root outside the unit circle
    Mat B;     // nu x (n + 1), lag 0 in column 0, from the fit (not moved with A's roots)
    Vec C, D;  // min(n, 4) + 1 each, monic and stabilised
    Vec loss;  // one entry per pass
};

// Checks of the reduction's arguments, in this order: ValueError "Dimensions of Weight and Bh not
// compatible" (columns of weight != nu), "Dimensions of Weight and w not compatible" (rows of
// weight != nf), the pass count (at least 1), the order (n >= 0), then the first-pass weighting
// (nf rows, ValueError; at least nu columns, IndexError; extra columns are not used).
void check_reduction_arguments(Index nu, Index nf, const Mat& weight, const Mat& weight1, Index n, Index passes);

// The reduction of order n in `passes` passes: the first pass weighs MV l's equation error at w_f by
// weight1(f, l), every later pass by weight(f, l) / |A_prev(w_f)|; each pass stabilises its A with
// reflect_unstable_roots and its loss is sum |weight (G - B/A)|^2. Only the weights' magnitudes
// matter. Without `noise_model` the C and D rows and the losses are left empty (the fitted A and B
// do not depend on them). The arguments must have passed check_reduction_arguments and
// n <= grid's max_order. Throws LinAlgError "Singular matrix" when the normal equations have an
// exactly zero pivot, and reflect_unstable_roots' errors ("A is a scalar" for n = 0, LinAlgError
// for a non-finite fit).
BoxJenkinsFit reduce_on_grid(const ReductionGrid& grid, const Mat& weight, const Mat& weight1, Index n, Index passes,
                             bool noise_model);

// Checks and reduces in one call, with the noise model.
BoxJenkinsFit reduce_model(const Vec& Ah, const Mat& Bh, const Mat& weight, const Mat& weight1, Index n,
                           Index passes, const Vec& w);

}  // namespace qx
