"""Data preparation: usable intervals, down-sampling rules, MV data check, pre-processing, scaling."""

import inspect
import itertools
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.signal import butter, sosfilt

from Qandrix.tools.elsmarken import hipass
from Qandrix.tools.ostravel import ostravel
from Qandrix.tools.sampling import matlab_round, normalize_sampling_factor, scale_cv_slices
from Qandrix.tools.varnhold import doscale
from Qandrix.tools.yarrowen import datapre_on
from Qandrix.tools.zellicorn import datacheck

FACTOR_MESSAGE = "Tfactor must be an integer >= 1"


def samples_of(intervals):
    return np.concatenate([np.arange(s, e + 1) for s, e in intervals]) if len(intervals) else None


@pytest.mark.parametrize("module, name, params", [
    ("ostravel", "ostravel", ["SliceInd", "k", "N"]),
    ("sampling", "normalize_sampling_factor", ["value"]),
    ("sampling", "matlab_round", ["values"]),
    ("sampling", "scale_cv_slices", ["slices", "factor"]),
    ("zellicorn", "datacheck", ["MVdat"]),
    ("elsmarken", "hipass", ["X", "band"]),
    ("yarrowen", "datapre_on", ["U", "yk", "SlSampk", "CV_INTk", "band"]),
    ("varnhold", "doscale", ["a", "b", "c", "d", "STDu", "STDy", "ORDS"]),
])
def test_signatures(module, name, params):
    function = getattr(__import__(f"Qandrix.tools.{module}", fromlist=[name]), name)
    assert list(inspect.signature(function).parameters) == params


