/*
 * Checks a matrix of MV data, one column per signal. Any non-finite value is rejected. Columns
 * with fewer than kFewestMvChanges changes between consecutive samples are listed as constant.
 * Pairs of varying columns whose correlation magnitude exceeds 0.9999 are also listed.
 * screen_mv_data first drops rows holding any non-finite value, then runs the same check.
 */
#include "qx/signals/mv_check.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"

namespace qx {

MvDataCheck check_mv_data(const Mat& mv) {
    const Index n = mv.rows(), nu = mv.cols();
    for (Index k = 0; k < nu; ++k)
        if (!mv.col(k).allFinite())
            throw ValueError("MV data column " + std::to_string(k) + " holds NaN or infinite values");
    MvDataCheck out;
    for (Index k = 0; k < nu; ++k) {
        Index changes = 0;
        // Counting stops as soon as the threshold is reached.
        for (Index t = 1; t < n && changes < kFewestMvChanges; ++t) changes += mv(t, k) != mv(t - 1, k);
        if (changes < kFewestMvChanges) out.constant.push_back(k);
    }
    // The constant list is still filled when there are fewer than two rows.
    if (n < 2) return out;  // a covariance needs two samples
    // Standardised columns, centred once more as a covariance does; constant ones never pair.
    Mat z(n, nu);
    std::vector<char> varies(static_cast<std::size_t>(nu));
    parallel_for(nu, [&](Index k) {
        const double* col = mv.col(k).data();
        const double mean = pairwise_sum(col, n) / static_cast<double>(n);
        // The standard deviation uses divisor n (ddof 0); a zero value marks a column that never
        // varies.
        const double sd = std::sqrt(numpy_var(col, n, 0));
        varies[static_cast<std::size_t>(k)] = sd > 0.0;
        auto zk = z.col(k);
        if (sd > 0.0) {
            zk = ((mv.col(k).array() - mean) / sd).matrix();
            // Re-centring after scaling removes the rounding left in the mean.
            zk.array() -= pairwise_sum(zk.data(), n) / static_cast<double>(n);
        } else {
            zk.setZero();
        }
    });
    const Mat R = (z.transpose() * z) / static_cast<double>(n - 1);
    for (Index j = 0; j < nu; ++j)
        for (Index k = j + 1; k < nu; ++k)
            if (varies[static_cast<std::size_t>(j)] && varies[static_cast<std::size_t>(k)] && std::fabs(R(j, k)) > 0.9999)
                out.correlated.emplace_back(j, k);
    return out;
}

MvDataCheck screen_mv_data(const Mat& mv) {
    if (mv.allFinite()) return check_mv_data(mv);
    std::vector<Index> finite;
    for (Index t = 0; t < mv.rows(); ++t)
        if (mv.row(t).allFinite()) finite.push_back(t);
    if (static_cast<Index>(finite.size()) == mv.rows()) return check_mv_data(mv);
    // Only rows that are finite in every column are checked, so the change counts compare the
    // samples on either side of a dropped row.
    return check_mv_data(mv(finite, Eigen::all));
}

}  // namespace qx
