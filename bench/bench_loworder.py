"""Benchmark of the error bounds (upbnd_on) and the low-order model selection (loord_on) of one CV
against the NumPy/SciPy reference in tests/support/loworder_reference.py.

One CV with 10 MVs, N = 20,000 samples, an order-40 ARX model from the engine (gorsedale), bounds
from upbnd_on on the 175-point grid, then loord_on over the same grid. The plant shares one
second-order denominator among its MVs, so the criteria of the candidate orders stand clearly
apart. Prints the median of the runs of each side, their ratio, the chosen orders and the largest
relative difference of the chosen models' frequency responses.
Run: PYTHONPATH=<build>/stage python3 bench/bench_loworder.py
"""

import os

# Both sides on one core: a threaded BLAS on the reference's small matrices only adds contention.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import pathlib  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402

# The NumPy reference lives with the tests, which use it as an oracle.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import loworder_reference as ref  # noqa: E402
from Qandrix.tools.abrothen import misofrq  # noqa: E402
from Qandrix.tools.brisvane import gorsedale  # noqa: E402
from Qandrix.tools.jestrine import loord_on  # noqa: E402
from Qandrix.tools.lurdane import upbnd_on  # noqa: E402

N, NU, ORDER, REPEATS = 20_000, 10, 40, 3
GRID = np.pi * np.r_[np.linspace(1e-6, 1, 100), np.logspace(-4, 0, 75)]


def plant_data(rng):
    """Random-step MVs through one shared second-order denominator, plus coloured noise."""
    U = np.repeat(rng.choice([-1.0, 1.0], size=(N // 25, NU)), 25, axis=0)
    delays = rng.integers(1, 6, NU)
    Ud = ref.add_dly(U, delays)
    y = np.zeros(N)
    for j in range(NU):
        b = np.r_[rng.uniform(0.2, 1.0), rng.uniform(-0.5, 0.5)] * 0.1
        y += lfilter(b, [1.0, -1.6, 0.68], Ud[:, j])
    y += lfilter([1.0], [1.0, -0.8], 0.05 * rng.standard_normal(N))
    return U, y.reshape(-1, 1), delays


def median_times(*fns):
    """Median wall time and last result of each function, runs interleaved so both see the same load."""
    times, results = [[] for _ in fns], [None] * len(fns)
    for _ in range(REPEATS):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            results[k] = fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times], results


def main():
    U, Y, delays = plant_data(np.random.default_rng(7))
    samples = np.arange(1, N + 1)
    Aphk, Bphk = gorsedale(U, Y, [[1, N]], ORDER, delays)
    Ghk = misofrq(Aphk, Bphk, GRID)
    args = (Aphk, Bphk, Ghk, U, Y, U, GRID, delays, samples, N + 100)

    (t_ours, t_ref), (ours, theirs) = median_times(lambda: upbnd_on(*args), lambda: ref.upbnd_on(*args))
    bound_diff = np.max(np.abs(ours[2] - theirs[2]) / theirs[2])
    print(f"upbnd_on   ours {t_ours * 1e3:8.1f} ms   reference {t_ref * 1e3:8.1f} ms   "
          f"ratio {t_ref / t_ours:6.1f}x   grades {''.join(ours[0])} / {''.join(theirs[0])}   "
          f"bounds max rel diff {bound_diff:.1e}")
    t_bounds = (t_ours, t_ref)

    BNDk = ours[2]
    largs = (Aphk, Bphk, np.abs(Ghk), U, Y, delays, samples, BNDk, GRID, 0)
    (t_ours, t_ref), (ours, theirs) = median_times(lambda: loord_on(*largs), lambda: ref.loord_on(*largs))
    criteria = np.sort(ref.loord_criteria(Aphk, Bphk, U, Y, delays, samples, BNDk, GRID, 0)[0])
    order_ours, order_ref = len(ours[0]) - 1, len(theirs[0]) - 1
    response_diff = np.nan
    if order_ours == order_ref:
        F_ours, F_ref = misofrq(*ours, GRID), misofrq(*theirs, GRID)
        response_diff = np.max(np.abs(F_ours - F_ref) / np.abs(F_ref))
    print(f"loord_on   ours {t_ours * 1e3:8.1f} ms   reference {t_ref * 1e3:8.1f} ms   "
          f"ratio {t_ref / t_ours:6.1f}x   order {order_ours} / {order_ref}   "
          f"margin {criteria[1] / criteria[0] - 1:.1%}   response max rel diff {response_diff:.1e}")
    total_ours, total_ref = t_bounds[0] + t_ours, t_bounds[1] + t_ref
    print(f"together   ours {total_ours * 1e3:8.1f} ms   reference {total_ref * 1e3:8.1f} ms   "
          f"ratio {total_ref / total_ours:6.1f}x")


if __name__ == "__main__":
    main()
