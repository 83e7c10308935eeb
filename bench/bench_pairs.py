"""Low-order continuous models of every CV/MV pair: hamblest for orders 1 to 4 on a 10 CV x 10 MV
appended model (order 12 per CV), against the NumPy transcription in tests/support/pairs_reference.py.

Usage: PYTHONPATH=<build>/stage python3 bench/bench_pairs.py [repeats]
"""

import pathlib
import statistics
import sys
import time
import warnings

import numpy as np

# The NumPy transcription and the appended-model builder live with the tests, which share them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import pairs_reference  # noqa: E402
from support.appended import appended  # noqa: E402
from Qandrix.tools.hamblest import hamblest  # noqa: E402

NY, NU, ORDER = 10, 10, 12


def appended_model(seed=7):
    """Ten stable MISO models of order 12 in observer canonical form, appended."""
    rng = np.random.default_rng(seed)
    cvs = []
    for _ in range(NY):
        poles = np.concatenate([rng.uniform(0.6, 0.97, ORDER - 2), [0.0, 0.0]])
        Apl = np.real(np.poly(poles))
        Bpl = np.zeros((NU, ORDER + 1))
        for j in range(NU):
            delay = rng.integers(1, 6)
            Bpl[j, delay:delay + 4] = rng.normal(size=4) * 0.05
        cvs.append((Apl, Bpl))
    return appended(cvs)


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def all_orders(function, model):
    return [function(*model, order, 1.0) for order in (1, 2, 3, 4)]


def main(argv):
    repeats = int(argv[1]) if len(argv) > 1 else 3
    warnings.simplefilter("ignore")  # both sides warn alike about inaccurate matrix logarithms
    model = appended_model()
    ours = median_time(lambda: all_orders(hamblest, model), repeats)
    reference = median_time(lambda: all_orders(pairs_reference.hamblest, model), repeats)
    print(f"hamblest, orders 1-4, {NY} CV x {NU} MV, order {ORDER} per CV (median of {repeats})")
    print(f"  package      {ours * 1e3:10.1f} ms")
    print(f"  NumPy/SciPy  {reference * 1e3:10.1f} ms")
    print(f"  ratio        {reference / ours:10.1f} x")


if __name__ == "__main__":
    main(sys.argv)
