"""Continuous/discrete conversions of the toolkit: ssc2d, c2dm2, d2cm2."""

import inspect
import warnings

import numpy as np
import pytest
from scipy import linalg, signal

from Qandrix.tools import vexmora
from Qandrix.tools.c2dm2 import c2dm2
from Qandrix.tools.d2cm2 import d2cm2
from Qandrix.tools.vexmora import ssc2d

E = np.exp(-1.0)
METHOD_TEXTS = [" zoh", "z", "t", "bilinear", "", "zoh "]


def realisation(num, den):
    """The state space of num/den with leading numerator zeros trimmed (zeros at the end stay)."""
    return signal.tf2ss(np.trim_zeros(np.atleast_1d(np.asarray(num, float)), "f"), den)


def c2d_oracle(num, den, Ts, method):
    A, B, C, D = realisation(num, den)
    n = A.shape[0]
    if method == "zoh":
        S = linalg.expm(np.block([[A, B], [np.zeros((1, n + 1))]]) * Ts)
        Ad, Bd, Cd, Dd = S[:n, :n], S[:n, n:], C, D
    else:
        P = linalg.inv(np.eye(n) - A * Ts / 2)
        Ad, Bd, Cd = (np.eye(n) + A * Ts / 2) @ P, P @ B, Ts * C @ P
        Dd = Cd @ B / 2 + D
    return signal.ss2tf(Ad, Bd, Cd, Dd)


def d2c_oracle(num, den, Ts, method):
    A, B, C, D = realisation(num, den)
    n = A.shape[0]
    if method == "zoh":
        s = np.real(linalg.logm(np.block([[A, B], [np.zeros((1, n)), np.eye(1)]])) / Ts)
        Ac, Bc, Cc, Dc = s[:n, :n], s[:n, n:], C, D
    else:
        R, P = 2 / Ts, linalg.inv(np.eye(n) + A)
        Ac, Bc, Cc, Dc = R * (A - np.eye(n)) @ P, 2 * P @ B, R * C @ P, D - C @ P @ B
    num, den = signal.ss2tf(Ac, Bc, Cc, Dc)
    return num[0], den


@pytest.fixture
def plant(rng):
    """A stable continuous model with real and complex poles, and its state space."""
    A = np.array([[-1.0, 2.0, 0.0], [-2.0, -1.0, 0.5], [0.0, 0.3, -0.4]])
    B = rng.standard_normal((3, 2))
    C = rng.standard_normal((2, 3))
    D = rng.standard_normal((2, 2))
    return A, B, C, D


def state_space_tf(A, B, C, D, k=0):
    return signal.ss2tf(A, B[:, [k]], C[[0]], D[[0]][:, [k]])


