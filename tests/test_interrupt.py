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
# first two, the moments of the signals as shares of the run): after a
# warm-up, the CVs' work (from the log line that ends the data preparation to the end of the call) is timed
# in wall-clock and processor time, then the call is run again once per moment with SIGINT sent that share
# of the way into that work. Timing from the log line, not from the start of the call, keeps the signal out
# of the data preparation even when a busy machine makes a later call slower than the first.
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
PREPARED = "Starting sequential execution (single process)..."
on_prepared = []
logger.remove()
def on_log(message):
    if message.record["message"] == PREPARED:
        for act in on_prepared:
            act()
logger.add(on_log, level="INFO")
call()

marks = []
on_prepared.append(lambda: marks.append((time.perf_counter(), time.process_time())))
call()
run, run_cpu = time.perf_counter() - marks[0][0], time.process_time() - marks[0][1]

timing = {"run": run, "run_cpu": run_cpu, "latency": [], "latency_cpu": []}
for moment in moments:
    # A call that ends before its signal was faster than the timed one (the machine was busier then): its
    # own length times the next attempt.
    for attempt in range(5):
        sent, timers = [], []
        def interrupt():
            sent.append((time.perf_counter(), time.process_time()))
            os.kill(os.getpid(), signal.SIGINT)
        def start_timer():
            marks[:] = [(time.perf_counter(), time.process_time())]
            timers.append(threading.Timer(timing["run"] * moment, interrupt))
            timers[0].start()
        on_prepared[:] = [start_timer]
        try:
            call()
            timers[0].cancel()
            timing["run"] = min(timing["run"], time.perf_counter() - marks[0][0])
            timing["run_cpu"] = min(timing["run_cpu"], time.process_time() - marks[0][1])
        except KeyboardInterrupt:
            timing["latency"].append(time.perf_counter() - sent[0][0])
            timing["latency_cpu"].append(time.process_time() - sent[0][1])
            break
    else:
        timing["latency"].append(None)  # every attempt done before its signal
print(json.dumps(timing))
"""


# Per case the moments of the signals and the share of the run that the work after a signal may take.
# 20 MVs over 100,000 samples: KeyboardInterrupt comes once the work items running at that moment end, not
# when the CV is done (two thirds of its identification later). Many MVs: a CV's normal matrices are factored
# for a good share of its identification (60 MVs) and each trial delay of the delay estimation forms and
# factors one of its own (40 MVs); the cancellation points inside them keep the work after the signal at
# about 0.01 of the run (items of that size without them took up to 0.28 and 0.08). An MV that is the
# difference of two others makes the normal matrices singular but for rounding: they are factored by LU,
# whose blocks stop at cancellation points too (without them the work after the signal took up to 0.22 of
# the run). On one processor the work runs on the thread that took the signal, whose cancellation points
# check for it: without that, at 100 MVs the work after a signal late in the run took up to 0.03 of it.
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
    # A busy machine may make every attempt at a moment shorter than the timed call: its signal came late.
    timing["latency"] = [latency for latency in timing["latency"] if latency is not None]
    assert timing["latency"], timing
    # The processor time the call spends after the signal (all threads) is a small share of the run's,
    # however busy the machine. In wall-clock time a busy machine may keep the process waiting too: that
    # wait gets 0.25 s of its own (six busy loops beside the test, 20 runs of the first case: at most 0.15 of
    # the processor time and 0.29 s of wall-clock time, on an identification of 0.26 to 1.4 s).
    assert max(timing["latency_cpu"]) < timing["run_cpu"] * share, timing
    assert max(timing["latency"]) < timing["run"] * share + 0.25, timing
