"""Step responses of state-space models: one input (dssstep) and every CV/MV pair with delays
(rasphene)."""

import numpy as np
import pytest
from scipy.linalg import block_diag
from scipy.signal import dlsim, dstep

from Qandrix.tools import glimmerot, rasphene, vexmora, wexcombe
from Qandrix.tools.rasphene import rasphene as step_tables
from Qandrix.tools.wexcombe import dssstep

S = np.array([0.0, 1.0, 1.5, 1.75])


def appended_model(rng, orders, nu):
    """CV models of the given orders appended (dense blocks, as after a rate conversion), plus a
    state that no CV reads and a CV that reads no state."""
    blocks = []
    for m in orders:
        T = rng.standard_normal((m, m))
        blocks.append(T @ np.diag(rng.uniform(-0.4, 0.95, m)) @ np.linalg.inv(T))
    A = block_diag(*blocks, [[0.8]])
    n, ny = A.shape[0], len(orders) + 1
    C = np.hstack([block_diag(*(rng.standard_normal((1, m)) for m in orders)), np.zeros((len(orders), 1))])
    C = np.vstack([C, np.zeros((1, n))])
    return A, rng.standard_normal((n, nu)), C, rng.standard_normal((ny, nu))


def coupled(A, B, C, D):
    """The same model with one more state that nothing excites but that A couples into every other
    state: the model no longer splits, and its responses stay the same."""
    n = A.shape[0]
    A2 = np.zeros((n + 1, n + 1))
    A2[:n, :n] = A
    A2[:n, n] = 1.0
    A2[n, n] = 0.5
    return A2, np.vstack([B, np.zeros((1, B.shape[1]))]), np.hstack([C, np.zeros((C.shape[0], 1))]), D


def oracle(A, B, C, D, T, Delay):
    """Per MV one dlsim simulation of a unit step; each pair shifted down by its delay, cut to T
    rows."""
    C2 = np.atleast_2d(C)
    ny, nu = C2.shape[0], B.shape[1]
    responses = [dlsim((A, B[:, j : j + 1], C2, D[:, j : j + 1], 1), np.ones((T, 1)))[1].reshape(T, ny) for j in range(nu)]
    cv, mv = np.zeros((T, ny * nu)), np.zeros((T, ny * nu))
    for j in range(nu):
        for k in range(ny):
            d = int(Delay[k, j])
            column = np.r_[np.zeros(d), responses[j][: T - d, k]]
            cv[:, k * nu + j] = column
            mv[:, j * ny + k] = column
    return cv, mv


# ---- dssstep -----------------------------------------------------------------------------------


SCALAR = ([[0.5]], [[1.0]], [[1.0]], [[0.0]])


class TestDssstep:
    @pytest.mark.parametrize(
        "D, n, Y, X",
        [
            ([[0.0]], 4, S, S),
            ([[2.0]], 4, 2 + S, S),
            ([[2.0]], 1, [2.0], [0.0]),
            ([[0.0]], 4.7, S, S),
        ],
    )
    def test_scalar_model(self, D, n, Y, X):
        y, x = dssstep(SCALAR[0], SCALAR[1], SCALAR[2], D, 0, n)
        np.testing.assert_array_equal(y[:, 0], Y)
        np.testing.assert_array_equal(x[:, 0], X)
        assert y.shape == (len(Y), 1) and x.shape == (len(Y), 1)

    def test_against_dstep_and_dlsim(self, rng):
        A = np.diag([0.9, 0.5, -0.3]) + 0.05 * rng.standard_normal((3, 3))
        B, C, D = rng.standard_normal((3, 3)), rng.standard_normal((2, 3)), rng.standard_normal((2, 3))
        Y, X = dssstep(A, B, C, D, 2, 50)
        assert Y.shape == (50, 2) and X.shape == (50, 3)
        np.testing.assert_allclose(Y, dstep((A, B, C, D, 1), n=50)[1][2], rtol=1e-12, atol=1e-13)
        _, _, X_ref = dlsim((A, B[:, 2:], C, D[:, 2:], 1), np.ones((50, 1)))
        np.testing.assert_allclose(X, X_ref, rtol=1e-12, atol=1e-13)
        y1, _ = dssstep(A, B, C[0], D[:1], 1, 50)
        assert y1.shape == (50, 1)

    @pytest.mark.parametrize(
        "iu, n, error, message",
        [
            (0, None, ValueError, "Not enough input arguments: n must be provided"),
            (-1, None, ValueError, "Not enough input arguments: n must be provided"),
            (0, 0.5, ValueError, "n must be a positive integer"),
            (9, -3, ValueError, "n must be a positive integer"),
            (-1, 4, IndexError, "iu=-1 out of range for B with 3 inputs"),
            (3, 4, IndexError, "iu=3 out of range for B with 3 inputs"),
            (1.0, 4, TypeError, None),
        ],
    )
    def test_argument_errors(self, iu, n, error, message):
        with pytest.raises(error) as err:
            dssstep(np.eye(2), np.ones((2, 3)), np.ones((1, 2)), np.zeros((1, 3)), iu, n)
        if message is not None:
            assert str(err.value) == message

    def test_model_errors(self):
        with pytest.raises(IndexError):
            dssstep(*SCALAR[:3], [0.0], 0, 4)
        with pytest.raises(IndexError):
            dssstep(SCALAR[0], [1.0], *SCALAR[2:], 0, 4)
        with pytest.raises(ValueError):
            dssstep(np.eye(2), np.ones((2, 1)), np.ones((1, 3)), [[0.0]], 0, 4)

    def test_module_names(self):
        assert wexcombe.dsssim is vexmora.dsssim
        assert wexcombe.glimmerot is glimmerot.glimmerot
        assert rasphene.dssstep is wexcombe.dssstep


