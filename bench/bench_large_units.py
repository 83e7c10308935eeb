"""Whole units: one call of quellant or estdelayon on bench_identify.py's plant widened to nu MVs x ny CVs (GBN
MVs, first-order pairs, a third of the pairs present), in a child process pinned to the given processors.

Prints, per call, its wall-clock time, the processor time of the child during the call in user and in system
mode, the page faults (minor + major) during the call and the peak resident memory of the child. Time lost to
the kernel shows as system time and page faults: work buffers of record or model size requested afresh per
fit and returned to the kernel when freed are mapped and zero-filled again on every fit.

With several --build options the builds take turns, call after call, so that a load that comes and goes on
the machine touches them alike; a summary gives the median of each figure per build.

Run from a folder without a Qandrix folder, for example:
    python3 bench/bench_large_units.py quellant --nu 100 --ny 40 --cpus 0-7 \\
        --build before=/work/baseline/stage --build after=build/stage --repeats 3
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_identify  # noqa: E402
import bench_scaling  # noqa: E402


def processors(text):
    """taskset's list form: "0-3,6" -> [0, 1, 2, 3, 6]."""
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1)
    return out


def widened_plant(n, nu, ny, seed=20):
    """bench_identify.py's plant with a third of the pairs present (every CV keeps at least one), and the
    pairs as the Expect matrix."""
    rng = np.random.default_rng(seed)
    pairs = rng.random((ny, nu)) < 1.0 / 3.0
    pairs[np.arange(ny), rng.integers(0, nu, size=ny)] = True
    U, Y, delay = bench_identify.plant_test(n, rng, nu, ny, pairs)
    return U, Y, delay, pairs.astype(float)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("driver", choices=["quellant", "estdelayon"])
    parser.add_argument("--nu", type=int, default=100)
    parser.add_argument("--ny", type=int, default=40)
    parser.add_argument("--samples", type=int, default=50_000)
    parser.add_argument("--use-expect", action="store_true", help="restrict every CV's model to its pairs")
    parser.add_argument("--own-slices", action="store_true",
                        help="every CV excludes three stretches of 1 %% of the record at places of its own, "
                             "so that no two CVs share their usable samples (bench_identify.py's --sliced)")
    parser.add_argument("--cpus", type=processors, default=sorted(os.sched_getaffinity(0)),
                        help="processors to pin the calls to, as taskset -c takes them (default: all of ours)")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHONPATH",
                        help="a build to time (repeatable; default: the package this environment imports)")
    parser.add_argument("--repeats", type=int, default=1)
    options = parser.parse_args()

    builds = [b.partition("=")[::2] for b in options.build] or [("current", os.environ.get("PYTHONPATH", ""))]
    U, Y, delay, expect = widened_plant(options.samples, options.nu, options.ny)
    slices = bench_identify.cv_slices(options.samples, "own" if options.own_slices else None, options.ny)
    print(f"{options.driver}: {options.nu} MVs x {options.ny} CVs, N = {options.samples}, "
          f"{int(expect.sum())} pairs, use_expect {options.use_expect}, own slices {options.own_slices}, "
          f"processors {options.cpus}")
    header = f"{'build':>10s} {'wall s':>8s} {'user s':>8s} {'system s':>9s} {'sys/user':>8s} {'faults':>11s} {'peak RSS':>9s}"
    print(header)
    runs = {label: [] for label, _ in builds}
    with tempfile.TemporaryDirectory() as folder:
        path = bench_scaling.saved(pathlib.Path(folder) / "call.npz", U, Y, delay, slices,
                                   expect=expect, use_expect=options.use_expect)
        for _ in range(options.repeats):
            for label, pythonpath in builds:
                env = dict(os.environ, PYTHONPATH=pythonpath)
                figures = bench_scaling.run_child(options.cpus, path, options.driver, env)
                runs[label].append(figures)
                print(row(label, figures), flush=True)
    if options.repeats > 1:
        print("medians:")
        for label, figures in runs.items():
            print(row(label, {key: statistics.median(f[key] for f in figures) for key in figures[0] if key != "message"}))


def row(label, f):
    return (f"{label:>10s} {f['wall']:8.2f} {f['user']:8.1f} {f['system']:9.1f} {f['system'] / f['user']:8.2f} "
            f"{f['faults']:11,.0f} {f['peak_rss'] / 2**30:7.2f} G")


if __name__ == "__main__":
    main()
