// The plant test record of one driver call (the identification, the delay estimation) and the
// steps both drivers take on it before the work of each CV: the slice rows that a -1 row leaves
// ignored, the down-sampling of the data and of every CV's excluded stretches, the usable
// intervals, and the running of each CV's work through the host.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qx/estimation/arx.hpp"
#include "qx/host.hpp"
#include "qx/signals/dataprep.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"
#include "qx/warnings.hpp"

namespace qx {

// The record as the caller gave it, at the rate of the input data. The core never writes it.
struct PlantRecord {
    Mat MVdata;                                   // N x nu
    Mat CVdata;                                   // N x ny
    std::vector<Mat> slices;                      // per CV: excluded [start, end] rows, bounds as given
    std::vector<std::string> mv_names, cv_names;  // for messages; may be short
};

// A CV's excluded [start, end] rows at the rate of the work: at factor 1 every bound as a whole
// number (fractions truncated toward zero); above it every bound v >= 1 becomes ceil(v / factor),
// the sample that holds it at the down-sampled rate, and the others (the -1 sentinel) are
// truncated. Whole-number bounds scale as scale_slice_number scales them.
Mat slices_at_rate(const Mat& given, std::int64_t factor);

// ValueError "Input and output sample counts must be equal" when MVdata and CVdata differ in rows.
void require_equal_sample_counts(const PlantRecord& record);

// A RuntimeWarning for every CV whose slices hold rows after the -1 row that ends them, quoting
// those rows as whole numbers at the rate of the input data (warn_ignored_slice_rows).
void warn_ignored_slice_rows(const PlantRecord& record, WarningSink& sink);

// One CV's usable data at the rate of the work and the labels its messages use.
struct CvUsableData {
    UsableSamples usable;
    RecordLabels labels;
};

// The record at the rate the work runs at: the caller's own matrices at factor 1, rows 0, factor,
// 2 factor, ... of them otherwise. Refers to the record, which must outlive it.
class RecordAtRate {
public:
    // `factor` a whole number >= 1 (normalize_sampling_factor). ValueError when 400 or fewer
    // samples remain.
    RecordAtRate(const PlantRecord& record, std::int64_t factor);

    const Mat& U() const { return factor_ == 1 ? record_->MVdata : mv_rows_; }
    const Mat& Y() const { return factor_ == 1 ? record_->CVdata : cv_rows_; }
    std::int64_t factor() const { return factor_; }
    Index samples() const { return U().rows(); }
    const PlantRecord& record() const { return *record_; }

    // Every CV's usable data in CV order, from its slices at this rate (slices_at_rate,
    // usable_intervals); a slice that usable_intervals refuses raises its ValueError.
    std::vector<CvUsableData> usable_data() const;

private:
    const PlantRecord* record_;
    std::int64_t factor_;
    Mat mv_rows_, cv_rows_;
};

// The ARX estimation's slices of usable intervals (1-based [start, end] rows) of a record of n
// samples, the first losing the estimator's start-up.
inline constexpr std::int64_t arx_first_samples_skipped = 120;
std::vector<RowRange> usable_slice_rows(const IMat& intervals, Index n);

// One usable interval as the ARX equations of both drivers read it. An interval that starts an
// experiment (the first, or one after a gap too long to bridge, continued_intervals) is read as
// a record's start is: its MVs delayed with zeros in front. An interval that continues one has its
// equations begin once every lagged value lies inside it, its MVs read back to its start: an
// equation never reads the gap. Every piece of an experiment weighs the FFT length of the
// experiment's span (its first equation row to its last, gaps included), so a gap of a few
// samples leaves the weights as the unbroken record gives them.
struct EquationPiece {
    RowRange rows;  // usable_slice_rows
    bool continues = false;
    double weight = 0.0;
};
std::vector<EquationPiece> equation_pieces(const IMat& intervals, Index n);

// The pieces as slices of an ARX estimation whose MVs are delayed by at most `largest_delay`:
// a piece that continues an experiment starts `largest_delay` rows later and reads that far back.
std::vector<ArxSlice> arx_slices(const std::vector<EquationPiece>& pieces, Index largest_delay);

// A RuntimeWarning naming the CV and the samples of every usable stretch left out as too short
// (UsableSamples::too_short), at the rate of the input data. Changes nothing else.
void warn_too_short_stretches(const CvUsableData& cv, WarningSink& sink);

// How the host runs the work of one CV of a driver: once per CV, in CV order, around `work`
// (checks for an interrupt, reports a failure in its own terms, releases what the work does not
// need). A failure it reports ends the run.
using CvStepRunner = std::function<void(Index k, const std::function<void()>& work)>;

// The work of one CV: CV k's share of a driver's run, reporting through `host` and using the
// resources of `slot` (0 .. slots - 1), which no other CV holds meanwhile.
using CvWork = std::function<void(Index k, Index slot, Host& host)>;

// CVs of a driver worked on at once: one per worker, as far as `bytes_per_cv` each (the
// record-sized buffers a CV holds while it runs) stay within 2 GiB together. A record of 200,000
// samples of 20 MVs is identified six CVs at once, one of 1,000,000 samples a CV at a time.
Index concurrent_cvs(Index cvs, double bytes_per_cv);

// Runs work(k, ...) for the CVs k = first .. end - 1 several at a time, at most `slots` at once, on
// the workers of the parallel loops (numerics/parallel.hpp). Each CV's host calls are recorded, and
// its step of `run_step` makes them on `host`, in CV order, as soon as that CV and those before it
// are done, then raises the CV's error, if any: the host sees what a run of one CV after the other
// shows. When a step fails, the CVs still running stop and no later one starts.
void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work);

}  // namespace qx
