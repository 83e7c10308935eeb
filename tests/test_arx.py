"""ARX estimation engine: high-order MISO ARX fits from sliced, delayed data, and its helpers. The tables
that hold for every estimator (three orders, argument forms and errors, assertions) cover the reference
estimators as well."""

import inspect
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.linalg import LinAlgWarning

from conftest import simulate_miso_oracle
from Qandrix.tools import brisvane as bv
from Qandrix.tools import corthwell as cw
from Qandrix.tools import gorsedale as gd
from support import arx_reference as ref
from support.arx_fits import arx_slices, assert_model, shifted, weighted_fit

DELAY_MESSAGE = "Delay 长度必须等于输入数量"
# (three orders, one order) of the engine and of the reference estimators.
ESTIMATORS = {"engine": (bv.corthwell, bv.gorsedale), "reference": (cw.corthwell, gd.gorsedale)}


class TestEstimates:
    @pytest.mark.parametrize("SlInd, order, Delay, Nini", [
        ([[1, 3000]], 5, None, 120),
        ([[1, 3000]], 1, [1, 0, 2], 120),                               # few lags: plain products
        ([[1, 1000], [1200, 2100], [2300, 3000]], 8, [2, 0, 5], 120),
        ([[1, 700], [901, 1924]], 12, [3, 1, 0], 0),                    # second slice: N1 = Nsl = 1024
        ([[101, 1100], [1500, 2600]], 40, [0, 7, 2], 0),                # first slice: the wrap case
        ([[1, 5000]], 3, [-4, 0, 3000], 50),                            # end clipped; delay beyond the slice
    ])
    def test_matches_weighted_least_squares(self, data, SlInd, order, Delay, Nini):
        U, Y = data
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = bv.gorsedale(U, Y, SlInd, order, Delay, Nini)
        assert_model(got, weighted_fit(arx_slices(U, Y, SlInd, Delay, Nini), order))
        assert got[0][0] == 1.0

    def test_recovers_a_noise_free_plant(self, plant):
        Ap, Bp, U, _ = plant
        A, B = bv.gorsedale(U, simulate_miso_oracle(Ap, Bp, U), [[1, 3000]], 2, None, 0)
        np.testing.assert_allclose(A, Ap, atol=1e-9)
        np.testing.assert_allclose(B, Bp, atol=1e-9)

    def test_noise_free_first_order(self, rng):
        u = rng.standard_normal(500)
        y = np.zeros(500)
        for t in range(1, 500):
            y[t] = 0.5 * y[t - 1] + 2 * u[t - 1]
        A, B = bv.gorsedale(u.reshape(-1, 1), y.reshape(-1, 1), [[1, 500]], 1, Nini=0)
        np.testing.assert_allclose(A, [1, -0.5], atol=1e-12)
        np.testing.assert_allclose(B, [[0, 2]], atol=1e-12)

    @pytest.mark.parametrize("estimator", ESTIMATORS)
    @pytest.mark.parametrize("orders", [(3, 9, 12), (12, 12, 12), (2, 1, 5), (5, 2, 8), (0, 3, 6)])
    def test_three_orders_equal_single_fits(self, data, estimator, orders):
        corthwell, gorsedale = ESTIMATORS[estimator]
        U, Y = data
        SlInd, Delay = [[1, 1000], [1200, 2100], [2300, 3000]], [2, 0, 5]
        models = corthwell(U, Y, SlInd, *orders, Delay)
        assert len(models) == 6
        for k, order in enumerate(orders):
            A, B = models[2 * k], models[2 * k + 1]
            assert A.shape == (order + 1,) and B.shape == (3, order + 1) and A[0] == 1.0
            assert_model((A, B), gorsedale(U, Y, SlInd, order, Delay), tol=1e-10)
        if estimator != "engine":  # and the reference estimators agree with the engine
            assert_model(models, bv.corthwell(U, Y, SlInd, *orders, Delay), tol=1e-10)

    def test_matches_the_frequency_domain_transcription(self):
        rng = np.random.RandomState(45)
        U = rng.standard_normal((8000, 3))
        Y = rng.standard_normal((8000, 1))
        args = (U, Y, [[1, 2000], [3000, 5000], [6000, 8000]], 2, 3, 5, [15, 23, 23])
        assert_model(bv.corthwell(*args), ref.corthwell(*args), tol=1e-10)

    @pytest.mark.parametrize("estimator, keywords, more_parameters", [
        ("engine", {}, ""),
        ("reference", {"randFactor": 0.0}, ", randFactor=0.0"),
    ])
    def test_argument_forms(self, data, estimator, keywords, more_parameters):
        corthwell, gorsedale = ESTIMATORS[estimator]
        U, Y = data
        before = U.copy()
        SlInd = [[1, 1500], [1700, 3000]]
        want = gorsedale(U, Y, SlInd, 4, [3, 0, 1])
        np.testing.assert_array_equal(U, before)
        got = gorsedale(U.tolist(), Y.tolist(), np.array(SlInd), 4, np.array([3, 0, 1]))
        assert_model(got, want, tol=0)
        got = gorsedale(Y=Y, U=np.asfortranarray(U), n=4, SlInd=SlInd, Delay=(3, 0, 1), Nini=120, **keywords)
        assert_model(got, want, tol=0)
        assert str(inspect.signature(corthwell)) == f"(U, Y, SlInd, n1, n2, n, Delay=None, Nini=120{more_parameters})"
        assert str(inspect.signature(gorsedale)) == f"(U, Y, SlInd, n, Delay=None, Nini=120{more_parameters})"
        assert sys.modules[corthwell.__module__].gorsedale is gorsedale  # the one-order estimator it binds
        with pytest.raises(TypeError):
            gorsedale(U, Y, SlInd)
        with pytest.raises(TypeError):
            corthwell(U, Y, SlInd, 1, 2, 3, Dither=1.0)

    def test_results_do_not_depend_on_the_thread_count(self, data, tmp_path):
        if len(os.sched_getaffinity(0)) < 2:
            pytest.skip("needs two processors")
        U, Y = data
        np.save(tmp_path / "U.npy", U)
        np.save(tmp_path / "Y.npy", Y)
        code = (
            "import os, sys, numpy as np\n"
            "from Qandrix.tools import brisvane as bv\n"
            "if sys.argv[1] == '1': os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
            f"U = np.load(r'{tmp_path / 'U.npy'}'); Y = np.load(r'{tmp_path / 'Y.npy'}')\n"
            "U = np.tile(U, (20, 1)); Y = np.tile(Y, (20, 1))\n"
            "out = bv.corthwell(U, Y, [[1, 30000], [30001, 60000]], 5, 9, 20, [1, 2, 3])\n"
            "print(b''.join(a.tobytes() for a in out).hex())\n")
        runs = [subprocess.run([sys.executable, "-c", code, cpus], capture_output=True, text=True, check=True,
                               env=os.environ).stdout for cpus in ("1", "all")]
        assert runs[0] == runs[1]


