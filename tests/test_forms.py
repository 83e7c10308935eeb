"""Linear equation solving, and the call forms of the toolkit's model-form functions."""

import importlib
import inspect
import warnings

import numpy as np
import pytest
from scipy.linalg import LinAlgWarning, lstsq, solve

from Qandrix.tools import vexmora

mldivide = vexmora.mldivide


def gelsy(A, B):
    return lstsq(A, B, cond=None, lapack_driver="gelsy")[0]


class TestMldivide:
    @pytest.mark.parametrize("columns", [None, 1, 3])
    def test_square_matches_solve(self, rng, columns):
        A = rng.standard_normal((6, 6))
        B = rng.standard_normal(6 if columns is None else (6, columns))
        x = mldivide(A, B)
        assert x.shape == B.shape
        np.testing.assert_allclose(x, solve(A, B), rtol=1e-11)

    # The minimum-norm least-squares solution of A with zero rows and columns, from the rest of A, which has
    # full rank: zeros for the zero columns, the solution of the remaining equations for the others.
    @staticmethod
    def minimum_norm(A, B):
        rows, columns = np.any(A != 0, axis=1), np.any(A != 0, axis=0)
        x = np.zeros((A.shape[1],) + B.shape[1:])
        x[columns] = np.linalg.lstsq(A[np.ix_(rows, columns)], B[rows], rcond=None)[0]
        return x

    # Zero columns leave exact zeros in R, so gelsy's rank decision has a clear margin there. Zero rows do
    # not: the reflections mix them with the others, and the rank then rests on whether the rounding
    # residue left in R's last diagonal falls below gelsy's cut, which depends on the LAPACK build.
    @pytest.mark.parametrize("shape, zero_rows, zero_columns", [
        ((8, 3), [], []),       # tall: least squares
        ((3, 8), [], []),       # wide: minimum norm
        ((8, 5), [], [1, 3]),   # rank-deficient tall
        ((4, 7), [0, 2], []),   # rank-deficient wide
        ((6, 6), [], [0, 5]),   # square with zero pivots: the fallback
    ])
    @pytest.mark.parametrize("vector", [True, False])
    def test_least_squares_is_the_minimum_norm_solution(self, rng, shape, zero_rows, zero_columns, vector):
        A = rng.standard_normal(shape)
        A[zero_rows, :] = 0.0
        A[:, zero_columns] = 0.0
        B = rng.standard_normal(shape[0] if vector else (shape[0], 2))
        x = mldivide(A, B)
        assert x.shape == ((shape[1],) if vector else (shape[1], 2))
        np.testing.assert_allclose(x, self.minimum_norm(A, B), rtol=1e-10, atol=1e-13)
        if not zero_rows:
            np.testing.assert_allclose(x, gelsy(A, B), rtol=1e-10, atol=1e-13)

    # Exactly singular systems whose rank no rounding decides: the known minimum-norm solutions. LAPACK's
    # rank decisions on them rest on rounding residues (gelsy took [1, -0] for the third on some processors).
    @pytest.mark.parametrize("A, B, expected", [
        ([[1, 1], [1, 1]], [2, 2], [1.0, 1.0]),
        ([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 0.0, 1.0]], [1.0, 0.0, 2.0], [0.6, 0.0, 0.2]),
        ([[1.0, 2.0], [2.0, 4.0], [3.0, 6.0]], [1.0, 2.0, 3.0], [0.2, 0.4]),
        ([[1.0, 1.0]], [[2.0, 4.0]], [[1.0, 2.0], [1.0, 2.0]]),
        ([[0.0, 0.0], [0.0, 0.0]], [1.0, 1.0], [0.0, 0.0]),
    ])
    def test_exactly_singular_falls_back_to_minimum_norm(self, A, B, expected):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            x = mldivide(A, B)
        np.testing.assert_allclose(x, expected, rtol=1e-12, atol=1e-15)

    def test_nearly_dependent_columns_keep_full_rank(self, rng):
        u = rng.standard_normal(7)
        A = np.column_stack([u, u + 1e-7 * rng.standard_normal(7), rng.standard_normal(7)])
        B = rng.standard_normal(7)
        np.testing.assert_allclose(mldivide(A, B), gelsy(A, B), rtol=1e-6)
        np.testing.assert_allclose(mldivide(A, B), np.linalg.lstsq(A, B, rcond=None)[0], rtol=1e-6)

    def test_ill_conditioned_square_warns_and_solves(self):
        A = np.array([[1.0, 1.0], [1.0, 1.0 + 2 * np.finfo(float).eps]])
        with pytest.warns(LinAlgWarning, match="Ill-conditioned matrix"):
            x = mldivide(A, [2.0, 2.0])
        np.testing.assert_allclose(x, [2.0, 0.0], atol=1e-12)

    @pytest.mark.parametrize("shape", [(3, 3), (3, 2), (0, 0)])
    def test_no_right_hand_sides(self, shape):
        assert mldivide(np.ones(shape), np.zeros((shape[0], 0))).shape == (shape[1], 0)

    def test_arguments_unchanged_and_integers_accepted(self):
        A, B = np.array([[2, 0], [0, 4]]), np.array([2, 2])
        x = mldivide(A, B)
        assert x.dtype == np.float64
        np.testing.assert_array_equal(x, [1.0, 0.5])
        np.testing.assert_array_equal(A, [[2, 0], [0, 4]])

    @pytest.mark.parametrize("A, B, error", [
        ([1.0, 2.0], [1.0], IndexError),
        ([[1.0, 0.0], [0.0, np.nan]], [1.0, 1.0], ValueError),
        ([[1.0, 0.0], [0.0, 1.0]], [1.0, np.inf], ValueError),
        ([[1.0, 1.0], [1.0, 1.0]], [np.inf, 1.0], ValueError),
        ([[1.0, 0.0], [0.0, 1.0]], [1.0, 2.0, 3.0], ValueError),
        ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], [1.0, 2.0, 3.0], ValueError),
    ])
    def test_errors(self, A, B, error):
        with pytest.raises(error):
            mldivide(A, B)


