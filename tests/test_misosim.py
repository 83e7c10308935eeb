"""Input delays, MISO simulation and prediction errors of the toolkit; the simulator's demonstration."""

import os
import subprocess
import sys

import numpy as np
import pytest
from scipy.signal import lfilter

from conftest import PLANT_AP, PLANT_BP, assert_raises, simulate_miso_oracle
from Qandrix.tools.add_dly import add_dly
from Qandrix.tools.arxpe import arxpe
from Qandrix.tools.vexmora import irvenmoss


def delay_oracle(U, delays):
    out = np.zeros_like(U)
    for j, d in enumerate(delays):
        out[d:, j] = U[:U.shape[0] - d, j]
    return out


class TestAddDly:
    U = np.arange(1.0, 13.0).reshape(6, 2)

    @pytest.mark.parametrize("delay, whole", [
        ([0, 0], [0, 0]),
        ([2.7, -0.5], [2, 0]),
        ([6, 1], [6, 1]),
        (np.array([[1], [3]]), [1, 3]),
        (np.array([[1, 2, 9], [3, 4, 9]]), [1, 3]),  # column-major: only the first nu entries
    ])
    def test_shifts(self, delay, whole):
        np.testing.assert_array_equal(add_dly(self.U, delay), delay_oracle(self.U, whole))

    def test_number_serves_one_column_and_types_are_kept(self):
        U = np.arange(5).reshape(5, 1)
        out = add_dly(U, 2)
        assert out.dtype == U.dtype
        np.testing.assert_array_equal(out.ravel(), [0, 0, 0, 1, 2])
        Uc = (1 + 1j) * np.ones((3, 1))
        assert add_dly(Uc, 1).dtype == np.complex128

    def test_does_not_modify_and_handles_views(self):
        U = np.asfortranarray(np.arange(40.0).reshape(10, 4))[::2, 1:]
        before = U.copy()
        np.testing.assert_array_equal(add_dly(U, [1, 0, 2]), delay_oracle(before, [1, 0, 2]))
        np.testing.assert_array_equal(U, before)

    def test_no_columns(self):
        assert add_dly(np.zeros((4, 0)), []).shape == (4, 0)

    @pytest.mark.parametrize("U, delay, error", [
        (np.ones((4, 2)), [1], IndexError),
        (np.ones((4, 2)), [1, 5], ValueError),          # beyond N
        (np.ones((4, 2)), [-1.5, 0], ValueError),       # still negative after truncation
        (np.ones((4, 2)), [np.nan, 0], ValueError),
        (np.ones(4), [1], ValueError),                  # not two-dimensional
        ([[1.0], [2.0]], [1], AttributeError),          # not an array
        (np.array([["a"], ["b"]]), [1], TypeError),
    ])
    def test_bad_input(self, U, delay, error):
        with pytest.raises(error):
            add_dly(U, delay)


class TestIrvenmoss:
    def test_matches_lfilter(self, plant):
        Ap, Bp, U, _ = plant
        np.testing.assert_allclose(irvenmoss(Ap, Bp, U), simulate_miso_oracle(Ap, Bp, U), rtol=1e-12, atol=1e-12)

    def test_non_monic_and_longer_numerator(self, rng):
        U = rng.standard_normal((200, 2))
        Ap, Bp = [2.0, -0.5], rng.standard_normal((2, 5))
        np.testing.assert_allclose(irvenmoss(Ap, Bp, U), simulate_miso_oracle(np.array(Ap), Bp, U), rtol=1e-12)

    def test_fir_and_empty(self, rng):
        U = rng.standard_normal((50, 2))
        Bp = np.array([[1.0, 0.5], [0.0, 2.0]])
        expected = (np.convolve(U[:, 0], Bp[0])[:50] + np.convolve(U[:, 1], Bp[1])[:50]).reshape(-1, 1)
        np.testing.assert_allclose(irvenmoss(np.array([1.0]), Bp, U), expected, rtol=1e-12)
        out = irvenmoss(np.array([1.0]), np.zeros((0, 3)), np.zeros((7, 0)))
        assert out.shape == (7, 1) and not out.any()

    @pytest.mark.parametrize("which", [0, 1])
    def test_unstable_input_gives_inf_column(self, which):
        U = np.ones((3000, 2))
        Bp = np.array([[1.0], [1.0]])
        Bp[1 - which] = 0.0
        Bp[which] = 1e300
        out = irvenmoss(np.array([1.0, -2.0]), Bp, U)
        assert out.shape == (3000, 1) and np.all(out == np.inf)

    def test_finite_responses_whose_sum_overflows_are_kept(self):
        U = np.ones((2, 2))
        out = irvenmoss(np.array([1.0]), np.array([[1e308], [1e308]]), U)
        assert np.all(np.isinf(out))
        assert out[0, 0] == np.inf

    @pytest.mark.parametrize("Ap, Bp, U, error, message", [
        ([1.0], np.ones((2, 1)), np.ones((5, 3)), ValueError, "U and Bp are not compatible"),
        ([1.0], np.ones((1, 1)), np.ones(5), IndexError, None),
        ([1.0], np.ones(1), np.ones((5, 1)), IndexError, None),
        ([0.0, 1.0], np.ones((1, 1)), np.ones((5, 1)), ValueError, None),
        ([1.0], [[1.0]], np.ones((5, 1)), AttributeError, None),
    ])
    def test_errors(self, Ap, Bp, U, error, message):
        assert_raises(error, message, irvenmoss, Ap, Bp, U)


