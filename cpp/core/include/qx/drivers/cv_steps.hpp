// How the drivers work on their CVs side by side: how many CVs run at once within the memory their
// buffers take, and the running of each CV's work as one step of the host's run, reported in CV
// order.
#pragma once

#include <functional>

#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx {

// How the host runs the work of one CV of a driver: once per CV, in CV order, around `work`
// (checks for an interrupt, reports a failure in its own terms, releases what the work does not
// need). A failure it reports ends the run.
using CvStepRunner = std::function<void(Index k, const std::function<void()>& work)>;

// The work of one CV: CV k's share of a driver's run, reporting through `host` and using the
// resources of `slot` (0 .. slots - 1), which no other CV holds meanwhile.
using CvWork = std::function<void(Index k, Index slot, Host& host)>;

// The CVs of a driver's loop worked on at once: one per worker, as far as `bytes_per_cv` each (the
// record-sized buffers a CV holds while it runs) stay within what is left of 2 GiB, a budget that
// every call of the process running at the same time shares; at least one. A record of 200,000
// samples of 20 MVs is identified six CVs at once by a call alone, one of 1,000,000 samples a CV at
// a time. The object holds its CVs' share of the budget while it lives.
class ConcurrentCvs {
public:
    ConcurrentCvs(Index cvs, double bytes_per_cv);
    ~ConcurrentCvs();
    ConcurrentCvs(const ConcurrentCvs&) = delete;
    ConcurrentCvs& operator=(const ConcurrentCvs&) = delete;

    Index count() const { return count_; }

private:
    Index count_;
    double held_;
};

// Runs work(k, ...) for the CVs k = first .. end - 1 several at a time, at most `slots` at once, on
// the workers of the parallel loops (parallel_for_recorded). Each CV's host calls are recorded, and
// its step of `run_step` makes them on `host`, in CV order, as soon as that CV and those before it
// are done, then raises the CV's error, if any: the host sees what a run of one CV after the other
// shows. No CV starts after a failing one; when a step fails, the CVs still running stop.
void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work);

}  // namespace qx