class TestDecidedFaults:
    @pytest.mark.parametrize("kill", ["zero column", "delay beyond every slice"])
    def test_dead_mv_gets_an_exactly_zero_row(self, data, kill):
        U, Y = data
        U = U.copy()
        SlInd = [[1, 1400], [1600, 3000]]
        Delay = [1, 0, 2]
        if kill == "zero column":
            U[:, 1] = 0.0
        else:
            Delay = [1, 1500, 2]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            models = bv.corthwell(U, Y, SlInd, 4, 6, 10, Delay)
        for order, B in zip((4, 6, 10), models[1::2]):
            assert np.all(B[1] == 0.0)
            A, Bref = weighted_fit(arx_slices(U[:, [0, 2]], Y, SlInd, [Delay[0], Delay[2]]), order)
            np.testing.assert_allclose(np.delete(B, 1, axis=0), Bref, atol=1e-9)

    @pytest.mark.parametrize("SlInd", [[[1, 143], [300, 3000]], [[1, 100], [300, 3000]], [[500, 400], [300, 3000]]])
    def test_short_or_empty_first_slice_is_skipped_per_order(self, data, SlInd):
        U, Y = data
        models = bv.corthwell(U, Y, SlInd, 10, 20, 40)
        for order, A, B in zip((10, 20, 40), models[0::2], models[1::2]):
            assert_model((A, B), weighted_fit(arx_slices(U, Y, SlInd), order))

    def test_no_slice_serves_the_order(self, data):
        U, Y = data
        with pytest.raises(ValueError, match="order-40"):
            bv.corthwell(U, Y, [[1, 150], [300, 339]], 10, 20, 40)
        with pytest.raises(np.exceptions.AxisError):
            bv.gorsedale(U, Y, np.zeros((0, 2), dtype=int), 5)

    @pytest.mark.parametrize("SlInd", [[[0, 500]], [[1, 500], [-5, 900]], [[1, 500], [600, 0]]])
    def test_sample_numbers_below_one(self, data, SlInd):
        U, Y = data
        with pytest.raises(ValueError, match="start at 1"):
            bv.gorsedale(U, Y, SlInd, 3)


