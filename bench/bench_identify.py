"""Benchmark of the online identification: a simulated plant test of 20 CVs x 20 MVs.

For N = 20,000 and N = 200,000 samples, prints the total time of one `quellant` call and the time
of each stage, measured here around calls of the package's own functions on the same data
(pre-processing, ARX, bounds, low-order selection, conversion, post-processing). A stage whose
module this build lacks is reported as such. Goals on a 2-core machine: under 4 s at 20,000 samples;
under 25 s at 200,000, with bounds under 10 s and low-order under 6 s, together at most 4 times the
ARX stage of the same run.
Run: PYTHONPATH=<build>/stage python3 bench/bench_identify.py [--sliced | --sliced-together] [N ...]
(taskset -c 0,1 for 2 cores). With --sliced every CV excludes three stretches of 1 % of the record
each, at places of its own, so that no two CVs share their usable samples; with --sliced-together
all CVs exclude the same three stretches (an outage of the whole unit).
"""

import importlib
import sys
import time

import numpy as np
from scipy import signal

from Qandrix.quellant import _get_band_1, _get_frequency_w, quellant
from Qandrix.tools.brisvane import corthwell
from Qandrix.tools.elsmarken import hipass
from Qandrix.tools.ostravel import ostravel
from Qandrix.tools.yarrowen import datapre_on

NU = NY = 20


def optional(module, name):
    try:
        return getattr(importlib.import_module("Qandrix.tools." + module), name)
    except (ImportError, AttributeError):
        return None


def plant_test(n, rng, nu=NU, ny=NY, pairs=None):
    """GBN MVs; every CV a sum of first-order responses with random gains, lags and dead times, of every
    MV or of those that `pairs` (ny x nu, true where MV j moves CV k) marks."""
    U = np.where(np.cumsum(rng.random((n, nu)) < 1.0 / 30.0, axis=0) % 2 == 0, 1.0, -1.0)
    delay = rng.integers(1, 15, size=(ny, nu)).astype(float)
    Y = np.zeros((n, ny))
    for k in range(ny):
        for j in range(nu):
            if pairs is not None and not pairs[k, j]:
                continue
            tau = rng.uniform(5.0, 40.0)
            a = np.exp(-1.0 / tau)
            d = int(delay[k, j])
            u = np.concatenate([np.zeros(d), U[: n - d, j]])
            Y[:, k] += signal.lfilter([0.0, rng.uniform(-2.0, 2.0) * (1.0 - a)], [1.0, -a], u)
        Y[:, k] += 0.1 * Y[:, k].std() * signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(n)) * 0.44
    return U, Y, delay


def cv_slices(n, sliced, ny=NY):
    """Per CV its excluded [start, end] stretches: none, or three of n / 100 samples each, at places
    of its own ("own", for up to 50 CVs) or the same for every CV ("together")."""
    if not sliced:
        return [[[-1, -1]] for _ in range(ny)]
    width, step = n // 100, 0.01 if sliced == "own" else 0.0
    return [[[int(f * n) + 1, int(f * n) + width] for f in (0.2 + step * k, 0.5 + step * k, 0.8 - step * k)]
            for k in range(ny)]


def stage_times(U, Y, delay, slices):
    """Seconds per stage, summed over the CVs, through the package's module functions."""
    n = U.shape[0]
    upbnd_on, loord_on = optional("lurdane", "upbnd_on"), optional("jestrine", "loord_on")
    quorvant, tt_ac, tt_bd = optional("quorvant", "quorvant"), optional("tt_ac", "tt_ac"), optional("tt_bd", "tt_bd")
    rasphene, d_gain = optional("rasphene", "rasphene"), optional("d_gain", "d_gain")
    times = dict.fromkeys(["pre-processing", "ARX", "bounds", "low-order", "conversion", "post-processing"], 0.0)
    w = _get_frequency_w()
    delay = delay.astype(int)
    models = []
    for k in range(NY):
        t0 = time.perf_counter()
        SlInd, SlSamp = ostravel(slices, k, n)
        Uk, _, _, yk, _, _ = datapre_on(U, Y[:, k:k + 1], SlSamp, 0)
        band = _get_band_1(n)
        Uk, yk = hipass(Uk, band), hipass(yk, band)
        t1 = time.perf_counter()
        A20, B20, A30, B30, A40, B40 = corthwell(Uk, yk, SlInd, 20, 30, 40, delay[k])
        t2 = time.perf_counter()
        times["pre-processing"] += t1 - t0
        times["ARX"] += t2 - t1
        if upbnd_on is None:
            continue
        from Qandrix.tools.abrothen import misofrq
        G = misofrq(A40, B40, w)
        BND = upbnd_on(A40, B40, G, Uk, yk, np.ones_like(U), w, delay[k], SlSamp, 2 * n)[2]
        t3 = time.perf_counter()
        times["bounds"] += t3 - t2
        if loord_on is None:
            continue
        models.append(loord_on(A40, B40, np.abs(G), Uk, yk, delay[k], SlSamp, BND, w, 0))
        times["low-order"] += time.perf_counter() - t3
    if models and None not in (quorvant, tt_ac, tt_bd):
        t0 = time.perf_counter()
        A, B, C, D = quorvant(*models[0])[:4]
        for Ap, Bp in models[1:]:
            Ak, Bk, Ck, Dk = quorvant(Ap, Bp)[:4]
            A, C, B, D = tt_ac(A, Ak), tt_ac(C, Ck), tt_bd(B, Bk), tt_bd(D, Dk)
        t1 = time.perf_counter()
        times["conversion"] = t1 - t0
        if None not in (rasphene, d_gain):
            rasphene(A, B, C, D, 6000, delay)
            d_gain(A, B, C, D)
            times["post-processing"] = time.perf_counter() - t1
    missing = {"bounds": upbnd_on, "low-order": loord_on, "conversion": quorvant, "post-processing": rasphene}
    return {name: (None if name in missing and missing[name] is None else t) for name, t in times.items()}


def main(sizes, sliced):
    rng = np.random.default_rng(20)
    for n in sizes:
        U, Y, delay = plant_test(n, rng)
        slices = cv_slices(n, sliced)
        t0 = time.perf_counter()
        message, result = quellant(U, [f"MV{j}" for j in range(NU)], np.ones_like(U), Y, [f"CV{k}" for k in range(NY)],
                                   [0] * NY, [0] * NY, slices, 2 * n, 1, "min", delay.copy(), np.ones((NY, NU)), 1,
                                   False)
        total = time.perf_counter() - t0
        print(f"N = {n}{' sliced ' + sliced if sliced else ''}: quellant {total:.2f} s ({message if message != 'ok' else 'ok'})")
        for name, t in stage_times(U, Y, delay, slices).items():
            print(f"  {name:16s} " + ("module not built" if t is None else f"{t:.2f} s"))
        if message == "ok":
            grades = np.unique(result["Grade"], return_counts=True)
            print("  grades:", dict(zip(grades[0].tolist(), grades[1].tolist())))


if __name__ == "__main__":
    from loguru import logger

    logger.remove()
    flags = {"--sliced": "own", "--sliced-together": "together"}
    sliced = next((flags[a] for a in sys.argv[1:] if a in flags), None)
    main([int(a) for a in sys.argv[1:] if a not in flags] or [20_000, 200_000], sliced)
