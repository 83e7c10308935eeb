// How the drivers work on their CVs side by side: how many CVs run at once within the memory their
// buffers take, and the running of each CV's work as one step of the host's run, reported in CV
// order.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "qx/host.hpp"
#include "qx/numerics/background_release.hpp"
#include "qx/types.hpp"

namespace qx {

// How the host runs the work of one CV of a driver: once per CV, in CV order, around `work`
// (checks for an interrupt, reports a failure in its own terms, releases what the work does not
// need). A failure it reports ends the run.
using CvStepRunner = std::function<void(Index k, const std::function<void()>& work)>;

// The work of one CV: CV k's share of a driver's run, reporting through `host` and using the
// resources of `slot` (0 .. slots - 1), which no other CV holds meanwhile.
using CvWork = std::function<void(Index k, Index slot, Host& host)>;

// What the CVs worked on at once hold of the 2 GiB, in every call that counts in it, and the fork of
// the process their shares count in. Each extension module links a core of its own, with a budget of
// its own: the modules of a process make theirs one by having every core use the same
// (use_cv_budget). Only cv_steps.cpp changes the members; the drivers' modules read `held` for their
// tests. A change of the members or of what they mean raises kCvBudgetLayout (cpp/bind/common/module.cpp),
// so that a module of another build refuses the budget rather than misread it.
struct CvBudget {
    std::mutex mutex;
    double held = 0.0;
    std::uint64_t fork = 0;
};

// The budget this core's calls count in: its own until use_cv_budget gives it another. A core keeps
// its own budget safe across a fork (lock before, start afresh in the child) and that of no other,
// so the budget that several cores share must be one core's own, given by that core's cv_budget().
CvBudget& cv_budget();

// Makes this core's calls count in `budget` from now on; shares taken before count where they were
// taken. `budget` must outlive every call of the core: another module's, which is never unloaded.
void use_cv_budget(CvBudget& budget);

// A part of the 2 GiB that the CVs worked on at once may hold, in every call of the process: held
// from its taking until the object is dropped. A call that ends by an error or an interrupt hands it,
// with the buffers it counts, to the thread that frees them (release_in_background), so that no call
// is let in on memory that is still held. A child forked from the process starts with the whole
// budget, and the shares it inherits give back nothing there.
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&&) = delete;
    ~BudgetShare();

private:
    friend class ConcurrentCvs;

    CvBudget* budget_ = nullptr;  // the budget the share counts in
    double bytes_ = 0.0;
    std::uint64_t fork_ = 0;  // the fork of the process whose budget the share counts in
};

// A share goes back last when its buffers are released in the background (release_in_background).
template <>
struct gives_back_budget<BudgetShare> : std::true_type {};

// The CVs of a driver's loop worked on at once: one per worker, as far as `bytes_per_cv` each (the
// record-sized buffers a CV holds while it runs) and `shared_bytes` once (what they share) stay
// within what is left of the 2 GiB; at least one. A record of 200,000 samples of 20 MVs is
// identified six CVs at once by a call alone, one of 1,000,000 samples a CV at a time. The object
// holds its CVs' share of the budget while it lives, unless the share was taken from it.
class ConcurrentCvs {
public:
    ConcurrentCvs(Index cvs, double bytes_per_cv, double shared_bytes = 0.0);

    Index count() const { return count_; }
    // The CVs' share, for whoever keeps their buffers beyond the object's life; the object then holds none.
    BudgetShare take_share() { return std::move(share_); }

private:
    Index count_;
    BudgetShare share_;
};

// Runs work(k, ...) for the CVs k = first .. end - 1 several at a time, at most `slots` at once, on
// the workers of the parallel loops (parallel_for_recorded). Each CV's host calls are recorded, and
// its step of `run_step` makes them on `host`, in CV order, as soon as that CV and those before it
// are done, then raises the CV's error, if any: the host sees what a run of one CV after the other
// shows. No CV starts after a failing one; when a step fails, the CVs still running stop.
void run_cv_steps(Index first, Index end, Index slots, const CvStepRunner& run_step, Host& host,
                  const CvWork& work);

}  // namespace qx