# n is the number of rows of A and nu the number of columns of B, read before either is converted.
@pytest.mark.parametrize("A, B", [(np.array(1.0), np.eye(2)), (np.eye(2), np.ones(2))])
def test_ss2armax_reads_the_sizes_first(A, B):
    with pytest.raises(IndexError):  # a missing axis, whatever the text of the error
        vexmora.ss2armax(A, B, np.ones(2), np.ones(2))


FUNCTIONS = {
    "quorvant": ["Apl", "Bpl", "Cpl"],
    "bj2armax": ["Abj", "Bbj", "Cbj", "Dbj"],
    "frunscal": ["FRscal", "STDu", "STDy"],
    "gainmodifyss": ["A", "B", "C", "D", "NewGain", "Pole"],
    "bellgarth": ["A", "B", "C", "D", "ORDS", "k", "K"],
    "mldivide": ["A", "B"],
    "ss2armax": ["A", "B", "C", "D", "K"],
    "stabpoly": ["A"],
    "tt_ac": ["A1", "A2"],
    "tt_bd": ["B1", "B2"],
    "matlab_diag": ["x"],
    "unscale": ["a", "b", "c", "d", "STDu", "STDy", "ORDS"],
}


@pytest.mark.parametrize("name, params", FUNCTIONS.items())
def test_call_forms(name, params):
    function = getattr(vexmora, name)
    signature = inspect.signature(function)
    assert list(signature.parameters) == params
    defaults = {p.name: p.default for p in signature.parameters.values() if p.default is not p.empty}
    optional = {"quorvant": "Cpl", "ss2armax": "K", "bellgarth": "K", "unscale": "ORDS"}
    assert defaults == ({optional[name]: None} if name in optional else {})
    assert (function.__doc__ is None) == (name == "matlab_diag")


@pytest.mark.parametrize("name", ["tt_ac", "tt_bd", "frunscal", "ss2armax", "bj2armax", "stabpoly"])
def test_per_function_modules_serve_the_toolkit_functions(name):
    module = importlib.import_module(f"Qandrix.tools.{name}")
    assert getattr(module, name) is getattr(vexmora, name)


def test_keywords_and_argument_errors():
    np.testing.assert_array_equal(mldivide(B=[1.0, 2.0], A=np.eye(2)), [1.0, 2.0])
    with pytest.raises(TypeError, match=r"^stabpoly\(\) takes exactly 1 positional argument \(2 given\)$"):
        vexmora.stabpoly([1, 2], [3])
    with pytest.raises(TypeError, match=r"^ss2armax\(\) takes at least 4 positional arguments \(3 given\)$"):
        vexmora.ss2armax(np.eye(1), np.eye(1), np.ones(1))
