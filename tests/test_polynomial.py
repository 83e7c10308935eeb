"""Polynomial stabilisation, ARMAX / Box-Jenkins / observer canonical forms, gain modification."""

import numpy as np
import pytest
from scipy.signal import ss2tf

from conftest import assert_raises
from Qandrix.tools import vexmora
from Qandrix.tools.bj2armax import bj2armax
from Qandrix.tools.ss2armax import ss2armax
from Qandrix.tools.stabpoly import stabpoly

quorvant = vexmora.quorvant
gainmodifyss = vexmora.gainmodifyss
EPS = np.finfo(float).eps


def stabpoly_oracle(A):
    """NumPy transcription: roots outside the unit circle mirrored to 1/conj(r)."""
    r = np.roots(A).astype(complex)
    ind = np.abs(r) > EPS
    m = 0.5 * (np.sign(np.abs(r[ind]) - 1) + 1)
    r[ind] = (1 - m) * r[ind] + m / np.conj(r[ind])
    return np.real(np.poly(r))


def steady_gain(A, B, C, D):
    C = np.atleast_2d(C)
    return C @ np.linalg.solve(np.eye(len(A)) - A, B) + np.atleast_2d(D)


def transfer(num, den, z):
    """sum num_i z^-i / sum den_i z^-i at the points z."""
    return np.polyval(num[::-1], 1 / z) / np.polyval(den[::-1], 1 / z)


@pytest.fixture
def armax(rng):
    """A stable third-order ARMAX model of two MVs with a noise polynomial."""
    Apl = np.poly([0.9, 0.5 + 0.3j, 0.5 - 0.3j]).real
    Bpl = rng.standard_normal((2, 4))
    Cpl = np.poly([0.2, -0.4]).real
    return Apl, Bpl, Cpl


class TestStabpoly:
    @pytest.mark.parametrize("A, expected", [
        ([1, -2], [1, -0.5]),
        ([1, 0, -4], [1, 0, -0.25]),
        ([1, 0, 4], [1, 0, 0.25]),
        ([1, -0.5], [1, -0.5]),
        ([1, -1], [1, -1]),
        ([1, -0.5, 0], [1, -0.5, 0]),
        ([1, -3, 2, 0, 0], [1, -1.5, 0.5, 0, 0]),  # roots 1, 2 and two at 0
    ])
    def test_closed_forms(self, A, expected):
        result = stabpoly(A)
        assert result.dtype == np.float64 and result.shape == (len(A),)
        np.testing.assert_allclose(result, expected, rtol=1e-12, atol=1e-14)

    @pytest.mark.parametrize("seed", range(6))
    def test_random_polynomials_match_numpy(self, seed):
        rng = np.random.default_rng(seed)
        radii = rng.uniform(0.1, 3.0, 4) * 10.0 ** rng.integers(-2, 3, 4)
        angles = rng.uniform(0, np.pi, 4)
        roots = np.concatenate([radii * np.exp(1j * angles), radii * np.exp(-1j * angles), rng.uniform(-3, 3, 3)])
        A = np.poly(roots).real
        A_before = A.copy()
        result = stabpoly(A)
        np.testing.assert_allclose(result, stabpoly_oracle(A), rtol=1e-7, atol=1e-9)
        assert np.all(np.abs(np.roots(result)) <= 1 + 1e-6)
        np.testing.assert_array_equal(A, A_before)

    @pytest.mark.parametrize("A, error, message", [
        ([1], ValueError, "A is a scalar"),
        (np.array([[1.0, -2.0]]), ValueError, "A is a scalar"),
        ([2, 1], ValueError, "A is not monic"),
        ([1.0000001, 1], ValueError, "A is not monic"),
        ([np.nan, 1], ValueError, "A is not monic"),
        (5.0, TypeError, None),
        ([], IndexError, None),
        ([1, np.inf], np.linalg.LinAlgError, None),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), ValueError, None),
    ])
    def test_errors(self, A, error, message):
        assert_raises(error, message, stabpoly, A)


