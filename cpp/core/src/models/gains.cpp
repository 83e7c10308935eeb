/*
 * Maps user CV and MV numbers to gain-matrix rows and columns, following Python indexing with
 * negatives counted from the end. It picks out the selected submatrix, scales gains by input and
 * output standard deviations, and computes singular values. The scaling reuses scale_model with
 * empty B and C, so only its D path runs.
 */
#include "qx/models/gains.hpp"

#include <Eigen/SVD>
#include <cmath>
#include <string>
#include <vector>

#include "qx/errors.hpp"
#include "qx/models/scaling.hpp"

namespace qx {

namespace {

// The positions of `numbers` along an axis of Gain_n of `size` entries. One outside it is refused
// in the caller's terms: "cvnumb holds CV number 3, but Gain_n has 3 rows (CV numbers -3 to 2)".
struct GainAxis {
    const char* argument;  // "cvnumb"
    const char* entry;     // "CV"
    const char* entries;   // "rows"
};

// Each number is truncated toward zero and must lie in [−size, size); negatives wrap by adding
// size. With size 3, −3.7 becomes −3 and then 0, while 3 is refused. NaN fails both comparisons
// and is reported as "nan".
std::vector<Index> indices(const Vec& numbers, Index size, const GainAxis& axis) {
    std::vector<Index> out;
    out.reserve(static_cast<std::size_t>(numbers.size()));
    for (double v : numbers) {
        const double whole = std::trunc(v);
        const bool inside = whole >= -static_cast<double>(size) && whole < static_cast<double>(size);
        if (!inside) {
            // 400 characters hold any double printed with "%.0f", whose largest finite value has
            // 309 digits.
            char text[400];
            std::snprintf(text, sizeof text, "%.0f", whole);
            const std::string number = std::isfinite(whole) ? text : "nan";
            std::string range;
            if (size > 0)
                range = " (" + std::string(axis.entry) + " numbers " + std::to_string(-size) + " to " +
                        std::to_string(size - 1) + ")";
            throw IndexError(std::string(axis.argument) + " holds " + axis.entry + " number " + number +
                             ", but Gain_n has " + std::to_string(size) + " " + axis.entries + range);
        }
        const Index i = static_cast<Index>(whole);
        out.push_back(i < 0 ? i + size : i);
    }
    return out;
}

}  // namespace

// The empty B and C make only D meaningful: each gain becomes G(k, j)·std_u[j]/std_y[k].
Mat scaled_gains(const Mat& gain, const Vec& std_u, const Vec& std_y) {
    return scale_model(Mat(0, gain.cols()), Mat(gain.rows(), 0), gain, std_u, std_y).D;
}

Vec singular_values(const Mat& M) {
    // Non-finite entries are refused before the SVD, and an empty matrix has no singular values.
    if (!M.allFinite()) throw LinAlgError("SVD did not converge");
    if (M.size() == 0) return Vec(0);
    return Eigen::JacobiSVD<Mat>(M).singularValues();
}

// Without cvnumb, mvnumb is refused and G is returned unchanged. With cvnumb alone, every column
// is kept. Repeated numbers repeat rows or columns.
Mat gain_selection(const Mat& G, const std::optional<Vec>& cvnumb, const std::optional<Vec>& mvnumb) {
    if (!cvnumb) {
        if (mvnumb) throw ValueError("cvnumb must be provided when mvnumb is provided");
        return G;
    }
    const std::vector<Index> rows = indices(*cvnumb, G.rows(), {"cvnumb", "CV", "rows"});
    std::vector<Index> cols;
    if (mvnumb) {
        cols = indices(*mvnumb, G.cols(), {"mvnumb", "MV", "columns"});
    } else {
        for (Index j = 0; j < G.cols(); ++j) cols.push_back(j);
    }
    Mat out(static_cast<Index>(rows.size()), static_cast<Index>(cols.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < cols.size(); ++c)
            out(static_cast<Index>(r), static_cast<Index>(c)) = G(rows[r], cols[c]);
    return out;
}

}  // namespace qx
