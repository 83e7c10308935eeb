"""Timing of the toolkit's cross-spectra and state-space simulation.

crsspct with the Parzen window on 21 signals and the 175-point identification grid at N = 20,000
(M = 667) and N = 200,000 (M = 6,667), against a NumPy transcription of the lag-loop estimate at
N = 20,000 in the same run (goals: >= 10x faster; the 200,000-sample call under 2 s on two cores);
dsssim on a 12-state, 20-input model over 200,000 samples (goal: under 0.1 s), against
scipy.signal.dlsim.

Usage: PYTHONPATH=build-<tag>/stage python3 bench/bench_frequency.py [--repeat R]
"""

import argparse
import os
import time

import numpy as np
from scipy.signal import dlsim

from Qandrix.tools.crsspct import crsspct
from Qandrix.tools.dsssim import dsssim

GRID = np.pi * np.concatenate([np.linspace(1e-6, 1, 100), np.logspace(-4, 0, 75)])


def crsspct_transcription(U, M, w, WIN="H"):
    """The lag-by-lag estimate: M covariance products, lag windows, Horner sums per entry."""
    N, nu = U.shape
    nw = len(w)
    w = w.reshape(-1, 1)
    FIu = np.zeros((nw, nu * nu), dtype=complex)
    if round(N / 3) < M:
        M = round(N / 3)
    if M / 2 == round(M / 2):
        M = M + 1
    M05 = (M - 1) // 2
    R = np.zeros((M, nu * nu))
    Ue = np.vstack([U, np.zeros((M, nu))])
    for k in range(1, M + 1):
        tau = k - 1
        R[tau, :] = (Ue[0:N, :].T @ Ue[tau:tau + N, :]).flatten() / N
    tau = np.arange(M)
    x = tau / (M - 1)
    if WIN in ("H", "h"):
        Win = 0.5 * np.cos(tau * np.pi / (M - 1)) + 0.5
    elif WIN in ("P", "p"):
        Win = np.where(tau <= M05, 1 - 6 * (tau**2 / (M - 1) ** 2) * (1 - x), 2 * (1 - x) ** 3)
    elif WIN in ("R", "r"):
        Win = np.ones(M)
    else:
        raise ValueError("Window type not correct")
    Win[0] = Win[0] * 0.5
    for i in range(nu):
        for j in range(i + 1):
            kij, kji = i * nu + j, j * nu + i
            Rij, Rji = R[:, kij] * Win, R[:, kji] * Win
            if i == j:
                FIu[:, kij] = 2 * np.real(np.polyval(Rij[::-1], np.exp(-1j * w))).ravel()
            else:
                FIu[:, kij] = (np.polyval(Rij[::-1], np.exp(-1j * w)) + np.polyval(Rji[::-1], np.exp(1j * w))).ravel()
                FIu[:, kji] = np.conj(FIu[:, kij])
    return FIu


def median_time(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return float(np.median(times)), result


def signals(rng, n, nu):
    """Random binary test signals with some cross-correlation and offsets, as plant tests give."""
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 10 + 1, nu)), 10, axis=0)[:n]
    U[:, 1:] += 0.3 * U[:, :-1] + 0.1 * rng.standard_normal((n, nu - 1))
    return U + np.linspace(0, 2, nu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(4)
    print(f"processors available: {len(os.sched_getaffinity(0))}")

    U = signals(rng, 20_000, 21)
    ours, F = median_time(lambda: crsspct(U, 667, GRID, WIN="P"), args.repeat)
    theirs, F_ref = median_time(lambda: crsspct_transcription(U, 667, GRID, WIN="P"), max(1, args.repeat // 2))
    error = np.abs(F - F_ref).max() / np.abs(F_ref).max()
    print(f"crsspct   N=20000  nu=21 M=667   : {ours:8.4f} s   transcription {theirs:8.4f} s   "
          f"ratio {theirs / ours:6.1f}x   max rel. difference {error:.1e}")

    U = signals(rng, 200_000, 21)
    ours, F = median_time(lambda: crsspct(U, 6667, GRID, WIN="P"), max(1, args.repeat // 2))
    print(f"crsspct   N=200000 nu=21 M=6667  : {ours:8.4f} s   (goal < 2 s on two cores)")

    n, nu, N = 12, 20, 200_000
    A = np.diag(rng.uniform(0.5, 0.95, n)) + 0.02 * rng.standard_normal((n, n))
    B, C, D = rng.standard_normal((n, nu)), rng.standard_normal((3, n)), rng.standard_normal((3, nu))
    U = rng.standard_normal((N, nu))
    ours, (Y, X) = median_time(lambda: dsssim(A, B, C, D, U), args.repeat)
    theirs, (_, Y_ref, X_ref) = median_time(lambda: dlsim((A, B, C, D, 1), U), 1)
    error = max(np.abs(Y - Y_ref).max() / np.abs(Y_ref).max(), np.abs(X - X_ref).max() / np.abs(X_ref).max())
    print(f"dsssim    N=200000 n=12 nu=20    : {ours:8.4f} s   scipy dlsim   {theirs:8.4f} s   "
          f"ratio {theirs / ours:6.1f}x   max rel. difference {error:.1e}   (goal < 0.1 s)")


if __name__ == "__main__":
    main()
