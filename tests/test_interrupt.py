"""Ctrl-C during a long identification or delay estimation: its parallel sections stop handing out work, the
long work items stop at their next cancellation point, and the call raises KeyboardInterrupt soon, not once
the CVs are done."""

import json
import os
import subprocess
import sys

import pytest

# Run in a child interpreter, so that a KeyboardInterrupt that comes late cannot end the test session.
# One CV (argv: the driver, its MVs and samples, the processors, whether the last MV is the difference of the
# first two, the moments of the signals as shares of the CV's work). The work runs from the log line that ends
# the data preparation to the CV's first log line, which the CV records on the worker that runs it and its
# report replays once it is done: no live event stands inside the work, so its progress is measured in the
# process's processor time. A busy machine makes the work wait for processors and stretches its wall-clock
# length by a factor that changes from call to call (on one processor beside builds of the package and their
# tests, 3.5 to 7.8 s for about 3 s of processor time): a wall-clock share of one call stands at another share
# of the next one's work, or after its end, while the processor time counts only what the work's threads ran.
# After a warm-up the work is timed, then the call is run again once per moment, and a thread that reads the
# processor time every millisecond sends SIGINT once the work has used that share of it. A sender that the
# machine keeps waiting sends later in the work, not at a wrong time: the latency counts from the sending.
CHILD = r"""
import json, os, signal, sys, threading, time
import numpy as np
from loguru import logger
from scipy.signal import lfilter

driver, dependent = sys.argv[1], sys.argv[5]
nu, n, cpus = (int(a) for a in sys.argv[2:5])
moments = [float(m) for m in sys.argv[6:]]
# A fixed number of processors, so that a work item is the same share of the run on any machine.
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
rng = np.random.default_rng(5)
U = np.where(np.cumsum(rng.random((n, nu)) < 1 / 30, axis=0) % 2 == 0, 1.0, -1.0)
if dependent == "dependent":
    U[:, -1] = U[:, 0] - U[:, 1]
y = sum(lfilter([0.0, 0.1 * (j + 1)], [1.0, -0.9], U[:, j]) for j in range(nu)) + 0.1 * rng.standard_normal(n)
names = [f"MV{j}" for j in range(nu)]
if driver == "quellant":
    from Qandrix.quellant import quellant
    call = lambda: quellant(U, names, np.ones_like(U), y[:, None], ["CV"], [0], [0], [[[-1, -1]]], 2 * n, 1,
                            "min", np.ones((1, nu)), np.ones((1, nu)), 1, False)
else:
    from Qandrix.felkrist import estdelayon
    call = lambda: estdelayon(U, names, y[:, None], ["CV"], [[[-1, -1]]], [0], 1, None, False)

# The wall-clock and processor time at the start of the work and at its end, the CV's first (debug) log line.
PREPARED = "Starting sequential execution (single process)..."
marks = []
def on_log(message):
    if len(marks) == 1 or not marks and message.record["message"] == PREPARED:
        marks.append((time.perf_counter(), time.process_time()))
logger.remove()
logger.add(on_log, level="DEBUG")

# Sends SIGINT, once, when the work has used `at` seconds of processor time, unless stopped before.
def send_signal(at, sent, stop):
    while not stop.wait(0.001):
        if marks and time.process_time() - marks[0][1] >= at:
            sent.append((time.perf_counter(), time.process_time()))
            os.kill(os.getpid(), signal.SIGINT)
            return

def attempt(at):
    # The call with SIGINT sent once its work has used `at` seconds of processor time: what the signal was
    # sent at, what the KeyboardInterrupt was caught at, and the KeyboardInterrupt. No signal comes after
    # the sender has been stopped; one sent as the call returned is caught here too.
    del marks[:]
    sent, stop, caught, interrupt = [], threading.Event(), None, None
    sender = threading.Thread(target=send_signal, args=(at, sent, stop))
    sender.start()
    try:
        try:
            call()
        except KeyboardInterrupt as e:
            caught, interrupt = (time.perf_counter(), time.process_time()), e
        stop.set()
        sender.join()
    except KeyboardInterrupt as e:
        interrupt = e
        sender.join()
    return sent, caught, interrupt

def raised_in_the_work(interrupt):
    # The call's own signal checks raise in the call's frame, during the work as long as the CV's report has
    # not begun; a host call of the report (or of what follows it) raises in Python frames of its own.
    last = interrupt.__traceback__
    while last.tb_next is not None:
        last = last.tb_next
    return last.tb_frame.f_code is call.__code__ and len(marks) == 1

call()
del marks[:]
call()
assert len(marks) == 2, "no log lines mark the start and the end of the CV's work"
work = [end - start for start, end in zip(*marks)]

timing = {"latency": [], "latency_cpu": [], "missed": {}}
for moment in moments:
    # A work that ends before its signal was faster than the one timed (its caches or its processors were
    # shared less): its own length times the next attempt. A signal that comes once the work has ended is
    # not counted: the KeyboardInterrupt it raises tells nothing of how soon the work stops.
    missed = []
    for _ in range(5):
        sent, caught, interrupt = attempt(moment * work[1])
        if caught is not None and raised_in_the_work(interrupt):
            timing["latency"].append(caught[0] - sent[0][0])
            timing["latency_cpu"].append(caught[1] - sent[0][1])
            break
        missed.append("KeyboardInterrupt after the work" if sent else "the work ended before the signal")
        if len(marks) == 2:
            work = [min(before, end - start) for before, start, end in zip(work, *marks)]
    else:
        timing["missed"][moment] = missed
timing["work"], timing["work_cpu"] = work
print(json.dumps(timing))
"""


