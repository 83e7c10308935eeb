"""Ctrl-C during a long identification: its parallel sections stop handing out work and the call raises
KeyboardInterrupt soon, not once the identification is done."""

import json
import os
import subprocess
import sys

# Run in a child interpreter, so that a KeyboardInterrupt that comes late cannot end the test session.
# One CV of 20 MVs over 100,000 samples: after a warm-up, timed whole, then run again with SIGINT sent
# a third of the way through, when the call is past its data preparation and into its parallel sections.
CHILD = r"""
import json, os, signal, threading, time
# Two processors at most, so that a work item is the same share of the run on any machine.
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import numpy as np
from loguru import logger
from scipy.signal import lfilter
from Qandrix.quellant import quellant

logger.remove()
rng = np.random.default_rng(5)
n, nu = 100_000, 20
U = np.where(np.cumsum(rng.random((n, nu)) < 1 / 30, axis=0) % 2 == 0, 1.0, -1.0)
y = sum(lfilter([0.0, 0.1 * (j + 1)], [1.0, -0.9], U[:, j]) for j in range(nu)) + 0.1 * rng.standard_normal(n)
args = (U, [f"MV{j}" for j in range(nu)], np.ones_like(U), y[:, None], ["CV"], [0], [0], [[[-1, -1]]], 2 * n, 1,
        "min", np.ones((1, nu)), np.ones((1, nu)), 1, False)
quellant(*args)
start = time.perf_counter()
quellant(*args)
whole = time.perf_counter() - start

sent = []
def interrupt():
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.35 * whole, interrupt).start()
try:
    quellant(*args)
except KeyboardInterrupt:
    print(json.dumps({"whole": whole, "latency": time.perf_counter() - sent[0]}))
"""


def test_ctrl_c_stops_a_long_identification_soon():
    run = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0 and run.stdout, run.stderr
    timing = json.loads(run.stdout)
    # Before the loops checked for signals, KeyboardInterrupt came only when the CV was done: about
    # half of the whole run later. Now it comes once the work items running at that moment end.
    assert timing["latency"] < timing["whole"] / 4, timing
