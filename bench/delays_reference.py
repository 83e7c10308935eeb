"""NumPy/SciPy transcription of one delay test: pre-processing of the CV's data, the order-30 ARX fit
with every MV shifted by the trial delay (normal equations from FFT correlations), the simulation and
the delay-penalised error. Every test repeats its CV's pre-processing, as a task does."""

import numpy as np
from scipy import fft, linalg, signal

ORDER = 30
NINI = 120


def band_for(n):
    if n > 40000:
        return 0.0001
    if n > 20000:
        return 0.0003
    if n > 10000:
        return 0.0005
    return 0.001


def datapre(U, y, samples):
    """Centred on the usable samples, scaled by the standard deviations over all samples."""
    rows = samples - 1
    su = U.std(axis=0)
    su[su == 0] = 1.0
    return (U - U[rows].mean(axis=0)) / su, (y - y[rows].mean()) / y.std()


def hipass(X, band):
    sos = signal.butter(4, band, output="sos")
    return X - signal.sosfilt(sos, X, axis=0)


def slice_rows(SlIndk, n):
    rows = []
    for k, (s1, s2) in enumerate(SlIndk):
        begin = s1 - 1 + (NINI if k == 0 else 0)
        end = min(s2, n)
        rows.append((min(begin, end), end))
    return rows


def window_gram(X, m):
    """sum over t = m .. Nsl-1 of x_a(t - i) x_b(t - k), from FFT correlations minus the edges."""
    nsl, p = X.shape
    n = m + 1
    F = fft.next_fast_len(2 * nsl)
    S = fft.rfft(X, F, axis=0)
    # corr[a, b, l + m] = sum_s x_a(s) x_b(s + l), |l| <= m
    corr = np.empty((p, p, 2 * m + 1))
    for a in range(p):
        c = fft.irfft(np.conj(S[:, a:a + 1]) * S, F, axis=0)
        corr[a] = np.concatenate([c[F - m:], c[:m + 1]]).T
    G = np.empty((p, n, p, n))
    for i in range(n):
        for k in range(n):
            l = i - k
            full = corr[:, :, l + m]
            h0, h1 = max(0, -l), m - i  # head s = h0 .. h1 - 1
            head = X[h0:h1].T @ X[h0 + l:h1 + l] if h1 > h0 else 0.0
            t0, t1 = nsl - i, min(nsl, nsl - l)  # tail s = t0 .. t1 - 1
            tail = X[t0:t1].T @ X[t0 + l:t1 + l] if t1 > t0 else 0.0
            G[:, i, :, k] = full - head - tail
    return G.reshape(p * n, p * n)


def arx_fit(U, y, SlIndk, dly):
    n_samples, nu = U.shape
    p, n = nu + 1, ORDER + 1
    G = np.zeros((p * n, p * n))
    for begin, end in slice_rows(SlIndk, n_samples):
        nsl = end - begin
        if nsl <= ORDER:
            continue
        X = np.zeros((nsl, p))
        X[:, 0] = y[begin:end]
        d = min(dly, nsl)
        X[d:, 1:] = U[begin:end - d]
        G += (1 << int(np.ceil(np.log2(nsl)))) * window_gram(X, ORDER)
    keep = np.flatnonzero(np.diag(G)[1:] != 0) + 1
    v = np.zeros(p * n)
    v[0] = 1.0
    v[keep] = linalg.solve(G[np.ix_(keep, keep)], -G[keep, 0], assume_a="pos")
    return v[:n], -v[n:].reshape(nu, n)


def simulate(A, B, U):
    out = np.zeros(U.shape[0])
    for j in range(U.shape[1]):
        r = signal.lfilter(B[j], A, U[:, j])
        if not np.all(np.isfinite(r)):
            return np.full(U.shape[0], np.inf)
        out += r
    return out


def one_test(dly, y, U, SlSampk, SlIndk):
    """(A, B, ERR) of one trial delay."""
    band = band_for(U.shape[0])
    Uk, yk = datapre(U, y, SlSampk)
    Uk, yk = hipass(Uk, band), hipass(yk, band)
    A, B = arx_fit(Uk, yk, SlIndk, dly)
    Ud = np.zeros_like(Uk)
    Ud[dly:] = Uk[:Uk.shape[0] - dly]
    rows = SlSampk - 1
    e = yk[rows] - simulate(A, B, Ud)[rows]
    start = dly + 99
    if np.any(np.abs(e) > 1e10) or len(e) - start < 2:
        return A, B, 1e5
    return A, B, np.var(e[start:]) * (1 + 0.01 * dly) / np.var(yk[rows])