class TestErrors:
    def test_order_assertion_comes_first(self, data):
        U, Y = data
        with pytest.raises(AssertionError, match="^n must be the largest order$"):
            bv.corthwell(U, Y, [[1, 3000]], 6, 2, 5, [1])
        with pytest.raises(AssertionError, match="^n must be the largest order$"):
            bv.corthwell(U, Y, [[1, 3000]], 2, 6, 5)

    @pytest.mark.parametrize("call", [
        lambda U, Y: bv.gorsedale(U, Y, [[1, 3000]], 3, [1, 2]),
        lambda U, Y: bv.corthwell(U, Y, [[1, 3000]], 2, 3, 5, [1, 2, 3, 4]),
        lambda U, Y: bv._preprocess_inputs(U, Y, [0, 0]),
    ])
    def test_delay_length_assertion(self, data, call):
        with pytest.raises(AssertionError, match=f"^{DELAY_MESSAGE}$"):
            call(*data)

    @pytest.mark.parametrize("module", ["Qandrix.tools.brisvane", "Qandrix.tools.corthwell"])
    def test_assertions_follow_the_interpreter_mode(self, module):
        code = (
            "import numpy as np\n"
            f"from {module} import corthwell, gorsedale\n"
            "U = np.random.default_rng(0).standard_normal((600, 2)); Y = U[:, :1] + U[:, 1:]\n"
            "for call in [lambda: gorsedale(U, Y, [[1, 600]], 3, [1]),\n"
            "             lambda: gorsedale(U, Y, [[1, 600]], 3, [1, 2, 3]),\n"
            "             lambda: corthwell(U, Y, [[1, 600]], 4, 2, 3)]:\n"
            "    try: call(); print('ok')\n"
            "    except Exception as e: print(type(e).__name__)\n")
        run = lambda *flags: subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                                            check=True, env=os.environ).stdout.split()
        assert run() == ["AssertionError", "AssertionError", "AssertionError"]
        assert run("-O") == ["IndexError", "ok", "IndexError"]

    @pytest.mark.parametrize("estimator, kwargs, error", [
        ("engine", dict(Y="1-D"), IndexError),
        ("engine", dict(Y="two columns"), ValueError),
        ("engine", dict(U="1-D"), ValueError),
        ("engine", dict(SlInd=[[1, 2, 3]]), ValueError),
        ("engine", dict(SlInd=[[1.0, 3000]]), TypeError),
        ("engine", dict(SlInd=[5]), TypeError),
        ("engine", dict(Delay=[2.0, 0, 0]), TypeError),
        ("engine", dict(n=2.5), TypeError),
        ("engine", dict(n=-1), ValueError),
        ("engine", dict(Nini=-10), ValueError),
        ("reference", dict(Y="1-D"), IndexError),
        ("reference", dict(Y="1-D", randFactor=1.0), ValueError),
        ("reference", dict(Y="two columns"), ValueError),
        ("reference", dict(U="1-D"), ValueError),
        ("reference", dict(Delay=[-1, 0, 0]), ValueError),
        ("reference", dict(Delay=[0, 2881, 0]), ValueError),               # longer than the 2880-sample slice
        ("reference", dict(Delay=[2.0, 0, 0]), TypeError),
        ("reference", dict(Delay=[0, 2880, 0]), np.linalg.LinAlgError),    # a dead MV: exactly singular, no fallback
        ("reference", dict(SlInd=[]), ValueError),
        ("reference", dict(SlInd=[[1, 3000], [500, 400]]), ValueError),    # empty second slice
        ("reference", dict(SlInd=[[1, 140]], n=20), IndexError),           # N1 = 32 < 2 (n + 1), odd pair count
        ("reference", dict(SlInd=[[1, 2, 3]]), ValueError),
        ("reference", dict(n=2.5), TypeError),
    ])
    def test_bad_arguments(self, data, estimator, kwargs, error):
        gorsedale = ESTIMATORS[estimator][1]
        U, Y = data
        args = dict(U=U, Y=Y, SlInd=[[1, 3000]], n=3, Delay=None, Nini=120)
        args.update(kwargs)
        forms = {"1-D": lambda a: a[:, 0], "two columns": lambda a: np.hstack([a, a])}
        for name in ("U", "Y"):
            if isinstance(args[name], str):
                args[name] = forms[args[name]](data[name == "Y"])
        with pytest.raises(error):
            gorsedale(**args)
        with pytest.raises(TypeError):
            gorsedale(U, Y)

    def test_delays_zero_or_below_may_be_any_number(self, data):
        U, Y = data
        assert_model(bv.gorsedale(U, Y, [[1, 3000]], 3, [-0.5, 0.0, 0]), bv.gorsedale(U, Y, [[1, 3000]], 3),
                     tol=0)
        SlInd = [[1, 1500], [1700, 3000]]
        assert_model(bv.gorsedale(U, Y, SlInd, 4), bv.gorsedale(U, Y, SlInd, 4, [0, -2, 0]), tol=0)


