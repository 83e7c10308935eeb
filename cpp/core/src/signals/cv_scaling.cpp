#include "qx/signals/cv_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx {

namespace {

// Entry (i, j) of a table of any strides through a plain pointer and the strides, which the loops
// below then keep in registers: through the Ref they would be read again after every store.
template <class T>
struct Entries {
    T* data;
    Index row_step, column_step;
    template <class Table>
    explicit Entries(Table& table)
        : data(table.data()), row_step(table.innerStride()), column_step(table.outerStride()) {}
    T& operator()(Index i, Index j) const { return data[i * row_step + j * column_step]; }
};

// Centres the columns of X with their means over `samples` (1-based rows) into out and returns
// those means and the deviations (divisor N) of the centred columns, each as numpy.mean and
// numpy.var compute it for that column alone. Every pass goes a row at a time through all columns,
// so that C-ordered storage is read once per pass, not once per column.
ColumnMoments centre_columns(const ConstMatRef& X, const IVec& samples, MatRef out) {
    const Index n = X.rows(), m = X.cols(), count = samples.size();
    const Entries<const double> x(X);
    const Entries<double> y(out);
    const std::int64_t* rows = samples.data();
    ColumnMoments moments{pairwise_column_sums(count, m, [=](Index i, Index j) { return x(rows[i] - 1, j); }),
                          Vec(m)};
    for (Index j = 0; j < m; ++j) moments.mean[j] /= static_cast<double>(count);
    // The centred values are stored as the sum reads them, once each.
    const double* mean = moments.mean.data();
    Vec centre = pairwise_column_sums(n, m, [=](Index i, Index j) { return y(i, j) = x(i, j) - mean[j]; });
    for (Index j = 0; j < m; ++j) centre[j] /= static_cast<double>(n);
    const double* centre_of = centre.data();
    const Vec squares = pairwise_column_sums(n, m, [=](Index i, Index j) {
        const double d = y(i, j) - centre_of[j];
        return d * d;
    });
    for (Index j = 0; j < m; ++j) moments.std[j] = std::sqrt(squares[j] / static_cast<double>(n));
    return moments;
}

// Divides every column of X whose deviation is positive by it, stretches of rows on several threads.
void scale_columns(MatRef X, const Vec& deviation) {
    // Dividing by 1 gives every value back as it is (the centred values hold no signalling NaN), so
    // the other columns need no branch of their own.
    const Vec divisor = (deviation.array() > 0.0).select(deviation, 1.0);
    const Entries<double> x(X);
    constexpr Index stretch = 16384;
    const Index n = X.rows(), m = X.cols();
    parallel_for((n + stretch - 1) / stretch, [&](Index part) {
        for (Index t = part * stretch; t < std::min(n, (part + 1) * stretch); ++t)
            for (Index j = 0; j < m; ++j) x(t, j) /= divisor[j];
    });
}

}  // namespace

PreparedCv prepare_cv_data(const ConstMatRef& U, const ConstMatRef& y, const IVec& samples, MatRef Ush,
                           MatRef ysh) {
    if (y.cols() != 1 || Ush.rows() != U.rows() || Ush.cols() != U.cols() || ysh.rows() != y.rows() ||
        ysh.cols() != 1)
        throw ValueError("prepare_cv_data: Ush and ysh must have the shapes of U and of the CV y");
    if (samples.size() == 0) throw ValueError("No usable samples for this CV: SlSampk is empty");
    const std::int64_t low = samples.minCoeff(), high = samples.maxCoeff();
    if (low < 1)
        throw ValueError("Sample numbers in SlSampk start at 1, got " + std::to_string(low));
    const std::int64_t limit = std::min<std::int64_t>(U.rows(), y.rows());
    if (high > limit)
        throw IndexError("Sample number " + std::to_string(high) + " in SlSampk is beyond the " +
                         std::to_string(limit) + " samples of the data");
    PreparedCv out;
    ColumnMoments mv = centre_columns(U, samples, Ush);
    scale_columns(Ush, mv.std);
    out.MeanUk = std::move(mv.mean);
    out.STDuk = std::move(mv.std);
    const ColumnMoments cv = centre_columns(y, samples, ysh);
    out.MeanYk = cv.mean[0];
    out.STDyk = cv.std[0];
    // Every later step divides by this deviation: a CV that does not move cannot be identified.
    if (!(out.STDyk > 0.0) || !std::isfinite(out.STDyk))
        throw ValueError("The CV does not vary: its standard deviation is " + float_text_17g(out.STDyk));
    scale_columns(ysh, cv.std);
    return out;
}

}  // namespace qx
