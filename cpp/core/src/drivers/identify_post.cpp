// Responses, gains, model lengths and the simulation check of an identified model.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qx/drivers/identify.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/errors.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/frequency/frequency.hpp"
#include "qx/frequency/step_responses.hpp"
#include "qx/models/scaling.hpp"
#include "qx/models/statespace.hpp"
#include "qx/numerics/numpy_compat.hpp"
#include "qx/numerics/parallel.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/filters.hpp"
#include "qx/signals/highpass.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"

#include "identify_steps.hpp"

namespace qx {

namespace {

constexpr double length_weight_limit = 0.3;
constexpr double settling_band = 0.05;
constexpr double default_model_length = 100.0;
constexpr double shortest_model_length = 20.0;
constexpr double integrator_filter_pole = 0.999;

// The states of output k of an appended model.
struct Block {
    Index first, order;
};

std::vector<Block> state_blocks(const std::vector<Index>& orders, Index n_states) {
    std::vector<Block> blocks;
    Index first = 0;
    for (const Index m : orders) {
        if (m < 0) throw ValueError("State orders must not be negative");
        blocks.push_back({first, m});
        first += m;
    }
    if (first != n_states) throw ValueError("Orders in A and ORDS are not compatible");
    return blocks;
}

StateSpace output_model(const StateSpace& model, const Block& b, Index k) {
    return {model.A.block(b.first, b.first, b.order, b.order), model.B.middleRows(b.first, b.order),
            model.C.block(k, b.first, 1, b.order), model.D.row(k)};
}

// Model length of one pair: the last sample of the step response outside 5 % of the gain. A
// response that never leaves the band settles at once.
double pair_length(const Eigen::Ref<const Vec>& step, double gain) {
    const Index n = step.size();
    for (Index t = n - 1; t >= 0; --t)
        if (std::abs(step[t] - gain) >= settling_band * std::abs(gain)) return static_cast<double>(t);
    return 0.0;
}

Mat simulate_outputs(const StateSpace& model, const Mat& U) {
    return simulate(model, U, Vec::Zero(model.A.rows())).Yt.transpose();
}

Mat model_gain(const StateSpace& model) { return steady_state_gain(model.A, model.B, model.C, model.D); }

// out(t, j) = U(t - delays[j], j) - mean[j], zeros in front. The simulation holds an MV at its mean
// where the record has no number for it (a stretch that every CV excludes), so that such a stretch
// does not end the simulated CVs.
void centred_delayed_columns(const Mat& U, const Vec& mean, const std::vector<Index>& delays, Mat& out) {
    for (Index j = 0; j < U.cols(); ++j) {
        const Index d = delays[static_cast<std::size_t>(j)];
        out.col(j).head(d).setZero();
        for (Index t = d; t < U.rows(); ++t) {
            const double v = U(t - d, j) - mean[j];
            out(t, j) = std::isfinite(v) ? v : 0.0;
        }
    }
}

// Columns of `delayed` that are not among `inputs` (ascending) set to zero: the model leaves those
// MVs out, and their filtered values may be no numbers.
void keep_only_columns(const std::vector<Index>& inputs, Mat& delayed) {
    std::size_t next = 0;
    for (Index j = 0; j < delayed.cols(); ++j) {
        if (next < inputs.size() && inputs[next] == j) {
            ++next;
            continue;
        }
        delayed.col(j).setZero();
    }
}

// Usable intervals of a CV's simulation check: 1-based inclusive [start, end] rows of the input
// data, and for each whether the filter runs on across the gap before it or starts afresh.
struct CheckIntervals {
    IMat intervals;
    std::vector<bool> continues;

