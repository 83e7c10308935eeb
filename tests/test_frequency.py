"""Cross-spectra, the inverse spectral diagonal and frequency responses."""

import inspect

import numpy as np
import pytest
from scipy.signal import butter, freqz

import Qandrix.tools.abrothen as abrothen
from Qandrix.tools import vexmora
from Qandrix.tools.crsspct import crsspct
from Qandrix.tools.d_bode2 import d_bode2
from Qandrix.tools.fiinvdia import fiinvdia

GRID = np.pi * np.concatenate([np.linspace(1e-6, 1, 100), np.logspace(-4, 0, 75)])


def lag_weights(window, lags):
    """W(0) .. W(lags - 1) of the three windows (a single lag weighs 1)."""
    tau = np.arange(lags)
    if lags == 1 or window in "Rr":
        return np.ones(lags)
    last = lags - 1
    if window in "Hh":
        return 0.5 * np.cos(tau * np.pi / last) + 0.5
    x = tau / last
    return np.where(tau <= last // 2, 1 - 6 * x**2 * (1 - x), 2 * (1 - x) ** 3)


def spectra_oracle(U, lags, w, window):
    """Phi_ij(w) = sum over |tau| < lags of W(|tau|) C_ij(tau) exp(-j w tau), C_ij(-tau) = C_ji(tau)."""
    U = np.asarray(U, dtype=float)
    N, nu = U.shape
    W = lag_weights(window, lags)
    out = np.zeros((len(w), nu * nu), complex)
    for i in range(nu):
        for j in range(nu):
            for tau in range(-(lags - 1), lags):
                c = U[:N - tau, i] @ U[tau:, j] / N if tau >= 0 else U[:N + tau, j] @ U[-tau:, i] / N
                out[:, i * nu + j] += W[abs(tau)] * c * np.exp(-1j * w * tau)
    return out


def assert_close_to_scale(actual, expected, rtol=1e-12):
    scale = np.abs(expected).max() if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


@pytest.fixture
def signals(rng):
    """Four correlated signals, one with a large mean, one integer-valued."""
    e = rng.standard_normal((400, 4))
    U = e.copy()
    U[1:, 1] += 0.8 * e[:-1, 0]
    U[:, 2] += 5.0
    U[:, 3] = np.round(3 * e[:, 3])
    return U


class TestCrsspct:
    @pytest.mark.parametrize("window", ["H", "P", "R", "h", "p", "r"])
    def test_matches_closed_form(self, signals, window):
        w = np.linspace(0, np.pi, 23)
        np.testing.assert_allclose(crsspct(signals, 31, w, window),
                                   spectra_oracle(signals, 31, w, window), rtol=1e-11, atol=1e-11)

    @pytest.mark.parametrize("N, M, lags", [
        (600, 60, 61), (600, 41, 41), (600, 300, 201), (5, 10, 3), (30, 0, 1), (30, 1e9, 11)])
    def test_lag_count(self, rng, N, M, lags):
        U = rng.standard_normal((N, 2))
        w = np.linspace(0, np.pi, 9)
        assert_close_to_scale(crsspct(U, M, w, "H"), spectra_oracle(U, lags, w, "H"))

    @pytest.mark.parametrize("window", ["H", "P", "R"])
    def test_single_lag_gives_the_lag_zero_covariance(self, rng, window):
        U = rng.standard_normal((4, 3))
        F = crsspct(U, 5, np.array([0.0, 1.0, np.pi]), window)
        np.testing.assert_allclose(F, np.tile((U.T @ U / 4).ravel(), (3, 1)), rtol=1e-13)

    def test_exact_hermitian_symmetry_and_integer_data(self, signals):
        nu = signals.shape[1]
        F = crsspct(np.round(signals).astype(np.int64), 40, GRID, WIN="P")
        assert F.shape == (175, nu * nu) and F.dtype == np.complex128
        for i in range(nu):
            assert np.all(F[:, i * nu + i].imag == 0)
            for j in range(i):
                assert np.array_equal(F[:, j * nu + i], np.conj(F[:, i * nu + j]))

    def test_long_record_on_the_identification_grid(self, rng):
        U = rng.standard_normal((6000, 3)) + [0.0, 1.0, 0.0]
        U[:, 1] += np.convolve(U[:, 0], [0.5, 0.3, 0.2])[:6000]
        assert_close_to_scale(crsspct(U, 200, GRID, WIN="P"), spectra_oracle(U, 201, GRID, "P"), rtol=1e-11)

    def test_frequency_shapes(self, signals):
        w = np.linspace(0, 3, 5)
        expected = crsspct(signals, 11, w)
        np.testing.assert_array_equal(crsspct(signals, 11, w.reshape(-1, 1)), expected)
        assert crsspct(signals, 11, np.array([])).shape == (0, 16)
        np.testing.assert_array_equal(crsspct(U=signals, M=11, w=w, WIN="H"), expected)

    @pytest.mark.parametrize("U, M, w, WIN, error, text", [
        (np.ones((20, 2)), 5, np.zeros(3), "X", ValueError, "Window type not correct"),
        (np.ones((20, 2)), 5, np.zeros(3), "PP", ValueError, "Window type not correct"),
        (np.ones((20, 2)), 5, np.zeros(3), "", ValueError, "Window type not correct"),
        (np.ones((20, 2)), 5, np.zeros(3), None, ValueError, "Window type not correct"),
        (np.ones((20, 2)), -4, np.zeros(3), "X", ValueError, "negative dimensions"),
        (np.ones((20, 2)), 4.0, np.zeros(3), "X", TypeError, None),
        (np.ones((20, 2)), 5, np.zeros((1, 3)), "H", ValueError, "broadcast"),
        (np.ones((20, 2)), 5, np.zeros((1, 3)), "X", ValueError, "Window type not correct"),
        (np.ones(20), 5, np.zeros(3), "H", ValueError, "unpack"),
        ([[1.0, 2.0]] * 20, 5, np.zeros(3), "H", AttributeError, None),
        (np.ones((20, 2)), 5, [0.0, 1.0], "H", AttributeError, None),
        (np.ones((20, 2)), 5, 1.0, "H", TypeError, None),
        (np.ones((0, 2)), 5, np.zeros(3), "H", ValueError, "no samples"),
    ])
    def test_bad_input(self, U, M, w, WIN, error, text):
        with pytest.raises(error) as info:
            crsspct(U, M, w, WIN)
        if text:
            assert text in str(info.value)


class TestFiinvdia:
    def test_matches_numpy_inverse(self, signals):
        F = crsspct(signals, 25, GRID, WIN="P")
        expected = np.array([np.diag(np.linalg.inv(row.reshape(4, 4))) for row in F])
        np.testing.assert_allclose(fiinvdia(F, 4), expected, rtol=1e-10)

    def test_general_complex_table_and_small_cases(self, rng):
        F = rng.standard_normal((6, 9)) + 1j * rng.standard_normal((6, 9))
        expected = np.array([np.diag(np.linalg.inv(row.reshape(3, 3))) for row in F])
        np.testing.assert_allclose(fiinvdia(F, nu=3), expected, rtol=1e-12)
        one = rng.standard_normal((5, 1)) + 0j
        np.testing.assert_allclose(fiinvdia(one, 1), 1 / one, rtol=1e-15)
        assert fiinvdia(np.zeros((0, 4), complex), 2).shape == (0, 2)

    @pytest.mark.parametrize("FIu, nu, error, text", [
        (np.ones((3, 5), complex), 2, ValueError, "Dimension of FIu not compatible with nu"),
        (np.ones((3, 4), complex), 2, np.linalg.LinAlgError, "Singular matrix"),
        (np.ones(4, complex), 2, ValueError, "unpack"),
        ([[1.0, 0.0, 0.0, 1.0]], 2, AttributeError, None),
        (np.eye(2).reshape(1, 4) + 0j, 2.0, TypeError, None),
    ])
    def test_bad_input(self, FIu, nu, error, text):
        with pytest.raises(error) as info:
            fiinvdia(FIu, nu)
        if text:
            assert text in str(info.value)


def polyval_response(b, a, w):
    z = np.exp(1j * np.asarray(w, dtype=float))
    return np.polyval(b, z) / np.polyval(a, z)


class TestDBode2:
    def test_first_order_lag(self):
        mag, phase = d_bode2([1, 0], [1, -0.5], [0.0, np.pi])
        np.testing.assert_allclose(mag, [2.0, 2 / 3], rtol=1e-14)
        np.testing.assert_allclose(phase, [0.0, 0.0], atol=1e-12)

    def test_rows_are_not_padded(self):
        _, padded = d_bode2([1, 0], [1, -0.5], np.array([np.pi / 2]))
        mag, unpadded = d_bode2([1], [1, -0.5], np.array([np.pi / 2]))
        np.testing.assert_allclose([padded[0], unpadded[0]], [-26.565051177, -116.565051177], rtol=1e-10)
        np.testing.assert_allclose(mag, d_bode2([1, 0], [1, -0.5], [np.pi / 2])[0], rtol=1e-14)

    @pytest.mark.parametrize("b, a", [
        ([0.3, -0.2, 0.5, 0.1], [1.0, -1.2, 0.5]),
        ([1.0, 0, 0, 0, 0], [1.0, -2.5, 2.6, -1.3, 0.3]),
        ([0.0, 0.0, 1.0], [1.0, 0.0, 0.0]),
    ])
    def test_matches_polyval_and_unwrap(self, b, a):
        mag, phase = d_bode2(np.array(b), np.array(a), GRID)
        response = polyval_response(b, a, GRID)
        np.testing.assert_allclose(mag, np.abs(response), rtol=1e-12)
        np.testing.assert_allclose(phase, np.degrees(np.unwrap(np.angle(response))), rtol=1e-12, atol=1e-9)

    def test_butterworth_matches_freqz(self):
        b, a = butter(4, 0.2)
        w = np.linspace(1e-4, 3.0, 150)  # the phase at pi, a zero of the numerator, is rounding noise
        mag, phase = d_bode2(b, a, w)
        _, h = freqz(b, a, worN=w)
        np.testing.assert_allclose(mag, np.abs(h), rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(phase, np.degrees(np.unwrap(np.angle(h))), atol=1e-8)

    def test_pure_delay_phase_runs_down_without_jumps(self):
        w = np.linspace(0, np.pi, 40)
        _, phase = d_bode2([0, 0, 1], [1, 0, 0], w)
        np.testing.assert_allclose(phase, -360 * w / np.pi, atol=1e-9)
        assert phase[-1] == pytest.approx(-360.0)

    def test_column_keeps_its_shape_and_stays_wrapped(self):
        w = np.linspace(0.1, np.pi, 30).reshape(-1, 1)
        mag, phase = d_bode2([0, 0, 1], [1, 0, 0], w)
        assert mag.shape == phase.shape == (30, 1)
        np.testing.assert_allclose(phase, np.degrees(np.angle(np.exp(-2j * w))), atol=1e-9)
        assert phase.min() > -180.0 - 1e-9

    def test_vanishing_denominator_warns(self):
        with pytest.warns(RuntimeWarning):
            mag, _ = d_bode2([1, 0], [1, -1], np.array([0.0, 1.0]))
        assert np.isinf(mag[0]) and np.isfinite(mag[1])

    @pytest.mark.parametrize("W, error, text", [
        ([], ValueError, "Not enough input arguments"),
        (np.zeros((0, 3)), ValueError, "Not enough input arguments"),
        (1.0, TypeError, None),
    ])
    def test_bad_frequencies(self, W, error, text):
        with pytest.raises(error) as info:
            d_bode2([1.0], [1.0, -0.5], W)
        if text:
            assert str(info.value) == text


class TestToolkitMisofrq:
    def test_single_input_is_padded(self):
        w = np.linspace(0, np.pi, 9)
        Fr = vexmora.misofrq(np.array([1.0, -0.5]), np.array([[1.0]]), w)
        np.testing.assert_allclose(Fr[:, 0], 1 / (1 - 0.5 * np.exp(-1j * w)), rtol=1e-14)
        flat = vexmora.misofrq(np.array([1.0, -0.5]), np.array([1.0, 0.2, 0.1]), w)
        assert flat.shape == (9, 1)

    @pytest.mark.parametrize("nA, nB", [(3, 3), (5, 2), (2, 6)])
    def test_matches_padded_polyval_and_freqz(self, rng, nA, nB):
        Ap = np.concatenate([[1.0], 0.3 * rng.standard_normal(nA - 1)])
        Bp = rng.standard_normal((3, nB))
        L = max(nA, nB)
        a = np.pad(Ap, (0, L - nA))
        expected = np.column_stack([polyval_response(np.pad(b, (0, L - nB)), a, GRID) for b in Bp])
        Fr = vexmora.misofrq(Ap, Bp, GRID)
        assert Fr.shape == (175, 3) and Fr.dtype == np.complex128
        np.testing.assert_allclose(Fr, expected, rtol=1e-12)
        np.testing.assert_allclose(Fr[:, 1], freqz(Bp[1], Ap, worN=GRID)[1], rtol=1e-10)

    @pytest.mark.parametrize("Ap, Bp, W, error", [
        ([1.0, -0.5], np.array([[1.0]]), np.zeros(3), AttributeError),
        (np.array([1.0]), [[1.0]], np.zeros(3), AttributeError),
        (np.array([1.0]), np.array([[1.0]]), [0.0, 1.0], AttributeError),
        (np.array([1.0, -0.5]), np.array([[1.0]]), np.zeros((3, 1)), ValueError),
        (np.array([[1.0, -0.5]]), np.array([[1.0, 0.2, 0.1]]), np.zeros(3), ValueError),
        (np.array([1.0]), np.ones((1, 2, 2)), np.zeros(3), ValueError),
        (np.array(1.0), np.ones((1, 2)), np.zeros(3), TypeError),
    ])
    def test_arguments_must_be_arrays_of_the_right_form(self, Ap, Bp, W, error):
        with pytest.raises(error):
            vexmora.misofrq(Ap, Bp, W)


class TestAbrothenMisofrq:
    @pytest.mark.parametrize("Ap, Bp, w, expected", [
        ([1, -0.5], [[0.5]], 0.0, 1.0),
        ([1, -0.5], [[0.5]], np.pi, 1 / 3),
        ([1], [[0, 1]], np.pi / 2, -1j),
        ([2.0, -1.0], [[1.0, 1.0]], 0.0, 2.0),
    ])
    def test_closed_forms(self, Ap, Bp, w, expected):
        Fr = abrothen.misofrq(Ap, Bp, [w])
        assert Fr.shape == (1, 1) and Fr.dtype == np.complex128
        np.testing.assert_allclose(Fr[0, 0], expected, rtol=1e-14, atol=1e-15)

    def test_shapes_are_read_flattened(self, rng):
        Bp = rng.standard_normal((2, 4))
        w = np.linspace(0, np.pi, 6)
        Fr = abrothen.misofrq(np.array([1.0, -0.5]), Bp, w)
        np.testing.assert_array_equal(abrothen.misofrq(np.array([[1.0, -0.5]]), Bp, w.reshape(-1, 1)), Fr)
        np.testing.assert_array_equal(abrothen.misofrq(Ap=[1.0, -0.5], Bp=Bp.tolist(), W=list(w)), Fr)
        np.testing.assert_array_equal(Fr, vexmora.misofrq(np.array([1.0, -0.5]), Bp, w))
        assert abrothen.misofrq([1.0], Bp, []).shape == (0, 2)
        assert abrothen.misofrq([1.0], np.zeros((0, 3)), w).shape == (6, 0)

    def test_vanishing_denominator_warns_and_keeps_other_rows(self):
        with pytest.warns(RuntimeWarning):
            Fr = abrothen.misofrq([1.0, -1.0], [[1.0]], [0.0, np.pi])
        assert not np.isfinite(Fr[0, 0]) and Fr[1, 0] == pytest.approx(0.5)

    @pytest.mark.parametrize("kwargs, error", [
        (dict(Ap=[1.0], Bp=[1.0, 0.5], W=[0.0]), IndexError),
        (dict(Ap=[1.0], Bp=np.ones((1, 2, 2)), W=[0.0]), ValueError),
        (dict(Ap=["a"], Bp=[[1.0]], W=[0.0]), ValueError),
        (dict(Ap=[1.0], Bp=[[1.0]], w=[0.0]), TypeError),
    ])
    def test_bad_input(self, kwargs, error):
        with pytest.raises(error):
            abrothen.misofrq(**kwargs)

    def test_module(self):
        assert abrothen.np is np
        assert list(inspect.signature(abrothen.misofrq).parameters) == ["Ap", "Bp", "W"]
        assert abrothen.misofrq is not vexmora.misofrq


@pytest.mark.parametrize("name, params", [
    ("crsspct", ["U", "M", "w", "WIN"]),
    ("d_bode2", ["Bp", "Ap", "W"]),
    ("fiinvdia", ["FIu", "nu"]),
    ("misofrq", ["Ap", "Bp", "W"]),
])
def test_toolkit_signatures(name, params):
    function = getattr(vexmora, name)
    assert list(inspect.signature(function).parameters) == params
    assert function.__doc__
    assert inspect.signature(vexmora.crsspct).parameters["WIN"].default == "H"
