"""Ctrl-C during a long identification: its parallel sections stop handing out work and the call raises
KeyboardInterrupt soon, not once the identification is done."""

import json
import os
import subprocess
import sys

# Run in a child interpreter, so that a KeyboardInterrupt that comes late cannot end the test session.
# One CV of 20 MVs over 100,000 samples: after a warm-up, the identification of the CV (from the log line
# that ends the data preparation to the end of the call) is timed in wall-clock and processor time, then
# the call is run again with SIGINT sent a third of the way into that identification, in its parallel
# sections. Timing from the log line, not from the start of the call, keeps the signal out of the data
# preparation even when a busy machine makes the second call slower than the first.
CHILD = r"""
import json, os, signal, threading, time
# Two processors at most, so that a work item is the same share of the run on any machine.
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import numpy as np
from loguru import logger
from scipy.signal import lfilter
from Qandrix.quellant import quellant

rng = np.random.default_rng(5)
n, nu = 100_000, 20
U = np.where(np.cumsum(rng.random((n, nu)) < 1 / 30, axis=0) % 2 == 0, 1.0, -1.0)
y = sum(lfilter([0.0, 0.1 * (j + 1)], [1.0, -0.9], U[:, j]) for j in range(nu)) + 0.1 * rng.standard_normal(n)
args = (U, [f"MV{j}" for j in range(nu)], np.ones_like(U), y[:, None], ["CV"], [0], [0], [[[-1, -1]]], 2 * n, 1,
        "min", np.ones((1, nu)), np.ones((1, nu)), 1, False)
PREPARED = "Starting sequential execution (single process)..."
on_prepared = []
logger.remove()
def on_log(message):
    if message.record["message"] == PREPARED:
        for act in on_prepared:
            act()
logger.add(on_log, level="INFO")
quellant(*args)

marks = []
on_prepared.append(lambda: marks.append((time.perf_counter(), time.process_time())))
quellant(*args)
identification, identification_cpu = time.perf_counter() - marks[0][0], time.process_time() - marks[0][1]
on_prepared.clear()

sent = []
def interrupt():
    sent.append((time.perf_counter(), time.process_time()))
    os.kill(os.getpid(), signal.SIGINT)
on_prepared.append(lambda: threading.Timer(identification / 3, interrupt).start())
try:
    quellant(*args)
except KeyboardInterrupt:
    latency, latency_cpu = time.perf_counter() - sent[0][0], time.process_time() - sent[0][1]
    print(json.dumps({"identification": identification, "latency": latency,
                      "identification_cpu": identification_cpu, "latency_cpu": latency_cpu}))
"""


def test_ctrl_c_stops_a_long_identification_soon():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0 and run.stdout, run.stderr
    timing = json.loads(run.stdout)
    # KeyboardInterrupt comes once the work items running at that moment end, not when the CV is done (two
    # thirds of its identification later), so the processor time the call spends after the signal (all
    # threads) is a small share of the identification's, however busy the machine. In wall-clock time a busy machine may keep the process waiting too: that
    # wait gets 0.25 s of its own (six busy loops beside the test, 20 runs: at most 0.15 of the processor
    # time and 0.29 s of wall-clock time, on an identification of 0.26 to 1.4 s).
    assert timing["latency_cpu"] < timing["identification_cpu"] / 4, timing
    assert timing["latency"] < timing["identification"] / 4 + 0.25, timing
