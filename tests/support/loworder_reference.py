"""Plain NumPy/SciPy reference of the error bounds and grades (upbnd_on), the weighted
frequency-domain reduction (kavelorn) and the low-order model selection (loord_on), together with
the toolkit services they call, written step by step without shortcuts.

It is the oracle of tests/test_loworder.py and the baseline of bench/bench_loworder.py.
"""

import numpy as np
from scipy.linalg import block_diag
from scipy.signal import lfilter

# ---- toolkit services ------------------------------------------------------------------------


def add_dly(U, Delay):
    Delay = np.asarray(Delay, dtype=int).flatten(order="F")
    N, nu = U.shape
    Y = np.zeros(U.shape, dtype=U.dtype)
    for j in range(nu):
        d = Delay[j]
        Y[d:, j] = U[:N - d, j]
    return Y


def arxpe(Ap, Bp, U, Y):
    if Y.shape[1] != 1:
        raise ValueError("Y must be a single variable")
    if Ap[0] != 1:
        raise ValueError("Ap must be monic")
    if U.shape[1] != Bp.shape[0]:
        raise ValueError("U and Bp are not compatible")
    na = len(Ap)
    E = lfilter(Ap, np.r_[1.0, np.zeros(na - 1)], Y[:, 0])
    for j in range(Bp.shape[0]):
        E = E - lfilter(Bp[j], np.r_[1.0, np.zeros(Bp.shape[1] - 1)], U[:, j])
    E[:na - 1] = 0
    return E.reshape(-1, 1)


def irvenmoss(Ap, Bp, U):
    if Bp.shape[0] != U.shape[1]:
        raise ValueError("U and Bp are not compatible")
    Y = np.zeros(U.shape[0])
    for j in range(U.shape[1]):
        y = lfilter(Bp[j, :], Ap, U[:, j])
        if not np.all(np.isfinite(y)):
            return np.full((U.shape[0], 1), np.inf)
        Y = Y + y
    return Y.reshape(-1, 1)