class TestQuorvant:
    def test_first_order(self):
        A, B, C, D, K = quorvant(np.array([1.0, -0.7]), np.array([[2.0]]))
        np.testing.assert_array_equal(A, [[0.7]])
        np.testing.assert_allclose(B, [[0.7 * 2.0]])
        assert C.dtype == np.int_ and list(C) == [1]
        np.testing.assert_array_equal(D, [2.0])
        assert K.dtype == np.float64 and list(K) == [0.0]

    @pytest.mark.parametrize("Apl, Bpl, Cpl, A, B, K", [
        ([1, -0.7], [[2.0, 3.0, 4.0]], None, [[0.7, 1], [0, 0]], [[3.0 + 0.7 * 2.0], [4.0]], [0, 0]),
        ([1, -0.7, 0.1], [[1.0, 2.0, 3.0]], [1], [[0.7, 1], [-0.1, 0]], [[2.7], [2.9]], [0.7, -0.1]),
        ([1, -0.7], [[1.0, 2.0, 3.0]], [1, 0.2], [[0.7, 1], [0, 0]], [[2.7], [3.0]], [0.9, 0]),
        ([1, -0.7], [[1.0]], [1, 0.2, 0.3, 0.4], [[0.7, 1, 0], [0, 0, 1], [0, 0, 0]], [[0.7], [0], [0]],
         [0.9, 0.3, 0.4]),
    ])
    def test_padding_to_one_length(self, Apl, Bpl, Cpl, A, B, K):
        result = quorvant(np.array(Apl, dtype=float), np.array(Bpl), Cpl)
        np.testing.assert_allclose(result[0], A, atol=1e-15)
        np.testing.assert_allclose(result[1], B, atol=1e-15)
        np.testing.assert_allclose(result[4], K, atol=1e-15)
        assert list(result[2]) == [1] + [0] * (len(A) - 1)

    def test_transfer_functions_match_ss2tf(self, armax):
        Apl, Bpl, Cpl = armax
        arguments = [a.copy() for a in armax]
        A, B, C, D, K = quorvant(Apl, Bpl, Cpl)
        for k in range(2):
            num, den = ss2tf(A, B[:, [k]], C[None, :], D[[k]])
            np.testing.assert_allclose(den, Apl, rtol=1e-12)
            np.testing.assert_allclose(num[0], Bpl[k], rtol=1e-12, atol=1e-14)
        num, den = ss2tf(A, K[:, None], C[None, :], [[1.0]])
        np.testing.assert_allclose(num[0], np.concatenate([Cpl, [0]]), atol=1e-14)
        for before, after in zip(arguments, armax):
            np.testing.assert_array_equal(before, after)

    def test_integer_polynomials_keep_integer_numerators(self):
        A, B, C, D, K = quorvant(np.array([1, -2]), np.array([[3, 4]]))
        assert A.dtype == np.float64 and B.dtype == np.int_ and D.dtype == np.int_
        np.testing.assert_array_equal(B, [[10]])

    @pytest.mark.parametrize("Apl, Bpl, Cpl, error, message", [
        (np.array([1.0000001, 0.5]), np.ones((1, 2)), None, ValueError,
         "Apl is not monic (leading coef. is not unity)"),
        (np.array([np.nan, 0.5]), np.ones((1, 2)), None, ValueError, "Apl is not monic (leading coef. is not unity)"),
        (np.array([1.0, 0.5]), np.ones((1, 2)), [1.0000001], ValueError,
         "Cpl is not monic (leading coef. is not unity)"),
        (np.array([1.0]), np.ones((2, 1)), None, IndexError, None),
        (np.array([1.0, 0.5]), [[1.0, 2.0]], None, AttributeError, None),
        (np.array([1.0, 0.5]), np.ones(2), None, IndexError, None),
        # A list that no padding turns into an array fails after the monic tests.
        ([1.0, 0.5], np.ones((1, 2)), None, TypeError, None),
        ((1.0, 0.5, 0.2), np.ones((1, 2)), [1.0, 0.3], TypeError, None),
        ([1.0], np.ones((2, 1)), None, TypeError, None),
        ([2.0, 0.5], np.ones((1, 3)), None, ValueError, "Apl is not monic (leading coef. is not unity)"),
        ([1.0, 0.5], np.ones((1, 2)), [2.0], ValueError, "Cpl is not monic (leading coef. is not unity)"),
    ])
    def test_errors(self, Apl, Bpl, Cpl, error, message):
        assert_raises(error, message, quorvant, Apl, Bpl, Cpl)

    @pytest.mark.parametrize("Apl, Bpl, Cpl", [
        ([1, -0.7], [[2.0, 3.0, 4.0]], None),       # padded to the rows of Bpl
        ((1, -0.7), [[2.0, 3.0, 4.0]], None),
        ([1, -2], [[3, 4, 5]], None),               # integers become floats by the padding
        ([1, -0.7], [[1.0]], [1, 0.2, 0.3, 0.4]),   # padded to the length of Cpl
        ([1, -0.7, 0.1], [[1.0, 2.0]], [1, 0.2, 0.3, 0.4]),
    ])
    def test_list_Apl_that_gets_padded(self, Apl, Bpl, Cpl):
        got = quorvant(Apl, np.array(Bpl), Cpl)
        expected = quorvant(np.array(Apl), np.array(Bpl), Cpl)
        for g, e in zip(got, expected):
            assert g.dtype == e.dtype
            np.testing.assert_array_equal(g, e)
        assert got[1].dtype == np.float64