class TestUsableIntervals:
    @pytest.mark.parametrize("N, slices, intervals", [
        (1000, [[100, 200], [700, 800]], [[201, 699], [801, 1000]]),
        (1000, [[150, 200]], [[1, 149], [201, 1000]]),
        (1000, [[-1, -1]], [[1, 1000]]),
        (100, [[-1, -1]], [[1, 100]]),                              # no length test without slices
        (1000, [[100, 200], [-1, -1], [300, 400]], [[201, 1000]]),  # rows after -1 are ignored
        (1000, [[-1, 5], [300, 400]], [[1, 1000]]),
        (1000, [[1, 50]], [[51, 1000]]),
        (1000, [[500, 1000]], [[1, 499]]),
        (1000, [[500, 1200]], [[1, 499]]),
        (1000, [[143, 1000]], []),                                  # [1, 142]: 142 samples are too few
        (1000, [[144, 1000]], [[1, 143]]),
        # out of order, overlapping, nested or touching slices are sorted and merged
        (1000, [[700, 800], [100, 200]], [[201, 699], [801, 1000]]),
        (1000, [[100, 200], [150, 300]], [[301, 1000]]),
        (1000, [[100, 500], [150, 300]], [[501, 1000]]),
        (1000, [[600, 700], [100, 200], [201, 250]], [[251, 599], [701, 1000]]),
        # usable samples never leave the record
        (1000, [[1200, 1300]], [[1, 1000]]),
        (1000, [[-20, 50]], [[51, 1000]]),
        (300, [[100, 200]], []),
    ])
    def test_intervals_and_samples(self, N, slices, intervals):
        SlIndk, SlSampk = ostravel([slices], 0, N)
        assert SlIndk.dtype == np.int64 and SlSampk.dtype == np.int64
        np.testing.assert_array_equal(SlIndk, np.array(intervals, dtype=np.int64).reshape(-1, 2))
        if intervals:
            np.testing.assert_array_equal(SlSampk, samples_of(intervals))
            active = itertools.takewhile(lambda row: row[0] != -1, slices)
            excluded = [v for s, e in active for v in range(s, e + 1)]
            assert not np.isin(SlSampk, excluded).any()
            assert np.all(np.diff(SlSampk) > 0) and 1 <= SlSampk[0] and SlSampk[-1] <= N
        else:
            assert SlSampk.shape == (0, 2)

    def test_matrix_form_equals_list_form(self):
        cvslice = [[[100, 200], [700, 800]], [[150, 200]], [[-1, -1]]]
        matrix = np.array([[100, 200, 150, 200, -1, -1], [700, 800, -1, -1, -1, -1]])
        for form in (matrix, matrix.astype(float), np.asfortranarray(matrix)):
            before = form.copy()
            for k in range(3):
                expected = ostravel(cvslice, k, 1000)
                got = ostravel(form, k, 1000)
                for e, g in zip(expected, got):
                    assert g.dtype == np.int64
                    np.testing.assert_array_equal(g, e)
            np.testing.assert_array_equal(form, before)

    def test_keywords_and_negative_list_index(self):
        SlIndk, _ = ostravel(N=1000, k=-1, SliceInd=[[[150, 200]], [[100, 200]]])
        np.testing.assert_array_equal(SlIndk, [[201, 1000]])

    class ListSubclass(list):
        pass

    @staticmethod
    def refused_type(cls):
        """The refusal of a SliceInd of type cls, which names the type as Python spells it: its module and
        qualified name (NumPy 1.26 puts MaskedArray in numpy.ma.core, NumPy 2 in numpy.ma)."""
        name = f"{cls.__module__}.{cls.__qualname__}"
        return "^" + re.escape(f"SliceInd must be a list or a numpy.ndarray, not {name}") + "$"

    # Texts of the package in full; of Python and NumPy (indexing, conversion), their meaningful part.
    @pytest.mark.parametrize("slice_ind, k, error, text", [
        (([[100, 200]],), 0, TypeError, r"^SliceInd must be a list or a numpy\.ndarray, not tuple$"),
        (ListSubclass([[[100, 200]]]), 0, TypeError, refused_type(ListSubclass)),
        (np.ma.masked_array([[100, 200]]), 0, TypeError, refused_type(np.ma.MaskedArray)),
        ([[100, 200]], 0, AssertionError, "SliceInd must be a matrix"),
        ([[]], 0, AssertionError, "SliceInd must be a matrix"),
        ([[[100, 200, 300]]], 0, AssertionError, "SliceInd must have two columns"),
        (np.array([[100, 200, -1]]), 1, AssertionError, "SliceInd must have two columns"),
        ([[[100, 200]]], 1, IndexError, "^list index out of range$"),
        (np.array([100, 200]), 0, IndexError, "^too many indices for array"),
        ([[[100, 200], [1]]], 0, ValueError, "^setting an array element with a sequence"),
        ([[[300, 200]]], 0, ValueError, "starts after its end"),
        (np.array([[100.0, np.nan]]), 0, ValueError, "finite"),
    ])
    def test_refusals(self, slice_ind, k, error, text):
        with pytest.raises(error, match=text):
            ostravel(slice_ind, k, 1000)

    def test_shape_checks_hold_without_assertions(self):
        code = ("from Qandrix.tools.ostravel import ostravel\n"
                "try:\n    ostravel([[100, 200]], 0, 1000)\nexcept ValueError as e:\n    print(e)")
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
        assert out.stdout.strip() == "SliceInd must be a matrix"

    def test_demo(self, capsys):
        demo = pytest.importorskip("Qandrix.demos.ostravel")
        demo.main()
        block = "CV1 SlIndk:\n[[ 201  699]\n [ 801 1000]]\nCV2 SlIndk:\n[[   1  149]\n [ 201 1000]]\nCV3 SlIndk:\n[[   1 1000]]\n"
        assert capsys.readouterr().out == block * 2


