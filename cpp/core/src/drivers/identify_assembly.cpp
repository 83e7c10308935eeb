// The per-CV results joined into one model: each CV's low-order model as an observer canonical
// block at the rate of the input data, the blocks appended and brought back to engineering units.
#include <cmath>
#include <limits>
#include <optional>

#include "qx/drivers/identify.hpp"
#include "qx/errors.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/models/modelconv.hpp"
#include "qx/models/polynomial.hpp"
#include "qx/models/scaling.hpp"
#include "qx/signals/usable_signals.hpp"

#include "identify_steps.hpp"

namespace qx {

namespace {

constexpr Index weight_step_length = 300;

// The A row without the pole nearest 1, padded with one zero to keep its length. Only a real pole
// is an integrator: a double root at 1 comes back from the root finder as 1 +- 2e-8 i, while a
// complex pole pair has no real integrator to remove.
Vec remove_integrator(const Vec& Ap) {
    const CVec r = roots(Ap);
    if (r.size() == 0) throw ValueError("the model of this integrating CV has no pole to remove");
    Index nearest = 0;
    for (Index i = 1; i < r.size(); ++i)
        if (std::abs(r[i] - 1.0) < std::abs(r[nearest] - 1.0)) nearest = i;
    if (!(std::abs(r[nearest].imag()) < 1e-6))
        throw ValueError("the pole nearest 1 of the model of this integrating CV is complex, so there is no "
                         "real integrator to remove");
    CVec rest(r.size() - 1);
    for (Index i = 0, o = 0; i < r.size(); ++i)
        if (i != nearest) rest[o++] = r[i];
    const CVec p = poly(rest);
    Vec out = Vec::Zero(Ap.size());
    out.head(p.size()) = p.real();
    return out;
}

Mat block_join(const Mat& top_left, const Mat& bottom_right) {
    Mat out = Mat::Zero(top_left.rows() + bottom_right.rows(), top_left.cols() + bottom_right.cols());
    out.topLeftCorner(top_left.rows(), top_left.cols()) = top_left;
    out.bottomRightCorner(bottom_right.rows(), bottom_right.cols()) = bottom_right;
    return out;
}

Mat stack(const Mat& top, const Mat& bottom) {
    Mat out(top.rows() + bottom.rows(), bottom.cols());
    out << top, bottom;
    return out;
}

// The mean of the finite entries of v, no number when there is none.
double finite_mean(const Eigen::Ref<const Vec>& v) {
    double sum = 0.0;
    Index count = 0;
    for (Index i = 0; i < v.size(); ++i)
        if (std::isfinite(v[i])) {
            sum += v[i];
            ++count;
        }
    return count > 0 ? sum / static_cast<double>(count) : std::numeric_limits<double>::quiet_NaN();
}

// The CVs' moments (rows) that scale models: no number where an MV hardly moves inside a CV's
// usable data, whether its model leaves the MV out for that or does not use it anyway.
Mat moving_moments(const Mat& own, const std::vector<CvResult>& results) {
    Mat out = own;
    for (const CvResult& r : results)
        for (const Index j : r.still) out(r.cv_k, j) = std::numeric_limits<double>::quiet_NaN();
    return out;
}

// Per MV the mean, over the CVs (rows), of the moments that scale their models (`moving`). An MV
// that scales no model (it hardly moves, or has no numbers, in every CV's usable data) takes the
// mean of the moments the CVs' data give it (`own`; with one CV, that CV's), no number when none
// has one.
Vec mean_over_cvs(const Mat& moving, const Mat& own) {
    Vec out = moving.colwise().mean().transpose();
    for (Index j = 0; j < moving.cols(); ++j) {
        if (moving.col(j).allFinite()) continue;
        out[j] = finite_mean(moving.col(j));
        if (std::isnan(out[j])) out[j] = finite_mean(own.col(j));
    }
    return out;
}

// The MV scale factors the model goes back to engineering units with: STDu, and 1 for an MV that
// scales no model. No model uses such an MV, so its columns stay zero, while its STDu may be zero
// or no number.
Vec model_scale(const Mat& moving_std, const Vec& STDu) {
    Vec out = STDu;
    for (Index j = 0; j < moving_std.cols(); ++j)
        if (!moving_std.col(j).array().isFinite().any()) out[j] = 1.0;
    return out;
}

// Whether every CV (row) holds the same moments, NaN included as different.
bool scaled_alike(const Mat& per_cv) {
    for (Index k = 1; k < per_cv.rows(); ++k)
        if (per_cv.row(k) != per_cv.row(0)) return false;
    return per_cv.allFinite();
}

// The moments of every CV's model: its own for the MVs it uses, the combined ones for the others,
// whose columns are zero (its own may be no number, or zero, for an MV it does not read).
Mat own_or_combined(const Mat& per_cv, const Vec& combined, const std::vector<std::vector<Index>>& inputs) {
    Mat out = combined.transpose().replicate(per_cv.rows(), 1);
    for (Index k = 0; k < out.rows(); ++k)
        for (const Index j : inputs[static_cast<std::size_t>(k)]) out(k, j) = per_cv(k, j);
    return out;
}

}  // namespace

MimoModelSet assemble_model(const std::vector<CvResult>& results, const IdentificationInput& input,
                            std::int64_t T, Index nu, Host& host) {
    const auto ny = static_cast<Index>(results.size());
    if (ny == 0) throw IndexError("CVdata has no columns: there is no CV to identify");
    MimoModelSet m;
    m.ORDS.assign(static_cast<std::size_t>(ny), 0);
    m.NewMVsize = Vec::Constant(nu, -1.0);
    m.Grade.assign(static_cast<std::size_t>(ny * nu), ' ');
    m.GradeF = m.Grade;
    Mat cv_mean_u = Mat::Zero(ny, nu), cv_std_u = Mat::Zero(ny, nu);
    m.MeanY = Vec::Zero(ny);
    m.STDy = Vec::Zero(ny);
    m.ModelWght = Mat::Zero(ny, nu);

    for (const CvResult& r : results) {
        const Index k = r.cv_k;
        Vec Ap = r.low_order_A;
        Mat Bp = r.low_order_B;
        if (input.record.cvs[static_cast<std::size_t>(k)].integrating) {
            const RecordLabels labels = RecordLabels::of_cv(k, input.record.cv_names, {}, T);
            Ap = naming_cv(labels, [&] { return remove_integrator(Ap); });
            if (T > 1) Bp /= static_cast<double>(T);
        }
        StateSpace cv = observer_model(miso_state_space(Ap, Bp, std::nullopt));
        const Mat amplitude = miso_frequency_response(Ap, Bp, r.w).cwiseAbs();
        // The rate conversion leaves a general realisation; every CV block leaves the identification
        // in observer canonical form, as the model conversions downstream expect.
        if (T > 1) cv = observer_canonical_form(resample_tustin(cv, static_cast<double>(T)));
        m.ORDS[static_cast<std::size_t>(k)] = cv.A.rows();

        const Mat steps = step_responses(cv, weight_step_length, IMat::Zero(1, nu));
        Vec peaks = steps.cwiseAbs().colwise().maxCoeff().transpose();
        const double largest = peaks.maxCoeff();
        if (largest > 0.0) peaks /= largest;
        m.ModelWght.row(k) = peaks.transpose();

        cv_mean_u.row(k) = r.MeanUk.transpose();
        cv_std_u.row(k) = r.STDuk.transpose();
        m.MeanY[k] = r.MeanYk;
        m.STDy[k] = r.STDyk;
        if (&r == &results.front()) {
            m.FRQ = Mat::Zero(r.w.size(), nu * ny);
            m.BND = Mat::Zero(r.w.size(), nu * ny);
            m.BNDF = Mat::Zero(r.w.size(), nu * ny);
        }
        m.FRQ.middleCols(k * nu, nu) = amplitude;
        m.BND.middleCols(k * nu, nu) = r.bnd;
        m.BNDF.middleCols(k * nu, nu) = r.bnd_future;
        for (Index j = 0; j < nu; ++j) {
            m.Grade[static_cast<std::size_t>(k * nu + j)] = r.grade[static_cast<std::size_t>(j)];
            m.GradeF[static_cast<std::size_t>(k * nu + j)] = r.grade_future[static_cast<std::size_t>(j)];
        }
        if (&r == &results.front()) {
            m.A = cv.A;
            m.B = cv.B;
            m.C = cv.C;
            m.D = cv.D;
        } else {
            m.A = block_join(m.A, cv.A);
            m.C = block_join(m.C, cv.C);
            m.B = stack(m.B, cv.B);
            m.D = stack(m.D, cv.D);
        }
        m.w = r.w;
    }
    host.progress_delta(identification_progress.joined);
    const Mat moving_mean_u = moving_moments(cv_mean_u, results);
    const Mat moving_std_u = moving_moments(cv_std_u, results);
    m.MeanU = mean_over_cvs(moving_mean_u, cv_mean_u);
    m.STDu = mean_over_cvs(moving_std_u, cv_std_u);
    m.std_u_scale = model_scale(moving_std_u, m.STDu);
    m.cv_inputs.reserve(results.size());
    m.cv_intervals.reserve(results.size());
    for (const CvResult& r : results) {
        m.cv_inputs.push_back(r.inputs);
        m.cv_intervals.push_back(r.intervals);
    }
    if (scaled_alike(moving_mean_u) && scaled_alike(moving_std_u)) {
        // Every CV scaled its MVs alike: the combined moments are theirs (the mean of equal values).
        m.MeanUk = m.MeanU.transpose().replicate(ny, 1);
        const RescaledModel unscaled = unscale_model(m.B, m.C, m.D, m.std_u_scale, m.STDy);
        m.B = unscaled.B;
        m.C = unscaled.C;
        m.D = unscaled.D;
        const Mat std_u = m.std_u_scale.transpose();
        m.BND = unscale_table(m.BND, std_u, false, m.STDy);
        m.BNDF = unscale_table(m.BNDF, std_u, false, m.STDy);
        m.FRQ = unscale_table(m.FRQ, std_u, false, m.STDy);
    } else {
        // CVs with usable samples of their own scaled their MVs by moments of their own: each
        // CV's block goes back to engineering units with the moments its model was fitted with.
        m.MeanUk = own_or_combined(cv_mean_u, m.MeanU, m.cv_inputs);
        const Mat std_uk = own_or_combined(cv_std_u, m.std_u_scale, m.cv_inputs);
        RecordedWarnings none;  // every deviation here is positive and finite
        const StateSpace unscaled = unscale_per_cv(m.A, m.B, m.C, m.D, m.ORDS, std_uk, m.STDy, none);
        m.B = unscaled.B;
        m.C = unscaled.C;
        m.D = unscaled.D;
        m.BND = unscale_table(m.BND, std_uk, true, m.STDy);
        m.BNDF = unscale_table(m.BNDF, std_uk, true, m.STDy);
        m.FRQ = unscale_table(m.FRQ, std_uk, true, m.STDy);
    }
    host.progress(identification_progress.end);
    return m;
}

}  // namespace qx
