"""Both drivers work on several CVs, and on a CV's trial delays, side by side: on one processor and on all
of them they must return the same bits and show the host the same things in the same order (log lines,
progress, warnings, the error of the lowest failing CV), as one CV after the other does."""

import os
import pickle
import subprocess
import sys

import pytest

# Run in a child interpreter whose CPU affinity decides the workers: all processors, or the first only.
CHILD = r"""
import os, pickle, re, sys, warnings
import numpy as np
from loguru import logger
from scipy.signal import lfilter
import Qandrix.felkrist as fk
import Qandrix.quellant as ql

if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
rng = np.random.default_rng(47)
n, nu, ny = 6000, 3, 6
U = np.where(np.cumsum(rng.random((n, nu)) < 1 / 25, axis=0) % 2 == 0, 1.0, -1.0)
Y = np.column_stack([sum(lfilter([0.0, 0.1 * (j + k + 1)], [1.0, -0.9], U[:, j]) for j in range(nu))
                     + 0.05 * rng.standard_normal(n) for k in range(ny)])
plain = [[[-1, -1]] for _ in range(ny)]
# Stretches of every CV's own, among them single samples and stretches too short to use (a warning each).
own = [[[800 + 40 * k, 800 + 40 * k], [900 + 40 * k, 905 + 40 * k], [3000 + 100 * k, 3600 + 100 * k]]
       for k in range(ny)]
# CVs 3 and 5 fail in their own work, CV 3 first: a delay beyond the data, a value that is no number.
far = np.ones((ny, nu))
far[4, 0] = far[2, 1] = 10 ** 6
failing = Y.copy()
failing[4000, 4] = failing[2500, 2] = np.nan
PID = re.compile(r"\(PID \d+\)")

def run(call, module):
    seen = []
    logger.remove()
    logger.add(lambda m: seen.append(PID.sub("", m.record["message"]).split("\n")[0]), level="DEBUG")
    module.pacegauge = lambda p: seen.append(("progress", p))
    module.pacegauge_delta = lambda d: seen.append(("delta", d))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = call()
        except RuntimeError as e:
            outcome = (str(e), str(e.__cause__))
    seen += [str(w.message) for w in caught]
    if isinstance(outcome[1], dict):
        outcome = (outcome[0], {k: v.tobytes() for k, v in outcome[1].items() if isinstance(v, np.ndarray)})
    elif isinstance(outcome[1], np.ndarray):
        outcome = (outcome[0], outcome[1].tobytes())
    return outcome, seen

out = {}
for name, slices in (("plain", plain), ("own", own), ("failing", plain)):
    delay = far.copy() if name == "failing" else np.ones((ny, nu))
    out["quellant", name] = run(lambda: ql.quellant(
        U, [f"MV{j}" for j in range(nu)], np.ones_like(U), Y, [f"CV{k}" for k in range(ny)], [0] * ny, [0] * ny,
        slices, 2 * n, 1, "min", delay, np.ones((ny, nu)), 1, False), ql)
    data = failing if name == "failing" else Y
    out["estdelayon", name] = run(lambda: fk.estdelayon(
        U, [f"MV{j}" for j in range(nu)], data, [f"CV{k}" for k in range(ny)], slices, [0] * ny, 1, None, False), fk)
with open(sys.argv[2], "wb") as f:
    pickle.dump(out, f)
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors to compare thread counts")
    out = {}
    for cpus in ("one", "all"):
        path = tmp_path_factory.mktemp(cpus) / "runs.pickle"
        # quellant prints its failure's traceback: the results come through a file.
        subprocess.run([sys.executable, "-c", CHILD, cpus, str(path)], capture_output=True, check=True, env=os.environ)
        with open(path, "rb") as f:
            out[cpus] = pickle.load(f)
    return out


@pytest.mark.parametrize("driver", ["quellant", "estdelayon"])
@pytest.mark.parametrize("record", ["plain", "own", "failing"])
def test_same_results_and_reports_on_one_processor_and_on_all(runs, driver, record):
    one, every = runs["one"][driver, record], runs["all"][driver, record]
    assert every[0] == one[0]
    assert every[1] == one[1]


def test_the_reports_are_those_of_one_cv_after_the_other(runs):
    _, seen = runs["all"]["estdelayon", "own"]
    lines = [s for s in seen if isinstance(s, str) and s.startswith("Identifying CV ")]
    ladder = [1, 3, 5, 7, 9, 11, 13, 15, 18, 22, 28, 32, 40, 50, 65, 80, 100, 120]
    assert lines == [f"Identifying CV {k} and Delay {d} ..." for k in range(1, 7) for d in ladder]
    shorts = [s for s in seen if isinstance(s, str) and "are left out although CVslice keeps them" in s]
    assert [s.split(" ")[1] for s in shorts] == ["1", "2", "3", "4", "5", "6"]
    message, _ = runs["all"]["quellant", "failing"][0]
    assert message.rstrip().endswith("RuntimeError: Sequential execution failed.")
    assert "CV 3 'CV2'" in message and "CV 5 'CV4'" not in message
    _, cause = runs["all"]["estdelayon", "failing"][0]
    assert cause.startswith("CV 3 'CV2'")
