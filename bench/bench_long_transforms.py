"""Timing of the long transforms behind the error bounds and the ARX stage.

crsspct (Parzen window, identification grid) on 5 signals at N = 1,000,000 with 33,333 lags (FFT
length 1,036,800: 5 forward transforms and 15 partial inverses) and on 21 signals at N = 200,000
with 6,667 lags, and corthwell (orders 20/30/40) on 20 MVs at N = 200,000. crsspct is compared with
the lagged covariances by numpy.fft measured in the same run (its heaviest step); bench_arx.py
compares corthwell with its NumPy transcription.
Run: PYTHONPATH=<build>/stage python3 bench/bench_long_transforms.py [--repeat R]
     (taskset -c 0,1 to emulate 2 cores)
"""

import argparse
import time

import numpy as np

from Qandrix.tools.brisvane import corthwell
from Qandrix.tools.crsspct import crsspct

GRID = np.pi * np.concatenate([np.linspace(1e-6, 1, 100), np.logspace(-4, 0, 75)])


def covariances_numpy(U, lags):
    """Lagged products sum_t u_i(t) u_j(t + tau), tau < lags, of every pair i >= j by numpy.fft."""
    n = U.shape[0]
    spectra = np.fft.rfft(U, n=n + lags, axis=0)
    out = []
    for i in range(U.shape[1]):
        for j in range(i + 1):
            c = np.fft.irfft(np.conj(spectra[:, i]) * spectra[:, j], n=n + lags)
            out.append(np.concatenate([c[:lags], c[-lags + 1:]]))
    return out


def timed(call, repeat):
    """The fastest of `repeat` runs: the least disturbed by other work on the machine."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    repeat = parser.parse_args().repeat
    rng = np.random.default_rng(7)
    for n, nu, lags in [(1_000_000, 5, 33_333), (200_000, 21, 6_667)]:
        U = rng.standard_normal((n, nu))
        ours = timed(lambda: crsspct(U, lags, GRID, "P"), repeat)
        numpy_time = timed(lambda: covariances_numpy(U, lags), 1)
        print(f"crsspct N = {n}, {nu} signals, {lags} lags: {ours:.3f} s; "
              f"numpy.fft covariances {numpy_time:.3f} s; ratio {numpy_time / ours:.1f}")
    n, nu = 200_000, 20
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 20, nu)), 20, axis=0)
    y = U @ rng.uniform(-1.0, 1.0, nu) + 0.1 * rng.standard_normal(n)
    delays = np.ones(nu, dtype=int)
    ours = timed(lambda: corthwell(U, y.reshape(-1, 1), [[1, n]], 20, 30, 40, delays), repeat)
    print(f"corthwell N = {n}, {nu} MVs, orders 20/30/40: {ours:.3f} s")


if __name__ == "__main__":
    main()