    bool operator==(const CheckIntervals& other) const {
        return same_intervals(intervals, other.intervals) && continues == other.continues;
    }
};

// The usable intervals cut at every sample where the CV or an MV its model uses has no number.
// The identification refuses such a sample among those it reads, so a cut leaves out rows that
// down-sampling dropped, fewer than one of its samples holds, where its filter ran on: the check's
// filter runs on across them too, on the line between the samples either side. The first piece of
// an interval keeps the interval's choice.
// `numbers_only[j]`: MV j holds numbers throughout the record, which one look for all CVs tells.
CheckIntervals stretches_with_numbers(const CheckIntervals& usable, const Eigen::Ref<const Vec>& y,
                                      const Mat& U, const std::vector<Index>& inputs,
                                      const std::vector<bool>& numbers_only) {
    const IMat& intervals = usable.intervals;
    bool all_numbers = true;
    for (Index i = 0; i < intervals.rows() && all_numbers; ++i) {
        const Index first = intervals(i, 0) - 1, length = intervals(i, 1) - intervals(i, 0) + 1;
        all_numbers = y.segment(first, length).allFinite();
        for (std::size_t c = 0; c < inputs.size() && all_numbers; ++c)
            if (!numbers_only[static_cast<std::size_t>(inputs[c])])
                all_numbers = U.col(inputs[c]).segment(first, length).allFinite();
    }
    if (all_numbers) return usable;
    const auto has_numbers = [&](Index t) {
        if (!std::isfinite(y[t])) return false;
        for (const Index j : inputs)
            if (!std::isfinite(U(t, j))) return false;
        return true;
    };
    std::vector<std::array<std::int64_t, 2>> pieces;
    CheckIntervals out;
    for (Index i = 0; i < intervals.rows(); ++i) {
        const std::size_t first_piece = pieces.size();
        std::int64_t start = -1;
        for (std::int64_t s = intervals(i, 0); s <= intervals(i, 1); ++s) {
            const bool ok = has_numbers(static_cast<Index>(s - 1));
            if (ok && start < 0) start = s;
            if (!ok && start >= 0) {
                pieces.push_back({start, s - 1});
                start = -1;
            }
        }
        if (start >= 0) pieces.push_back({start, intervals(i, 1)});
        for (std::size_t p = first_piece; p < pieces.size(); ++p)
            out.continues.push_back(p > first_piece || usable.continues[static_cast<std::size_t>(i)]);
    }
    out.intervals.resize(static_cast<Index>(pieces.size()), 2);
    for (std::size_t p = 0; p < pieces.size(); ++p)
        out.intervals.row(static_cast<Index>(p)) << pieces[p][0], pieces[p][1];
    return out;
}

// The MVs high-passed for a CV's usable intervals, centred with its means (none while uf is empty).
struct FilteredMvs {
    CheckIntervals usable;
    Vec mean;
    Mat uf;
};

// A slot's buffers of the simulation check: the filtered MVs of its last CV (those all slots start
// from, or its own) and the delayed inputs of a simulation.
struct PostSlot {
    const FilteredMvs* filtered = nullptr;
    FilteredMvs own;
    Mat delayed;
};

// The usable intervals of CV k's simulation check: those its identification read, in the rows of
// the input data that their samples hold (`factor` the down-sampling factor of the work), each with
// the choice the identification's filter made at the gap before it, measured at the rate of the
// work; cut where the CV or an MV its model uses holds no number.
CheckIntervals check_intervals(const MimoModelSet& model, const IdentificationInput& input, Index k,
                               std::int64_t factor, const std::vector<bool>& numbers_only) {
    const Mat& MVdata = input.record.MVdata;
    const IMat& identified = model.cv_intervals[static_cast<std::size_t>(k)];
    const CheckIntervals usable{rows_held(identified, factor, MVdata.rows()),
                                continued_intervals(identified, kLongestBridgedGap)};
    return stretches_with_numbers(usable, input.record.CVdata.col(k), MVdata,
                                  model.cv_inputs[static_cast<std::size_t>(k)], numbers_only);
}

// Sets `out` to the MVs filtered for `usable` and `mean`; empty if the filter fails.
void filter_mvs(const Mat& MVdata, const CheckIntervals& usable, const Vec& mean, double band,
                FilteredMvs& out) {
    out.uf.resize(0, 0);
    Mat uf = usable_highpass(MVdata, mean, Vec(), usable.intervals, band, usable.continues);
    out.usable = usable;
    out.mean = mean;
    out.uf = std::move(uf);
}

// The open-loop simulation of CV k from its own block of the model: the simulated CV into `sim`,
// and the share of the filtered CV's variance the simulation error leaves (CVError[k]).
double simulation_check(const MimoModelSet& model, const StateSpace& ss, const Block& block,
                        const IdentificationInput& input, Index k, double band, std::int64_t factor,
                        const std::vector<bool>& numbers_only, PostSlot& slot,
                        Eigen::Ref<Vec, 0, Eigen::InnerStride<>> sim) {
    const Mat& MVdata = input.record.MVdata;
    const Mat& CVdata = input.record.CVdata;
    const IMat& Delay = input.Delay;
    const Index N = MVdata.rows(), nu = MVdata.cols();
    const Vec no_scaling;
    const std::vector<Index>& inputs = model.cv_inputs[static_cast<std::size_t>(k)];
    const Vec mean = model.MeanUk.row(k).transpose();
    const CheckIntervals usable = check_intervals(model, input, k, factor, numbers_only);
    const IMat& intervals = usable.intervals;
    const FilteredMvs* last = slot.filtered;
    const bool same = last != nullptr && last->uf.size() > 0 && last->usable == usable && last->mean == mean;
    if (!same) {
        slot.filtered = &slot.own;
        filter_mvs(MVdata, usable, mean, band, slot.own);
    }
    const Mat& uf = slot.filtered->uf;
    const Vec yf = usable_highpass(CVdata.col(k), model.MeanY.segment(k, 1), no_scaling, intervals, band,
                                   usable.continues);
    const StateSpace cv = output_model(ss, block, k);
    // A delay beyond the data is refused naming it, as add_dly refuses it.
    const std::vector<Index> delays = whole_sample_delays(Delay.row(k).cast<double>().transpose(), N);
    Mat& delayed = slot.delayed;
    delayed.resize(N, nu);
    centred_delayed_columns(MVdata, mean, delays, delayed);
    Vec yh = simulate_outputs(cv, delayed).col(0);
    delay_columns(uf, delays, delayed);
    keep_only_columns(inputs, delayed);
    Vec yfh = simulate_outputs(cv, delayed).col(0);
    if (input.record.cvs[static_cast<std::size_t>(k)].integrating) {
        Vec integrator_b(1), integrator_a(2);
        integrator_b << 1.0;
        integrator_a << 1.0, -integrator_filter_pole;
        yh = lfilter(integrator_b, integrator_a, yh);
        yfh = lfilter(integrator_b, integrator_a, yfh);
    }
    sim = (yh.array() + model.MeanY[k]).matrix();
    const IVec samples = interval_samples(intervals);
    // Every interval skips the simulation's start-up, as the record's start does.
    const Index startup = std::max<Index>(Delay.row(k).maxCoeff() + kSimulationStartupAfterDelay, 0);
    const std::vector<Index> kept = positions_after_startups(samples, startup, startup);
    const auto count = static_cast<Index>(kept.size());
    Vec yk(count), err(count);
    for (Index i = 0; i < count; ++i) {
        const Index t = samples[kept[static_cast<std::size_t>(i)]] - 1;
        yk[i] = yf[t];
        err[i] = yk[i] - yfh[t];
    }
    if (count <= 1) return std::numeric_limits<double>::quiet_NaN();
    const double num = numpy_var(err, 0);
    const double den = numpy_var(yk, 0);
    return den > 0.0 ? 100.0 * num / den : std::numeric_limits<double>::infinity();
}

// STP, Gain, and every CV's model length from them: the mean over the pairs that carry weight of
// the sample where the step settles, at least 20, 100 where no pair carries weight.
void step_responses_and_lengths(const MimoModelSet& model, const StateSpace& ss, const IMat& Delay,
                                IdentPostResults& r, Eigen::Ref<RowMat> STP) {
    const Index ny = ss.D.rows(), nu = ss.D.cols();
    step_responses(ss, Delay, STP);
    r.Gain = model_gain(ss);
    r.CVLGTH = Vec::Constant(ny, default_model_length);
    for (Index k = 0; k < ny; ++k) {
        double total = 0.0;
        Index counted = 0;
        for (Index j = 0; j < nu; ++j) {
            if (!(model.ModelWght(k, j) > length_weight_limit)) continue;
            total += pair_length(STP.col(k * nu + j), r.Gain(k, j));
            ++counted;
        }
        if (counted > 0) r.CVLGTH[k] = std::nearbyint(total / static_cast<double>(counted));
        r.CVLGTH[k] = std::max(r.CVLGTH[k], shortest_model_length);
    }
}

// CVError, and CVsim filled, by the simulation check of every CV.
Vec simulation_checks(const MimoModelSet& model, const StateSpace& ss, const IdentificationInput& input,
                      MatRef CVsim) {
    const Mat& MVdata = input.record.MVdata;
    const Index N = MVdata.rows(), nu = MVdata.cols(), ny = CVsim.cols();
    const double band = highpass_band(N);
    const auto factor =
        static_cast<std::int64_t>(normalize_sampling_factor(static_cast<double>(input.record.Tfactor)));
    const std::vector<Block> blocks = state_blocks(model.ORDS, ss.A.rows());
    Vec CVError = Vec::Zero(ny);
    if (ny == 0) return CVError;
    std::vector<bool> numbers_only(static_cast<std::size_t>(nu));
    for (Index j = 0; j < nu; ++j) numbers_only[static_cast<std::size_t>(j)] = MVdata.col(j).allFinite();
    // The check reads each CV's data as its identification did: centred with the means its model
    // was fitted around and filtered within its usable intervals only, each experiment from a
    // fresh start and across the gaps it bridged. The CVs are checked side by side, each with a
    // slot of record-sized buffers: one for the delayed inputs of every simulation, and the filtered
    // MVs. Every slot starts from the first CV's, which the CVs with the same intervals and means
    // share; a CV with others filters them into its slot, where the next CV of the slot may take them.
    FilteredMvs first;
    filter_mvs(MVdata, check_intervals(model, input, 0, factor, numbers_only),
               model.MeanUk.row(0).transpose(), band, first);
    const double values = static_cast<double>(N) * static_cast<double>(nu + 1);
    const ConcurrentCvs slots(ny, 3.0 * sizeof(double) * values);
    std::vector<PostSlot> buffers(static_cast<std::size_t>(slots.count()));
    for (PostSlot& b : buffers) b.filtered = &first;
    parallel_for(ny, slots.count(), [&](Index k, Index slot) {
        PostSlot& buffer = buffers[static_cast<std::size_t>(slot)];
        CVError[k] = simulation_check(model, ss, blocks[static_cast<std::size_t>(k)], input, k, band, factor,
                                      numbers_only, buffer, CVsim.col(k));
    });
    return CVError;
}

}  // namespace

void step_responses(const StateSpace& model, const IMat& delays, Eigen::Ref<RowMat> out) {
    const Index ny = model.D.rows(), nu = model.D.cols();
    if (delays.rows() != ny || delays.cols() != nu)
        throw ValueError("Size of Delay matrix not compatible with [A,B,C]");
    out.setZero();
    RowMat no_table;
    step_response_tables(model, delays.cast<double>(), out, no_table);
}

RowMat step_responses(const StateSpace& model, Index length, const IMat& delays) {
    RowMat by_cv(length, model.D.rows() * model.D.cols());
    step_responses(model, delays, by_cv);
    return by_cv;
}

IdentPostResults post_process(MimoModelSet& model, const IdentificationInput& input, MatRef CVsim,
                              Eigen::Ref<RowMat> STP) {
    const Mat& MVdata = input.record.MVdata;
    const IMat& Delay = input.Delay;
    const Index N = MVdata.rows(), nu = MVdata.cols(), ny = input.record.CVdata.cols();
    if (CVsim.rows() != N || CVsim.cols() != ny)
        throw ValueError("post_process: CVsim must be N x ny = " + std::to_string(N) + " x " +
                         std::to_string(ny));
    if (STP.rows() != step_response_length || STP.cols() != ny * nu)
        throw ValueError("post_process: STP must be " + std::to_string(step_response_length) + " x ny nu = " +
                         std::to_string(step_response_length) + " x " + std::to_string(ny * nu));
    const StateSpace ss{model.A, model.B, model.C, model.D};

    const TransferFunction lowpass = butter(2, 0.125, FilterType::lowpass);
    const Vec weight =
        bode(lowpass.b, lowpass.a, model.w, model.w.size()).magnitude.cwiseMax(bound_weight_floor);
    model.BND.array().colwise() *= weight.array();
    model.BNDF.array().colwise() *= weight.array();

    IdentPostResults r;
    const RescaledModel scaled = scale_model(ss.B, ss.C, ss.D, model.std_u_scale, model.STDy);
    r.Gain_n = model_gain({ss.A, scaled.B, scaled.C, scaled.D});
    r.LGTHmax = default_model_length;
    // The step responses and the model lengths drawn from them beside the simulation check.
    parallel_for(2, [&](Index item) {
        if (item == 0)
            step_responses_and_lengths(model, ss, Delay, r, STP);
        else
            r.CVError = simulation_checks(model, ss, input, CVsim);
    });
    return r;
}

}  // namespace qx
