"""Shared fixtures: a simulated plant and oracle helpers."""

import numpy as np
import pytest
from scipy.signal import lfilter

PLANT_AP = np.array([1.0, -1.5212963, 0.70687736])
PLANT_BP = np.array([
    [0.13914401, -0.18362795, 0.33626186],
    [0.03388227, 0.10248602, 0.21026558],
    [0.07082043, -0.11927422, 0.36730538],
])


def simulate_miso_oracle(Ap, Bp, U):
    """sum_j lfilter(Bp[j], Ap, U[:, j]) as an N x 1 column."""
    y = np.zeros(U.shape[0])
    for j in range(U.shape[1]):
        y = y + lfilter(Bp[j], Ap, U[:, j])
    return y.reshape(-1, 1)


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


@pytest.fixture
def plant(rng):
    """A stable three-MV plant driven by random steps, with its noisy CV."""
    n = 3000
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 30, 3)), 30, axis=0)
    Y = simulate_miso_oracle(PLANT_AP, PLANT_BP, U) + 0.01 * rng.standard_normal((n, 1))
    return PLANT_AP, PLANT_BP, U, Y
