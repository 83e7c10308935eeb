"""Excluded stretches (CVslice) against the same record unsliced: what a cut costs beyond its samples.

Simulates plants (40, seeded): 3-6 MVs with historian-like moves (steps of random size held for random
durations), 2-5 CVs at operating points of their own, each CV/MV pair absent (about a quarter) or a
first- or second-order lag (time constants 5-60 samples, dead times 1-15, gains of either sign), coloured
noise of 0.5-5 % of each CV's deviation, 5,000-10,000 samples. With the true dead times as Delay, every
plant is identified (quellant) unsliced, with one excluded sample at N/2 in every CV, with three (N/4,
N/2, 3N/4) and with 1-3 long stretches per CV (5-30 % of the record each, at places of the CV's own);
its delays are estimated (estdelayon) unsliced and with the three single samples. Printed, one line each:
  1. one sample: change of the gain, sliced against unsliced, in % of the true gain (true pairs), p90 / max;
  2. three samples: the same;
  3. three samples: CVError sliced / unsliced per CV, max / p90;
  4. three samples: true pairs graded A unsliced whose gain moves by more than 5 % (and 10 %) of the true gain;
  5. three samples: estdelayon delays of true pairs that move by more than one sample;
  6. long stretches: gain error against the true gain in % of it, mean / p90 (unsliced alongside);
  7. quellant's wall time, median of --repeats calls per plant summed over the plants, three samples
     against unsliced.
Calls that failed are named below the table, with the count of the warnings the calls gave.
--json PATH keeps every plant's gains, grades, CVError, delays and times; --compare A.json B.json
prints both builds' figures side by side, with the paired difference of the long stretches' per-pair
errors (B - A: mean and standard error) and on how many plants the unsliced gains agree bit for bit.
Run from a folder without a Qandrix folder:
  PYTHONPATH=<build>/stage python3 bench/bench_excluded_stretches.py [--plants K] [--seed S] [--repeats R]
      [--json PATH]
  python3 bench/bench_excluded_stretches.py --compare A.json B.json
"""

import argparse
import json
import pathlib
import statistics
import sys
import time
import warnings

import numpy as np
from loguru import logger
from scipy import signal

# The pair responses of the identification tests' known plant serve these plants too.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support.plant import pair_response  # noqa: E402

SLICINGS = ("unsliced", "one", "three", "long")


def mv_moves(rng, n):
    """An MV moved as an operator moves a setpoint: steps up or down of 15-50 % of its range, each held
    for a random time (on average 20-80 samples for this MV, at least 5), turned back at the ends of
    the range; around an operating point, in units of its own."""
    mean_hold = rng.uniform(20.0, 80.0)
    holds = 5 + rng.geometric(1.0 / (mean_hold - 4.0), size=n // 5)
    walk = np.cumsum(rng.uniform(0.3, 1.0, holds.size) * rng.choice([-1.0, 1.0], holds.size))
    folded = 1.0 - np.abs((walk + 1.0) % 4.0 - 2.0)  # reflected into [-1, 1]
    return rng.uniform(-50.0, 150.0) + rng.uniform(0.5, 10.0) * np.repeat(folded, holds)[:n]


def plant(seed, index):
    """Plant `index` of the series `seed`: MVs, CVs, true gains (0 for absent pairs) and dead times."""
    rng = np.random.default_rng([seed, index])
    n, nu, ny = int(rng.integers(5000, 10001)), int(rng.integers(3, 7)), int(rng.integers(2, 6))
    U = np.column_stack([mv_moves(rng, n) for _ in range(nu)])
    gain, delay = np.zeros((ny, nu)), np.ones((ny, nu), dtype=int)
    Y = np.zeros((n, ny))
    for k in range(ny):
        present = rng.random(nu) >= 0.25
        if not present.any():
            present[rng.integers(nu)] = True
        for j in np.flatnonzero(present):
            taus = rng.uniform(5.0, 60.0, size=rng.integers(1, 3))
            gain[k, j] = rng.choice([-1.0, 1.0]) * rng.uniform(0.2, 2.0)
            delay[k, j] = rng.integers(1, 16)
            Y[:, k] += pair_response(U[:, j] - U[0, j], gain[k, j], list(taus), delay[k, j])
        noise = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(n)) * np.sqrt(1 - 0.81)
        Y[:, k] += rng.uniform(0.005, 0.05) * Y[:, k].std() * noise + rng.uniform(-100.0, 500.0)
    return U, Y, gain, delay, long_stretches(rng, n, ny)