# ---- rasphene ----------------------------------------------------------------------------------


EXAMPLE = (np.diag([0.5, 0.5]), np.eye(2), np.array([[1.0, 0.0], [1.0, 1.0]]), np.zeros((2, 2)))


class TestRasphene:
    def test_example(self):
        cv, mv = step_tables(*EXAMPLE, 4)
        np.testing.assert_array_equal(cv, np.c_[S, 0 * S, S, S])
        np.testing.assert_array_equal(mv, np.c_[S, S, 0 * S, S])
        cv, mv = step_tables(*EXAMPLE, 4, [[0, 0], [2, 0]])
        np.testing.assert_array_equal(cv, np.c_[S, 0 * S, [0, 0, 0, 1], S])
        np.testing.assert_array_equal(mv, np.c_[S, [0, 0, 0, 1], 0 * S, S])

    @pytest.mark.parametrize(
        "orders, nu",
        [
            ([3, 2, 4], 5),  # fewer CVs than MVs
            ([3, 2, 4], 2),  # more CVs than MVs
            ([6], 1),
        ],
    )
    @pytest.mark.parametrize("split", [True, False])
    def test_against_dstep(self, rng, orders, nu, split):
        model = appended_model(rng, orders, nu)
        if not split:
            model = coupled(*model)
        T = 80
        Delay = rng.integers(0, T, size=(len(orders) + 1, nu))
        Delay[0, 0] = T - 1
        cv, mv = step_tables(*model, T, Delay)
        cv_ref, mv_ref = oracle(*model, T, Delay)
        np.testing.assert_allclose(cv, cv_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(mv, mv_ref, rtol=1e-12, atol=1e-12)
        assert cv.flags.c_contiguous and mv.flags.c_contiguous

    @pytest.mark.parametrize("nu", [5, 2])
    def test_split_gives_the_same_bits(self, rng, nu):
        model = appended_model(rng, [4, 3, 5], nu)
        Delay = rng.integers(0, 10, size=(4, nu))
        split = step_tables(*model, 200, Delay)
        whole = step_tables(*coupled(*model), 200, Delay)
        np.testing.assert_array_equal(split[0], whole[0])
        np.testing.assert_array_equal(split[1], whole[1])

    def test_one_dimensional_C(self, rng):
        A, B, C, D = appended_model(rng, [3], 3)
        cv, mv = step_tables(A, B, C[0], D[:1], 30)
        np.testing.assert_array_equal(cv, mv)
        np.testing.assert_allclose(cv, oracle(A, B, C[:1], D[:1], 30, np.zeros((1, 3)))[0], rtol=1e-12, atol=1e-13)

    @pytest.mark.parametrize(
        "T2ST, Delay, rows",
        [
            (4, [[0, 0], [3, 0]], 4),
            (4, [[0, 0], [2.7, 0]], 4),
            (300.0, None, 300),
            (1, None, 1),
        ],
    )
    def test_delays_and_lengths(self, T2ST, Delay, rows):
        D = np.array([[1.0, 2.0], [3.0, 4.0]])
        model = EXAMPLE[:3] + (D,)
        cv, mv = step_tables(*model, T2ST, Delay)
        assert cv.shape == mv.shape == (rows, 4)
        ref_delay = np.zeros((2, 2)) if Delay is None else np.trunc(Delay)
        np.testing.assert_allclose(cv, oracle(*model, rows, ref_delay)[0], rtol=1e-15)
        if Delay is not None and Delay[1][0] == 3:
            np.testing.assert_array_equal(cv[:, 2], [0, 0, 0, 3.0])
        none, zeros = step_tables(*model, T2ST), step_tables(*model, T2ST, np.zeros((2, 2), int))
        np.testing.assert_array_equal(none[0], zeros[0])

    @pytest.mark.parametrize(
        "T2ST, Delay, message",
        [
            (None, None, "T2ST must be provided"),
            (0, None, "T2ST must be a positive integer"),
            (0.5, None, "T2ST must be a positive integer"),
            (4, [[0, 9], [9, 0]], "Invalid delay Delay[1,0] = 9"),
            (4, [[0, 4], [0, 0]], "Invalid delay Delay[0,1] = 4"),
            (4, [[0, 0], [0, -1]], "Invalid delay Delay[1,1] = -1"),
            (1, [[0, 0], [0, 1]], "Invalid delay Delay[1,1] = 1"),
            (4, [[0, 0], [0, np.nan]], "Invalid delay Delay[1,1] = nan"),
            (4, [[0, 0]], "Size of Delay matrix not compatible with [A,B,C]"),
            (4, [0, 0, 0, 0], "Size of Delay matrix not compatible with [A,B,C]"),
        ],
    )
    def test_errors(self, T2ST, Delay, message):
        with pytest.raises(ValueError) as err:
            step_tables(*EXAMPLE, T2ST, Delay)
        assert str(err.value) == message

    def test_transposed_delays_and_bad_shapes(self, rng):
        A, B, C, D = appended_model(rng, [2], 3)
        with pytest.raises(ValueError, match="Size of Delay"):
            step_tables(A, B, C, D, 10, np.zeros((3, 2)))
        with pytest.raises(ValueError):
            step_tables(A, B[:, 0], C, D, 10)
        with pytest.raises(ValueError):
            step_tables(A, B, C[:, :2], D, 10)
