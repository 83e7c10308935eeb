"""Timing of the multivariable step responses.

rasphene with T2ST = 6000 on an appended model of 20 CVs (order 12 each, dense blocks as after the
identification's rate conversion) and 20 MVs with delays, against a NumPy transcription of the
single-input step response and the delayed step tables (one SciPy dlsim simulation per MV) in the
same run. Goal: at least 20x faster. Also times the same model with one unexcited state that
couples every block, so that it no longer splits (the dense path).

Usage: PYTHONPATH=build-<tag>/stage python3 bench/bench_models.py [--repeat R]
"""

import argparse
import time

import numpy as np
from scipy.linalg import block_diag
from scipy.signal import StateSpace, dlsim

from Qandrix.tools.quorvant import quorvant
from Qandrix.tools.rasphene import rasphene
from Qandrix.tools.sorbeline import d2cm2ss
from Qandrix.tools.ulvercote import c2dm2ss


def dsssim_transcription(A, B, C, D, U):
    """The toolkit's simulation: SciPy's discrete state space simulated by dlsim."""
    A, B, C, D = (np.array(M) for M in (A, B, C, D))
    if D.ndim == 1:
        D = D.reshape(1, -1)
    if C.ndim == 1:
        C = C.reshape(1, -1)
    if U.shape[0] < U.shape[1]:
        raise ValueError("Signals in U are not in columns")
    if U.shape[1] != D.shape[1]:
        raise ValueError("U and D not compatible")
    _, Y, X = dlsim(StateSpace(A, B, C, D, dt=1), U)
    return Y.reshape(U.shape[0], -1), X


def dssstep_transcription(A, B, C, D, iu, n):
    if n is None:
        raise ValueError("Not enough input arguments: n must be provided")
    A, B, C, D = (np.asarray(M, dtype=float) for M in (A, B, C, D))
    n = int(n)
    if n <= 0:
        raise ValueError("n must be a positive integer")
    if iu < 0 or iu >= B.shape[1]:
        raise IndexError(f"iu={iu} out of range for B with {B.shape[1]} inputs")
    return dsssim_transcription(A, B[:, iu:iu + 1], C, D[:, iu:iu + 1], np.ones((n, 1)))


def rasphene_transcription(A, B, C, D, T2ST, Delay=None):
    if T2ST is None:
        raise ValueError("T2ST must be provided")
    A, B, C, D = (np.asarray(M, dtype=float) for M in (A, B, C, D))
    ny = 1 if C.ndim == 1 else C.shape[0]
    _, nu = B.shape
    Delay = np.zeros((ny, nu), dtype=int) if Delay is None else np.asarray(Delay).astype(int)
    if Delay.shape != (ny, nu):
        raise ValueError("Size of Delay matrix not compatible with [A,B,C]")
    T2ST = int(T2ST)
    if T2ST <= 0:
        raise ValueError("T2ST must be a positive integer")
    STPmv = np.zeros((T2ST, nu * ny))
    STPcv = np.zeros((T2ST, ny * nu))
    work = np.zeros((T2ST, ny))
    for j in range(nu):
        Y = dssstep_transcription(A, B, C, D, j, T2ST)[0]
        for k in range(ny):
            d = int(Delay[k, j])
            if d < 0 or d >= T2ST:
                raise ValueError(f"Invalid delay Delay[{k},{j}] = {d}")
            work[:, k] = Y[:, k] if d == 0 else np.r_[np.zeros(d), Y[:T2ST - d, k]]
        STPmv[:, j * ny:(j + 1) * ny] = work
    for k in range(ny):
        STPcv[:, k * nu:(k + 1) * nu] = STPmv[:, k::ny]
    return STPcv, STPmv


def identified_model(rng, ny=20, nu=20, order=12):
    """Per CV an ARMAX model of the given order in observer form, brought from a down-sampled rate
    back to the data's rate (Tustin both ways, as the identification does), appended."""
    parts = []
    for _ in range(ny):
        pairs = rng.uniform(0.3, 0.8, order // 4) * np.exp(1j * rng.uniform(0.3, 2.5, order // 4))
        real = np.r_[rng.uniform(0.9, 0.98, 2), rng.uniform(-0.5, 0.8, order - 2 - 2 * (order // 4))]
        Apl = np.real(np.poly(np.r_[pairs, np.conj(pairs), real]))
        # Steady-state gains of order one, as from scaled data.
        Bpl = rng.standard_normal((nu, order + 1)) * (np.sum(Apl) / (order + 1))
        A, B, C, D, _ = quorvant(Apl, Bpl)
        parts.append(c2dm2ss(*d2cm2ss(A, B, C, D, 3, "t"), 1, "t"))
    A = block_diag(*(p[0] for p in parts))
    B = np.vstack([p[1] for p in parts])
    C = block_diag(*(p[2] for p in parts))
    D = np.vstack([p[3] for p in parts])
    return A, B, C, D


def coupled(A, B, C, D):
    n = A.shape[0]
    A2 = np.zeros((n + 1, n + 1))
    A2[:n, :n] = A
    A2[:n, n] = 1.0
    return A2, np.vstack([B, np.zeros((1, B.shape[1]))]), np.hstack([C, np.zeros((C.shape[0], 1))]), D


def median_time(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return float(np.median(times)), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    model = identified_model(rng)
    Delay = rng.integers(0, 40, size=(20, 20))
    T2ST = 6000
    print(f"rasphene: {model[0].shape[0]} states, 20 CVs x 20 MVs, T2ST = {T2ST}, delays 0..39")

    ours, (cv, mv) = median_time(lambda: rasphene(*model, T2ST, Delay), args.repeat)
    ref, (cv_ref, mv_ref) = median_time(lambda: rasphene_transcription(*model, T2ST, Delay), max(1, args.repeat // 2))
    scale = np.max(np.abs(cv_ref))
    print(f"  rasphene (blocks)          {ours * 1e3:9.1f} ms")
    print(f"  NumPy/SciPy transcription  {ref * 1e3:9.1f} ms")
    print(f"  ratio                      {ref / ours:9.1f} x   (goal >= 20x)")
    print(f"  max |difference| / max |response|: STPcv {np.max(np.abs(cv - cv_ref)) / scale:.1e}, "
          f"STPmv {np.max(np.abs(mv - mv_ref)) / scale:.1e}")

    dense, (cv_dense, _) = median_time(lambda: rasphene(*coupled(*model), T2ST, Delay), max(1, args.repeat // 2))
    print(f"  rasphene (model that does not split) {dense * 1e3:9.1f} ms, "
          f"identical to the split model: {np.array_equal(cv_dense, cv)}")


if __name__ == "__main__":
    main()