# Per case the moments of the signals and the share of the work that the work after a signal may take.
# 20 MVs over 100,000 samples: KeyboardInterrupt comes once the work items running at that moment end, not
# when the CV is done (two thirds of its identification later). Many MVs: a CV's normal matrices are formed
# and factored for a good share of its identification (60 MVs) and each trial delay of the delay estimation
# forms and factors one of its own (40 MVs); the loops inside them stop handing out items and their items stop
# at cancellation points, which keeps the work after the signal at 0.01 to 0.03 of the work (0.047 once,
# beside four builds of the package and their test runs; loops that ran on to their end took up to 0.9 of it).
# An MV that is the difference of two others makes the normal matrices singular but for rounding: they are
# factored by LU (up to 2,500 unknowns), by blocks of columns that stop at cancellation points and update the
# rows below in items side by side (factored whole, the work after the signal took up to 0.35 of the work). On
# one processor the work runs on the thread that took the signal, whose cancellation points check for it:
# without that, at 100 MVs the work after a signal late in the work took up to 0.05 of it.
@pytest.mark.parametrize("driver, mvs, samples, cpus, dependent, moments, share", [
    ("quellant", 20, 100_000, 2, "", [1 / 3], 1 / 4),
    ("quellant", 60, 12_000, 2, "", [0.2, 0.4, 0.6], 1 / 20),
    ("quellant", 60, 12_000, 2, "dependent", [0.25, 0.5, 0.75], 1 / 20),
    ("quellant", 100, 12_000, 1, "", [0.82, 0.86, 0.9, 0.94], 1 / 50),
    ("estdelayon", 40, 20_000, 2, "", [0.2, 0.4, 0.6], 1 / 20),
    ("estdelayon", 40, 20_000, 1, "dependent", [0.3, 0.7], 1 / 50),
])
def test_ctrl_c_stops_a_long_call_soon(driver, mvs, samples, cpus, dependent, moments, share):
    arguments = [driver, mvs, samples, cpus, dependent or "-", *moments]
    run = subprocess.run([sys.executable, "-c", CHILD, *map(str, arguments)], capture_output=True, text=True,
                         env=os.environ)
    assert run.returncode == 0 and run.stdout, run.stderr
    timing = json.loads(run.stdout)
    # Every moment is measured: five attempts whose signal never came inside the work would leave it unproven.
    assert not timing["missed"], timing
    # The processor time the call spends after the signal (all threads) is a small share of the work's,
    # however busy the machine. In wall-clock time a busy machine may keep the process waiting too: that
    # wait gets 0.25 s of its own (beside four builds of the package and their test runs, the work after the
    # signal took at most 0.13 s, on a work of 0.4 to 8 s).
    assert max(timing["latency_cpu"]) < timing["work_cpu"] * share, timing
    assert max(timing["latency"]) < timing["work"] * share + 0.25, timing