class TestSampling:
    @pytest.mark.parametrize("value, expected", [
        (3, 3), (3.0, 3), ("3", 3), (" 3 ", 3), ("4.0", 4), (b"5", 5), (np.int64(3), 3), (np.float32(2), 2),
        (1e300, int(1e300)),
    ])
    def test_factor_accepted(self, value, expected):
        got = normalize_sampling_factor(value)
        assert type(got) is int and got == expected

    @pytest.mark.parametrize("value", [0, -2, 2.5, 0.999, "abc", None, [2], float("nan"), float("inf"), True,
                                       np.True_])
    def test_factor_refused(self, value):
        with pytest.raises(ValueError, match=f"^{FACTOR_MESSAGE}$") as info:
            normalize_sampling_factor(value)
        if value in ("abc", None):
            assert isinstance(info.value.__cause__, (TypeError, ValueError))

    def test_factor_overflow_passes(self):
        with pytest.raises(OverflowError):
            normalize_sampling_factor(10**400)

    @pytest.mark.parametrize("values, expected", [
        ([0.5, 1.5, 2.5, -0.5, -1.5, -2.5], [1, 2, 3, -1, -2, -3]),
        # 0.49999999999999994 + 0.5 rounds up to 1.0 in double precision before the floor
        ([[0.49999999999999994, -0.4], [2147483647.4, -2147483648.4]], [[1, 0], [2147483647, -2147483648]]),
        (np.array([7, -7], dtype=np.int8), [7, -7]),
    ])
    def test_round_halves_away_from_zero(self, values, expected):
        got = matlab_round(values)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, expected)
        assert got.shape == np.shape(expected)

    def test_round_scalar_and_random_oracle(self, rng):
        got = matlab_round(2.4)
        assert isinstance(got, np.ndarray) and got.shape == () and got == 2
        x = rng.uniform(-1e6, 1e6, (40, 3)) * rng.choice([1, 1e-3], (40, 3))
        x[::5] = np.round(x[::5]) + 0.5
        np.testing.assert_array_equal(matlab_round(x), np.copysign(np.floor(np.abs(x) + 0.5), x).astype(np.int32))

    @pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 2147483647.5, -2147483648.5, 1e10])
    def test_round_refuses_what_int32_cannot_hold(self, bad):
        with pytest.raises(ValueError, match="matlab_round"):
            matlab_round([1.0, bad])

    @pytest.mark.parametrize("slices, factor, expected", [
        ([[[100, 200], [700, 800]], [[-1, -1]]], 2, [[[50, 100], [350, 400]], [[-1, -1]]]),
        ([[[100, 200], [700, 800]], [[-1, -1]]], 3, [[[34, 67], [234, 267]], [[-1, -1]]]),
        ([[[100, 200]]], 1, [[[100, 200]]]),
        (([(10, 20)],), 4, [[[3, 5]]]),
        ([], 2, []),
        ([[], [[1, 2]]], 5, [[], [[1, 1]]]),
        ([[[0.5, 0], [-1.7, 3.0]]], 2, [[[0, 0], [-1, 2]]]),
        ([[[100, 200]]], 2.9, [[[50, 100]]]),
        ([[[100, 200]]], True, [[[100, 200]]]),
        ([[[np.int64(9), np.float64(10.0)]]], 3, [[[3, 4]]]),
    ])
    def test_scale_list_form(self, slices, factor, expected):
        got = scale_cv_slices(slices, factor)
        assert got == expected
        assert all(type(v) is int for cv in got for pair in cv for v in pair)
        assert got is not slices

    @pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float64])
    def test_scale_matrix_form(self, dtype):
        matrix = np.array([[100, 200, -1, -1], [700, 800, -1, -1]], dtype=dtype)
        before = matrix.copy()
        got = scale_cv_slices(slices=matrix, factor=3)
        assert got.dtype == dtype and got is not matrix
        np.testing.assert_array_equal(got, [[34, 67, -1, -1], [234, 267, -1, -1]])
        np.testing.assert_array_equal(matrix, before)
        fractional = scale_cv_slices(np.array([[0.5, np.nan, 5.0]]), 2)
        np.testing.assert_array_equal(fractional, [[0.5, np.nan, 3.0]])
        assert type(scale_cv_slices(np.ma.masked_array(matrix), 2)) is np.ndarray

    @pytest.mark.parametrize("slices, factor, error, text", [
        ({}, 0, ValueError, FACTOR_MESSAGE),       # the factor is checked first
        ([[[1, 2]]], 0.5, ValueError, FACTOR_MESSAGE),
        ([[[1, 2]]], "2", TypeError, "Argument 'factor' has incorrect type (expected int, got str)"),
        ({}, 2, TypeError, "CVslice must be a NumPy array or a nested list"),
        ([5], 2, ValueError, "Each CVslice entry must be a list of intervals"),
        ([[[1, 2, 3]]], 2, ValueError, "Each CVslice interval must contain two indexes"),
        ([[5]], 2, ValueError, "Each CVslice interval must contain two indexes"),
        ([[["a", 2]]], 2, TypeError, None),
        (np.array([["a", "b"]]), 2, TypeError, None),
    ])
    def test_scale_refusals(self, slices, factor, error, text):
        with pytest.raises(error) as info:
            scale_cv_slices(slices, factor)
        if text:
            assert str(info.value) == text


