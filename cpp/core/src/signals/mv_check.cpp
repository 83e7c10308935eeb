#include "qx/signals/mv_check.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/numerics/numpy_compat.hpp"

namespace qx {

MvDataCheck check_mv_data(const Mat& mv) {
    const Index n = mv.rows(), nu = mv.cols();
    for (Index k = 0; k < nu; ++k)
        if (!mv.col(k).allFinite())
            throw ValueError("MV data column " + std::to_string(k) + " holds NaN or infinite values");
    MvDataCheck out;
    for (Index k = 0; k < nu; ++k) {
        Index changes = 0;
        for (Index t = 1; t < n && changes < kFewestMvChanges; ++t) changes += mv(t, k) != mv(t - 1, k);
        if (changes < kFewestMvChanges) out.constant.push_back(k);
    }
    if (n < 2) return out;  // a covariance needs two samples
    // Standardised columns, centred once more as a covariance does; constant ones never pair.
    Mat z(n, nu);
    std::vector<bool> varies(static_cast<std::size_t>(nu));
    for (Index k = 0; k < nu; ++k) {
        const Vec col = mv.col(k);
        const double mean = numpy_mean(col);
        const double sd = std::sqrt(numpy_var(col, 0));
        varies[static_cast<std::size_t>(k)] = sd > 0.0;
        if (sd > 0.0) {
            const Vec scaled = ((col.array() - mean) / sd).matrix();
            z.col(k) = (scaled.array() - numpy_mean(scaled)).matrix();
        } else {
            z.col(k).setZero();
        }
    }
    const Mat R = (z.transpose() * z) / static_cast<double>(n - 1);
    for (Index j = 0; j < nu; ++j)
        for (Index k = j + 1; k < nu; ++k)
            if (varies[static_cast<std::size_t>(j)] && varies[static_cast<std::size_t>(k)] && std::fabs(R(j, k)) > 0.9999)
                out.correlated.emplace_back(j, k);
    return out;
}

MvDataCheck screen_mv_data(const Mat& mv) {
    std::vector<Index> finite;
    for (Index t = 0; t < mv.rows(); ++t)
        if (mv.row(t).allFinite()) finite.push_back(t);
    if (static_cast<Index>(finite.size()) == mv.rows()) return check_mv_data(mv);
    return check_mv_data(mv(finite, Eigen::all));
}

}  // namespace qx
