// The identification of one CV: its signals, the ARX model of the order the final prediction
// error picks, its error bounds and grades and its low-order model, spread over all nu MVs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/errors.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/estimation/equation_pieces.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/frequency/loworder.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/highpass.hpp"

#include "identify_steps.hpp"
#include "identify_workspace.hpp"

namespace qx {

namespace {

constexpr std::array<Index, 3> arx_orders{20, 30, 40};
constexpr double diverged_error = 1e20;
constexpr double dither_amplitude = 0.005;
constexpr double dither_pole = 0.8;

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
    // An AssertionError when the task's delays do not match the MVs, in the words hosts match on.
    if (task.delays.size() != nu) throw AssertionError("Delay 长度必须等于输入数量");
    if (task.Y == nullptr || task.y_column < 0 || task.y_column >= task.Y->cols())
        throw IndexError("the task's CV column is outside the CV data");
    if (task.Y->rows() != task.U->rows())
        throw ValueError("the CV has " + std::to_string(task.Y->rows()) + " samples, the MVs " +
                         std::to_string(task.U->rows()));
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

// The MVs of the task as its identification reads them, from `cache` when it holds them for the
// task's intervals.
const UsableSignals& prepared_mvs(const CvTask& task, double band, const RecordLabels& labels,
                                  PreparedMvs& cache) {
    const bool same_data = cache.signals != nullptr && same_intervals(cache.intervals, task.usable.intervals);
    // Only the MVs the model uses must hold numbers; the others are prepared but never read.
    if (!same_data || cache.checked_inputs != task.mv_ind) {
        cache.checked_inputs.clear();
        require_finite_usable_columns(*task.U, task.mv_ind, task.usable.intervals, labels);
    }
    if (!same_data) {
        cache.signals.reset();  // stays so if the preparation fails
        auto prepared = std::make_shared<const UsableSignals>(usable_mv_signals(*task.U, task.usable, band));
        cache.intervals = task.usable.intervals;
        cache.signals = std::move(prepared);
    }
    cache.checked_inputs = task.mv_ind;
    return *cache.signals;
}

// What one CV's fits read: the dithered, filtered CV, the filtered MVs the model uses, their
// whole-sample delays and the moments the data were scaled with.
struct CvSignals {
    const UsableSignals* mvs = nullptr;  // all nu MVs, in the workspace
    Mat selection;                       // the MVs the model uses, when not all of them in order
    bool all_mvs = false;
    Vec yk;
    double MeanYk = 0.0, STDyk = 0.0;
    std::vector<std::int64_t> delays;
    std::vector<Index> delay_index;

