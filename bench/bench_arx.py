"""Benchmark of the ARX engine: corthwell (orders 20/30/40) against the NumPy/SciPy transcription.

N = 100,000 samples, 10 MVs, one slice [[1, N]] and a case with 5 slices (with delays). Prints the
median of 5 runs of each, their ratio, and the largest coefficient difference.
Run: PYTHONPATH=<build>/stage python3 bench/bench_arx.py   (taskset -c 0,1 to emulate 2 cores)
"""

import os
import pathlib
import statistics
import sys
import time

import numpy as np
from scipy.signal import lfilter

# The NumPy transcription lives with the tests, which use it as an oracle.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import arx_reference  # noqa: E402
from Qandrix.tools import brisvane  # noqa: E402

N, NU, ORDERS, REPEATS = 100_000, 10, (20, 30, 40), 5


def plant_data(rng):
    """Random-step MVs through second-order dynamics, plus coloured noise on the CV."""
    U = np.repeat(rng.choice([-1.0, 1.0], size=(N // 20, NU)), 20, axis=0)
    y = np.zeros(N)
    for j in range(NU):
        b = rng.uniform(-1.0, 1.0, 3) * 0.1
        y += lfilter(b, [1.0, -1.5 + 0.02 * j, 0.7], np.concatenate([np.zeros(5 + j), U[:N - 5 - j, j]]))
    y += lfilter([1.0], [1.0, -0.9], 0.05 * rng.standard_normal(N))
    return U, y.reshape(-1, 1)


def median_times(*fns):
    """Median wall time and last result of each function, the runs interleaved so that both see
    the same machine load."""
    times, results = [[] for _ in fns], [None] * len(fns)
    for _ in range(REPEATS):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            results[k] = fn()
            times[k].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times], results


def main():
    rng = np.random.default_rng(7)
    U, Y = plant_data(rng)
    delays = list(range(5, 5 + NU))
    cases = [
        ("one slice [[1, N]]", [[1, N]], None),
        ("5 slices, delays", [[1, 19_000], [20_001, 39_000], [40_001, 59_000], [60_001, 79_000], [80_001, N]],
         delays),
    ]
    print(f"corthwell, N = {N}, {NU} MVs, orders {ORDERS}, median of {REPEATS}, {len(os.sched_getaffinity(0))} CPUs")
    for name, SlInd, Delay in cases:
        (t_ours, t_ref), (ours, ref) = median_times(
            lambda: brisvane.corthwell(U, Y, SlInd, *ORDERS, Delay),
            lambda: arx_reference.corthwell(U, Y, SlInd, *ORDERS, Delay))
        diff = max(float(np.max(np.abs(a - b))) for a, b in zip(ours, ref))
        scale = max(float(np.max(np.abs(b))) for b in ref)
        status = "agree" if diff <= 1e-7 * scale else "DIFFER"
        print(f"{name:20s} ours {t_ours * 1e3:8.1f} ms   transcription {t_ref * 1e3:8.1f} ms   "
              f"ratio {t_ref / t_ours:5.1f}   max |diff| {diff:.1e} ({status})")


if __name__ == "__main__":
    main()
