"""NumPy/SciPy transcription of the output-error fit (mabrecht) and of the low-order continuous
models of every CV/MV pair (hamblest), step by step with vectorised NumPy and SciPy calls.

Used by tests/test_pairmodels.py as an oracle and by bench/bench_pairs.py as the speed baseline.
It carries the package's handling of the faulty cases: the finite candidate wins the final choice
of the fit, and the gain forcing is skipped when either gain is not finite.
"""

import numpy as np
import scipy.linalg
from scipy import signal
from scipy.signal import lfilter


def stabpoly(A):
    r = np.roots(A)
    m = np.abs(r)
    big = m > np.finfo(float).eps
    v = (np.sign(m[big] - 1) + 1) / 2
    r[big] = (1 - v) * r[big] + v / np.conj(r[big])
    return np.real(np.poly(r))


def filtini(B, A, x, xini):
    return lfilter(B, A, np.concatenate([np.full(50, xini, dtype=float), x]))[50:]


def mabrecht(U, Y, nn, Delay, iter):
    U = np.array(U, dtype=float)
    Y = np.array(Y, dtype=float)
    N = len(U)
    na, nb = nn
    U = np.concatenate([np.zeros(Delay), U[:N - Delay]])
    Yf, Uf = Y.copy(), U.copy()
    nmax = max(na, nb)
    FI = np.zeros((N - nmax, na + nb))
    for ll in range(5):
        for k in range(1, na + 1):
            FI[:, k - 1] = -Yf[nmax - k:N - k]
        for k in range(1, nb + 1):
            FI[:, na + k - 1] = Uf[nmax - k + 1:N - k + 1]
        th = np.linalg.lstsq(FI, Yf[nmax:], rcond=None)[0]
        Ap = stabpoly(np.concatenate([[1.0], th[:na]]))
        Bp = th[na:]
        if ll == 0:
            th1, Ap1, Bp1 = th.copy(), Ap.copy(), Bp.copy()
        Uf = lfilter([1], Ap, U)
        Yf = lfilter([1], Ap, Y)

    def refine(th, Ap, Bp):
        FI = np.zeros((N - nmax, na + nb))
        for _ in range(iter):
            Yh = filtini(Bp, Ap, U, Y[0])
            Eoe = Y - Yh
            YhfA = lfilter([1], Ap, Yh)
            UfA = lfilter([1], Ap, U)
            for k in range(1, na + 1):
                FI[:, k - 1] = YhfA[nmax - k:N - k]
            for k in range(1, nb + 1):
                FI[:, na + k - 1] = -UfA[nmax - k + 1:N - k + 1]
            th = th - np.linalg.lstsq(FI, Eoe[nmax:], rcond=None)[0]
            Ap = stabpoly(np.concatenate([[1.0], th[:na]]))
            Bp = th[na:]
        return Ap, Bp

    Ap, Bp = refine(th, Ap, Bp)
    Ap1, Bp1 = refine(th1, Ap1, Bp1)
    var_sm = np.var(Y - filtini(Bp, Ap, U, Y[0]))
    var_arx = np.var(Y - filtini(Bp1, Ap1, U, Y[0]))
    if var_arx < var_sm or (not np.isfinite(var_sm) and np.isfinite(var_arx)):
        return Ap1, Bp1
    return Ap, Bp


def prbs(R, Tsw, Tmin=1, Tmax=10000):
    """fendrawl's binary sequence from the uniform draws R: the level switches with probability 1 / Tsw
    once it has been held Tmin samples, and always after Tmax."""
    p = 1 / Tsw
    level = 1.0 if R[0] > 0.5 else -1.0
    out = np.zeros(len(R))
    length = 1
    for k in range(len(R)):
        if (R[k] < p and length >= Tmin) or length >= Tmax:
            level = -level
            length = 1
        else:
            length += 1
        out[k] = level
    return out


def test_input():
    """The fixed test input (100 zeros, then the seeded binary sequence) and the fixed noise."""
    rng = np.random.default_rng(1235)
    np.random.seed(1760)
    U = np.concatenate([np.zeros(100), prbs(np.random.rand(10000), 800, 100, 2500)])
    return U, rng.standard_normal(10100)


def ss2armax(Ak, Bk, Ck, Dk):
    Bk = Bk * Ck[0]
    Apl = np.concatenate([[1.0], -Ak[:, 0]])
    Bpl = np.column_stack([Dk, Bk.T + np.outer(Dk, Apl[1:])])
    return Apl, Bpl


def d2cm2_zoh(num, den, Ts):
    a, b, c, d = signal.tf2ss(np.trim_zeros(num, "f"), den)
    n, m = a.shape[0], b.shape[1]
    M = np.block([[a, b], [np.zeros((m, n)), np.eye(m)]])
    L = np.real(scipy.linalg.logm(M)) / Ts
    num_c, den_c = signal.ss2tf(L[:n, :n], L[:n, n:], c, d)
    return np.ravel(num_c), np.ravel(den_c)


def extra_delay(stp):
    stpmax = np.max(np.abs(stp))
    hit = np.where(np.abs(stp[:100]) >= 0.1 * stpmax)[0]
    ExtrTem = 98 if len(hit) == 0 else hit[0] + 1
    if ExtrTem > 1:
        low = np.where(np.abs(stp[:min(ExtrTem, 300)]) <= 0.03 * stpmax)[0]
        if len(low) > 0:
            return int(low[-1] + 1)
    return 0


def hamblest(A, B, C, D, ORDS, order, t_ident):
    A, B, C, D = (np.asarray(x, dtype=float) for x in (A, B, C, D))
    ny, nu = D.shape
    out = [np.zeros((ny, nu), dtype=int)] + [np.zeros((ny, nu)) for _ in range(8)]
    U, pert = test_input()
    for i in range(ny):
        ind = sum(ORDS[:i])
        m = ORDS[i]
        Apl, Bpl = ss2armax(A[ind:ind + m, ind:ind + m], B[ind:ind + m], C[i, ind:ind + m], D[i])
        for j in range(nu):
            Bpj = Bpl[j]
            if np.all(np.abs(Bpj) == 0):
                continue
            stp = lfilter(Bpj, Apl, np.ones(300))
            stpmax = np.max(np.abs(stp))
            extr = extra_delay(stp)
            out[0][i, j] = extr
            x = np.zeros(3500)
            x[0] = 1.0
            IMP = lfilter(Bpj, Apl, x)
            IMP[:extr] = 0.0
            Yh = np.convolve(IMP, U)[:len(U)]
            Yh = Yh + (pert * np.std(Yh)) * 1e-05
            GainH = np.sum(Bpj) / np.sum(Apl)
            Aij, Bij = mabrecht(U, Yh, [order, order], extr, 1)
            GainL = np.sum(Bij) / np.sum(Aij)
            if np.isfinite(GainH) and np.isfinite(GainL) and abs(GainH) > 0.1 * stpmax and GainL != 0:
                Bij = Bij / GainL * GainH
            Nc, Dc = d2cm2_zoh(np.concatenate([[0.0], Bij]), Aij, t_ident)
            for k in range(1, 5):
                if order >= k and len(Nc) > k and len(Dc) > k:
                    out[2 * k - 1][i, j] = Nc[k]
                    out[2 * k][i, j] = Dc[k]
    return tuple(out)
