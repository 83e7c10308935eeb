"""Appended MISO state-space models: joining, stacking, extraction, unscaling of models and tables."""

import warnings

import numpy as np
import pytest
from scipy.linalg import block_diag

from conftest import assert_raises
from Qandrix.tools import vexmora
from Qandrix.tools.frunscal import frunscal
from Qandrix.tools.tt_ac import tt_ac
from Qandrix.tools.tt_bd import tt_bd

bellgarth = vexmora.bellgarth
matlab_diag = vexmora.matlab_diag
unscale = vexmora.unscale

ORDS = [2, 3, 1]
NU = 2


@pytest.fixture
def cv_models(rng):
    """Three MISO models (A, B, C, D, K) of the orders ORDS with NU MVs."""
    return [(rng.standard_normal((o, o)), rng.standard_normal((o, NU)), rng.standard_normal((1, o)),
             rng.standard_normal((1, NU)), rng.standard_normal(o)) for o in ORDS]


@pytest.fixture
def appended(cv_models):
    """The models appended one CV at a time, as the identification does."""
    A, B, C, D = cv_models[0][:4]
    for a, b, c, d, _ in cv_models[1:]:
        A, C = tt_ac(A, a), tt_ac(C, c)
        B, D = tt_bd(B, b), tt_bd(D, d)
    K = block_diag(*[m[4][:, None] for m in cv_models])
    return A, B, C, D, K


def unscale_oracle(a, b, c, d, STDu, STDy, ORDS):
    """NumPy transcription of the per-CV unscaling (matrix STDu)."""
    starts = np.concatenate([[0], np.cumsum(ORDS)])
    parts = []
    for i, o in enumerate(ORDS):
        s = slice(starts[i], starts[i] + o)
        su = np.diag(1.0 / STDu[i])
        parts.append((a[s, s], b[s] @ su, STDy[i] * c[i, s], (STDy[i] * d[i]) @ su))
    return (block_diag(*[p[0] for p in parts]), np.vstack([p[1] for p in parts]),
            block_diag(*[p[2] for p in parts]), np.vstack([p[3] for p in parts]))


class TestJoining:
    def test_appended_model_matches_block_diag_and_vstack(self, cv_models, appended):
        A, B, C, D, _ = appended
        np.testing.assert_array_equal(A, block_diag(*[m[0] for m in cv_models]))
        np.testing.assert_array_equal(C, block_diag(*[m[2] for m in cv_models]))
        np.testing.assert_array_equal(B, np.vstack([m[1] for m in cv_models]))
        np.testing.assert_array_equal(D, np.vstack([m[3] for m in cv_models]))

    @pytest.mark.parametrize("A1, A2, expected", [
        ([], [[1, 2]], [[1.0, 2.0]]),
        ([[1, 2]], np.zeros((0, 0)), [[1.0, 2.0]]),
        (np.zeros((0, 3)), np.zeros((2, 0)), np.zeros((2, 0))),
        ([[1]], [[2]], [[1.0, 0.0], [0.0, 2.0]]),
        ([[1, 2, 3]], [[4, 5]], [[1, 2, 3, 0, 0], [0, 0, 0, 4, 5]]),
        ([1, 2], 3, [[1, 2, 0], [0, 0, 3]]),
        ([], [1, 2], [1.0, 2.0]),
    ])
    def test_tt_ac(self, A1, A2, expected):
        result = tt_ac(A1, A2)
        assert result.dtype == np.float64
        np.testing.assert_array_equal(result, np.asarray(expected, dtype=float))
        assert result.shape == np.shape(expected)

    def test_tt_ac_returns_new_arrays(self):
        A1 = np.ones((2, 2))
        result = tt_ac(A1, [])
        assert not np.shares_memory(result, A1)

    @pytest.mark.parametrize("A1, A2, error", [
        ([], [[1], [2, 3]], ValueError),
        (["x"], [], ValueError),
        (np.ones((2, 2, 2)), [[1.0]], ValueError),
    ])
    def test_tt_ac_errors(self, A1, A2, error):
        with pytest.raises(error):
            tt_ac(A1, A2)

    @pytest.mark.parametrize("B1, B2", [
        (np.ones((2, 3)), np.arange(3)),
        (np.ones((1, 2), dtype=np.int32), np.ones((2, 2), dtype=np.int32)),
        (np.ones((1, 2), dtype=complex), np.ones((1, 2))),
    ])
    def test_tt_bd_is_vstack(self, B1, B2):
        result = tt_bd(B1, B2)
        expected = np.vstack([B1, B2])
        assert result.dtype == expected.dtype
        np.testing.assert_array_equal(result, expected)

    def test_tt_bd_refuses_different_columns(self):
        with pytest.raises(ValueError):
            tt_bd(np.array([]), np.ones((2, 3)))

    @pytest.mark.parametrize("x, expected", [
        (np.array([2.0]), np.float64(2.0)),
        (np.array([1.0, 2.0]), np.diag([1.0, 2.0])),
        (np.array([[1, 2], [3, 4]]), np.array([1, 4])),
        (np.array([], dtype=float), np.zeros((0, 0))),
    ])
    def test_matlab_diag(self, x, expected):
        result = matlab_diag(x)
        assert type(result) is type(expected) and np.shape(result) == np.shape(expected)
        assert np.asarray(result).dtype == x.dtype
        np.testing.assert_array_equal(result, expected)

    @pytest.mark.parametrize("x, error", [
        (np.array([[2.0]]), IndexError),
        ([1.0, 2.0], AttributeError),
        (np.array(2.0), ValueError),
    ])
    def test_matlab_diag_errors(self, x, error):
        with pytest.raises(error):
            matlab_diag(x)