class TestSsc2d:
    def test_zoh_matches_cont2discrete_and_passes_c_d_through(self, plant):
        A, B, C, D = plant
        Ad, Bd, Cd, Dd = ssc2d(A, B, C, D, 0.7)
        ref = signal.cont2discrete((A, B, C, D), 0.7, method="zoh")
        np.testing.assert_allclose(Ad, ref[0], rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(Bd, ref[1], rtol=1e-13, atol=1e-14)
        assert Cd is C and Dd is D

    def test_tustin_matches_the_bilinear_transfer_function(self, plant):
        A, B, C, D = plant
        Ad, Bd, Cd, Dd = ssc2d(A, B, C, D, 0.7, method="tustin")
        P = np.linalg.inv(np.eye(3) - A * 0.35)
        np.testing.assert_allclose(Ad, (np.eye(3) + A * 0.35) @ P, rtol=1e-13)
        np.testing.assert_allclose(Cd, 0.7 * C @ P, rtol=1e-13)
        np.testing.assert_allclose(Dd, Cd @ B / 2 + D, rtol=1e-13)
        ref = signal.cont2discrete((A, B, C, D), 0.7, method="bilinear")
        for k in range(2):
            ours, theirs = state_space_tf(Ad, Bd, Cd, Dd, k), state_space_tf(*ref[:4], k)
            np.testing.assert_allclose(ours[0], theirs[0], rtol=1e-10, atol=1e-12)
            np.testing.assert_allclose(ours[1], theirs[1], rtol=1e-10, atol=1e-12)

    @pytest.mark.parametrize("a, b, Ts", [(0.0, 1.0, 2.0), (1.5, 2.0, 0.3), (-0.2, 1.0, 1.0)])
    def test_zoh_first_order(self, a, b, Ts):
        Ad, Bd, _, _ = ssc2d(np.array([[-a]]), np.array([[b]]), np.array([[1.0]]), np.array([[0.0]]), Ts)
        expected = b * Ts if a == 0 else b * (1 - np.exp(-a * Ts)) / a
        np.testing.assert_allclose(Ad, [[np.exp(-a * Ts)]], rtol=1e-14)
        np.testing.assert_allclose(Bd, [[expected]], rtol=1e-13)

    def test_tustin_first_order_and_zero_step(self):
        one = np.array([[1.0]])
        Ad, Bd, Cd, Dd = ssc2d(-one, one, one, 0 * one, 1, "tustin")
        np.testing.assert_allclose([Ad[0, 0], Bd[0, 0], Cd[0, 0], Dd[0, 0]], [1 / 3, 2 / 3, 2 / 3, 1 / 3], rtol=1e-15)
        assert Cd[0, 0] * Bd[0, 0] / (1 - Ad[0, 0]) + Dd[0, 0] == pytest.approx(1.0, rel=1e-15)
        A, B, C, D = -2 * np.eye(2), np.ones((2, 1)), np.ones((1, 2)), 3 * one
        Ad, Bd, Cd, Dd = ssc2d(A, B, C, D, 0, "TUSTIN")
        np.testing.assert_array_equal(Ad, np.eye(2))
        np.testing.assert_array_equal(Bd, B)
        np.testing.assert_array_equal(Cd, 0 * C)
        np.testing.assert_array_equal(Dd, D)

    def test_no_inputs(self):
        Ad, Bd, _, _ = ssc2d(-np.eye(2), np.zeros((2, 0)), np.zeros((1, 2)), np.zeros((1, 0)), 1.0, "Zoh")
        assert Bd.shape == (2, 0)
        np.testing.assert_allclose(Ad, E * np.eye(2), rtol=1e-14)

    @pytest.mark.parametrize("A, method, error, message", [
        *[(np.eye(2), text, ValueError, 'Conversion method must be "zoh" or "tustin".') for text in METHOD_TEXTS],
        (np.ones((2, 3)), "nonsense", ValueError, "Matrix A must be square."),
        (np.ones(3), "zoh", IndexError, None),
        ([[1.0]], "zoh", AttributeError, None),
        (np.eye(2), 7, AttributeError, None),
        (np.eye(2) * 2, "tustin", np.linalg.LinAlgError, None),  # eigenvalue 2/Ts
    ])
    def test_refusals(self, A, method, error, message):
        with pytest.raises(error, match=message):
            ssc2d(A, np.ones((2, 1)), np.ones((1, 2)), np.ones((1, 1)), 1.0, method)

    def test_zoh_with_mismatched_rows(self):
        with pytest.raises(ValueError):
            ssc2d(np.eye(2), np.ones((3, 1)), np.ones((1, 2)), np.ones((1, 1)), 1.0)

    def test_zoh_reads_the_columns_of_B_before_converting_it(self):
        # The error of reading a missing axis of B, whatever its text; converting B first would raise another.
        with pytest.raises(IndexError):
            ssc2d(np.eye(2), np.ones(2), np.ones((1, 2)), np.ones((1, 1)), 1.0)

    def test_keyword_names(self):
        one = np.array([[1.0]])
        with pytest.raises(TypeError):
            ssc2d(one, one, one, one, 1.0, Method="zoh")
        assert list(inspect.signature(ssc2d).parameters) == ["A", "B", "C", "D", "Ts", "method"]


class TestC2dm2:
    @pytest.mark.parametrize("num, den, method, numd, dend", [
        ([1], [1, 1], "zoh", [[0, 1 - E]], [1, -E]),
        ([1], [1, 1], "tustin", [[1 / 3, 1 / 3]], [1, -1 / 3]),
        ([0, 0, 1], [1, 1], "ZOH", [[0, 1 - E]], [1, -E]),
        ([2], [2, 2], "zoh", [[0, 1 - E]], [1, -E]),
        ([1, 0], [1, 1], "zoh", [[1, -1]], [1, -E]),          # s/(s+1): the zero at s = 0 stays
        ([2.5], [1], "zoh", [[2.5, -2.5]], [1, -1]),
    ])
    def test_closed_forms(self, num, den, method, numd, dend):
        Numd, Dend = c2dm2(num, den, 1, method)
        assert Numd.shape == (1, len(dend)) and Dend.shape == (len(dend),)
        np.testing.assert_allclose(Numd, numd, rtol=1e-14, atol=1e-15)
        np.testing.assert_allclose(Dend, dend, rtol=1e-14, atol=1e-15)
        if method == "zoh" and num == [1]:
            assert Numd[0, 0] == 0.0

    @pytest.mark.parametrize("num, den", [([1.0, 0.4, 2.0], [1.0, 1.2, 3.1, 0.8]), ([0.5, 0.0], [2.0, 3.0, 1.0]),
                                          ([1.0, 2.0, 3.0], [1.0, 4.0, 5.0])])
    @pytest.mark.parametrize("method", ["zoh", "tustin"])
    def test_matches_transcription(self, num, den, method):
        Numd, Dend = c2dm2(num, den, 0.4, Method=method)
        ref_num, ref_den = c2d_oracle(num, den, 0.4, method)
        np.testing.assert_allclose(Numd, ref_num, rtol=1e-11, atol=1e-13)
        np.testing.assert_allclose(Dend, ref_den, rtol=1e-11, atol=1e-13)

    @pytest.mark.parametrize("num, den, error, message", [
        ([1], [1, 1], ValueError, "Conversion method wrong"),
        ([1, 2, 3], [1, 1], ValueError, "Improper transfer function"),
        ([1], [0, 0], ValueError, "Denominator must have at least on nonzero element."),
        ([0, 0], [1, 1], IndexError, None),
    ])
    def test_refusals(self, num, den, error, message):
        # The realisation is checked before the method is looked at.
        with pytest.raises(error, match=message):
            c2dm2(num, den, 1, "bilinear")

    @pytest.mark.parametrize("method", METHOD_TEXTS)
    def test_method_texts(self, method):
        with pytest.raises(ValueError, match="^Conversion method wrong$"):
            c2dm2([1], [1, 1], 1, method)
        with pytest.raises(AttributeError):
            c2dm2([1], [1, 1], 1, None)

    def test_badly_conditioned_numerator_warns(self):
        with pytest.warns(signal.BadCoefficients):
            Numd, Dend = c2dm2([1e-16, 1.0], [1.0, 1.0], 1)
        np.testing.assert_allclose(Numd, [[0, 1 - E]], atol=1e-15)


class TestD2cm2:
    @pytest.mark.parametrize("numd, dend, method", [
        ([1 / 3, 1 / 3], [1, -1 / 3], "tustin"),
        ([0, 1 - E], [1, -E], "zoh"),
        ([0, 1 - E], [1, -E], "Zoh"),
    ])
    def test_return_to_first_order_lag(self, numd, dend, method):
        Numc, Denc = d2cm2(numd, dend, 1, method)
        assert Numc.ndim == Denc.ndim == 1
        np.testing.assert_allclose(Numc, [0, 1], atol=1e-14)
        np.testing.assert_allclose(Denc, [1, 1], rtol=1e-14)

    @pytest.mark.parametrize("num, den", [([1.0, 0.4, 2.0], [1.0, 1.2, 3.1, 0.8]), ([0.5, 1.0], [1.0, 3.0, 2.0]),
                                          ([1.0, 2.0, 3.0], [1.0, 4.0, 5.0]), ([1.0, 0.0], [1.0, 0.5])])
    @pytest.mark.parametrize("method", ["zoh", "tustin"])
    def test_undoes_c2dm2_and_matches_transcription(self, num, den, method):
        Numd, Dend = c2dm2(num, den, 0.4, method)
        Numc, Denc = d2cm2(Numd[0], Dend, 0.4, method)
        scale = den[0]
        expected_num = np.concatenate((np.zeros(len(den) - len(num)), num)) / scale
        np.testing.assert_allclose(Numc, expected_num, rtol=1e-8, atol=1e-9)
        np.testing.assert_allclose(Denc, np.array(den) / scale, rtol=1e-8)
        ref_num, ref_den = d2c_oracle(Numd[0], Dend, 0.4, method)
        np.testing.assert_allclose(Numc, ref_num, rtol=1e-10, atol=1e-10)
        np.testing.assert_allclose(Denc, ref_den, rtol=1e-10)

    @pytest.mark.parametrize("poles, residues", [
        ([0.95, 1e-12], [1.0, 0.5]),
        ([0.9, 1e-8], [0.2, 1.0]),
        ([0.999, 1e-15], [1.0, 1.0]),
        ([0.99, 0.9, 1e-10], [0.5, -0.3, 1.0]),
        ([0.9 * np.exp(0.3j), 0.9 * np.exp(-0.3j), 1e-12], [0.4 - 0.2j, 0.4 + 0.2j, 1.0]),
    ])
    def test_zoh_keeps_fast_poles_beside_slow_ones(self, poles, residues):
        # sum r / (z - p) is the zero-order hold of sum c / (s - a) with a = ln p, c = r a / (p - 1).
        poles, residues = np.array(poles), np.array(residues)
        others = [np.delete(np.arange(len(poles)), i) for i in range(len(poles))]
        numd = np.real(sum(r * np.poly(poles[k]) for r, k in zip(residues, others)))
        a, c = np.log(poles), residues * np.log(poles) / (poles - 1)
        Numc, Denc = d2cm2(np.r_[0.0, numd], np.real(np.poly(poles)), 1.0)
        np.testing.assert_allclose(Denc, np.real(np.poly(a)), rtol=1e-11)
        np.testing.assert_allclose(Numc[1:], np.real(sum(ci * np.poly(a[k]) for ci, k in zip(c, others))), rtol=1e-11)
        assert abs(Numc[0]) <= 1e-11 * np.abs(Numc).max()

    def test_numerator_zero_at_the_origin_is_kept(self):
        # b0 + b1 z^-1 over a second-order denominator: the trailing zero is not a delay to drop.
        Numc, Denc = d2cm2([0.2, 0.1, 0.0], [1.0, -1.1, 0.3], 1.0, "tustin")
        ref_num, ref_den = d2c_oracle([0.2, 0.1, 0.0], [1.0, -1.1, 0.3], 1.0, "tustin")
        np.testing.assert_allclose(Numc, ref_num, rtol=1e-12)
        np.testing.assert_allclose(Denc, ref_den, rtol=1e-12)
        Numd, _ = c2dm2(Numc, Denc, 1.0, "tustin")
        np.testing.assert_allclose(Numd[0], [0.2, 0.1, 0.0], atol=1e-12)

    def test_constant_gain(self):
        Numc, Denc = d2cm2([3.0], [1.0], 0.5, "tustin")
        np.testing.assert_allclose(Numc, [3.0, 12.0])
        np.testing.assert_allclose(Denc, [1.0, 4.0])
        with pytest.raises(ValueError):
            d2cm2([3.0], [1.0], 0.5, "zoh")

    @pytest.mark.parametrize("numd, dend, Ts, method, error, message", [
        ([1, 1], [1, -0.5], 1, "nonsense", ValueError, '^Conversion method should be "zoh" or "tustin"$'),
        ([1, 1], [1, -0.5], 1, "t", ValueError, '^Conversion method should be "zoh" or "tustin"$'),
        ([0.0], [1, -0.5], 1, "nonsense", ValueError, "not enough values to unpack"),
        ([1, 1], [1, -0.5], 0, "tustin", ZeroDivisionError, None),
        ([1, 1], [1, 1], 1, "tustin", np.linalg.LinAlgError, None),   # discrete pole at z = -1
        ([1, 0.5], [1, 0.0], 1, "zoh", ValueError, "pole at z = 0"),
        ([-0.9, 0.9, 0.3, -0.6], [1, 0, 0, 0], 1, "zoh", ValueError, "pole at z = 0"),   # triple pole at 0
        ([1, 1], [1, -0.5], 1, 3, AttributeError, None),
    ])
    def test_refusals(self, numd, dend, Ts, method, error, message):
        with pytest.raises(error, match=message):
            d2cm2(numd, dend, Ts, method)

    def test_negative_real_pole_takes_the_real_part(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            ref_num, ref_den = d2c_oracle([0.0, 1.0], [1.0, 0.7, 0.1], 1.0, "zoh")
        Numc, Denc = d2cm2([0.0, 1.0], [1.0, 0.7, 0.1], 1.0)  # poles at -0.2 and -0.5
        np.testing.assert_allclose(Denc, ref_den, rtol=1e-10)
        np.testing.assert_allclose(Numc, ref_num, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("name, params", [
    ("c2dm2", ["Num", "Den", "Ts", "Method"]),
    ("d2cm2", ["Numd", "Dend", "Ts", "Method"]),
])
def test_call_forms(name, params):
    function = getattr(vexmora, name)
    signature = inspect.signature(function)
    assert list(signature.parameters) == params and signature.parameters["Method"].default == "zoh"
    assert function.__doc__
    with pytest.raises(TypeError, match=name):
        function([1], [1, 1])
    with pytest.raises(TypeError):
        function([1], [1, 1], 1, method="zoh")