class TestArxpe:
    def test_matches_definition(self, plant):
        Ap, Bp, U, Y = plant
        expected = lfilter(Ap, [1.0], Y[:, 0])
        for j in range(3):
            expected = expected - lfilter(Bp[j], [1.0], U[:, j])
        expected[:len(Ap) - 1] = 0.0
        E = arxpe(Ap, Bp, U, Y)
        assert E.shape == (Y.shape[0], 1)
        np.testing.assert_allclose(E[:, 0], expected, rtol=1e-10, atol=1e-12)

    def test_order_zero_and_long_numerator(self, rng):
        U, Y = rng.standard_normal((30, 1)), rng.standard_normal((30, 1))
        Bp = rng.standard_normal((1, 6))
        E = arxpe(np.array([1.0]), Bp, U, Y)
        np.testing.assert_allclose(E[:, 0], Y[:, 0] - lfilter(Bp[0], [1.0], U[:, 0]), rtol=1e-12)
        E2 = arxpe(np.array([1.0, 0.3]), Bp, U, Y)
        assert E2[0, 0] == 0.0
        assert E2[1, 0] == pytest.approx(Y[1, 0] + 0.3 * Y[0, 0] - Bp[0, 0] * U[1, 0] - Bp[0, 1] * U[0, 0])

    def test_order_at_least_n_gives_zeros(self):
        E = arxpe(np.array([1.0, 0.1, 0.2, 0.3]), np.ones((1, 1)), np.ones((3, 1)), np.ones((3, 1)))
        assert E.shape == (3, 1) and not E.any()

    @pytest.mark.parametrize("Ap, Bp, U, Y, error, message", [
        (np.array([1.0]), np.ones((1, 1)), np.ones((5, 1)), np.ones((5, 2)), ValueError, "Y must be a single variable"),
        (np.array([2.0]), np.ones((1, 1)), np.ones((5, 1)), np.ones((5, 1)), ValueError, "Ap must be monic"),
        (np.array([np.nan]), np.ones((1, 1)), np.ones((5, 1)), np.ones((5, 1)), ValueError, "Ap must be monic"),
        (np.array([1.0]), np.ones((2, 1)), np.ones((5, 1)), np.ones((5, 1)), ValueError, "U and Bp are not compatible"),
        (np.array([1.0]), np.ones((1, 1)), np.ones((5, 1)), np.ones(5), IndexError, None),
        (np.array([1.0]), np.ones((1, 1)), np.ones((4, 1)), np.ones((5, 1)), ValueError, None),
    ])
    def test_errors(self, Ap, Bp, U, Y, error, message):
        assert_raises(error, message, arxpe, Ap, Bp, U, Y)


# The demonstration, started as `python -m Qandrix.demos.irvenmoss [data.csv]`, with the lines of its
# figure saved where it would show them.
SHOWN_LINES = """
import runpy, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

saved, sys.argv = sys.argv[1], ["irvenmoss", *sys.argv[2:]]
plt.show = lambda: np.savez(saved, **{line.get_label(): line.get_ydata() for line in plt.gcf().axes[0].get_lines()})
runpy.run_module("Qandrix.demos.irvenmoss", run_name="__main__")
"""


@pytest.mark.parametrize("own_file", [False, True], ids=["shipped data", "data file given"])
def test_irvenmoss_demonstration_shows_the_cv_and_the_model(tmp_path, rng, own_file):
    # The measured CV against the three-MV plant model simulated from the MVs of the same file.
    pytest.importorskip("matplotlib")
    from Qandrix.demos.irvenmoss import DATA
    if own_file:
        data = np.column_stack([rng.choice([-1.0, 1.0], size=(300, 3)), rng.standard_normal(300)])
        np.savetxt(tmp_path / "plant.csv", data, delimiter=",", header="MV1,MV2,MV3,CV", comments="")
        arguments = [str(tmp_path / "plant.csv")]
    else:
        data = np.loadtxt(DATA, delimiter=",", skiprows=1)
        arguments = []
    shown = tmp_path / "shown.npz"
    subprocess.run([sys.executable, "-c", SHOWN_LINES, str(shown), *arguments], cwd=tmp_path, check=True,
                   capture_output=True, env=dict(os.environ, MPLCONFIGDIR=str(tmp_path)))
    with np.load(shown) as lines:
        assert sorted(lines.files) == ["Y", "Ysim"]
        np.testing.assert_array_equal(lines["Y"], data[:, 3])
        np.testing.assert_allclose(lines["Ysim"], simulate_miso_oracle(PLANT_AP, PLANT_BP, data[:, :3]).ravel(),
                                   rtol=1e-12, atol=1e-12)
