"""Reference ARX estimators, the engine's alternative slice builders and Cholesky solver, the
timing decorator and the self-tests. The tables that hold for the engine and the reference estimators
alike are in test_arx.py."""

import inspect
import os
import pickle
import re
import runpy
import subprocess
import sys

import numpy as np
import pytest
from scipy.linalg import lstsq

from Qandrix.tools import brisvane as bv
from Qandrix.tools import corthwell as cw
from Qandrix.tools import gorsedale as gd
from support.arx_fits import arx_slices, assert_model, shifted, weighted_fit

DELAY_MESSAGE = "The length of Delay must be equal to the number of inputs"


# Slices whose zero extension is 0 or at least the lag count, no dead MV: the per-slice method and
# the engine fit the same equations.
CASES = [
    ([[1, 3000]], 5, None, 120, True),
    ([[1, 1000], [1200, 2100], [2300, 3000]], 8, [2, 0, 5], 120, True),
    ([[1, 700], [901, 1924]], 12, [3, 1, 0], 0, True),       # second slice: N1 = Nsl = 1024
    ([[1, 1600], [1201, 2900]], 4, [3, 0, 1], 0, False),     # overlap: the second slice is shifted twice
]


class TestReferenceEstimates:
    @pytest.mark.parametrize("SlInd, order, Delay, Nini, disjoint", CASES)
    def test_matches_weighted_least_squares_and_the_engine(self, data, SlInd, order, Delay, Nini, disjoint):
        U, Y = data
        got = gd.gorsedale(U, Y, SlInd, order, Delay, Nini)
        assert got[0][0] == 1.0
        assert_model(got, weighted_fit(arx_slices(U, Y, SlInd, Delay, Nini, in_place=True), order))
        if disjoint:
            assert_model(got, bv.gorsedale(U, Y, SlInd, order, Delay, Nini), tol=1e-10)

    def test_dither_draws_from_numpys_generator(self, data):
        U, Y = data
        Y_before = Y.copy()
        SlInd = [[1, 1500], [1700, 3000]]
        np.random.seed(7)
        state = np.random.get_state()
        for factor in (0.0, -1.0):  # no dither: the generator is left alone
            assert_model(gd.gorsedale(U, Y, SlInd, 4, randFactor=factor), gd.gorsedale(U, Y, SlInd, 4), tol=0)
        assert np.array_equal(np.random.get_state()[1], state[1])

        np.random.seed(1704)
        Y_dithered = Y + ((2.5 * np.random.randn(len(Y), 1)) * 0.0003) * np.std(Y, ddof=1)
        after = np.random.get_state()
        want = gd.gorsedale(U, Y_dithered, SlInd, 4)
        np.random.seed(7)
        got = gd.gorsedale(U, Y, SlInd, 4, randFactor=2.5)
        assert_model(got, want, tol=1e-12)
        state = np.random.get_state()
        assert np.array_equal(state[1], after[1]) and state[2:] == after[2:]
        assert not np.allclose(got[0], gd.gorsedale(U, Y, SlInd, 4)[0], rtol=0, atol=1e-9)
        # All three orders see the same dithered output, drawn once.
        models = cw.corthwell(U, Y, SlInd, 2, 3, 4, randFactor=2.5)
        assert np.array_equal(np.random.get_state()[1], after[1])
        for k, order in enumerate((2, 3, 4)):
            assert_model(models[2 * k:2 * k + 2], gd.gorsedale(U, Y_dithered, SlInd, order), tol=1e-9)
        np.testing.assert_array_equal(Y, Y_before)


class TestReferenceErrors:
    @pytest.mark.parametrize("call, message", [
        (lambda U, Y: cw.corthwell(U, Y, [[1, 3000]], 6, 7, 5, [1]), "n must be greater than or equal to n1"),
        (lambda U, Y: cw.corthwell(U, Y, [[1, 3000]], 2, 6, 5, [1]), "n must be greater than or equal to n2"),
        (lambda U, Y: cw.corthwell(U, Y, [[1, 3000]], 2, 3, 5, [1, 2]), DELAY_MESSAGE),
        (lambda U, Y: gd.gorsedale(U, Y, [[1, 3000]], 3, [1, 2, 3, 4]), DELAY_MESSAGE),
    ])
    def test_assertions(self, data, call, message):
        with pytest.raises(AssertionError, match=f"^{message}$"):
            call(*data)


def slice_data(rng, Nsl, nuo):
    return rng.standard_normal((Nsl, nuo)), rng.standard_normal((Nsl, 1))