def lag_window(WIN, L):
    tau = np.arange(L + 1, dtype=float)
    if WIN in ("H", "h"):
        return 0.5 + 0.5 * np.cos(np.pi * tau / L)
    if WIN in ("P", "p"):
        x = tau / L
        return np.where(tau <= L // 2, 1 - 6 * x**2 * (1 - x), 2 * (1 - x)**3)
    if WIN in ("R", "r"):
        return np.ones(L + 1)
    raise ValueError("Window type not correct")


def crsspct(U, M, w, WIN="H"):
    """Lag-window cross-spectra: column i*nu + j holds sum_tau W(|tau|) r_ij(tau) e^{-j w tau}."""
    N, nu = U.shape
    M = min(M, round(N / 3))
    if M % 2 == 0:
        M += 1
    L = M - 1
    W = lag_window(WIN, L)
    W[0] = W[0] / 2
    w = np.asarray(w, dtype=float).flatten()
    A = np.zeros((len(w), nu, nu), dtype=complex)
    for tau in range(L + 1):
        r = U[:N - tau].T @ U[tau:] / N  # r_ij(tau) = (1/N) sum_t u_i(t) u_j(t + tau)
        A += W[tau] * r[None, :, :] * np.exp(-1j * w * tau)[:, None, None]
    Phi = A + np.conj(np.transpose(A, (0, 2, 1)))
    return Phi.reshape(len(w), nu * nu)


def fiinvdia(FIu, nu):
    if FIu.shape[1] != nu * nu:
        raise ValueError("Dimension of FIu not compatible with nu")
    out = np.zeros((FIu.shape[0], nu), dtype=complex)
    for k in range(FIu.shape[0]):
        out[k] = np.diag(np.linalg.inv(FIu[k].reshape(nu, nu)))
    return out


def d_bode2(Bp, Ap, W):
    z = np.exp(1j * np.asarray(W, dtype=float))
    FR = np.polyval(Bp, z) / np.polyval(Ap, z)
    return np.abs(FR), np.unwrap(np.angle(FR)) * 180 / np.pi


def misofrq(Ap, Bp, W):
    Ap = np.asarray(Ap, dtype=float).flatten()
    Bp = np.asarray(Bp, dtype=float)
    W = np.asarray(W, dtype=float).flatten()
    nu, nB = Bp.shape
    nA = len(Ap)
    Fr = np.zeros((len(W), nu), dtype=complex)
    if nA > nB:
        Bp = np.hstack([Bp, np.zeros((nu, nA - nB))])
    elif nB > nA:
        Ap = np.r_[Ap, np.zeros(nB - nA)]
    z = np.exp(1j * W)
    den = np.polyval(Ap, z)
    for k in range(nu):
        Fr[:, k] = np.polyval(Bp[k], z) / den
    return Fr


def stabpoly(A):
    A = np.asarray(A, dtype=float)
    if len(A) == 1:
        raise ValueError("A is a scalar")
    if A[0] != 1:
        raise ValueError("A is not monic")
    r = np.roots(A)
    for i in range(len(r)):
        if abs(r[i]) > np.finfo(float).eps:
            v = (np.sign(abs(r[i]) - 1) + 1) / 2
            r[i] = (1 - v) * r[i] + v / np.conj(r[i])
    return np.real(np.poly(r))


def tt_ac(A1, A2):
    A1 = np.asarray(A1, dtype=float)
    A2 = np.asarray(A2, dtype=float)
    if A1.size == 0:
        return A2
    if A2.size == 0:
        return A1
    return block_diag(A1, A2)


# ---- upper error bounds and grades -----------------------------------------------------------


def _grade(ratio, a_limit):
    """The letter of a bound-to-response ratio; chains of <= so that NaN gives "D"."""
    if ratio <= a_limit:
        return "A"
    if ratio <= 0.6:
        return "B"
    if ratio <= 0.95:
        return "C"
    return "D"


def upbnd_on(Aphk, Bphk, Ghk, U, Yk, MVsize, w, Delayk, SlSampk, Ntest):
    Aphk = np.asarray(Aphk, dtype=float).flatten()
    Bphk = np.asarray(Bphk, dtype=float)
    Ghk = np.asarray(Ghk)
    U = np.asarray(U, dtype=float)
    Yk = np.asarray(Yk, dtype=float)
    w = np.asarray(w, dtype=float).flatten()
    Delayk = np.asarray(Delayk, dtype=int)
    SlSampk = np.asarray(SlSampk, dtype=int)
    N, nu = U.shape
    HiOrd = len(Aphk) - 1
    dM = HiOrd * (nu + 1)
    Nbnd = min(SlSampk.size, 10000)

    Eh = arxpe(Aphk, Bphk, add_dly(U, Delayk), Yk)
    Uk = U[SlSampk - 1]
    Ehk = Eh[SlSampk - 1]
    Ns = Uk.shape[0]
    if Ns <= 40:
        raise ValueError("Not enough data after discarding first 40 samples.")
    UEh = np.hstack([Uk[40:], Ehk[40:]])
    M = max(round(Ns / 30), 200)
    FIue = crsspct(UEh, M, w, WIN="P")
    invFIued = np.abs(fiinvdia(FIue, nu + 1))
    Atf, _ = d_bode2(np.r_[1.0, np.zeros(HiOrd)], Aphk, w)
    if Ns <= HiOrd:
        raise ValueError("Not enough data relative to model order.")
    lam = np.var(Ehk[HiOrd - 1:], ddof=1)
    FIv = np.abs(Atf)**2 * lam
    nN_ratio = HiOrd / Nbnd * (Nbnd + dM) / (Nbnd - dM)
    BNDk = np.zeros((len(w), nu))
    BNDkF = np.zeros((len(w), nu))
    for j in range(nu):
        BNDk[:, j] = 3.0 * np.sqrt(nN_ratio * FIv * invFIued[:, j])
        BNDkF[:, j] = BNDk[:, j].copy()
    nlg = np.arange(100, 160)
    nlg = nlg[nlg < len(w)]
    # The future bounds equal today's, so both grades grade the same ratio, with other A limits.
    RatiokF = np.array([np.sum(BNDk[nlg, j]) / np.sum(np.abs(Ghk[nlg, j])) for j in range(nu)])
    Gradek = np.array([_grade(r, 0.3) for r in RatiokF], dtype="<U1")
    nonDk = (Gradek != "D").astype(int)
    GradekF = np.array([_grade(r, 0.33) for r in RatiokF], dtype="<U1")
    return Gradek, nonDk, BNDk, GradekF, BNDkF, RatiokF


# ---- weighted frequency-domain reduction -----------------------------------------------------


def kavelorn(Ah, Bh, Weight, Weight1, n, iter, w):
    if Bh.shape[0] != Weight.shape[1]:
        raise ValueError("Dimensions of Weight and Bh not compatible")
    nu = Bh.shape[0]
    nf = len(w)
    if nf != Weight.shape[0]:
        raise ValueError("Dimensions of Weight and w not compatible")
    Loss = np.zeros(iter)
    nv = min(n, 4)
    CompMat = np.zeros((nf, n + 1), dtype=complex)
    for i in range(n + 1):
        CompMat[:, i] = np.exp(-1j * i * w)
    Ghfr = misofrq(Ah, Bh, w)
    Hhfr = misofrq(Ah, np.r_[1.0, np.zeros(n)].reshape(1, -1), w)
    W_Ainv = Weight1
    Dinv = np.ones((nf, 1))
    for k in range(iter):
        FIa1tFIa1 = np.zeros((n, n))
        FIa2tFIa2 = np.zeros((n, n))
        FIb1tFIb1 = np.array([])
        FIb2tFIb2 = np.array([])
        FIa1tFIb1 = None
        FIa2tFIb2 = None
        FIa1tY1 = None
        FIa2tY2 = None
        FIb1tY1 = []
        FIb2tY2 = []
        for l in range(nu):
            y = (W_Ainv[:, l] * Ghfr[:, l]).reshape(-1, 1)
            FIa = -CompMat[:, 1:n + 1] * np.tile(y, (1, n))
            FIb = CompMat * np.tile(W_Ainv[:, l].reshape(-1, 1), (1, n + 1))
            FIa1, FIa2, FIb1, FIb2 = FIa.real, FIa.imag, FIb.real, FIb.imag
            FIa1tFIa1 = FIa1tFIa1 + FIa1.T @ FIa1
            FIa2tFIa2 = FIa2tFIa2 + FIa2.T @ FIa2
            FIb1tFIb1 = tt_ac(FIb1tFIb1, FIb1.T @ FIb1)
            FIb2tFIb2 = tt_ac(FIb2tFIb2, FIb2.T @ FIb2)
            ab1, ab2 = FIa1.T @ FIb1, FIa2.T @ FIb2
            FIa1tFIb1 = ab1 if FIa1tFIb1 is None else np.hstack([FIa1tFIb1, ab1])
            FIa2tFIb2 = ab2 if FIa2tFIb2 is None else np.hstack([FIa2tFIb2, ab2])
            ay1, ay2 = FIa1.T @ y.real, FIa2.T @ y.imag
            FIa1tY1 = ay1 if FIa1tY1 is None else FIa1tY1 + ay1
            FIa2tY2 = ay2 if FIa2tY2 is None else FIa2tY2 + ay2
            FIb1tY1.extend((FIb1.T @ y.real).flatten())
            FIb2tY2.extend((FIb2.T @ y.imag).flatten())
        FItFI = (np.block([[FIa1tFIa1, FIa1tFIb1], [FIa1tFIb1.T, FIb1tFIb1]])
                 + np.block([[FIa2tFIa2, FIa2tFIb2], [FIa2tFIb2.T, FIb2tFIb2]]))
        FItWG = (np.vstack([FIa1tY1, np.array(FIb1tY1).reshape(-1, 1)])
                 + np.vstack([FIa2tY2, np.array(FIb2tY2).reshape(-1, 1)]))
        th = np.linalg.solve(FItFI, FItWG).flatten()
        Ap = stabpoly(np.r_[1.0, th[:n]])
        Bp = np.zeros((nu, n + 1))
        for l in range(nu):
            Bp[l, :] = th[n + l * (n + 1):n + (l + 1) * (n + 1)]
        Loss[k] = np.sum(np.abs(Weight * (Ghfr - misofrq(Ap, Bp, w)))**2)
        W_Ainv = Weight * np.tile(misofrq(Ap, np.r_[1.0, np.zeros(n)].reshape(1, -1), w), (1, nu))
        t = Hhfr - 1
        FIc = CompMat[:, 1:nv + 1] * np.tile(Dinv, (1, nv))
        FId = -CompMat[:, 1:nv + 1] * np.tile(Dinv * Hhfr, (1, nv))
        FIv = np.hstack([FIc, FId])
        thv = np.linalg.lstsq(np.vstack([FIv.real, FIv.imag]), np.vstack([t.real, t.imag]),
                              rcond=None)[0].flatten()
        Cp = stabpoly(np.r_[1.0, thv[:nv]])
        Dp = stabpoly(np.r_[1.0, thv[nv:2 * nv]])
        Dinv = misofrq(Dp, np.r_[1.0, np.zeros(nv)].reshape(1, -1), w)
    return Ap, Bp, Cp, Dp, Loss


# ---- low-order model selection ---------------------------------------------------------------


def loord_on(Aphk, Bphk, Ghk, U, Y, Delay, SlSampk, BNDk, wln, CV_INTk):
    asyck, AB_bjs = loord_criteria(Aphk, Bphk, U, Y, Delay, SlSampk, BNDk, wln, CV_INTk)
    opt_indx = np.argmin(asyck)
    return AB_bjs[opt_indx]


def loord_criteria(Aphk, Bphk, U, Y, Delay, SlSampk, BNDk, wln, CV_INTk):
    """The criterion and the (A, B) pair of every candidate order, lowest order first."""
    N = Y[SlSampk - 1].shape[0]
    HiOrd = len(Aphk) - 1
    if CV_INTk == 1:
        ORDERS, IterConstant = list(range(1, 8)), 7
    else:
        ORDERS, IterConstant = list(range(1, 13)), 10
    if HiOrd <= 12:
        ORDERS, IterConstant = list(range(1, HiOrd + 1)), 10
    Hi2 = 15
    nu = U.shape[1]
    Eh = arxpe(Aphk, Bphk, add_dly(U, Delay), Y)[SlSampk - 1]
    lam = np.var(Eh[HiOrd:])
    Atf, _ = d_bode2(np.r_[1.0, np.zeros(HiOrd)], Aphk, wln)
    FIv = Atf**2 * lam
    W = 1.0 / BNDk
    W1 = np.zeros((len(wln), nu))
    for j in range(nu):
        W1[:, j] = np.sqrt(FIv).flatten() / BNDk[:, j]
    asyck, AB_bjs = [], []
    Udly = add_dly(U, Delay)
    for n in ORDERS:
        if n < HiOrd:
            A, B = kavelorn(Aphk, Bphk, W, W1, n, IterConstant + Hi2 - n, wln)[:2]
        else:
            A, B = Aphk.copy(), Bphk.copy()
        AB_bjs.append((A, B))
        Eoek = (Y - irvenmoss(A, B, Udly))[SlSampk - 1]
        if np.max(np.abs(Eoek)) < 1e31:
            Nini = min(round(N / 10.0), 100)
            start = max(Nini - 1, 0)
            p = (nu + 1) * (n + 1)
            FOEk = (N + p) / (N - p) * np.var(Eoek[start:])
            asyc = FOEk * (1 + 0.01 * n)
            if np.var(Eoek) / np.var(Y) > 30:
                asyc = asyc * 30.0
        else:
            asyc = 1e30
        asyck.append(asyc)
    return asyck, AB_bjs