def datacheck_oracle(X):
    """The check as NumPy states it, with mirror-image pairs counted."""
    X = np.asarray(X, dtype=float)
    const = [k for k in range(X.shape[1]) if np.where(np.abs(np.diff(X[:, k])) > 0)[0].size < 3]
    with np.errstate(invalid="ignore", divide="ignore"):
        R = np.cov((X - X.mean(axis=0)) / X.std(axis=0), rowvar=False)
    pairs = [(j, k) for j in range(X.shape[1]) for k in range(j + 1, X.shape[1]) if abs(R[j, k]) > 0.9999]
    return const, pairs


class TestDataCheck:
    @staticmethod
    def fixture(case, rng):
        x = rng.standard_normal(500)
        steps = np.zeros(50)
        if case == "two changes":
            steps[10:20] = 1
            return np.c_[steps, x[:50]], ([0], [])
        if case == "three changes":
            steps[10:20], steps[30:] = 1, 2
            return np.c_[steps, x[:50]], ([], [])
        if case == "constant":
            return np.c_[np.full(500, 4.0), x, x], ([0], [(1, 2)])
        if case == "affine":
            return np.c_[x, rng.standard_normal(500), 2 * x + 5], ([], [(0, 2)])
        if case == "mirror":
            return np.c_[x, -x, 3 - 0.5 * x], ([], [(0, 1), (0, 2), (1, 2)])
        if case in ("pearson 0.995 at N = 100", "pearson 0.989 at N = 100"):
            # zero-mean orthonormal u, v: u and r u + sqrt(1 - r^2) v have Pearson correlation r
            q = np.linalg.qr(np.c_[np.ones(100), rng.standard_normal((100, 2))])[0]
            r = float(case.split()[1])
            return np.c_[q[:, 1], r * q[:, 1] + np.sqrt(1 - r**2) * q[:, 2]], ([], [(0, 1)] if r > 0.99 else [])
        if case == "two groups":
            a, b = x, rng.standard_normal(500)
            e = 1e-4 * rng.standard_normal((500, 2))
            return np.c_[a, b, b + e[:, 0], a + e[:, 1]], ([], [(0, 3), (1, 2)])
        if case == "one MV":
            return x[:, None], ([], [])
        if case == "three samples":
            return x[:3].reshape(3, 1) * [1, 2], ([0, 1], [(0, 1)])
        if case == "one sample":
            return np.array([[1.0, 2.0]]), ([0, 1], [])
        raise AssertionError(case)

    @pytest.mark.parametrize("case", ["two changes", "three changes", "constant", "affine", "mirror",
                                      "pearson 0.995 at N = 100", "pearson 0.989 at N = 100", "two groups", "one MV", "three samples",
                                      "one sample"])
    def test_cases(self, case, rng):
        X, expected = self.fixture(case, rng)
        got = datacheck(X)
        assert got == expected
        assert type(got) is tuple and all(type(k) is int for k in got[0])
        assert all(type(p) is tuple and all(type(v) is int for v in p) for p in got[1])
        if X.shape[0] > 1:
            assert got == datacheck_oracle(X)

    def test_random_against_oracle_and_input_forms(self, rng):
        base = rng.standard_normal((400, 4))
        X = np.c_[base, base[:, 1] * -3 + 1e-6 * rng.standard_normal(400), np.round(base[:, 2] * 2)]
        assert datacheck(X) == datacheck_oracle(X)
        ints = np.round(base * 10).astype(np.int64)
        assert datacheck(ints) == datacheck(ints.astype(float)) == datacheck(ints.tolist())

    @pytest.mark.parametrize("X, error, text", [
        (np.ones(10), ValueError, None),
        (np.ones((2, 3, 4)), ValueError, None),
        (np.c_[np.arange(10.0), np.r_[np.arange(9.0), np.nan], np.full(10, np.inf)], ValueError, "column 1"),
        ([["a"]], ValueError, None),
        ([1.0, 2.0, 3.0], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ])
    def test_refusals(self, X, error, text):
        with pytest.raises(error) as info:
            datacheck(X)
        if text:
            assert text in str(info.value)


def datapre_oracle(U, yk, SlSampk):
    """The pre-processing as NumPy states it."""
    U, yk = np.asarray(U, dtype=float), np.asarray(yk, dtype=float)
    idx = np.asarray(SlSampk, dtype=int) - 1
    MeanUk, MeanYk = U[idx, :].mean(axis=0), np.mean(yk[idx])
    Ush, ysh = U - MeanUk, yk - MeanYk
    STDuk, STDyk = np.std(Ush, axis=0), np.std(ysh, axis=0)
    for j in range(U.shape[1]):
        if STDuk[j] > 0:
            Ush[:, j] /= STDuk[j]
    return Ush, MeanUk, STDuk, ysh / STDyk, MeanYk, STDyk


class TestPreprocessing:
    @pytest.fixture
    def data(self, rng):
        n = 1000
        U = rng.standard_normal((n, 3)) * [1.0, 50.0, 0.01] + [3.0, -200.0, 0.0]
        U[:, 2] = 0.0
        y = 7.0 + 3.0 * np.cumsum(rng.standard_normal(n)) / 30
        return U, y

    @pytest.mark.parametrize("column", [False, True])
    @pytest.mark.parametrize("samples", ["all", "subset"])
    @pytest.mark.parametrize("layout", ["C", "F"])
    def test_against_oracle(self, data, column, samples, layout):
        U, y = data
        U = np.asarray(U, order=layout)   # a float64 array in either order is read, never written
        yk = y[:, None] if column else y
        SlSampk = np.arange(1, 1001) if samples == "all" else np.r_[np.arange(201, 700), np.arange(801, 1001)]
        U0, y0 = U.copy(), yk.copy()
        got = datapre_on(U, yk, SlSampk)
        expected = datapre_oracle(U, yk, SlSampk)
        for g, e in zip(got, expected):
            assert np.shape(g) == np.shape(e)
            np.testing.assert_allclose(g, e, rtol=1e-12, atol=1e-13)
        assert isinstance(got[4], np.float64)
        assert got[5].shape == ((1,) if column else ())
        np.testing.assert_array_equal(U, U0)
        np.testing.assert_array_equal(yk, y0)
        np.testing.assert_array_equal(got[0][:, 2], 0.0)   # a zero MV stays zero, no NaN
        if samples == "all":
            np.testing.assert_allclose(got[0][:, :2].mean(axis=0), 0, atol=1e-12)
            np.testing.assert_allclose(got[0][:, :2].std(axis=0), 1, rtol=1e-12)
            np.testing.assert_allclose(np.std(got[3]), 1, rtol=1e-12)

    # Lengths around the unrolled block (8), the pairwise leaf (128) and the 8192-value buffers in
    # which NumPy before 2.3 summed; data of mixed magnitudes make every other summation order
    # differ from numpy.sum in the last bits.
    @pytest.mark.parametrize("n", [7, 8, 9, 127, 128, 129, 8191, 8192, 8193, 16385, 100000])
    def test_means_and_deviations_equal_numpy_bit_for_bit(self, n):
        if n > 8192 and np.lib.NumpyVersion(np.__version__) < "2.3.0":
            pytest.skip("NumPy before 2.3 sums longer arrays in buffers of 8192 values")
        rng = np.random.default_rng(n)
        U = rng.standard_normal((n, 2)) * 10.0 ** rng.integers(-3, 4, (n, 2)) + [5.0, -300.0]
        y = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n) + 40.0
        _, MeanUk, STDuk, _, MeanYk, STDyk = datapre_on(U, y, np.arange(1, n + 1))
        for j in range(2):
            assert MeanUk[j] == np.mean(U[:, j])
            assert STDuk[j] == np.std(U[:, j] - MeanUk[j])
        assert MeanYk == np.mean(y)
        assert STDyk == np.std(y - MeanYk)

    def test_deviations_do_not_depend_on_usable_samples_and_extra_arguments_do_nothing(self, data):
        U, y = data
        full = datapre_on(U, y, np.arange(1, 1001))
        part = datapre_on(U, y, np.arange(300, 600), CV_INTk=1, band=0.0005)
        np.testing.assert_allclose(part[2], full[2], rtol=1e-13)
        np.testing.assert_allclose(part[5], full[5], rtol=1e-13)
        for a, b in zip(datapre_on(U, y, np.arange(300, 600)), part):
            np.testing.assert_array_equal(a, b)

    @pytest.mark.parametrize("U, yk, SlSampk, error, text", [
        (np.ones((5, 1)), np.arange(5.0), np.array([], dtype=int), ValueError, "No usable samples"),
        (np.ones((5, 1)), np.arange(5.0), np.zeros((0, 2), dtype=int), ValueError, "No usable samples"),
        (np.ones((5, 1)), np.arange(5.0), [0, 1, 2], ValueError, "start at 1"),
        (np.ones((5, 1)), np.arange(5.0), [-4, 1], ValueError, "start at 1"),
        (np.ones((5, 1)), np.arange(5.0), [1, 6], IndexError, None),
        (np.ones((5, 1)), np.arange(4.0), [1, 5], IndexError, None),
        (np.ones((5, 1)), np.full(5, 3.0), [1, 2], ValueError, "does not vary"),
        (np.ones((5, 1)), np.r_[1.0, np.nan, 2, 3, 4], [1, 2], ValueError, "does not vary"),
        (np.ones((5, 1)), np.ones((5, 2)), [1, 2], ValueError, None),
        (np.ones((5, 1)), np.arange(5.0), [[1, 2], [3, 4]], ValueError, None),
        (np.ones(5), np.arange(5.0), [1, 2], IndexError, None),
        (np.ones((5, 1, 1)), np.ones((5, 2)), [1, 2], ValueError, "too many values to unpack (expected 2)"),
    ])
    def test_refusals(self, U, yk, SlSampk, error, text):
        with pytest.raises(error) as info:
            datapre_on(U, yk, SlSampk)
        if text:
            assert text in str(info.value)


