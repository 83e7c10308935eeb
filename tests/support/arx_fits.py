"""ARX fits by their definition, shared by the tests of the ARX engine and of the reference
estimators: explicit regression matrices over the sliced, delayed data, solved by least squares."""

import numpy as np


def shifted(u, d):
    """Column u moved down by d samples inside its slice, zeros in front (d <= 0: unchanged)."""
    out = np.zeros_like(u)
    if d <= 0:
        return u.copy()
    out[d:] = u[:max(len(u) - d, 0)]
    return out


def arx_slices(U, Y, SlInd, Delay=None, Nini=120, in_place=False):
    """(MV rows, CV column) of every slice, the first one without its Nini first samples, every MV column
    shifted by its delay inside the slice. The engine shifts each slice's own copy; with in_place, as the
    reference estimators do, the shifts are made in one working copy of U, so a slice that overlaps an
    earlier one reads shifted samples."""
    U = np.array(U, dtype=float)
    Y = np.asarray(Y, float)
    out = []
    for k, (s1, s2) in enumerate(SlInd):
        rows = slice(s1 + Nini - 1 if k == 0 else s1 - 1, s2)
        u = U[rows] if in_place else U[rows].copy()
        for j, d in enumerate([] if Delay is None else Delay):
            u[:, j] = shifted(u[:, j], d)
        out.append((u.copy(), Y[rows, 0]))
    return out


def weighted_fit(slices, order):
    """Least squares over the equations t = order .. Nsl - 1 of every slice, each slice's rows weighted by
    the square root of its FFT length (Nsl rounded up to a power of two); a slice no longer than the
    order gives no equation."""
    rows, targets = [], []
    for u, y in slices:
        Nsl = len(y)
        if Nsl <= order:
            continue
        w = np.sqrt(1 << (Nsl - 1).bit_length())
        t = np.arange(order, Nsl)
        regressors = [-y[t - i] for i in range(1, order + 1)]
        regressors += [u[t - i, j] for j in range(u.shape[1]) for i in range(order + 1)]
        rows.append(w * np.column_stack(regressors))
        targets.append(w * y[t])
    theta = np.linalg.lstsq(np.vstack(rows), np.concatenate(targets), rcond=None)[0]
    return np.concatenate([[1.0], theta[:order]]), theta[order:].reshape(-1, order + 1)


def assert_model(got, want, tol=1e-8):
    """The same polynomials, entry by entry within tol times the larger of 1 and the largest entry."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=0, atol=tol * max(1.0, np.abs(w).max()))