    const Mat& Uk() const { return all_mvs ? mvs->filtered : selection; }
};

// Whether the task's model uses every MV in its order: then the prepared MVs are its own matrix.
bool uses_all_mvs_in_order(const CvTask& task) {
    bool all = static_cast<Index>(task.mv_ind.size()) == task.U->cols();
    for (std::size_t i = 0; all && i < task.mv_ind.size(); ++i) all = task.mv_ind[i] == static_cast<Index>(i);
    return all;
}

CvSignals cv_signals(const CvTask& task, const Vec& noise, double band, CvWorkspace& workspace) {
    const RecordLabels& labels = task.labels;
    CvSignals s;
    s.delays = selected_delays(task);
    s.delay_index.assign(s.delays.begin(), s.delays.end());
    const Index N = task.U->rows();
    const UsableSignals cv = prepare_usable_cv(task.y(), task.usable, band, labels);
    s.MeanYk = cv.moments.mean[0];
    s.STDyk = cv.moments.std[0];
    s.mvs = &prepared_mvs(task, band, labels, workspace.mvs);
    s.yk = cv.filtered.col(0);
    // The dither is 0.5 % of the scaled CV's unit deviation, whatever the CV's engineering unit.
    s.yk += dither_amplitude * dither_sequence(noise, N);

    // All MVs in their order are the matrix itself; a selection is copied once.
    s.all_mvs = uses_all_mvs_in_order(task);
    if (!s.all_mvs) s.selection = select_columns(s.mvs->filtered, task.mv_ind);
    return s;
}

// The ARX model of orders 20, 30 and 40 whose final prediction error is smallest, and the
// start-ups that the statistics after it leave out at every usable interval.
struct ChosenArx {
    ArxModel model;
    IntervalRestarts restarts;
};

ChosenArx choose_arx_model(const CvTask& task, const CvSignals& s, Host& host, CvWorkspace& workspace) {
    const Index N = task.U->rows();
    const std::int64_t largest_delay = *std::max_element(s.delays.begin(), s.delays.end());
    require_slice_longer_than(usable_slice_rows(task.usable.intervals, N), arx_orders.back(),
                              arx_first_samples_skipped, "ARX models of orders 20, 30 and 40");
    const std::vector<Index> orders(arx_orders.begin(), arx_orders.end());
    const std::vector<ArxSlice> slices = arx_slices(equation_pieces(task.usable.intervals, N), largest_delay);
    const std::vector<ArxModel> models = estimate_arx(s.Uk(), s.yk, slices, s.delays, orders, host, &workspace.arx);

    std::vector<Vec> A;
    std::vector<Mat> B;
    for (const ArxModel& model : models) {
        A.push_back(model.A);
        B.push_back(model.B);
    }
    const Mat simulated = simulate_miso_models(A, B, s.Uk(), s.delay_index);
    const Index Nk = task.usable.samples.size(), nv = static_cast<Index>(task.mv_ind.size());
    // Every usable interval skips the simulation's start-up, as the record's start does.
    const Index simulation_startup = largest_delay + kSimulationStartupAfterDelay;
    const std::vector<Index> kept =
        positions_after_startups(task.usable.samples, simulation_startup, simulation_startup);
    std::array<double, 3> criteria{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Vec err = simulation_error(simulated.col(static_cast<Index>(i)), s.yk, task.usable.samples);
        criteria[i] = final_prediction_error(Nk, nv, arx_orders[i], tail_variance(err, kept));
    }
    const ArxModel& chosen = models[static_cast<std::size_t>(choose_order(criteria, Nk, nv))];
    return {chosen, {chosen.A.size() - 1 + largest_delay, simulation_startup}};
}

// The chosen model's frequency response on the grid w, its error bounds and grades, and the
// low-order model fitted within those bounds.
struct CvModel {
    CMat G;
    ErrorBounds bounds;
    LowOrderModel low;
};

CvModel bounds_and_low_order_model(const CvTask& task, const CvSignals& s, const ChosenArx& arx, const Vec& w,
                                   CvWorkspace& workspace) {
    const ArxModel& chosen = arx.model;
    CvModel m;
    m.G = miso_frequency_response(chosen.A, chosen.B, w);
    // The bounds and the low-order selection share the model's prediction errors; the bounds' MV
    // spectra serve the next CV with the same usable samples.
    const Vec residual = arx_prediction_errors(chosen.A, chosen.B, s.Uk(), s.yk, s.delay_index);
    m.bounds = upper_error_bounds(chosen.A, m.G, s.Uk(), s.yk, w, task.usable.samples, residual, task.mv_ind,
                                  &workspace.spectra, arx.restarts);
    if (m.bounds.bounds.rows() >= identification_grid_points) {
        // The grid holds pi twice; the second point repeats the bound of the point before it.
        m.bounds.bounds.row(174) = m.bounds.bounds.row(173);
        m.bounds.bounds_future.row(174) = m.bounds.bounds_future.row(173);
    }
    const Index nlo = low_order_grid_points;
    m.low = low_order_model(chosen.A, chosen.B, s.Uk(), s.yk, s.delay_index, task.usable.samples,
                            m.bounds.bounds.topRows(nlo), w.head(nlo), task.integrating, residual, arx.restarts);
    return m;
}

// The MVs that hardly move inside the task's usable data: those left out of its model for it, and
// those not selected for the model that hardly move either. Whether the selection or the data
// keep an MV out of the model, its moments here scale nothing.
std::vector<Index> still_mvs(const CvTask& task) {
    const auto holds = [](const std::vector<Index>& list, Index j) {
        return std::find(list.begin(), list.end(), j) != list.end();
    };
    std::vector<Index> unselected;
    for (Index j = 0; j < task.U->cols(); ++j)
        if (!holds(task.mv_ind, j) && !holds(task.mvs_left_out, j)) unselected.push_back(j);
    std::vector<Index> still = still_columns(*task.U, unselected, task.usable.intervals);
    still.insert(still.end(), task.mvs_left_out.begin(), task.mvs_left_out.end());
    std::sort(still.begin(), still.end());
    return still;
}

// The results of the MVs the model uses spread into the nu-wide result: the other MVs get the
// grade ' ', nonD 1, ratio 0 and zero rows or columns.
CvResult spread_over_mvs(const CvTask& task, const CvSignals& s, const CvModel& m, const Vec& w) {
    const Index nu = task.U->cols(), nv = static_cast<Index>(task.mv_ind.size());
    const ErrorBounds& bounds = m.bounds;
    CvResult r;
    r.cv_k = task.labels.cv_k;
    r.MeanUk = s.mvs->moments.mean;
    r.STDuk = s.mvs->moments.std;
    r.still = still_mvs(task);
    r.MeanYk = s.MeanYk;
    r.STDyk = s.STDyk;
    r.grade.assign(static_cast<std::size_t>(nu), ' ');
    r.grade_future.assign(static_cast<std::size_t>(nu), ' ');
    r.nonD = Vec::Ones(nu);
    r.ratio_future = Vec::Zero(nu);
    r.w = w;
    r.low_order_A = m.low.A;
    r.low_order_B = Mat::Zero(nu, m.low.B.cols());
    r.response = CMat::Zero(m.G.rows(), nu);
    r.bnd = Mat::Zero(bounds.bounds.rows(), nu);
    r.bnd_future = Mat::Zero(bounds.bounds_future.rows(), nu);
    r.inputs = task.mv_ind;
    r.intervals = task.usable.intervals;
    for (Index i = 0; i < nv; ++i) {
        const Index j = task.mv_ind[static_cast<std::size_t>(i)];
        const auto si = static_cast<std::size_t>(i), sj = static_cast<std::size_t>(j);
        r.grade[sj] = bounds.grade[si];
        r.grade_future[sj] = bounds.grade_future[si];
        r.nonD[j] = static_cast<double>(bounds.non_d[i]);
        r.ratio_future[j] = bounds.ratio_future[i];
        r.low_order_B.row(j) = m.low.B.row(i);
        r.response.col(j) = m.G.col(i);
        r.bnd.col(j) = bounds.bounds.col(i);
        r.bnd_future.col(j) = bounds.bounds_future.col(i);
    }
    return r;
}

CvResult identify_named_cv(const CvTask& task, const Vec& noise, Host& host, CvWorkspace& workspace) {
    check_task(task);
    const double band = highpass_band(task.U->rows());
    const CvSignals signals = cv_signals(task, noise, band, workspace);
    const ChosenArx arx = choose_arx_model(task, signals, host, workspace);
    const Vec w = identification_grid();
    const CvModel model = bounds_and_low_order_model(task, signals, arx, w, workspace);
    return spread_over_mvs(task, signals, model, w);
}

}  // namespace

CvResult identify_cv(const CvTask& task, const Vec& noise, Host& host, CvWorkspace& workspace) {
    host.log(LogLevel::debug, "Identifying CV " + std::to_string(task.labels.cv_k + 1) + " (PID " +
                                  std::to_string(::getpid()) + ")...");
    CvResult r = naming_cv(task.labels, [&] { return identify_named_cv(task, noise, host, workspace); });
    host.progress_delta(task.delta_progress);
    return r;
}

void prepare_shared_work(const CvTask& task, CvWorkspace& workspace) {
    check_task(task);
    const UsableSignals& mvs = prepared_mvs(task, highpass_band(task.U->rows()), task.labels, workspace.mvs);
    if (uses_all_mvs_in_order(task))
        workspace.spectra.prepare(mvs.filtered, identification_grid(), task.usable.samples, task.mv_ind);
    else
        workspace.spectra.prepare(select_columns(mvs.filtered, task.mv_ind), identification_grid(),
                                  task.usable.samples, task.mv_ind);
}

CvResult identify_single_cv(const CvTask& task, const Vec& noise, Host& host) {
    CvWorkspace workspace;
    return identify_cv(task, noise, host, workspace);
}

}  // namespace qx
