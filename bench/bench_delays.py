"""Delay estimation: estdelayon on 10 CVs x 10 MVs at N = 50,000 against a NumPy/SciPy transcription
of the per-test computation, timed on a subset of tests and scaled to the full ladder.

    PYTHONPATH=build-<tag>/stage python3 bench/bench_delays.py
"""

import statistics
import time

import numpy as np
from loguru import logger
from scipy.signal import lfilter

import delays_reference as ref
from Qandrix.felkrist import estdelayon
from Qandrix.tools.ostravel import ostravel

N, NU, NY = 50_000, 10, 10
LADDER = [1, 3, 5, 7, 9, 11, 13, 15, 18, 22, 28, 32, 40, 50, 65, 80, 100, 120]
SUBSET = [1, 40, 120]


def plant(n=N, nu=NU, ny=NY):
    rng = np.random.default_rng(14)
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 50, nu)), 50, axis=0) + 0.05 * rng.standard_normal((n, nu))
    Y = np.zeros((n, ny))
    for k in range(ny):
        for j in range(nu):
            d = int(rng.integers(1, 60))
            Y[d:, k] += lfilter([0.0036 * rng.uniform(0.5, 2)], [1, -1.88, 0.8836], U[:n - d, j])
    return U, Y + 0.02 * rng.standard_normal(Y.shape)


def main():
    logger.remove()
    U, Y = plant()
    args = (U, [f"MV{j}" for j in range(NU)], Y, [f"CV{k}" for k in range(NY)], [[[-1, -1]]] * NY, [0] * NY, 1,
            np.ones((NY, NU)), False)
    ours = []
    for _ in range(3):
        t = time.perf_counter()
        estdelayon(*args)
        ours.append(time.perf_counter() - t)
    ours_time = statistics.median(ours)

    SlIndk, SlSampk = ostravel([[[-1, -1]]], 0, N)
    per_test = []
    for dly in SUBSET:
        t = time.perf_counter()
        ref.one_test(dly, Y[:, 0], U, SlSampk, SlIndk)
        per_test.append(time.perf_counter() - t)
    ref_time = statistics.median(per_test) * NY * len(LADDER)

    print(f"estdelayon, {NY} CVs x {NU} MVs, N = {N}, {len(LADDER)} trial delays")
    print(f"  ours (median of 3):               {ours_time:8.2f} s")
    print(f"  NumPy/SciPy transcription (est.): {ref_time:8.2f} s  "
          f"({statistics.median(per_test):.3f} s per test x {NY * len(LADDER)} tests)")
    print(f"  ratio:                            {ref_time / ours_time:8.1f}x")


if __name__ == "__main__":
    main()