class TestAlternativeBuilders:
    @pytest.mark.parametrize("Nsl, n, nuo, Delay", [
        (1024, 5, 2, [3, 0]),          # no end impulse: 4 signals, 10 pairs, all in couples
        (1000, 6, 2, [0, 999]),        # end impulse: 5 signals, 15 pairs, the last one alone
        (1000, 41, 1, [1000]),         # the end impulse wraps onto the slice start; a cleared MV
        (8, 5, 1, None),               # n above N1 / 2 with an even pair count
    ])
    def test_first_generation_equals_the_active_builder(self, rng, Nsl, n, nuo, Delay):
        Usl, Ysl = slice_data(rng, Nsl, nuo)
        want = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, n, nuo, Delay)
        mine = Usl.copy()
        got = bv._compute_slice_JhJ(mine, Ysl, n, nuo, Delay)
        assert got.dtype == np.float64 and got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
        N1 = 1 << (Nsl - 1).bit_length()
        np.testing.assert_allclose(got[-n:, -n:], N1 * np.eye(n), rtol=0, atol=1e-12 * N1)
        for k in range(nuo):
            np.testing.assert_array_equal(mine[:, k], shifted(Usl[:, k], 0 if Delay is None else Delay[k]))

    @pytest.mark.parametrize("Nsl, n, nuo, Delay, whole", [
        (1024, 5, 2, [3, 0], [3, 0]),
        (1000, 6, 3, [2.7, -0.5, 1000], [2, 0, 1000]),
        (300, 12, 1, None, None),
    ])
    def test_single_precision_equals_the_active_builder(self, rng, Nsl, n, nuo, Delay, whole):
        Usl, Ysl = slice_data(rng, Nsl, nuo)
        want = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, n, nuo, whole)
        mine = Usl.copy()
        got = bv._compute_slice_JhJ_optimized_4future(mine, Ysl, n, nuo, Delay)
        assert got.dtype == np.float64 and np.array_equal(got, got.T)
        np.testing.assert_array_equal(got.astype(np.float32), got)
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-6 * np.abs(want).max())
        assert mine.dtype == np.float64
        for k in range(nuo):
            np.testing.assert_array_equal(mine[:, k], shifted(Usl[:, k], 0 if whole is None else whole[k]))

    def test_single_precision_end_impulse_on_a_long_slice(self, rng):
        # In single precision the phase 2 pi Nsl k / N1 would be 0.04 rad off; reduced exactly,
        # the end impulse's rows keep single precision.
        Usl, Ysl = slice_data(rng, 100_000, 1)
        N1, n = 131072, 3
        want = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, n, 1, None)
        got = bv._compute_slice_JhJ_optimized_4future(Usl.copy(), Ysl, n, 1, None)
        end = slice(2 * n, 3 * n)
        np.testing.assert_allclose(got[end], want[end], rtol=0, atol=1e-3 * N1)
        np.testing.assert_allclose(got[end, end], N1 * np.eye(n), rtol=0, atol=1e-4 * N1)

    @pytest.mark.parametrize("builder, delay, outcome", [
        (bv._compute_slice_JhJ, 0, 0),
        (bv._compute_slice_JhJ, -1, ValueError),
        (bv._compute_slice_JhJ, 20, 20),
        (bv._compute_slice_JhJ, 21, ValueError),
        (bv._compute_slice_JhJ, 2.7, TypeError),
        (bv._compute_slice_JhJ, 3.0, TypeError),
        (bv._compute_slice_JhJ_optimized, -1, 0),
        (bv._compute_slice_JhJ_optimized, 21, 20),
        (bv._compute_slice_JhJ_optimized, 2.7, TypeError),
        (bv._compute_slice_JhJ_optimized_4future, -1, 0),
        (bv._compute_slice_JhJ_optimized_4future, 21, 20),
        (bv._compute_slice_JhJ_optimized_4future, 2.7, 2),
        (bv._compute_slice_JhJ_optimized_4future, -0.5, 0),
    ])
    def test_delay_step(self, rng, builder, delay, outcome):
        Usl, Ysl = slice_data(rng, 20, 2)
        mine = Usl.copy()
        if isinstance(outcome, type):
            with pytest.raises(outcome):
                builder(mine, Ysl, 4, 2, [1, delay])
            if builder is bv._compute_slice_JhJ:  # the shift made before the refusal stays
                np.testing.assert_array_equal(mine[:, 0], shifted(Usl[:, 0], 1))
        else:
            builder(mine, Ysl, 4, 2, [1, delay])
            np.testing.assert_array_equal(mine[:, 1], shifted(Usl[:, 1], outcome))

    @pytest.mark.parametrize("builder, Nsl, n, nuo, error", [
        (bv._compute_slice_JhJ, 0, 2, 1, ValueError),                      # empty slice
        (bv._compute_slice_JhJ_optimized_4future, 0, 2, 1, ValueError),
        (bv._compute_slice_JhJ, 5, 9, 1, ValueError),                      # N1 = 8 < n
        (bv._compute_slice_JhJ_optimized_4future, 5, 9, 1, ValueError),
        (bv._compute_slice_JhJ, 5, 5, 2, IndexError),                      # n above N1 / 2, 15 pairs
        (bv._compute_slice_JhJ_optimized_4future, 5, 5, 2, None),
    ])
    def test_short_slices(self, rng, builder, Nsl, n, nuo, error):
        Usl, Ysl = slice_data(rng, Nsl, nuo)
        if error is None:
            want = bv._compute_slice_JhJ_optimized(Usl.copy(), Ysl, n, nuo, None)
            np.testing.assert_allclose(builder(Usl, Ysl, n, nuo, None), want, atol=1e-5 * np.abs(want).max())
        else:
            with pytest.raises(error):
                builder(Usl, Ysl, n, nuo, None)