class TestBellgarth:
    @pytest.mark.parametrize("k", [0, 1, 2, -1, -3])
    def test_extracts_views_of_every_cv(self, cv_models, appended, k):
        A, B, C, D, K = appended
        Ak, Bk, Ck, Dk, Kk = bellgarth(A, B, C, D, ORDS, k, K)
        a, b, c, d, kk = cv_models[k]
        np.testing.assert_array_equal(Ak, a)
        np.testing.assert_array_equal(Bk, b)
        np.testing.assert_array_equal(Ck, c[0])
        np.testing.assert_array_equal(Dk, d[0])
        np.testing.assert_array_equal(Kk, kk)
        for part, whole in [(Ak, A), (Bk, B), (Ck, C), (Dk, D), (Kk, K)]:
            assert np.shares_memory(part, whole)
        Ak[0, 0] = 123.0
        assert 123.0 in A

    @pytest.mark.parametrize("ords", [[3], (3,), np.array([3])])
    def test_single_cv_and_missing_noise_gain(self, ords):
        A, B, C, D = np.arange(9.0).reshape(3, 3), np.ones((3, 2)), np.ones((1, 3)), np.ones((1, 2), dtype=np.int8)
        Ak, Bk, Ck, Dk, Kk = bellgarth(A, B, C, D, ords, 0, np.zeros((0, 1)))
        assert np.shares_memory(Ak, A) and np.shares_memory(Bk, B) and Kk is None
        assert Ck.shape == (3,) and Dk.dtype == np.int8
        assert bellgarth(A, B, C, D, ords, 0)[4] is None

    def test_order_zero_cv(self):
        A, B, C, D = np.eye(2), np.ones((2, 3)), np.ones((2, 2)), np.ones((2, 3))
        Ak, Bk, Ck, Dk, _ = bellgarth(A, B, C, D, [2, 0], 1)
        assert Ak.shape == (0, 0) and Bk.shape == (0, 3) and Ck.shape == (0,) and Dk.shape == (3,)

    @pytest.mark.parametrize("change, message", [
        ({"A": np.ones((6, 5))}, "A is not square"),
        ({"B": np.ones((5, NU))}, "A and B not compatible"),
        ({"C": np.ones((3, 5))}, "A and C not compatible"),
        ({"D": np.ones((2, NU))}, "C and D not compatible"),
        ({"D": np.ones((3, NU + 1))}, "B and D not compatible"),
        ({"ORDS": [2, 4]}, "C and ORDS not compatible"),
        ({"ORDS": [2, 3, 2]}, "Orders in A and ORDS are not compatible"),
        ({"ORDS": [4, 3, -1]}, "Orders in A and ORDS are not compatible"),
        ({"A": np.ones((6, 5)), "C": np.ones(6)}, "A is not square"),  # checks stop at the first failure
    ])
    def test_checks_in_order(self, appended, change, message):
        arguments = dict(zip("ABCD", appended[:4]), ORDS=ORDS, k=0)
        arguments.update(change)
        with pytest.raises(ValueError, match=f"^{message}$"):
            bellgarth(**arguments)

    @pytest.mark.parametrize("change, error", [
        ({"k": 3}, IndexError),
        ({"k": -4}, IndexError),
        ({"k": 1.0}, TypeError),
        ({"C": np.ones(6)}, IndexError),
        ({"A": np.ones((6, 6)).tolist()}, AttributeError),
        ({"ORDS": None}, TypeError),
    ])
    def test_argument_errors(self, appended, change, error):
        arguments = dict(zip("ABCD", appended[:4]), ORDS=ORDS, k=0)
        arguments.update(change)
        with pytest.raises(error):
            bellgarth(**arguments)


