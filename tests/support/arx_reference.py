"""NumPy/SciPy transcription of the ARX estimation engine (FFT-based normal matrices).

Used by tests/test_arx.py as an oracle for the exposed helpers and by bench/bench_arx.py as the
speed baseline. It follows the frequency-domain algorithm step by step, with SciPy's FFT on
all cores (workers=-1).
"""

import numpy as np
from scipy import fft
from scipy.linalg import lstsq, solve, toeplitz


def preprocess_inputs(U, Y, Delay):
    U = np.array(U)
    Y = np.array(Y)
    if Delay is not None:
        assert len(Delay) == U.shape[1], "Delay 长度必须等于输入数量"
    return U, Y


def compute_slice_JhJ(Usl, Ysl, n, nuo, Delay):
    Nsl = Ysl.shape[0]
    if Delay is not None:
        for k in range(nuo):
            d = Delay[k]
            if d > 0:
                Usl[d:, k] = Usl[:Nsl - d, k].copy() if d < Nsl else Usl[:0, k]
                Usl[:d, k] = 0.0
    if Nsl > 0 and (Nsl & (Nsl - 1)) == 0:
        N1 = Nsl
    else:
        N1 = int(2 ** (np.floor(np.log2(Nsl)) + 1))
    Usl_fft = fft.fft(Usl, n=N1, axis=0, workers=-1)
    Ysl_fft = fft.fft(Ysl, n=N1, axis=0, workers=-1)
    if N1 != Nsl:
        phase = np.exp(-2j * np.pi * Nsl * np.arange(N1) / N1).reshape(-1, 1)
        Usl_fft = np.hstack([Usl_fft, phase])
    Zsl = np.hstack([Ysl_fft, Usl_fft, np.ones((N1, 1))])
    Zsl_conj = np.conj(Zsl)
    nuyt = Zsl.shape[1]
    S = [(r, s) for r in range(1, nuyt + 1) for s in range(r, nuyt + 1)]
    nAll = len(S)
    n_batches = (nAll + 1) // 2
    ZZ_batch = np.zeros((n_batches, N1), dtype=np.complex128)
    for idx in range(n_batches):
        p = 2 * idx
        r1, s1 = S[p]
        if p == nAll - 1:
            ZZ_batch[idx] = Zsl_conj[:, r1 - 1] * Zsl[:, s1 - 1]
        else:
            r2, s2 = S[p + 1]
            ZZ_batch[idx] = Zsl_conj[:, r1 - 1] * Zsl[:, s1 - 1] + 1j * (Zsl_conj[:, r2 - 1] * Zsl[:, s2 - 1])
    ZZ_fft = fft.fft(ZZ_batch, axis=-1, workers=-1)
    JhJsl = np.zeros((nuyt * n, nuyt * n))
    for idx in range(n_batches):
        p = 2 * idx
        c = ZZ_fft[idx]
        col = np.concatenate([c[:1], c[::-1][:n - 1]])
        T = toeplitz(col, c[:n])
        r1, s1 = S[p]
        if p == nAll - 1:
            JhJsl[(r1 - 1) * n:r1 * n, (s1 - 1) * n:s1 * n] = T.real
        else:
            r2, s2 = S[p + 1]
            JhJsl[(r1 - 1) * n:r1 * n, (s1 - 1) * n:s1 * n] = T.real
            JhJsl[(r2 - 1) * n:r2 * n, (s2 - 1) * n:s2 * n] = T.imag
    upper = np.triu(JhJsl)
    return upper + upper.T - np.diag(np.diag(JhJsl))


def extract_sub_matrix(JhJsl_full, n_full, n_sub, nuyt):
    Ind = [b * n_full + i for b in range(nuyt) for i in range(n_sub)]
    return JhJsl_full[np.ix_(Ind, Ind)]


def stack_matrices(JhJ_accum, JhJ_new, n, nuo):
    if JhJ_accum is None:
        return JhJ_new.copy()
    k = n * (nuo + 1)
    h_acc, w_acc = JhJ_accum.shape
    h_new, w_new = JhJ_new.shape
    out = np.zeros((h_acc + h_new - k, w_acc + w_new - k), dtype=JhJ_accum.dtype)
    out[:k, :k] = JhJ_accum[:k, :k] + JhJ_new[:k, :k]
    out[:k, k:w_acc] = JhJ_accum[:k, k:]
    out[:k, w_acc:] = JhJ_new[:k, k:]
    out[k:h_acc, :k] = JhJ_accum[k:, :k]
    out[k:h_acc, k:w_acc] = JhJ_accum[k:, k:]
    out[h_acc:, :k] = JhJ_new[k:, :k]
    out[h_acc:, w_acc:] = JhJ_new[k:, k:]
    return out


def solve_ls(JhJ, n, nuo):
    JhJ_solve = np.delete(JhJ, 0, axis=0)
    RhS = -JhJ_solve[:, 0]
    JhJ_solve = np.delete(JhJ_solve, 0, axis=1)
    if JhJ_solve.shape[0] == JhJ_solve.shape[1]:
        try:
            theta = solve(JhJ_solve, RhS)
        except np.linalg.LinAlgError:
            theta = lstsq(JhJ_solve, RhS)[0]
    else:
        theta = lstsq(JhJ_solve, RhS)[0]
    v = np.concatenate([[1.0], theta])
    A = v[:n]
    B = np.zeros((nuo, n))
    for m in range(1, nuo + 1):
        B[m - 1] = -v[m * n:(m + 1) * n]
    return A, B


def _slices(U, Y, SlInd, Nini):
    for k, (s1, s2) in enumerate(SlInd):
        start = s1 + Nini - 1 if k == 0 else s1 - 1
        yield U[start:s2].copy(), Y[start:s2].copy()


def _trim(J):
    return np.delete(np.delete(J, -1, axis=0), -1, axis=1)


def gorsedale(U, Y, SlInd, n, Delay=None, Nini=120):
    U, Y = preprocess_inputs(U, Y, Delay)
    _, nuo = U.shape
    n_calc = n + 1
    acc = None
    for Usl, Ysl in _slices(U, Y, SlInd, Nini):
        JhJsl = _trim(compute_slice_JhJ(Usl, Ysl, n_calc, nuo, Delay))
        acc = stack_matrices(acc, JhJsl, n_calc, nuo)
    return solve_ls(acc, n_calc, nuo)


def corthwell(U, Y, SlInd, n1, n2, n, Delay=None, Nini=120):
    assert n >= n1 and n >= n2, "n must be the largest order"
    U, Y = preprocess_inputs(U, Y, Delay)
    _, nuo = U.shape
    calc = [n + 1, n1 + 1, n2 + 1]
    acc = [None, None, None]
    for Usl, Ysl in _slices(U, Y, SlInd, Nini):
        full = compute_slice_JhJ(Usl, Ysl, calc[0], nuo, Delay)
        nuyt = full.shape[0] // calc[0]
        parts = [full] + [extract_sub_matrix(full, calc[0], c, nuyt) for c in calc[1:]]
        for i, J in enumerate(parts):
            acc[i] = stack_matrices(acc[i], _trim(J), calc[i], nuo)
    A1, B1 = solve_ls(acc[1], calc[1], nuo)
    A2, B2 = solve_ls(acc[2], calc[2], nuo)
    A3, B3 = solve_ls(acc[0], calc[0], nuo)
    return A1, B1, A2, B2, A3, B3