class TestCholeskySolver:
    @pytest.fixture
    def accumulated(self, rng):
        """Normal matrix of two stacked slices (1000 and 2048 samples, no wrap), n = 6, two MVs."""
        acc = None
        for Nsl in (1000, 2048):
            Usl, Ysl = slice_data(rng, Nsl, 2)
            J = bv._compute_slice_JhJ_optimized(Usl, Ysl, 6, 2, None)[:-1, :-1]
            acc = bv._stack_matrices_optimized(acc, J, 6, 2)
        return acc

    def test_equals_the_general_solver(self, accumulated):
        A, B = bv._solve_ls_optimized(accumulated, 6, 2)
        assert A[0] == 1.0 and A.shape == (6,) and B.shape == (2, 6)
        assert_model((A, B), bv._solve_ls(accumulated, 6, 2), tol=1e-10)

    def test_reads_the_lower_triangle(self, accumulated):
        J = accumulated.copy()
        J[np.triu_indices_from(J, 1)] += 1.0e3
        assert_model(bv._solve_ls_optimized(J, 6, 2), bv._solve_ls(accumulated, 6, 2), tol=1e-10)

    def test_least_squares_when_not_positive_definite(self):
        J = np.array([[4.0, 1.0, 1.0], [1.0, 1.0, 2.0], [1.0, 2.0, 1.0]])
        A, B = bv._solve_ls_optimized(J, 1, 2)
        theta = lstsq(J[1:, 1:], -J[1:, 0])[0]
        assert A.tolist() == [1.0]
        np.testing.assert_allclose(B, -theta.reshape(2, 1), rtol=1e-12)

    @pytest.mark.parametrize("JhJ", [
        np.ones((4, 5)),                          # not square
        np.array([[1.0, np.nan], [np.nan, 1.0]]),
        np.eye(4),                                # fewer than (nuo + 1) n rows
    ])
    def test_errors(self, JhJ):
        with pytest.raises(ValueError):
            bv._solve_ls_optimized(JhJ, 2, 2)


@bv.timer
def timed_gain(k):
    return 2 * k


class TestTimer:
    def test_module_functions_pickle_by_reference(self):
        assert timed_gain.__qualname__ == "timed_gain"
        assert pickle.loads(pickle.dumps(timed_gain)) is timed_gain

    def test_prints_one_line_and_returns_the_result(self, monkeypatch, capsys):
        def model(a, b=0):
            """Adds."""
            return [a + b]

        timed = bv.timer(model)
        assert (timed.__name__, timed.__qualname__, timed.__doc__, timed.__module__) == (
            model.__name__, model.__qualname__, model.__doc__, model.__module__)
        assert timed.__wrapped__ is model
        clock = iter([1.0, 1.0125])
        monkeypatch.setattr("time.perf_counter", lambda: next(clock))
        result = timed(2, b=3)
        assert result == [5]
        assert capsys.readouterr().out == "[model] 耗时: 12.500000 毫秒\n"

    def test_real_clock_and_methods(self, capsys):
        class Plant:
            @bv.timer
            def gain(self, k):
                return 2 * k

        assert Plant().gain(4) == 8
        assert re.fullmatch(r"\[gain\] 耗时: \d+\.\d{6} 毫秒\n", capsys.readouterr().out)

    def test_exceptions_pass_and_print_nothing(self, capsys):
        def broken():
            raise KeyError("x")

        with pytest.raises(KeyError, match="x"):
            bv.timer(broken)()
        assert capsys.readouterr().out == ""