class TestSliceMatrix:
    @staticmethod
    def circular(Usl, Ysl, n):
        """N1 sum_t z_b((t-i) mod N1) z_c((t-j) mod N1) over the zero-extended signals and impulses."""
        Nsl, nuo = Usl.shape
        N1 = 1 << (Nsl - 1).bit_length()
        Z = np.zeros((N1, nuo + 1))
        Z[:Nsl, 0] = Ysl[:, 0]
        Z[:Nsl, 1:] = Usl
        if N1 > Nsl:
            Z = np.column_stack([Z, np.eye(N1)[Nsl]])
        Z = np.column_stack([Z, np.eye(N1)[0]])
        lagged = np.column_stack([np.roll(Z[:, b], i) for b in range(Z.shape[1]) for i in range(n)])
        return N1 * lagged.T @ lagged

    def test_circular_formula_and_toeplitz_blocks(self, rng):
        Usl, Ysl = rng.standard_normal((20, 2)), rng.standard_normal((20, 1))
        J = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, 4, 2, None)
        assert J.shape == (20, 20)
        np.testing.assert_allclose(J, self.circular(Usl, Ysl, 4), atol=1e-10)
        for b in range(5):
            for c in range(5):
                block = J[4 * b:4 * b + 4, 4 * c:4 * c + 4]
                for d in range(-3, 4):
                    np.testing.assert_allclose(np.diagonal(block, d), np.diagonal(block, d)[0], atol=1e-10)
        np.testing.assert_array_equal(J[16:, 16:], 32 * np.eye(4))  # start impulse
        assert np.array_equal(J, J.T)

    @pytest.mark.parametrize("Nsl, n, nuo, Delay", [
        (1024, 5, 2, [3, 0]),          # power of two: no end impulse
        (1000, 41, 1, [2]),            # wrap: end impulse lags reach the slice start
        (1000, 12, 3, [0, 5, 1000]),   # delay of the whole slice
        (37, 32, 2, None),             # n close to N1
        (300, 4, 3, [-1, 2, 299]),     # few lags: plain products
    ])
    def test_matches_the_transcription(self, rng, Nsl, n, nuo, Delay):
        Usl, Ysl = rng.standard_normal((Nsl, nuo)), rng.standard_normal((Nsl, 1))
        want = ref.compute_slice_JhJ(Usl.copy(), Ysl, n, nuo, Delay)
        mine = Usl.copy()
        got = bv._compute_slice_JhJ_optimized(mine, Ysl, n, nuo, Delay)
        nuyt = nuo + (2 if Nsl == 1024 else 3)
        assert got.shape == (nuyt * n, nuyt * n)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(want).max())
        for k in range(nuo):  # the caller's Usl holds the delayed columns
            d = 0 if Delay is None else Delay[k]
            np.testing.assert_array_equal(mine[:, k], shifted(Usl[:, k], d))
        for k in range(nuo):
            if Delay is not None and Delay[k] >= Nsl:
                assert np.all(got[(k + 1) * n:(k + 2) * n] == 0.0)

    @pytest.mark.parametrize("args, error", [
        ((np.zeros((0, 1)), np.zeros((0, 1)), 2, 1, None), ValueError),    # empty slice
        ((np.ones((5, 1)), np.ones((5, 1)), 9, 1, None), ValueError),      # N1 = 8 < n
        ((np.ones((6, 2)), np.ones((6, 1)), 2, 2, [1]), IndexError),
        ((np.ones((6, 1)), np.ones((6, 1)), 2, 1, [2.0]), TypeError),
        ((np.ones((6, 1)), np.ones(6), 2, 1, None), ValueError),
    ])
    def test_bad_input(self, args, error):
        with pytest.raises(error):
            bv._compute_slice_JhJ_optimized(*args)


