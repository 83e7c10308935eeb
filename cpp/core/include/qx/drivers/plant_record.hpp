// The plant test record of one driver call (the identification, the delay estimation) and the
// steps both drivers take on it before the work of each CV: the opening of the record (the checks
// of the factor and the sample counts, the down-sampling, every CV's arguments read in CV order,
// the warning of slice rows that a -1 row leaves ignored, every CV's usable intervals), the
// screening of every CV's usable data.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qx/estimation/arx.hpp"
#include "qx/host.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// One CV's arguments of a driver call, as the caller gave them.
struct CvArguments {
    Mat slices;                   // excluded [start, end] rows, bounds as given
    bool integrating = false;     // an integrating CV
    std::vector<Index> selected;  // the MVs the caller selects for the CV's work, ascending; none: every MV
};

// The record as the caller gave it, at the rate of the input data. The core never writes its data;
// open_record adds every CV's arguments as it reads them.
struct PlantRecord {
    Mat MVdata;                                   // N x nu
    Mat CVdata;                                   // N x ny
    std::vector<std::string> mv_names, cv_names;  // for messages; may be short
    std::int64_t Tfactor = 1;                     // the down-sampling factor as given
    std::vector<CvArguments> cvs;                 // per CV, once the record is open
};

// The arguments of a driver call that only its caller can read (the CVs' slices and flags in the
// caller's own terms). The opening of the record reads each when its order reaches it, so that a
// call with several faults is refused for the one that comes first.
class CallArguments {
public:
    virtual ~CallArguments() = default;
    // Refuses slices, in every entry the caller gave, that the down-sampling cannot scale.
    virtual void check_slices_scale() = 0;
    // CV k's arguments; read for k = 0, 1, ... in turn.
    virtual CvArguments cv(Index k) = 0;
};

// A CV's excluded [start, end] rows at the rate of the work: at factor 1 every bound as a whole
// number (fractions truncated toward zero); above it every bound v >= 1 becomes ceil(v / factor),
// the sample that holds it at the down-sampled rate, and the others (the -1 sentinel) are
// truncated. Whole-number bounds scale as scale_slice_number scales them.
Mat slices_at_rate(const Mat& given, std::int64_t factor);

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

private:
    const PlantRecord* record_;
    std::int64_t factor_;
    Mat mv_rows_, cv_rows_;
};

// One CV's data at the rate of the work as both drivers' work on it reads them, and the labels its
// messages use.
struct CvUsableData {
    UsableSamples usable;
    RecordLabels labels;
    std::vector<Index> inputs;    // the MVs its work reads, ascending
    std::vector<Index> left_out;  // the MVs left out because they hardly move in its usable data
};

// What differs between the drivers' openings of their record.
struct RecordOpening {
    // Progress set once the factor is valid, before any other check, where the driver reports one.
    std::optional<double> progress_at_start;
    // Progress once the record is at the rate of the work: points added to progress_at_start where
    // that is set, else the percentage reached.
    double progress_opened = 0.0;
    // The driver's checks of its other arguments, once the sample counts agree, at the factor of
    // the work.
    std::function<void(std::int64_t factor)> check_arguments;
};

// The record at the rate of the work and every CV's usable data, in CV order.
struct OpenRecord {
    RecordAtRate rate;
    std::vector<CvUsableData> cvs;
};

// Opens the record for a driver's work, in this order: normalises the factor
// (normalize_sampling_factor) and reports progress_at_start; ValueError "Input and output sample
// counts must be equal" when MVdata and CVdata differ in rows; the driver's check_arguments; with
// a factor above 1, the arguments' check that every entry of the slices scales; the down-sampling
// (RecordAtRate: ValueError when 400 or fewer samples remain) and progress_opened. Then every CV's
// arguments, read in CV order into record.cvs; a RuntimeWarning for every CV whose slices hold rows
// after the -1 row that ends them, quoting them as given (warn_ignored_slice_rows); and every CV's
// usable data (usable_intervals, whose refusal of a slice raises its ValueError), its inputs the
// MVs the caller selected for it.
OpenRecord open_record(PlantRecord& record, CallArguments& arguments, const RecordOpening& opening, Host& host);

// How a driver words the MVs that it leaves out of a CV's work: what leaving out one MV, or
// several, means for the work, and why a CV left without MVs is refused (each after "<MVs>
// (almost) constant within the usable data of <CV>: ").
struct StillMvWords {
    std::string (*left_out)(bool several);
    const char* none_left;
};

// The screening of every CV's usable data before any CV's work, CV after CV: a RuntimeWarning when
// the CV has few usable samples (warn_if_few_usable_samples), then its inputs that hardly move
// inside its usable data (still_columns) left out with a RuntimeWarning in the driver's words; a
// CV left without inputs is refused, naming it and them (ValueError). A CV without usable samples
// is left as it is: its work names that fault.
void screen_usable_data(std::vector<CvUsableData>& cvs, const Mat& U, const StillMvWords& words, Host& host);

// A RuntimeWarning naming the CV and the samples of every usable stretch left out as too short
// (UsableSamples::too_short), at the rate of the input data. Changes nothing else.
void warn_too_short_stretches(const CvUsableData& cv, WarningSink& sink);

}  // namespace qx
