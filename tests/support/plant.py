"""The known plant of the identification tests: three MVs driven by generalized binary noise, two CVs
built from delayed first- and second-order lags, coloured noise at about 10 % of each CV's spread."""

import functools

import numpy as np
from scipy import signal

# CV k, MV j: gain, time constants, dead time in samples. MV 2 does not act on CV 0, MV 1 not on CV 1.
PAIRS = {(0, 0): (2.0, [20.0], 5), (0, 1): (-1.0, [30.0, 5.0], 9), (1, 0): (0.5, [15.0], 3), (1, 2): (1.5, [10.0], 11)}
TRUE_GAIN = np.array([[2.0, -1.0, 0.0], [0.5, 0.0, 1.5]])
TRUE_DELAY = np.array([[5, 9, 1], [3, 1, 11]], dtype=float)


def pair_response(u, gain, taus, delay):
    """Response to u, `delay` samples late, of gain / prod(tau s + 1) held and sampled at period 1."""
    den = functools.reduce(np.convolve, ([tau, 1.0] for tau in taus), np.array([1.0]))
    b, a, _ = signal.cont2discrete(([gain], den), 1.0, method="zoh")
    late = np.concatenate([np.zeros(delay), u[: u.size - delay]])
    return signal.lfilter(np.ravel(b), a, late)


def gbn(rng, n, switch_time):
    flips = rng.random(n) < 1.0 / switch_time
    return np.where(np.cumsum(flips) % 2 == 0, 1.0, -1.0)


def simulate(n=10000, seed=11):
    """MV and CV records (n x 3, n x 2) of a plant test of PAIRS."""
    rng = np.random.default_rng(seed)
    U = np.column_stack([gbn(rng, n, 40) for _ in range(3)])
    Y = np.zeros((n, 2))
    for (k, j), pair in PAIRS.items():
        Y[:, k] += pair_response(U[:, j], *pair)
    for k in range(2):
        noise = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(n)) * np.sqrt(1 - 0.81)
        Y[:, k] += 0.1 * Y[:, k].std() * noise
    return U, Y