def long_stretches(rng, n, ny):
    """Per CV 1-3 excluded stretches of 5-30 % of the record each, apart, at random places."""
    slices = []
    for _ in range(ny):
        lengths = (rng.uniform(0.05, 0.30, size=rng.integers(1, 4)) * n).astype(int)
        room = rng.dirichlet(np.ones(lengths.size + 1)) * (n - lengths.sum())
        starts = 1 + np.cumsum(room[:-1]).astype(int) + np.r_[0, np.cumsum(lengths)[:-1]]
        slices.append([[int(s), int(s + length - 1)] for s, length in zip(starts, lengths)])
    return slices


def cv_slices(n, ny, slicing, long):
    single = {"unsliced": [[-1, -1]], "one": [[n // 2, n // 2]],
              "three": [[n // 4, n // 4], [n // 2, n // 2], [3 * n // 4, 3 * n // 4]]}
    return long if slicing == "long" else [single[slicing]] * ny


def quietly(call, *args):
    """call(*args), a driver that returns (message, value), without log lines and with its warnings
    recorded; an exception becomes the message. Returns (message, value, warning texts, seconds)."""
    logger.disable("Qandrix")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.perf_counter()
            try:
                message, value = call(*args)
            except Exception as error:
                message, value = f"{type(error).__name__}: {error} ({error.__cause__!r})", None
            seconds = time.perf_counter() - start
    finally:
        logger.enable("Qandrix")
    return message, value, [f"{w.category.__name__}: {w.message}" for w in caught], seconds


def measure(index, seed, repeats):
    """Everything the figures read of one plant, as JSON-ready lists."""
    from Qandrix.felkrist import estdelayon
    from Qandrix.quellant import quellant

    U, Y, gain, delay, long = plant(seed, index)
    n, nu = U.shape
    ny = Y.shape[1]
    mvs, cvs = [f"MV{j}" for j in range(nu)], [f"CV{k}" for k in range(ny)]
    record = {"plant": index, "N": n, "true_gain": gain.tolist(), "true_delay": delay.tolist(),
              "long_slices": long, "gain": {}, "cv_error": {}, "delay": {}, "message": {}, "seconds": {},
              "warnings": []}

    def identify(slicing):
        message, result, caught, seconds = quietly(
            quellant, U, mvs, np.ones_like(U), Y, cvs, [0] * ny, [0] * ny, cv_slices(n, ny, slicing, long), 2 * n,
            1, "min", delay.astype(float), np.ones((ny, nu)), 1, False)
        record["seconds"].setdefault(slicing, []).append(seconds)
        return message, result, caught

    for slicing in SLICINGS:
        message, result, caught = identify(slicing)
        record["message"][f"quellant {slicing}"] = message
        record["warnings"] += [f"quellant {slicing}: {text}" for text in dict.fromkeys(caught)]
        record["gain"][slicing] = result["Gain"].tolist() if message == "ok" else None
        record["cv_error"][slicing] = np.ravel(result["CVError"]).tolist() if message == "ok" else None
        if slicing == "unsliced" and message == "ok":
            record["grade"] = result["Grade"].tolist()
    # The further timed calls alternate, so that the load of the machine weighs on both alike.
    for _ in range(repeats - 1):
        for slicing in ("unsliced", "three"):
            identify(slicing)
    for slicing in ("unsliced", "three"):
        message, found, caught, _ = quietly(estdelayon, U, mvs, Y, cvs, cv_slices(n, ny, slicing, long),
                                            [0] * ny, 1, np.ones((ny, nu)), False)
        record["message"][f"estdelayon {slicing}"] = message
        record["warnings"] += [f"estdelayon {slicing}: {text}" for text in dict.fromkeys(caught)]
        record["delay"][slicing] = found.tolist() if message == "ok" else None
    return record


def pairs(records):
    """{(plant, CV, MV): per-pair numbers} of the true pairs of every plant whose calls all succeeded."""
    rows = {}
    for r in records:
        if None in r["gain"].values() or None in r["delay"].values():
            continue
        true = np.array(r["true_gain"])
        gains = {s: np.array(r["gain"][s]) for s in SLICINGS}
        moved = np.abs(np.array(r["delay"]["three"]) - np.array(r["delay"]["unsliced"]))
        for k, j in zip(*np.nonzero(true)):
            scale = 100.0 / abs(true[k, j])
            rows[r["plant"], int(k), int(j)] = {
                "one": abs(gains["one"][k, j] - gains["unsliced"][k, j]) * scale,
                "three": abs(gains["three"][k, j] - gains["unsliced"][k, j]) * scale,
                "long_error": abs(gains["long"][k, j] - true[k, j]) * scale,
                "unsliced_error": abs(gains["unsliced"][k, j] - true[k, j]) * scale,
                "graded_a": r["grade"][k][j] == "A",
                "delay_moved": int(moved[k, j]),
            }
    return rows


def figures(records):
    """The printed figures: (label, text) in the order of the module's list."""
    rows = pairs(records).values()

    def column(key):
        return np.array([row[key] for row in rows])

    one, three, long_error = column("one"), column("three"), column("long_error")
    ok = [r for r in records if None not in r["cv_error"].values()]
    ratio = np.concatenate([np.array(r["cv_error"]["three"]) / np.array(r["cv_error"]["unsliced"]) for r in ok])
    graded = three[column("graded_a")]
    moved = column("delay_moved")
    unsliced_s, three_s = (sum(statistics.median(r["seconds"][s]) for r in records) for s in ("unsliced", "three"))
    return [
        ("1 one sample: gain change % p90 / max", f"{np.percentile(one, 90):.2f} / {one.max():.1f}"),
        ("2 three samples: gain change % p90 / max", f"{np.percentile(three, 90):.2f} / {three.max():.1f}"),
        ("3 three samples: CVError ratio max / p90", f"{ratio.max():.2f} / {np.percentile(ratio, 90):.2f}"),
        ("4 three samples: A-graded > 5 % (> 10 %)",
         f"{(graded > 5).sum()} ({(graded > 10).sum()}) of {graded.size}"),
        ("5 three samples: delays moved > 1", f"{(moved > 1).sum()} of {moved.size}"),
        ("6 long: gain error % mean / p90 (unsliced)",
         f"{long_error.mean():.2f} / {np.percentile(long_error, 90):.2f} "
         f"({column('unsliced_error').mean():.2f} / {np.percentile(column('unsliced_error'), 90):.2f})"),
        ("7 quellant s: three samples / unsliced", f"{three_s:.1f} / {unsliced_s:.1f}"),
    ]


def failures(records):
    """Lines naming the calls that did not succeed, and a count of the warnings."""
    lines = [f"plant {r['plant']}: {call}: {m.splitlines()[-1]}"
             for r in records for call, m in r["message"].items() if m != "ok"]
    texts = [f"plant {r['plant']}: {w}" for r in records for w in r["warnings"]]
    if texts:
        lines.append(f"warnings given: {len(texts)}, e.g. {texts[0]}")
    return lines


def compare(path_a, path_b):
    a, b = (json.loads(pathlib.Path(p).read_text()) for p in (path_a, path_b))
    if [(r["plant"], r["true_gain"]) for r in a["plants"]] != [(r["plant"], r["true_gain"]) for r in b["plants"]]:
        sys.exit("the two files hold different plants")
    print(f"{'':45s} {'A ' + pathlib.Path(path_a).name:>24s}   {'B ' + pathlib.Path(path_b).name:>24s}")
    for (label, first), (_, second) in zip(figures(a["plants"]), figures(b["plants"])):
        print(f"{label:45s} {first:>24s}   {second:>24s}")
    pairs_a, pairs_b = pairs(a["plants"]), pairs(b["plants"])
    both = pairs_a.keys() & pairs_b.keys()
    diff = np.array([pairs_b[key]["long_error"] - pairs_a[key]["long_error"] for key in both])
    print(f"6 long: paired error B - A, mean (SE), {diff.size} pairs: {diff.mean():+.3f} "
          f"({diff.std(ddof=1) / np.sqrt(diff.size):.3f}) points")
    same = sum(x["gain"]["unsliced"] == y["gain"]["unsliced"] for x, y in zip(a["plants"], b["plants"]))
    print(f"unsliced Gain bit for bit the same on {same} of {len(a['plants'])} plants")
    for label, data in (("A", a), ("B", b)):
        for line in failures(data["plants"]):
            print(f"{label}: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plants", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per plant, unsliced and three samples")
    parser.add_argument("--json", help="write the per-plant numbers to this file")
    parser.add_argument("--compare", nargs=2, metavar=("A", "B"), help="compare two files written with --json")
    args = parser.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    start = time.perf_counter()
    records = [measure(index, args.seed, args.repeats) for index in range(args.plants)]
    pairs_count = sum(np.count_nonzero(r["true_gain"]) for r in records)
    print(f"{args.plants} plants (seed {args.seed}), {pairs_count} true pairs, {time.perf_counter() - start:.0f} s")
    for label, text in figures(records):
        print(f"{label:45s} {text:>24s}")
    for line in failures(records):
        print(line)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"seed": args.seed, "plants": records}))


if __name__ == "__main__":
    main()