class TestModelScaling:
    @pytest.fixture
    def model(self, rng):
        n, nu, ny = 5, 3, 2
        return (rng.standard_normal((n, n)), rng.standard_normal((n, nu)), rng.standard_normal((ny, n)),
                rng.standard_normal((ny, nu)))

    @pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1)])
    def test_closed_form(self, model, shape):
        a, b, c, d = model
        STDu, STDy = np.array([2.0, 0.0, 0.5]), np.array([4.0, 0.25])
        A, B, C, D = doscale(a, b, c, d, STDu.reshape(shape), [[4.0], [0.25]], ORDS=[5])
        np.testing.assert_array_equal(A, a)
        assert A is not a
        np.testing.assert_allclose(B, b @ np.diag(STDu), rtol=1e-15)
        np.testing.assert_allclose(C, np.diag(1 / STDy) @ c, rtol=1e-15)
        np.testing.assert_allclose(D, np.diag(1 / STDy) @ d @ np.diag(STDu), rtol=1e-15)

    def test_unit_and_siso(self, model):
        a, b, c, d = model
        for got, given in zip(doscale(a, b, c, d, np.ones(3), np.ones(2)), model):
            np.testing.assert_array_equal(got, given)
            assert got is not given
        for got, expected in zip(doscale([[0.5]], [[3.0]], [[8.0]], [[1.0]], [2], [4]), [0.5, 6.0, 2.0, 0.5]):
            np.testing.assert_array_equal(got, [[expected]])

    @pytest.mark.parametrize("STDu, STDy, text", [
        (np.ones(4), np.ones(3), "STDu length 4 does not match number of inputs nu=3"),
        (np.ones(3), np.ones(3), "STDy length 3 does not match number of outputs ny=2"),
        (np.ones(3), [1.0, 0.0], "STDy[1]"),
        (np.ones(3), [np.nan, 1.0], "STDy[0]"),
        (np.ones(3), [1.0, np.inf], "STDy[1]"),
        ([1.0, np.inf, 1.0], np.ones(2), "STDu[1]"),
    ])
    def test_refusals(self, model, STDu, STDy, text):
        with pytest.raises(ValueError) as info:
            doscale(*model, STDu, STDy)
        assert text in str(info.value)

    @pytest.mark.parametrize("index, replacement", [(1, np.ones(5)), (2, np.ones((1, 2, 5))), (3, np.ones((3, 2)))])
    def test_bad_shapes(self, model, index, replacement):
        args = list(model)
        args[index] = replacement
        with pytest.raises(ValueError):
            doscale(*args, np.ones(3), np.ones(2))

    # c's shape is read before b's, and both before d is refused.
    @pytest.mark.parametrize("flat, other", [(2, 1), (1, 3)])
    def test_shapes_read_in_order(self, model, flat, other):
        args = list(model)
        args[flat] = args[flat][0]
        args[other] = args[other][..., None]
        with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
            doscale(*args, np.ones(3), np.ones(2))


