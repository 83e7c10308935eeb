"""State-space simulation and steady-state gain of the toolkit."""

import inspect

import numpy as np
import pytest
from scipy.signal import dlsim

from Qandrix.tools import vexmora
from Qandrix.tools.d_gain import d_gain
from Qandrix.tools.dsssim import dsssim


@pytest.fixture
def model(rng):
    """A stable model with 4 states, 3 inputs and 2 outputs."""
    A = np.diag([0.9, 0.5, -0.3, 0.7]) + 0.05 * rng.standard_normal((4, 4))
    B = rng.standard_normal((4, 3))
    C = rng.standard_normal((2, 4))
    D = rng.standard_normal((2, 3))
    return A, B, C, D


def dlsim_oracle(A, B, C, D, U, X0=None):
    _, Y, X = dlsim((A, B, C, D, 1), U, x0=X0)
    return Y.reshape(len(U), -1), X


class TestDsssim:
    @pytest.mark.parametrize("with_x0", [False, True])
    def test_matches_dlsim(self, model, rng, with_x0):
        U = rng.standard_normal((500, 3))
        X0 = rng.standard_normal(4) if with_x0 else None
        Y, X = dsssim(*model, U, X0)
        Y_ref, X_ref = dlsim_oracle(*model, U, X0)
        assert Y.shape == (500, 2) and X.shape == (500, 4)
        np.testing.assert_allclose(Y, Y_ref, rtol=1e-11, atol=1e-11)
        np.testing.assert_allclose(X, X_ref, rtol=1e-11, atol=1e-11)

    def test_left_out_none_and_zero_initial_state_agree(self, model, rng):
        U = rng.standard_normal((40, 3))
        Y, X = dsssim(*model, U)
        for other in (dsssim(*model, U, None), dsssim(*model, U, X0=np.zeros(4))):
            np.testing.assert_array_equal(other[0], Y)
            np.testing.assert_array_equal(other[1], X)
        assert not X[0].any()

    def test_one_sample(self, model):
        A, B, C, D = model
        u = np.array([[0.5]])
        X0 = np.array([1.0, 2.0, 3.0, 4.0])
        Y, X = dsssim(A, B[:, :1], C, D[:, :1], u, X0)
        np.testing.assert_allclose(Y, (C @ X0 + D[:, 0] * 0.5).reshape(1, 2), rtol=1e-14)
        np.testing.assert_array_equal(X, X0.reshape(1, 4))

    def test_vector_C_and_D_give_one_output(self, model, rng):
        A, B, C, D = model
        U = rng.standard_normal((30, 3))
        Y, X = dsssim(A, B, C[0], D[0], U)
        assert Y.shape == (30, 1)
        np.testing.assert_allclose(Y, dlsim_oracle(A, B, C[:1], D[:1], U)[0], rtol=1e-12, atol=1e-12)

    def test_step_response_of_one_input(self, model):
        """The form the step-response module uses: one column of B and D, an n x 1 column of ones."""
        A, B, C, D = model
        u = np.ones((25, 1))
        Y, X = dsssim(A, B[:, [1]], C, D[:, [1]], u)
        np.testing.assert_allclose(Y, dlsim_oracle(A, B[:, [1]], C, D[:, [1]], u)[0], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(Y[0], D[:, 1], rtol=1e-15)

    def test_integer_lists_give_floats(self):
        Y, X = dsssim([[0, 1], [0, 0]], [[0], [1]], [[1, 0]], [[2]], [[1], [2], [3], [4]], X0=[1, 0])
        assert Y.dtype == X.dtype == np.float64
        np.testing.assert_array_equal(X, [[1, 0], [0, 1], [1, 2], [2, 3]])
        np.testing.assert_array_equal(Y.ravel(), [3, 4, 7, 10])

    @pytest.mark.parametrize("X0, first_state", [
        (2.0, [2.0, 2.0, 2.0, 2.0]),
        ([3.0], [3.0, 3.0, 3.0, 3.0]),
        (np.arange(4.0).reshape(1, 4), [0.0, 1.0, 2.0, 3.0]),
    ])
    def test_initial_state_broadcasts_like_numpy(self, model, X0, first_state):
        _, X = dsssim(*model, np.zeros((3, 3)), X0)
        np.testing.assert_array_equal(X[0], first_state)

    def test_scipy_shape_rules(self, rng):
        # Numbers are 1 x 1 matrices; a 0 x 0 matrix stands for zeros of the shape its place needs.
        U = rng.standard_normal((10, 1))
        Y, _ = dsssim(0.5, 1.0, 2.0, np.zeros((1, 1)), U)
        np.testing.assert_allclose(Y, dlsim_oracle([[0.5]], [[1.0]], [[2.0]], [[0.0]], U)[0], rtol=1e-14)
        Y, X = dsssim(np.zeros((0, 0)), np.zeros((0, 0)), np.zeros((0, 0)), [[3.0]], U)
        assert X.shape == (10, 0)
        np.testing.assert_allclose(Y, 3 * U, rtol=1e-15)

    @pytest.mark.parametrize("U, D, X0, error, text", [
        (np.ones((1, 2)), np.ones((1, 2)), None, ValueError, "Signals in U are not in columns"),
        (np.ones((1, 2)), np.ones((1, 3)), None, ValueError, "Signals in U are not in columns"),
        (np.ones((3, 3)), np.ones((1, 2)), None, ValueError, "U and D not compatible"),
        (np.ones(5), np.ones((1, 1)), None, IndexError, None),
        (np.ones((5, 2)), np.ones((1, 2, 1)), None, ValueError, None),
        (np.ones((5, 2)), 1.0, None, ValueError, None),
        (np.ones((5, 2)), np.ones((2, 2)), None, ValueError, "should be"),
        (np.ones((5, 2)), np.ones((1, 2)), np.ones((2, 1)), ValueError, None),
        (np.ones((5, 2)), np.ones((1, 2)), np.ones(3), ValueError, None),
    ])
    def test_bad_input(self, U, D, X0, error, text):
        A, B, C = 0.5 * np.eye(2), np.ones((2, 2)), np.ones((1, 2))
        with pytest.raises(error) as info:
            dsssim(A, B, C, D, U, X0)
        if text:
            assert text in str(info.value)

    def test_square_inputs_accepted(self):
        Y, _ = dsssim(0.5 * np.eye(2), np.eye(2), np.eye(2), np.zeros((2, 2)), np.eye(2))
        np.testing.assert_array_equal(Y, [[0, 0], [1, 0]])


class TestDGain:
    def test_matches_direct_solve(self, model):
        A, B, C, D = model
        np.testing.assert_allclose(d_gain(A, B, C, D), C @ np.linalg.solve(np.eye(4) - A, B) + D, rtol=1e-12)

    def test_gain_equals_the_simulated_steady_state(self, model):
        A, B, C, D = model
        Y, _ = dsssim(A, B, C, D, np.tile([0.0, 1.0, 0.0], (400, 1)))
        np.testing.assert_allclose(Y[-1], d_gain(A, B, C, D)[:, 1], rtol=1e-10)

    def test_static_model_and_vectors(self, model):
        _, B, C, D = model
        np.testing.assert_allclose(d_gain(np.zeros((4, 4)), B, C, D), C @ B + D, rtol=1e-14)
        A = np.diag([0.5, 0.2, 0.1, 0.0])
        expected = C[0] @ np.linalg.inv(np.eye(4) - A) @ B + D[0]
        np.testing.assert_allclose(d_gain(A, B, C[0], D[0]), expected, rtol=1e-14)
        assert d_gain(A, B, C[0], D[0]).shape == (3,)
        assert d_gain(A, B, C[:1], D[0]).shape == (1, 3)
        assert d_gain(A, B, C[0], D[:1]).shape == (1, 3)

    @pytest.mark.parametrize("A, D, error", [
        (np.array([[1.0]]), np.zeros((1, 1)), np.linalg.LinAlgError),
        ([[0.5]], np.zeros((1, 1)), AttributeError),
        (np.ones((1, 2)), np.zeros((1, 1)), ValueError),
        (np.array(0.5), np.zeros((1, 1)), IndexError),
        (np.array([[0.5]]), np.zeros((2, 1)), ValueError),
        (np.array([[0.5]]), np.zeros((1, 3)), ValueError),
    ])
    def test_bad_input(self, A, D, error):
        with pytest.raises(error):
            d_gain(A, np.ones((1, 1)), np.ones((1, 1)), D)


@pytest.mark.parametrize("name, params", [
    ("dsssim", ["A", "B", "C", "D", "U", "X0"]),
    ("d_gain", ["A", "B", "C", "D"]),
])
def test_toolkit_signatures(name, params):
    function = getattr(vexmora, name)
    assert list(inspect.signature(function).parameters) == params
    assert function.__doc__
