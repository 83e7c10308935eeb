#include "qx/identify.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>

#include "qx/appended.hpp"
#include "qx/arx.hpp"
#include "qx/bounds.hpp"
#include "qx/errors.hpp"
#include "qx/filters.hpp"
#include "qx/frequency.hpp"
#include "qx/loworder.hpp"
#include "qx/misosim.hpp"
#include "qx/modelconv.hpp"
#include "qx/numpy_compat.hpp"
#include "qx/polynomial.hpp"

namespace qx {

namespace {

constexpr std::array<Index, 3> arx_orders{20, 30, 40};
constexpr std::int64_t arx_first_samples_skipped = 120;  // the estimator's own start-up skip
constexpr double diverged_error = 1e20;
constexpr double dither_amplitude = 0.005;
constexpr double dither_pole = 0.8;
constexpr Index weight_step_length = 300;

// numpy.linspace(start, stop, num) with both ends included.
Vec linspace(double start, double stop, Index num) {
    Vec v(num);
    const double step = (stop - start) / static_cast<double>(num - 1);
    for (Index i = 0; i < num; ++i) v[i] = static_cast<double>(i) * step + start;
    v[num - 1] = stop;
    return v;
}

Mat select_columns(const Mat& X, const std::vector<Index>& columns) {
    Mat out(X.rows(), static_cast<Index>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i) out.col(static_cast<Index>(i)) = X.col(columns[i]);
    return out;
}

// Measured minus simulated output at the usable samples, cut before the first value beyond 1e20
// (a model whose response is not finite leaves nothing).
Vec simulation_error(const Eigen::Ref<const Vec>& simulated, const Vec& y, const IVec& samples) {
    Vec err(samples.size());
    for (Index i = 0; i < samples.size(); ++i) {
        const double e = y[samples[i] - 1] - simulated[samples[i] - 1];
        if (std::abs(e) > diverged_error) return Vec(err.head(i));
        err[i] = e;
    }
    return err;
}

std::string cv_label(Index k) { return "CV " + std::to_string(k + 1); }

// The order whose criterion is smallest; the lowest order on ties. Orders with as many
// parameters as usable samples are infeasible; when even order 20 is, nothing can be fitted.
Index choose_order(const std::array<double, 3>& criteria, Index usable, Index nv) {
    if (final_prediction_error(usable, nv, arx_orders[0], 1.0) == std::numeric_limits<double>::infinity())
        throw ValueError("too few usable samples (" + std::to_string(usable) +
                         ") for an ARX model of order 20 with " + std::to_string(nv) + " MVs (" +
                         std::to_string((nv + 1) * 21) + " parameters)");
    Index best = 0;
    for (Index i = 1; i < 3; ++i)
        if (criteria[static_cast<std::size_t>(i)] < criteria[static_cast<std::size_t>(best)]) best = i;
    return best;
}

void check_task(const CvTask& task) {
    const Index nu = task.U->cols();
    // The routine's own assertion text, kept verbatim in its language.
    if (task.delays.size() != nu) throw AssertionError("Delay 长度必须等于输入数量");
    if (task.Y == nullptr || task.y_column < 0 || task.y_column >= task.Y->cols())
        throw IndexError("the task's CV column is outside the CV data");
    if (task.Y->rows() != task.U->rows())
        throw ValueError("the CV has " + std::to_string(task.Y->rows()) + " samples, the MVs " +
                         std::to_string(task.U->rows()));
    if (task.mv_size_shape[0] != task.U->rows() || task.mv_size_shape[1] != nu)
        throw ValueError("MVsize must have the shape of the MV data");
    if (task.mv_ind.empty()) throw ValueError("no MV selected");
    for (const Index j : task.mv_ind)
        if (j < 0 || j >= nu)
            throw IndexError("MV index " + std::to_string(j) + " is out of bounds for " + std::to_string(nu) +
                             " MVs");
}

// Whole-sample delays of the MVs the model uses, fractions truncated. The delays of the other MVs
// are never read: a host may leave any value there.
std::vector<std::int64_t> selected_delays(const CvTask& task) {
    const Index N = task.U->rows();
    std::vector<std::int64_t> out;
    for (const Index j : task.mv_ind) {
        const double given = task.delays[j];
        const double whole = std::trunc(given);
        if (!(whole >= 0.0 && whole <= static_cast<double>(N)))
            throw ValueError("Delays must lie between 0 and the sample count " + std::to_string(N) + ", got " +
                             float_text(given));
        out.push_back(static_cast<std::int64_t>(whole));
    }
    return out;
}

}  // namespace

Vec identification_grid() {
    Vec w(identification_grid_points);
    w.head(100) = std::numbers::pi * linspace(1e-6, 1.0, 100).array();
    const Vec exponents = linspace(-4.0, 0.0, 75);
    for (Index j = 0; j < 75; ++j) w[100 + j] = std::numbers::pi * std::pow(10.0, exponents[j]);
    return w;
}

Vec dither_sequence(const Vec& noise, Index n) {
    if (noise.size() == 0) throw ValueError("The noise sequence of the dither is empty");
    Vec r(n);
    for (Index t = 0; t < n; ++t) r[t] = noise[t % noise.size()];
    Vec b(1), a(2);
    b << 1.0;
    a << 1.0, -dither_pole;
    Vec d = lfilter(b, a, r);
    const double spread = n > 1 ? std::sqrt(numpy_var(d, 1)) : 0.0;
    if (!(spread > 0.0) || !std::isfinite(spread))
        throw ValueError("The noise sequence of the dither has no spread");
    return d / spread;
}

double tail_variance(const Vec& e, const std::vector<Index>& kept) {
    Vec tail(static_cast<Index>(kept.size()));
    Index count = 0;
    for (const Index i : kept)
        if (i < e.size()) tail[count++] = e[i];
    return count > 1 ? numpy_var(tail.data(), count, 1) : diverged_error;
}

double final_prediction_error(Index usable, Index n_mvs, Index order, double tail_var) {
    const Index p = (n_mvs + 1) * (order + 1);
    if (p >= usable) return std::numeric_limits<double>::infinity();
    return static_cast<double>(usable + p) / static_cast<double>(usable - p) * tail_var;
}

namespace {

// The MVs of the task as its identification reads them, from `cache` when it holds them.
const UsableSignals& prepared_mvs(const CvTask& task, double band, const RecordLabels& labels,
                                  PreparedMvs& cache) {
    const bool same_data = cache.U == task.U && same_intervals(cache.intervals, task.usable.intervals);
    // Only the MVs the model uses must hold numbers; the others are prepared but never read.
    if (!same_data || cache.checked_inputs != task.mv_ind) {
        cache.checked_inputs.clear();
        require_finite_usable_columns(*task.U, task.mv_ind, task.usable.intervals, labels);
    }
    if (!same_data) {
        cache.U = nullptr;  // stays empty if the preparation fails
        cache.signals = usable_mv_signals(*task.U, task.usable, band);
        cache.intervals = task.usable.intervals;
        cache.U = task.U;
    }
    cache.checked_inputs = task.mv_ind;
    return cache.signals;
}

CvResult identify_named_cv(const CvTask& task, const Vec& noise, Host& host, CvWorkspace& workspace) {
    check_task(task);
    const RecordLabels& labels = task.labels;
    const std::vector<std::int64_t> delay_sel = selected_delays(task);
    const std::vector<Index> delay_sel_index(delay_sel.begin(), delay_sel.end());
    const Mat& U = *task.U;
    const Index N = U.rows(), nu = U.cols();
    const double band = highpass_band(N);
    const UsableSignals cv = prepare_usable_cv(task.y(), task.usable, band, labels);
    const double MeanYk = cv.moments.mean[0], STDyk = cv.moments.std[0];
    const UsableSignals& mvs = prepared_mvs(task, band, labels, workspace.mvs);
    Vec yk = cv.filtered.col(0);
    // The dither is 0.5 % of the scaled CV's unit deviation, whatever the CV's engineering unit.
    yk += dither_amplitude * dither_sequence(noise, N);

    // All MVs in their order are the matrix itself; a selection is copied once.
    bool all_mvs = static_cast<Index>(task.mv_ind.size()) == nu;
    for (std::size_t i = 0; all_mvs && i < task.mv_ind.size(); ++i)
        all_mvs = task.mv_ind[i] == static_cast<Index>(i);
    Mat selection;
    if (!all_mvs) selection = select_columns(mvs.filtered, task.mv_ind);
    const Mat& Uk_sel = all_mvs ? mvs.filtered : selection;

    std::vector<std::array<std::int64_t, 2>> intervals;
    for (Index i = 0; i < task.usable.intervals.rows(); ++i)
        intervals.push_back({task.usable.intervals(i, 0), task.usable.intervals(i, 1)});
    const auto slices = slice_rows(intervals, arx_first_samples_skipped, N);
    require_slice_longer_than(slices, arx_orders.back(), arx_first_samples_skipped,
                              "ARX models of orders 20, 30 and 40");
    const std::vector<Index> orders(arx_orders.begin(), arx_orders.end());
    const std::vector<ArxModel> models =
        estimate_arx(Uk_sel, yk, slices, delay_sel, orders, host, &workspace.arx);

    std::vector<Vec> A;
    std::vector<Mat> B;
    for (const ArxModel& model : models) {
        A.push_back(model.A);
        B.push_back(model.B);
    }
    const Mat simulated = simulate_miso_models(A, B, Uk_sel, delay_sel_index);
    const std::int64_t largest_delay = *std::max_element(delay_sel.begin(), delay_sel.end());
    const Index Nk = task.usable.samples.size(), nv = static_cast<Index>(task.mv_ind.size());
    // Every usable interval skips the simulation's start-up, as the record's start does.
    const Index simulation_startup = largest_delay + 100 - 1;
    const std::vector<Index> kept =
        positions_after_startups(task.usable.samples, simulation_startup, simulation_startup);
    std::array<double, 3> criteria{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Vec err = simulation_error(simulated.col(static_cast<Index>(i)), yk, task.usable.samples);
        criteria[i] = final_prediction_error(Nk, nv, arx_orders[i], tail_variance(err, kept));
    }
    const ArxModel& chosen = models[static_cast<std::size_t>(choose_order(criteria, Nk, nv))];
    const IntervalRestarts restarts{chosen.A.size() - 1 + largest_delay, simulation_startup};

    const Vec w = identification_grid();
    const CMat G = miso_frequency_response(chosen.A, chosen.B, w);
    // The bounds and the low-order selection share the model's prediction errors; the bounds' MV
    // spectra serve the next CV with the same usable samples.
    const Vec residual = arx_prediction_errors(chosen.A, chosen.B, Uk_sel, yk, delay_sel_index);
    const std::vector<Index> mv_ids(task.mv_ind.begin(), task.mv_ind.end());
    ErrorBounds bounds = upper_error_bounds(chosen.A, G, Uk_sel, yk, w, task.usable.samples, residual, mv_ids,
                                            &workspace.spectra, restarts);
    if (bounds.bounds.rows() >= identification_grid_points) {
        // The grid holds pi twice; the second point repeats the bound of the point before it.
        bounds.bounds.row(174) = bounds.bounds.row(173);
        bounds.bounds_future.row(174) = bounds.bounds_future.row(173);
    }
    const Index nlo = low_order_grid_points;
    const LowOrderModel low =
        low_order_model(chosen.A, chosen.B, Uk_sel, yk, delay_sel_index, task.usable.samples,
                        bounds.bounds.topRows(nlo), w.head(nlo), task.cv_int == 1, residual, restarts);

    CvResult r;
    r.cv_k = task.labels.cv_k;
    r.MeanUk = mvs.moments.mean;
    r.STDuk = mvs.moments.std;
    // An MV that does not move here gives the model no scale: it counts in no combined moment.
    for (const Index j : task.mvs_left_out) r.MeanUk[j] = r.STDuk[j] = std::numeric_limits<double>::quiet_NaN();
    r.MeanYk = MeanYk;
    r.STDyk = STDyk;
    r.grade.assign(static_cast<std::size_t>(nu), ' ');
    r.grade_future.assign(static_cast<std::size_t>(nu), ' ');
    r.nonD = Vec::Ones(nu);
    r.ratio_future = Vec::Zero(nu);
    r.w = w;
    r.low_order_A = low.A;
    r.low_order_B = Mat::Zero(nu, low.B.cols());
    r.response = CMat::Zero(G.rows(), nu);
    r.bnd = Mat::Zero(bounds.bounds.rows(), nu);
    r.bnd_future = Mat::Zero(bounds.bounds_future.rows(), nu);
    r.inputs = task.mv_ind;
    for (Index i = 0; i < nv; ++i) {
        const Index j = task.mv_ind[static_cast<std::size_t>(i)];
        const auto si = static_cast<std::size_t>(i), sj = static_cast<std::size_t>(j);
        r.grade[sj] = bounds.grade[si];
        r.grade_future[sj] = bounds.grade_future[si];
        r.nonD[j] = static_cast<double>(bounds.non_d[i]);
        r.ratio_future[j] = bounds.ratio_future[i];
        r.low_order_B.row(j) = low.B.row(i);
        r.response.col(j) = G.col(i);
        r.bnd.col(j) = bounds.bounds.col(i);
        r.bnd_future.col(j) = bounds.bounds_future.col(i);
    }
    return r;
}

}  // namespace

CvResult identify_single_cv(const CvTask& task, const Vec& noise, Host& host, CvWorkspace* workspace) {
    host.log(LogLevel::debug, "Identifying CV " + std::to_string(task.labels.cv_k + 1) + " (PID " +
                                  std::to_string(::getpid()) + ")...");
    std::optional<CvWorkspace> local;
    CvWorkspace& work = workspace ? *workspace : local.emplace();
    CvResult r = naming_cv(task.labels, [&] { return identify_named_cv(task, noise, host, work); });
    host.progress_delta(task.delta_progress);
    return r;
}

// ---- Internal routine -------------------------------------------------------------------------

namespace {

void down_sample(IdentificationData& data, std::int64_t T) {
    data.MVdata = every_nth_row(data.MVdata, T);
    data.CVdata = every_nth_row(data.CVdata, T);
    for (Index i = 0; i < data.Delay.rows(); ++i)
        for (Index j = 0; j < data.Delay.cols(); ++j)
            data.Delay(i, j) = matlab_round(static_cast<double>(data.Delay(i, j)) / static_cast<double>(T));
    const auto factor = static_cast<double>(T);
    for (Mat& s : data.slices) s = s.unaryExpr([factor](double v) { return scale_slice_number(v, factor); });
}

// Every value that the identification of CV k reads: the CV and the MVs its model uses inside its
// usable intervals, at the rate the identification runs at (samples that down-sampling drops are
// read only by the simulation check, which restarts after a value that is not a number). CVs with
// the same intervals and MVs share the check of the MVs.
void require_finite_usable_data(const std::vector<CvTask>& tasks) {
    const CvTask* checked = nullptr;
    for (const CvTask& task : tasks) {
        const RecordLabels& labels = task.labels;
        naming_cv(labels, [&] {
            require_finite_usable(task.y(), task.usable.intervals, labels,
                                  [](Index) { return std::string("the CV"); });
            if (checked != nullptr && same_intervals(checked->usable.intervals, task.usable.intervals) &&
                checked->mv_ind == task.mv_ind)
                return;
            require_finite_usable_columns(*task.U, task.mv_ind, task.usable.intervals, labels);
        });
        checked = &task;
    }
}

// An MV that hardly moves inside a CV's usable data cannot be identified there: that CV's model
// leaves it out, as an MV not selected for it, and says so. A CV left without MVs is refused
// before any work.
void leave_out_still_mvs(CvTask& task, Host& host) {
    if (task.usable.samples.size() == 0) return;  // the identification names that fault itself
    const std::vector<Index> still = still_columns(*task.U, task.mv_ind, task.usable.intervals);
    if (still.empty()) return;
    const RecordLabels& labels = task.labels;
    if (still.size() == task.mv_ind.size())
        throw ValueError(still_mvs_text(still, labels, "this CV") +
                         ": no MV is left to identify it. Deselect the CV, or change its CVslice!");
    host.warn(WarningKind::runtime, still_mvs_text(still, labels, labels.cv()) + ": its model leaves " +
                                        (still.size() > 1 ? "them" : "it") + " out (grade ' ', no response)");
    std::vector<Index> kept;
    std::set_difference(task.mv_ind.begin(), task.mv_ind.end(), still.begin(), still.end(),
                        std::back_inserter(kept));
    task.mv_ind = std::move(kept);
    task.mvs_left_out = still;
}

std::vector<Index> model_inputs(const IdentificationData& data, Index k, Index nu) {
    std::vector<Index> used;
    if (data.use_expect)
        for (Index j = 0; j < nu; ++j)
            if (data.Expect(k, j) != 0.0) used.push_back(j);
    if (used.empty())
        for (Index j = 0; j < nu; ++j) used.push_back(j);
    return used;
}

}  // namespace

std::vector<CvTask> prepare_identification(IdentificationData& data, Host& host) {
    const std::int64_t N = data.MVdata.rows();
    const Index nu = data.MVdata.cols(), ny = data.CVdata.cols();
    const auto T = static_cast<std::int64_t>(normalize_sampling_factor(data.Tfactor));
    data.Tfactor = static_cast<double>(T);
    host.progress(0.0);
    if (data.CVdata.rows() != N) throw ValueError("Input and output sample counts must be equal");
    const std::vector<Index> input_shape{static_cast<Index>(N), nu};
    if (data.mv_size_shape != input_shape)
        throw ValueError("MVsize shape " + shape_text(data.mv_size_shape) + " must equal input shape " +
                         shape_text(input_shape));
    if (data.Delay.rows() != ny || data.Delay.cols() != nu)
        throw ValueError("Delay must have one row per CV and one column per MV");
    if (static_cast<Index>(data.CV_INT.size()) < ny) throw IndexError("list index out of range");
    if (static_cast<Index>(data.slices.size()) < ny) throw IndexError("list index out of range");
    if (data.use_expect && (data.Expect.rows() < ny || data.Expect.cols() < nu))
        throw IndexError("Expect must have one row per CV and one column per MV");
    if (T > 1) down_sample(data, T);
    const std::int64_t Nd = data.MVdata.rows();
    require_enough_samples(N, T, Nd);
    host.progress_delta(1.0);

    std::vector<CvTask> tasks;
    for (Index k = 0; k < ny; ++k) {
        CvTask t;
        t.Y = &data.CVdata;
        t.y_column = k;
        t.U = &data.MVdata;
        t.delays = data.Delay.row(k).cast<double>().transpose();
        t.mv_ind = model_inputs(data, k, nu);
        t.usable = usable_intervals(data.slices[static_cast<std::size_t>(k)], Nd);
        t.mv_size_shape = {static_cast<Index>(Nd), nu};
        t.cv_int = data.CV_INT[static_cast<std::size_t>(k)];
        t.delta_progress = 98.0 / static_cast<double>(ny);
        t.labels = RecordLabels::of_cv(k, data.cv_names, data.mv_names, T);
        tasks.push_back(std::move(t));
    }
    require_finite_usable_data(tasks);
    for (CvTask& t : tasks) {
        warn_if_few_usable_samples(t.usable, t.labels, host);
        naming_cv(t.labels, [&] { leave_out_still_mvs(t, host); });
    }
    return tasks;
}

// ---- Assembly ---------------------------------------------------------------------------------

namespace {

// The A row without the pole nearest 1, padded with one zero to keep its length. Only a real pole
// is an integrator: a double root at 1 comes back from the root finder as 1 +- 2e-8 i, while a
// complex pole pair has no real integrator to remove.
Vec remove_integrator(const Vec& Ap, Index cv_k) {
    const CVec r = roots(Ap);
    if (r.size() == 0)
        throw ValueError("Integrating " + cv_label(cv_k) + ": its model has no pole to remove");
    Index nearest = 0;
    for (Index i = 1; i < r.size(); ++i)
        if (std::abs(r[i] - 1.0) < std::abs(r[nearest] - 1.0)) nearest = i;
    if (!(std::abs(r[nearest].imag()) < 1e-6))
        throw ValueError("Integrating " + cv_label(cv_k) +
                         ": the pole of its model nearest 1 is complex, so there is no real integrator "
                         "to remove");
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

// Per MV the mean, over the CVs (rows), of the moments their models were scaled with. A CV whose
// usable data give an MV no moment (NaN: the MV has no number there, or does not move there, and
// its model leaves it out) is not counted; an MV that no CV's data give one keeps `none`.
Vec mean_over_cvs(const Mat& per_cv, double none) {
    Vec out = per_cv.colwise().mean().transpose();
    for (Index j = 0; j < per_cv.cols(); ++j) {
        if (per_cv.col(j).allFinite()) continue;
        double sum = 0.0;
        Index count = 0;
        for (Index k = 0; k < per_cv.rows(); ++k)
            if (std::isfinite(per_cv(k, j))) {
                sum += per_cv(k, j);
                ++count;
            }
        out[j] = count > 0 ? sum / static_cast<double>(count) : none;
    }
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

MimoModelSet assemble_model(const std::vector<CvResult>& results, const IdentificationData& data, Index nu,
                            Host& host) {
    const auto ny = static_cast<Index>(results.size());
    const auto T = static_cast<std::int64_t>(data.Tfactor);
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
        if (data.CV_INT[static_cast<std::size_t>(k)] == 1) {
            Ap = remove_integrator(Ap, k);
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
    host.progress_delta(1.0);
    m.MeanU = mean_over_cvs(cv_mean_u, 0.0);
    m.STDu = mean_over_cvs(cv_std_u, 1.0);
    m.cv_inputs.reserve(results.size());
    for (const CvResult& r : results) m.cv_inputs.push_back(r.inputs);
    if (scaled_alike(cv_mean_u) && scaled_alike(cv_std_u)) {
        // Every CV scaled its MVs alike: the combined moments are theirs (the mean of equal values).
        m.MeanUk = m.MeanU.transpose().replicate(ny, 1);
        const UnscaledModel unscaled = unscale_model(m.B, m.C, m.D, m.STDu, m.STDy);
        m.B = unscaled.B;
        m.C = unscaled.C;
        m.D = unscaled.D;
        const Mat std_u = m.STDu.transpose();
        m.BND = unscale_table(m.BND, std_u, false, m.STDy);
        m.BNDF = unscale_table(m.BNDF, std_u, false, m.STDy);
        m.FRQ = unscale_table(m.FRQ, std_u, false, m.STDy);
    } else {
        // CVs with usable samples of their own scaled their MVs by moments of their own: each
        // CV's block goes back to engineering units with the moments its model was fitted with.
        m.MeanUk = own_or_combined(cv_mean_u, m.MeanU, m.cv_inputs);
        const Mat std_uk = own_or_combined(cv_std_u, m.STDu, m.cv_inputs);
        RecordedWarnings none;  // every deviation here is positive and finite
        const StateSpace unscaled = unscale_per_cv(m.A, m.B, m.C, m.D, m.ORDS, std_uk, m.STDy, none);
        m.B = unscaled.B;
        m.C = unscaled.C;
        m.D = unscaled.D;
        m.BND = unscale_table(m.BND, std_uk, true, m.STDy);
        m.BNDF = unscale_table(m.BNDF, std_uk, true, m.STDy);
        m.FRQ = unscale_table(m.FRQ, std_uk, true, m.STDy);
    }
    host.progress(100.0);
    return m;
}

}  // namespace qx