class TestUnscale:
    def test_single_cv_single_mv_keeps_shapes(self, rng):
        a, b, c, d = rng.standard_normal((3, 3)), rng.standard_normal((3, 1)), rng.standard_normal(3), np.array([0.7])
        A, B, C, D = unscale(a, b, c, d, np.array([2.0]), np.array([4.0]), "ignored")
        assert A is a
        np.testing.assert_allclose(B, b * 0.5)
        np.testing.assert_allclose(C, c * 4.0)
        np.testing.assert_allclose(D, d * 2.0)
        assert (B.shape, C.shape, D.shape) == (b.shape, c.shape, d.shape)

    def test_vector_scalings_on_appended_model(self, appended):
        a, b, c, d, _ = appended
        STDu, STDy = np.array([1.0, 2.0]), np.array([1.0, 3.0, 0.5])
        A, B, C, D = unscale(a, b, c, d, STDu, STDy)
        assert A is a
        np.testing.assert_allclose(B, b @ np.diag(1 / STDu), rtol=1e-15)
        np.testing.assert_allclose(C, np.diag(STDy) @ c, rtol=1e-15)
        np.testing.assert_allclose(D, np.diag(STDy) @ d @ np.diag(1 / STDu), rtol=1e-15)

    def test_per_cv_scalings_match_transcription(self, appended, rng):
        a, b, c, d, _ = appended
        STDu, STDy = rng.uniform(0.5, 2.0, (3, NU)), rng.uniform(0.5, 2.0, 3)
        result = unscale(a, b, c, d, STDu, STDy, ORDS)
        for got, expected in zip(result, unscale_oracle(a, b, c, d, STDu, STDy, ORDS)):
            np.testing.assert_allclose(got, expected, rtol=1e-15)
            assert got.shape == expected.shape

    def test_equal_rows_give_the_vector_result(self, appended):
        a, b, c, d, _ = appended
        row = np.array([0.5, 4.0])
        per_cv = unscale(a, b, c, d, np.tile(row, (3, 1)), np.array([2.0, 3.0, 5.0]), ORDS)
        shared = unscale(a, b, c, d, row, np.array([2.0, 3.0, 5.0]))
        for x, y in zip(per_cv, shared):
            np.testing.assert_allclose(x, y, rtol=1e-15)
        assert per_cv[0] is not a and not np.shares_memory(per_cv[0], a)

    def test_per_cv_single_cv_gives_its_parts(self, cv_models):
        a, b, c, d, _ = cv_models[1]
        A, B, C, D = unscale(a, b, c, d, np.array([[2.0, 4.0]]), np.array([3.0]), [3])
        assert A.base is a
        np.testing.assert_allclose(B, b / [2.0, 4.0])
        np.testing.assert_allclose(C, 3.0 * c[0])
        np.testing.assert_allclose(D, 3.0 * d[0] / [2.0, 4.0])

    def test_zero_scaling_warns(self):
        with pytest.warns(RuntimeWarning, match="divide by zero"):
            _, B, _, _ = unscale(np.eye(1), np.ones((1, 2)), np.ones((1, 1)), np.ones((1, 2)),
                                 np.array([0.0, 1.0]), np.array([1.0]))
        assert np.isinf(B[0, 0])

    @pytest.mark.parametrize("change, error, message", [
        ({"ORDS": [2, 3]}, ValueError, "ORDS and ny not compatible for multiple STDu"),
        ({"STDu": np.ones((2, NU))}, ValueError, "STDu and ny not compatible for multiple STDu"),
        ({"ORDS": [2, 3], "STDu": np.ones((2, NU))}, ValueError, "ORDS and ny not compatible for multiple STDu"),
        ({"ORDS": [2, 3, 2]}, ValueError, "Orders in A and ORDS are not compatible"),
        ({"ORDS": None}, TypeError, None),
        ({"STDu": np.ones((3, NU)).tolist()}, AttributeError, None),
        ({"b": np.ones(6)}, IndexError, None),
        ({"STDu": np.ones(NU + 1)}, ValueError, None),
        ({"b": np.ones(6), "STDu": np.ones(NU)}, IndexError, None),
        ({"STDu": np.array([1j, 1.0]), "STDy": [1.0, 1.0, 1.0]}, AttributeError,
         "'list' object has no attribute 'size'"),
    ])
    def test_errors(self, appended, change, error, message):
        arguments = dict(zip("abcd", appended[:4]), STDu=np.ones((3, NU)), STDy=np.ones(3), ORDS=ORDS)
        arguments.update(change)
        assert_raises(error, message, unscale, **arguments)