class TestHighPass:
    BANDS = [1e-4, 3e-4, 5e-4, 1e-3, 2e-3]

    @pytest.mark.parametrize("band", BANDS)
    def test_against_second_order_sections(self, band, rng):
        n = 50000
        X = np.c_[np.cumsum(rng.standard_normal(n)), rng.standard_normal(n), 5.0 + np.sin(np.arange(n) / 50)]
        X = np.asfortranarray(X)[::-1]   # any memory layout
        expected = X - sosfilt(butter(4, band, output="sos"), X, axis=0)
        np.testing.assert_allclose(hipass(X, band), expected, rtol=0, atol=1e-12 * np.abs(X).max())

    @pytest.mark.parametrize("band", BANDS)
    def test_constant_decays_to_zero(self, band):
        Xf = hipass(np.full((400000, 1), 3.0), band=band)
        b0 = butter(4, band)[0][0]
        np.testing.assert_allclose(Xf[0, 0], 3.0 - 3.0 * b0, rtol=1e-12)
        assert abs(Xf[-1, 0]) < 1e-8

    def test_pass_and_stop_bands(self):
        t = np.arange(20000)
        fast, slow = np.sin(2 * np.pi * t / 10), np.sin(2 * np.pi * t / 200000)
        Xf = hipass(np.c_[fast, slow, np.zeros_like(fast)])
        np.testing.assert_allclose(Xf[-1000:, 0], fast[-1000:], atol=1e-6)
        # what is left of a slow signal is its lag behind the low-pass (about 400 samples)
        assert np.abs(Xf[-1000:, 1]).max() < 0.015
        np.testing.assert_array_equal(Xf[:, 2], 0.0)

    def test_types_shapes_and_defaults(self):
        X = np.arange(30).reshape(10, 3)
        before = X.copy()
        Xf = hipass(X)
        assert Xf.dtype == np.float64 and Xf.shape == (10, 3)
        np.testing.assert_array_equal(Xf, hipass(X.astype(float), 0.002))
        np.testing.assert_array_equal(X, before)
        assert hipass(np.zeros((7, 0)), 0.5).shape == (7, 0)
        assert hipass(np.zeros((0, 3)), 0.5).shape == (0, 3)

    # Columns are filtered in groups side by side: a column's values must not depend on its
    # neighbours, and the caller's float64 array (which needs no conversion) must stay as it was.
    def test_columns_filtered_alone_and_input_kept(self, rng):
        X = np.asfortranarray(np.cumsum(rng.standard_normal((3000, 9)), axis=0))
        X[100, 2] = np.nan
        before = X.copy()
        Xf = hipass(X, 0.01)
        np.testing.assert_array_equal(X, before)
        for j in range(X.shape[1]):
            np.testing.assert_array_equal(Xf[:, j], hipass(X[:, [j]], 0.01)[:, 0])
        Xf[:] = 0.0   # the result is the caller's own memory
        np.testing.assert_array_equal(hipass(X, 0.01)[:, 0], hipass(before[:, [0]], 0.01)[:, 0])

    @pytest.mark.parametrize("X, band, error", [
        ([[1.0], [2.0]], 0.002, AttributeError),
        (np.ones(10), 0.002, IndexError),
        (np.ones((10, 2)), 0.0, ValueError),
        (np.ones((10, 2)), 1.0, ValueError),
        (np.ones((10, 0)), np.nan, ValueError),
        (np.ones((10, 2)), "0.1", TypeError),
    ])
    def test_refusals(self, X, band, error):
        with pytest.raises(error):
            hipass(X, band)

    def test_module_binds_the_toolkit_design(self):
        import Qandrix.tools.elsmarken as elsmarken
        from Qandrix.tools.vexmora import buttfilt
        assert elsmarken.buttfilt is buttfilt
