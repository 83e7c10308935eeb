// What the identification of one CV hands to the next within one call, and the per-CV
// identification that uses it. Private to the identification's sources.
#pragma once

#include <memory>
#include <vector>

#include "qx/drivers/identify.hpp"
#include "qx/estimation/arx.hpp"
#include "qx/frequency/bounds.hpp"
#include "qx/host.hpp"
#include "qx/signals/usable_signals.hpp"
#include "qx/types.hpp"

namespace qx {

// The MVs as every CV with the same usable intervals reads them (usable_mv_signals). Within one
// call the MV data are fixed, so the intervals are the key; it is recorded only once the signals
// are prepared. The signals are never changed once prepared: the workspaces that start from one
// CV's work read the same ones.
struct PreparedMvs {
    IMat intervals;
    std::shared_ptr<const UsableSignals> signals;  // none until prepared
    std::vector<Index> checked_inputs;             // the MVs found to hold numbers inside the intervals
};

// The MVs prepared for the same usable intervals, the MVs' spectra for the same usable samples and
// the work buffers of record and model size. The loop over one call's CVs keeps one per CV it runs at
// once, used by one CV at a time; nothing outlives the loop, and results are bit for bit those without it.
struct CvWorkspace {
    PreparedMvs mvs;
    MvSpectraCache spectra;
    ArxWorkspace arx;

    CvWorkspace() = default;
    // What `other` keeps for the next CV, with work buffers of its own; the prepared MVs and the
    // MVs' spectra are shared with it, not copied.
    CvWorkspace(const CvWorkspace& other) : mvs(other.mvs), spectra(other.spectra) {}
    CvWorkspace(CvWorkspace&&) noexcept = default;
    CvWorkspace& operator=(CvWorkspace&&) noexcept = default;
};

// Prepares in `workspace` what the CVs with the task's usable intervals share, as the task's own
// identification would: the MVs as they read them, and the MVs' spectra of the error bounds for
// the MVs the task's model uses. Throws what the task's identification would throw there.
void prepare_shared_work(const CvTask& task, CvWorkspace& workspace);

// identify_single_cv with the call's workspace.
CvResult identify_cv(const CvTask& task, const Vec& noise, Host& host, CvWorkspace& workspace);

}  // namespace qx