class TestAccumulationAndSolution:
    @pytest.fixture
    def slices(self, rng):
        return [(rng.standard_normal((Nsl, 2)), rng.standard_normal((Nsl, 1))) for Nsl in (1000, 2048)]

    def test_extraction_equals_direct_build(self, slices):
        Usl, Ysl = slices[0]
        full = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, 12, 2, [1, 2])
        for n_sub in (1, 5, 12):
            direct = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, n_sub, 2, [1, 2])
            np.testing.assert_allclose(bv._extract_sub_matrix(full, 12, n_sub, 5), direct, rtol=1e-12,
                                       atol=1e-9 * np.abs(direct).max())
        np.testing.assert_array_equal(bv._extract_sub_matrix(full, 12, 12, 5), full)
        with pytest.raises(IndexError):
            bv._extract_sub_matrix(full, 12, 13, 5)

    def test_stack_and_solve_match_the_transcription(self, slices):
        trimmed = [ref._trim(ref.compute_slice_JhJ(U.copy(), Y, 31, 2, None)) for U, Y in slices]
        first = bv._stack_matrices_optimized(None, trimmed[0], 31, 2)
        assert first is not trimmed[0]
        np.testing.assert_array_equal(first, trimmed[0])
        acc = bv._stack_matrices_optimized(first, trimmed[1], 31, 2)
        want = ref.stack_matrices(trimmed[0], trimmed[1], 31, 2)
        assert acc.shape == (184, 184)
        np.testing.assert_array_equal(acc, want)
        assert np.all(acc[93:154, 154:] == 0)
        # The 1000-sample slice wraps (24 extension samples < 30 lags): both solves warn of an
        # exactly singular system, whose ARX coefficients are still determined.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", LinAlgWarning)
            assert_model(bv._solve_ls(acc, 31, 2), ref.solve_ls(want, 31, 2), tol=1e-7)

    def test_solve_singular_and_ill_conditioned(self):
        # [[1, 1], [1, 1]] theta = [-1, -1]: the minimum-norm solution is theta = [-0.5, -0.5] (LAPACK's
        # own rank decision on this matrix rests on the rounding residue of its second singular value).
        J = np.array([[4.0, 1.0, 1.0], [1.0, 1.0, 1.0], [1.0, 1.0, 1.0]])
        A, B = bv._solve_ls(J, 1, 2)
        np.testing.assert_allclose(B, [[0.5], [0.5]], atol=1e-15)
        assert A.tolist() == [1.0]
        J[2, 2] = 1.0 + 2 ** -52
        with pytest.warns(LinAlgWarning, match=r"^Ill-conditioned matrix \(rcond=.*\): result may not be accurate\.$"):
            bv._solve_ls(J, 1, 2)

    @pytest.mark.parametrize("args, error", [
        ((None, 1, 1), np.exceptions.AxisError),  # no slice was stacked
        ((np.array([[1.0, np.nan], [np.nan, 1.0]]), 1, 1), ValueError),
        ((np.eye(4), 2, 2), ValueError),  # fewer than (nuo + 1) n rows
    ])
    def test_solve_errors(self, args, error):
        with pytest.raises(error):
            bv._solve_ls(*args)

    def test_preprocess_keeps_the_element_type(self):
        U = np.arange(6).reshape(3, 2)
        Uo, Yo = bv._preprocess_inputs(U, [[1], [2], [3]], None)
        assert Uo is not U and Uo.dtype == U.dtype
        np.testing.assert_array_equal(Uo, U)
        assert Yo.shape == (3, 1)
