"""Scaling of both drivers with the processors they may use: one call pinned to 1, 2 and all of the
processors of this process (its CPU affinity, which decides the workers), each in a child process.

- quellant on bench_identify.py's plant, 20 MVs x 20 CVs, N = 200,000: unsliced, and with three excluded
  stretches of 1 % of the record in every CV at places of its own (--sliced of bench_identify.py);
- estdelayon on bench_delays.py's plant with 20 MVs x 20 CVs, N = 50,000, unsliced.

Every figure is the best of --repeats calls, the core counts taking turns, so that a load that comes and
goes on the machine touches them alike. Measured on an 8-core machine with nothing else running
(best of 3):
    quellant, unsliced          1 core  7.64 s   2 cores 4.11 s (1.86x)   8 cores 1.57 s (4.88x)
    quellant, own stretches     1 core 14.07 s   2 cores 7.58 s (1.86x)   8 cores 2.56 s (5.50x)
    estdelayon, unsliced        1 core  7.45 s   2 cores 3.78 s (1.97x)   8 cores 1.04 s (7.17x)
Before the drivers ran CVs side by side (threads started per loop; an earlier run, best of 3 taking
turns with the build of then): quellant unsliced 8.7 s, 5.6 s and 3.5 s, with own stretches 15.1 s, 9.9 s and 6.3 s;
estdelayon about 7.7 to 8.4 s on any number of cores.
Run from a folder without a Qandrix folder:
    PYTHONPATH=<build>/stage python3 bench/bench_scaling.py [--repeats R] [--quellant-samples N]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_delays  # noqa: E402
import bench_identify  # noqa: E402

# One call in a child process pinned to the processors of argv[1], on the arguments saved in argv[2] (with
# "expect" and "use_expect" when the call restricts the CVs' models), printing a JSON line: the call's
# message, its wall-clock time and the processor time and page faults of the process during the call.
CHILD = r"""
import json, os, resource, sys, time
os.sched_setaffinity(0, [int(c) for c in sys.argv[1].split(",")])
import numpy as np
from loguru import logger
logger.remove()
with np.load(sys.argv[2], allow_pickle=False) as data:
    args = dict(data)
ny, nu = args["Y"].shape[1], args["U"].shape[1]
mv, cv = [f"MV{j}" for j in range(nu)], [f"CV{k}" for k in range(ny)]
slices = [s.reshape(-1, 2).tolist() for s in args["slices"]]
expect = args.get("expect", np.ones((ny, nu)))
use_expect = bool(args.get("use_expect", False))
if sys.argv[3] == "quellant":
    from Qandrix.quellant import quellant
    call = lambda: quellant(args["U"], mv, np.ones_like(args["U"]), args["Y"], cv, [0] * ny, [0] * ny, slices,
                            2 * len(args["U"]), 1, "min", args["delay"].copy(), expect, 1, use_expect)
else:
    from Qandrix.felkrist import estdelayon
    call = lambda: estdelayon(args["U"], mv, args["Y"], cv, slices, [0] * ny, 1, expect, use_expect)
before, t = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
message = call()[0]
wall, after = time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"message": message, "wall": wall, "user": after.ru_utime - before.ru_utime,
                  "system": after.ru_stime - before.ru_stime,
                  "faults": after.ru_minflt + after.ru_majflt - before.ru_minflt - before.ru_majflt}))
"""


def saved(path, U, Y, delay, slices, **restriction):
    """The arguments of a call for CHILD; `restriction` may hold expect and use_expect."""
    np.savez(path, U=U, Y=Y, delay=delay, slices=np.array([np.array(s, dtype=float).ravel() for s in slices]),
             **restriction)
    return path


def run_child(cpus, path, driver, env=os.environ):
    """CHILD's figures of one call, with the peak resident memory of the child process in bytes (from the
    child's resource usage, which waiting for it with wait4 gives)."""
    with tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([sys.executable, "-c", CHILD, ",".join(map(str, cpus)), str(path), driver],
                                 stdout=subprocess.PIPE, stderr=err, text=True, env=env)
        out = child.stdout.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        child.stdout.close()
        if child.returncode != 0:
            err.seek(0)
            raise SystemExit(err.read())
    figures = json.loads(out.splitlines()[-1])
    if figures["message"] != "ok":
        raise SystemExit(figures["message"])
    figures["peak_rss"] = usage.ru_maxrss * 1024
    return figures


def time_call(cpus, path, driver):
    return run_child(cpus, path, driver)["wall"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quellant-samples", type=int, default=200_000)
    options = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({1, min(2, len(cpus)), len(cpus)})
    n = options.quellant_samples
    ny = bench_identify.NY
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        U, Y, delay = bench_identify.plant_test(n, np.random.default_rng(20))
        U_d, Y_d = bench_delays.plant(50_000, 20, 20)
        cases = [
            ("quellant, unsliced", "quellant", saved(folder / "plain.npz", U, Y, delay, bench_identify.cv_slices(n, None))),
            ("quellant, own stretches", "quellant", saved(folder / "own.npz", U, Y, delay, bench_identify.cv_slices(n, "own"))),
            ("estdelayon, unsliced", "estdelayon", saved(folder / "delays.npz", U_d, Y_d, np.ones((20, 20)),
                                                         [[[-1, -1]]] * 20)),
        ]
        print(f"{len(cpus)} processors; best of {options.repeats} calls per figure, N = {n} for quellant "
              f"({ny} CVs), 50,000 for estdelayon (20 CVs)")
        for name, driver, path in cases:
            best = {c: float("inf") for c in counts}
            for _ in range(options.repeats):
                for c in counts:
                    best[c] = min(best[c], time_call(cpus[:c], path, driver))
            figures = "   ".join(f"{c} core{'s' if c > 1 else ''} {best[c]:6.2f} s ({best[1] / best[c]:4.2f}x)"
                                   for c in counts)
            print(f"  {name:26s} {figures}")


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"({time.perf_counter() - t0:.0f} s)")