def run_python(*args):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, check=True, env=os.environ)


class TestSelfTests:
    def test_engine_module_names_in_order(self):
        contract = ["timer", "_preprocess_inputs", "_compute_slice_JhJ", "_compute_slice_JhJ_optimized",
                    "_compute_slice_JhJ_optimized_4future", "_extract_sub_matrix", "_stack_matrices_optimized",
                    "_solve_ls", "_solve_ls_optimized", "gorsedale", "corthwell"]
        assert [name for name in vars(bv) if name in contract] == contract
        assert str(inspect.signature(bv.timer)) == "(func)"

    def test_engine_self_test(self):
        out = run_python("-m", "Qandrix.demos.brisvane").stdout
        lines = out.splitlines()
        assert lines[:3] == ["Running corthwell refactored...", "Model 1 (n=2) A shape: (3,)",
                             "Model 3 (n=5) A shape: (6,)"]
        labels = ["A1 - A1_old = ", "B1 - B1_old = ", "A2 - A2_old = ", "B2 - B2_old = ", "A3 - A3_old = ",
                  "B3 - B3_old = ", "", "Running gorsedale refactored...", "Single Model (n=5) A shape: (6,)",
                  "Ap - Ap_old = ", "Bp - Bp_old = ", "Difference between methods for order 5: "]
        starts = [line for line in lines[3:] if not line.startswith(" ")]
        assert [s[:len(label)] if label.endswith(" ") else s for s, label in zip(starts, labels)] == labels
        assert len(starts) == len(labels)
        assert re.fullmatch(r"\d\.\d\de[+-]\d\d", starts[-1].rsplit(" ", 1)[1])
        assert float(starts[-1].rsplit(" ", 1)[1]) < 1e-10
        # The engine and the reference estimators agree to rounding.
        differences = out[out.index("A1 - A1_old"):out.index("Difference")]
        numbers = [float(x) for x in re.findall(r"-?\d+\.\d*(?:e[+-]\d+)?", differences)]
        assert len(numbers) == (3 + 9 + 4 + 12 + 6 + 18) + (6 + 18) and max(map(abs, numbers)) < 1e-12

    def test_engine_self_test_without_the_references(self):
        code = ("import runpy, sys\n"
                "sys.modules['Qandrix.tools.corthwell'] = None\n"
                "runpy.run_module('Qandrix.demos.brisvane', run_name='__main__')\n")
        out = run_python("-c", code).stdout
        assert out.startswith("Test run failed (likely due to missing CSV, using random data logic): ")
        assert out.count("\n") == 1 and "Qandrix.tools.corthwell" in out
        assert run_python("-c", "import Qandrix.tools.brisvane, Qandrix.tools.corthwell").stdout == ""

    def test_reference_demonstration(self):
        assert run_python("-m", "Qandrix.demos.corthwell").stdout.splitlines() == [
            "Generating random test data...",
            "",
            "Running corthwell refactored...",
            "Model 1 (n=2) A: (3,), B: (3, 3)",
            "Model 2 (n=3) A: (4,), B: (3, 4)",
            "Model 3 (n=5) A: (6,), B: (3, 6)",
            "",
            "Running gorsedale refactored (single mode)...",
            "Single Model (n=5) A: (6,), B: (3, 6)",
            "",
            "Consistency Check (Multi vs Single): 0.00e+00",
            "SUCCESS: Refactored logic is consistent.",
        ]

    def test_csv_demonstration(self, capsys):
        names = runpy.run_module("Qandrix.demos.gorsedale", run_name="__main__")
        assert capsys.readouterr().out == ""
        Ap, Bp, U, Y = names["Ap"], names["Bp"], names["U"], names["Y"]
        assert Ap.shape == (11,) and Bp.shape == (3, 11) and Ap[0] == 1.0
        assert U.shape == (1000, 3) and Y.shape == (1000, 1)
        assert_model((Ap, Bp), weighted_fit(arx_slices(U, Y, [[1, 1000]], [4, 4, 4], in_place=True), 10))