class TestSs2armax:
    def test_round_trip(self, armax):
        Apl, Bpl, Cpl = armax
        A, B, C, D, K = quorvant(Apl, Bpl, Cpl)
        Apl2, Bpl2, Cpl2 = ss2armax(A, B, C, D, K)
        np.testing.assert_allclose(Apl2, Apl, rtol=1e-14)
        np.testing.assert_allclose(Bpl2, Bpl, rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(Cpl2, np.concatenate([Cpl, [0]]), atol=1e-15)
        assert Apl2.dtype == Bpl2.dtype == np.float64
        assert ss2armax(A, B, C, D)[2] is None

    def test_first_order(self):
        Apl, Bpl, Cpl = ss2armax(np.array([[0.6]]), np.array([[2.0, 3.0]]), np.array([1.0]), np.array([0.5, 0.25]))
        np.testing.assert_allclose(Apl, [1, -0.6])
        np.testing.assert_allclose(Bpl, [[0.5, 2.0 - 0.6 * 0.5], [0.25, 3.0 - 0.6 * 0.25]])

    def test_output_factor_moves_into_numerators_and_noise(self, armax, rng):
        """C = [c0, 0, ...] models y = c0 x1 + D u + e: compare both paths with ss2tf."""
        A, B, _, D, _ = quorvant(*armax[:2])
        K = rng.standard_normal(len(A))
        C = np.array([2.0, 0.0, 0.0])
        Apl, Bpl, Cpl = ss2armax(A, B, C, D, K)
        np.testing.assert_array_equal(C, [2.0, 0.0, 0.0])  # the caller's C is left alone
        for k in range(2):
            num, den = ss2tf(A, B[:, [k]], C[None, :], D[[k]])
            np.testing.assert_allclose(den, Apl, rtol=1e-12)
            np.testing.assert_allclose(num[0], Bpl[k], rtol=1e-12, atol=1e-14)
            assert Bpl[k, 0] == D[k]
        num, den = ss2tf(A, K[:, None], C[None, :], [[1.0]])
        np.testing.assert_allclose(num[0], Cpl, rtol=1e-12, atol=1e-14)

    @pytest.mark.parametrize("change, message", [
        ({"C1": 1e-9}, None),
        ({"C1": 1e-7}, "The C vector is not in observer canonical form"),
        ({"A01": 1.000001}, None),
        ({"A01": 1.001}, "The A matrix is not in observer canonical form"),
        ({"A02": np.nan}, "The A matrix is not in observer canonical form"),
        ({"A21": 5.0}, None),  # the last row is not tested
    ])
    def test_observer_form_tolerances(self, change, message):
        A, B, C, D, _ = quorvant(np.array([1.0, -0.5, 0.2, 0.1]), np.ones((1, 4)))
        C = C.astype(float)
        for key, value in change.items():
            if key == "C1":
                C[1] = value
            else:
                A[int(key[1]), int(key[2])] = value
        if message is None:
            ss2armax(A, B, C, D)
        else:
            with pytest.raises(ValueError, match=f"^{message}$"):
                ss2armax(A, B, C, D)

    @pytest.mark.parametrize("arguments, error", [
        ((np.zeros((0, 0)), np.zeros((0, 1)), np.zeros(0), np.zeros(1)), ValueError),
        ((np.array([[0.5]]), np.ones((1, 1)), np.array([[1.0]]), np.ones(1)), ValueError),
        ((np.array([[0.5]]), np.ones((1, 2)), np.array([1.0]), np.ones(3)), ValueError),
        ((np.array([[0.5]]), np.ones((1, 2)), np.array([1.0]), np.ones(2), np.ones(2)), ValueError),
        ((np.array([0.5]), np.ones((1, 1)), np.array([1.0]), np.ones(1)), IndexError),
        (([[0.5]], np.ones((1, 1)), np.array([1.0]), np.ones(1)), AttributeError),
    ])
    def test_shape_errors(self, arguments, error):
        with pytest.raises(error):
            ss2armax(*arguments)


class TestBj2armax:
    def test_products_match_convolve(self, rng):
        Abj, Cbj, Dbj = np.poly([0.5, 0.3]), np.poly([0.1]), np.poly([0.8, -0.2, 0.4])
        Bbj = rng.standard_normal((3, 4))
        Ap, Bp, Cp = bj2armax(Abj, Bbj, Cbj, Dbj)
        np.testing.assert_allclose(Ap, np.convolve(Abj, Dbj), rtol=1e-14)
        np.testing.assert_allclose(Bp, [np.convolve(row, Dbj) for row in Bbj], rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(Cp, np.convolve(Abj, Cbj), rtol=1e-14)

    def test_unit_noise_denominator_and_lists(self):
        Ap, Bp, Cp = bj2armax([1, -0.5], [[1.0, 2.0]], [1, 0.2], [1])
        np.testing.assert_allclose(Ap, [1, -0.5])
        np.testing.assert_array_equal(Bp, [[1.0, 2.0]])
        np.testing.assert_allclose(Cp, [1, -0.3, -0.1])

    def test_vector_numerator_is_one_coefficient_per_mv(self):
        _, Bp, _ = bj2armax([1.0], np.array([2.0, 3.0]), [1.0], [1.0, 0.5])
        np.testing.assert_array_equal(Bp, [[2.0, 1.0], [3.0, 1.5]])

    def test_integer_polynomials_stay_integer(self):
        Ap, Bp, Cp = bj2armax(np.array([1, 2]), np.array([[1, 1]]), np.array([1]), np.array([1, 3]))
        assert Ap.dtype == Bp.dtype == Cp.dtype == np.int_
        np.testing.assert_array_equal(Ap, [1, 5, 6])

    @pytest.mark.parametrize("arguments, error", [
        (([], [[1.0]], [1.0], [1.0]), ValueError),
        (([1.0], np.zeros((0, 2)), [1.0], [1.0]), ValueError),
        (([1.0], [[1.0]], [], [1.0]), ValueError),
        (([1.0], [[1.0]], [1.0], []), ValueError),
        (([1.0], [[1.0]], None, [1.0]), TypeError),
        (([], None, [1.0], [1.0]), ValueError),  # checked in argument order
    ])
    def test_not_enough_inputs(self, arguments, error):
        with pytest.raises(error) as info:
            bj2armax(*arguments)
        if error is ValueError:
            assert str(info.value) == "Not enough inputs"

    def test_empty_or_ragged_rows(self):
        with pytest.raises(ValueError):
            bj2armax([1.0], np.zeros((2, 0)), [1.0], [1.0])
        with pytest.raises(ValueError):
            bj2armax([1.0], [[1.0, 2.0], [1.0]], [1.0], [1.0])


class TestGainmodifyss:
    @pytest.fixture
    def model(self, armax):
        A, B, C, D, _ = quorvant(*armax[:2])
        return A, B, C, D

    @pytest.mark.parametrize("new_gain", [2.5, [1.0, -3.0], [[1.0, -3.0]], np.array([[4.0]])])
    @pytest.mark.parametrize("row_form", [False, True])
    @pytest.mark.parametrize("pole", [0.0, 0.7])
    def test_new_gains_are_reached(self, model, new_gain, row_form, pole):
        A, B, C, D = model
        if row_form:
            C, D = C[None, :], D[None, :]
        before = [x.copy() for x in (A, B, C, D)]
        An, Bn, Cn, Dn = gainmodifyss(A, B, C, D, new_gain, pole)
        assert An.shape == (4, 4) and Bn.shape == (4, 2) and list(Cn) == [1, 0, 0, 0] and Cn.dtype == np.int_
        np.testing.assert_array_equal(Dn, D.ravel())
        np.testing.assert_allclose(vexmora.d_gain(An, Bn, Cn, Dn), np.broadcast_to(new_gain, (1, 2))[0], rtol=1e-9)
        for x, y in zip(before, (A, B, C, D)):
            np.testing.assert_array_equal(x, y)

    @pytest.mark.parametrize("pole", [0.0, 0.4, 1.0])
    def test_added_first_order_term(self, model, pole):
        """New transfer function = old one + DltG (1 - Pole) q^-1 / (1 - Pole q^-1)."""
        A, B, C, D = model
        Apl, Bpl, _ = ss2armax(A, B, C, D)
        present = steady_gain(A, B, C, D)[0]
        new_gain = present + np.array([0.5, -1.0])
        An, Bn, Cn, Dn = gainmodifyss(A, B, C, D, new_gain, pole)
        Apl2, Bpl2, _ = ss2armax(An, Bn, Cn, Dn)
        z = np.exp(1j * np.array([0.1, 0.9, 2.5]))
        for j, change in enumerate([0.5, -1.0]):
            expected = transfer(Bpl[j], Apl, z) + change * (1 - pole) / (z - pole)
            np.testing.assert_allclose(transfer(Bpl2[j], Apl2, z), expected, rtol=1e-10)

    def test_unchanged_gains_keep_the_transfer_functions(self, model):
        A, B, C, D = model
        An, Bn, Cn, Dn = gainmodifyss(A, B, C, D, steady_gain(A, B, C, D), 0.3)
        Apl, Bpl, _ = ss2armax(A, B, C, D)
        Apl2, Bpl2, _ = ss2armax(An, Bn, Cn, Dn)
        np.testing.assert_allclose(Apl2, np.convolve(Apl, [1, -0.3]), rtol=1e-13)
        for j in range(2):
            np.testing.assert_allclose(Bpl2[j], np.convolve(Bpl[j], [1, -0.3]), rtol=1e-9, atol=1e-12)

    def test_first_order_model(self):
        An, Bn, Cn, Dn = gainmodifyss(np.array([[0.5]]), np.array([[1.0]]), np.array([1.0]), np.array([0.2]), 4.0, 0.0)
        assert An.shape == (2, 2) and list(Cn) == [1, 0]
        np.testing.assert_array_equal(Dn, [0.2])
        np.testing.assert_allclose(steady_gain(An, Bn, Cn, Dn), [[4.0]], rtol=1e-12)

    @pytest.mark.parametrize("change, error", [
        ({"A": np.array([[0.5, 2.0, 0.0], [0.1, 0.0, 1.0], [0.0, 0.0, 0.0]])}, ValueError),
        ({"A": np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])}, np.linalg.LinAlgError),
        ({"NewGain": np.ones((2, 2))}, ValueError),
        ({"NewGain": np.ones((2, 1))}, ValueError),
        ({"D": np.ones((2, 1))}, ValueError),
    ])
    def test_errors(self, model, change, error):
        arguments = dict(zip("ABCD", model), NewGain=1.0, Pole=0.5)
        arguments.update(change)
        with pytest.raises(error):
            gainmodifyss(**arguments)