class TestFrunscal:
    @pytest.mark.parametrize("matrix", [False, True])
    def test_columns_scaled_per_cv_and_mv(self, rng, matrix):
        ny, nu = 2, 3
        table = rng.standard_normal((5, ny * nu)) + 1j * rng.standard_normal((5, ny * nu))
        STDu = rng.uniform(0.5, 2.0, (ny, nu) if matrix else nu)
        STDy = [1.5, 0.25]
        result = frunscal(table, STDu, STDy)
        assert result.dtype == np.complex128 and result.shape == table.shape
        for k in range(ny):
            for j in range(nu):
                su = STDu[k, j] if matrix else STDu[j]
                np.testing.assert_allclose(result[:, k * nu + j], STDy[k] * table[:, k * nu + j] / su, rtol=1e-15)

    @pytest.mark.parametrize("dtype", [np.float64, np.int64, np.float32])
    def test_element_type_kept(self, dtype):
        table = np.array([[10, -7, 3, 5]], dtype=dtype)
        result = frunscal(table, np.array([3.0, 2.0]), [1.0, 2.0])
        expected = np.zeros_like(table)
        expected[:] = (np.array([1.0, 1.0, 2.0, 2.0]) * table) * (1 / np.array([3.0, 2.0, 3.0, 2.0]))
        assert result.dtype == dtype
        np.testing.assert_array_equal(result, expected)

    def test_empty_table(self):
        result = frunscal(np.zeros((0, 4), dtype=complex), np.ones(2), [1.0, 1.0])
        assert result.shape == (0, 4) and result.dtype == complex

    @pytest.mark.parametrize("FRscal, STDu, STDy, error", [
        (np.ones((3, 5)), np.ones(2), [1.0, 1.0], ValueError),
        (np.ones(4), np.ones(2), [1.0, 1.0], IndexError),
        (np.ones((3, 4)), [1.0, 1.0], [1.0, 1.0], AttributeError),
        (np.ones((3, 4)), np.ones((1, 2)), [1.0, 1.0], IndexError),
        (np.ones((3, 4)), np.array(2.0), [1.0, 1.0], IndexError),
        (np.ones(4), np.ones(2), 1.0, TypeError),
    ])
    def test_errors(self, FRscal, STDu, STDy, error):
        with pytest.raises(error) as info:
            frunscal(FRscal, STDu, STDy)
        if error is ValueError:
            assert str(info.value) == "Dimension FRscal, STDu and STDy not compatible"
