"""Error bounds and grades (lurdane), weighted frequency-domain reduction (kavelorn) and low-order
model selection (jestrine), against the NumPy reference in support/loworder_reference.py and closed
forms."""

import numpy as np
import pytest
from scipy.signal import lfilter

from Qandrix.tools import jestrine, kavelorn as kavelorn_module, lurdane
from Qandrix.tools.abrothen import misofrq
from Qandrix.tools.arxpe import arxpe
from Qandrix.tools.brisvane import gorsedale
from Qandrix.tools.crsspct import crsspct
from Qandrix.tools.fiinvdia import fiinvdia
from Qandrix.tools.jestrine import loord_on
from Qandrix.tools.kavelorn import kavelorn
from Qandrix.tools.lurdane import upbnd_on
from Qandrix.tools.stabpoly import stabpoly
from support import loworder_reference as ref

GRID = np.pi * np.r_[np.linspace(1e-6, 1, 100), np.logspace(-4, 0, 75)]
PLANT_A = np.array([1.0, -1.6, 0.68])


def plant_record(rng, n, nu, delays, noise=0.05):
    """Random-step MVs through one shared second-order denominator, plus coloured noise."""
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 20 + 1, nu)), 20, axis=0)[:n]
    Ud = ref.add_dly(U, delays)
    y = np.zeros(n)
    for j in range(nu):
        y += lfilter([0.1 + 0.05 * j, -0.04 + 0.03 * j], PLANT_A, Ud[:, j])
    y += lfilter([1.0], [1.0, -0.8], noise * rng.standard_normal(n))
    return U, y.reshape(-1, 1)


@pytest.fixture(scope="module")
def cv():
    """One CV of 3000 samples with 2 delayed MVs, an excluded interval, its order-20 ARX model, the
    model's response on the identification grid and its bounds."""
    rng = np.random.default_rng(4711)
    n, delays = 3000, np.array([2, 5])
    U, Y = plant_record(rng, n, 2, delays)
    samples = np.r_[np.arange(1, 1201), np.arange(1401, n + 1)]
    A, B = gorsedale(U, Y, [[1, 1200], [1401, n]], 20, delays)
    G = misofrq(A, B, GRID)
    bounds = upbnd_on(A, B, G, U, Y, U, GRID, delays, samples, n + 100)[2]
    return dict(A=A, B=B, G=G, U=U, Y=Y, delays=delays, samples=samples, bounds=bounds)


def bound_args(cv, **changes):
    args = dict(Aphk=cv["A"], Bphk=cv["B"], Ghk=cv["G"], U=cv["U"], Yk=cv["Y"], MVsize=cv["U"], w=GRID,
                Delayk=cv["delays"], SlSampk=cv["samples"], Ntest=4000)
    args.update(changes)
    return args


# ---- upbnd_on ----------------------------------------------------------------------------------


class TestUpperBounds:
    def test_matches_reference(self, cv):
        ours = upbnd_on(**bound_args(cv))
        theirs = ref.upbnd_on(**bound_args(cv))
        for k in (0, 3):
            assert ours[k].dtype == np.dtype("<U1")
            np.testing.assert_array_equal(ours[k], theirs[k])
        assert ours[1].dtype == np.int64
        np.testing.assert_array_equal(ours[1], theirs[1])
        for k in (2, 4, 5):
            np.testing.assert_allclose(ours[k], theirs[k], rtol=1e-10)
        assert ours[2].shape == (175, 2)
        assert ours[4] is not ours[2]
        np.testing.assert_array_equal(ours[4], ours[2])

    @pytest.mark.parametrize("change", [
        dict(MVsize=np.zeros((3000, 2))),
        dict(Ntest=10),
        "row Aphk",
        "list arguments",
    ])
    def test_unused_arguments_and_conversions(self, cv, change):
        expected = upbnd_on(**bound_args(cv))
        if change == "row Aphk":
            change = dict(Aphk=cv["A"].reshape(1, -1))
        elif change == "list arguments":
            change = dict(Aphk=list(cv["A"]), w=list(GRID), Delayk=list(cv["delays"]), SlSampk=list(cv["samples"]))
        got = upbnd_on(**bound_args(cv, **change))
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)

    def test_bound_formula_with_capped_sample_count(self):
        """More than 10000 usable samples: the spectra use them all, the variance factor 10000."""
        rng = np.random.default_rng(5)
        n, order = 12_500, 5
        U, Y = plant_record(rng, n, 1, np.array([1]))
        samples = np.arange(1, n + 1)
        A, B = gorsedale(U, Y, [[1, n]], order, np.array([1]))
        w = GRID[::5]
        bounds = upbnd_on(A, B, misofrq(A, B, w), U, Y, U, w, np.array([1]), samples, 0)[2]

        E = arxpe(A, B, ref.add_dly(U, [1]), Y)
        spectra = crsspct(np.hstack([U[40:], E[40:]]), max(round(n / 30), 200), w, WIN="P")
        inverse_diagonal = np.abs(fiinvdia(spectra, 2))[:, 0]
        lam = np.var(E[order - 1:], ddof=1)
        dM = order * 2
        ratio = order / 10000 * (10000 + dM) / (10000 - dM)
        noise = lam / np.abs(np.polyval(A, np.exp(1j * w)))**2
        np.testing.assert_allclose(bounds[:, 0], 3 * np.sqrt(ratio * noise * inverse_diagonal), rtol=1e-11)

    @staticmethod
    def response_for_ratio(band_sum, target):
        """A response magnitude g with band_sum / g == target exactly, or None when no double gives it."""
        g = band_sum / target
        for _ in range(64):
            if band_sum / g == target:
                return g
            g = np.nextafter(g, np.inf if band_sum / g > target else -np.inf)
        return None

    @pytest.mark.parametrize("target, current, future", [
        (0.3, "A", "A"), (0.31, "B", "A"), (0.33, "B", "A"), (0.3301, "B", "B"), (0.6, "B", "B"),
        (0.95, "C", "C"), (0.9501, "D", "D"), (np.inf, "D", "D"),
    ])
    def test_grade_thresholds(self, cv, target, current, future):
        # Whether some response magnitude hits the ratio exactly depends on the last bits of the bounds'
        # band sum: the CV is scaled by a hair until one does for both MVs.
        for scale in 1.0 + 1e-9 * np.arange(20):
            args = bound_args(cv, Yk=cv["Y"] * scale)
            bounds = upbnd_on(**args)[2]
            G = np.zeros((175, 2), dtype=complex)
            magnitudes = [0.0 if np.isinf(target) else self.response_for_ratio(np.sum(bounds[100:160, j]), target)
                          for j in range(2)]
            if None not in magnitudes:
                break
        G[130] = magnitudes
        grade, non_d, _, grade_f, _, ratio = upbnd_on(**dict(args, Ghk=G))
        assert list(grade) == [current] * 2 and list(grade_f) == [future] * 2
        assert list(non_d) == [int(current != "D")] * 2
        np.testing.assert_array_equal(ratio, [target, target])

    @pytest.mark.parametrize("points", [100, 130])
    def test_grading_band_is_cut_by_the_grid(self, cv, points):
        w = GRID[:points]
        grade, non_d, bounds, grade_f, _, ratio = upbnd_on(**bound_args(cv, w=w, Ghk=cv["G"][:points]))
        with np.errstate(invalid="ignore"):
            expected = np.sum(bounds[100:], axis=0) / np.sum(np.abs(cv["G"][100:points]), axis=0)
        np.testing.assert_allclose(ratio, expected, rtol=1e-14)
        if points == 100:
            assert np.all(np.isnan(ratio))
            assert list(grade) == ["D", "D"] and list(grade_f) == ["D", "D"] and list(non_d) == [0, 0]


# ---- kavelorn ----------------------------------------------------------------------------------


def stable_model(rng, nu, nb):
    A = np.poly([0.85 * np.exp(0.3j), 0.85 * np.exp(-0.3j), -0.4]).real
    return A, rng.uniform(-1, 1, (nu, nb))


class TestReduction:
    @pytest.mark.parametrize("nu, nb", [(1, 4), (3, 4), (2, 2)])
    def test_recovers_an_exact_model_under_any_weighting(self, nu, nb):
        rng = np.random.default_rng(nu * 10 + nb)
        A, B = stable_model(rng, nu, nb)
        w = GRID[:100]
        weight, weight1 = rng.uniform(0.1, 10, (100, nu)), rng.uniform(0.1, 10, (100, nu))
        Ap, Bp, Cp, Dp, loss = kavelorn(A, B, weight, weight1, 3, 4, w)
        np.testing.assert_allclose(Ap, A, atol=1e-10)
        np.testing.assert_allclose(Bp, np.hstack([B, np.zeros((nu, 4 - nb))]), atol=1e-10)
        assert Cp.shape == Dp.shape == (4,) and Cp[0] == Dp[0] == 1.0
        assert loss.shape == (4,)
        np.testing.assert_allclose(loss, 0.0, atol=1e-16)

    def test_unstable_model_keeps_its_numerator(self):
        A = np.poly([1.25, 0.5]).real
        B = np.array([[0.5, 0.2, 0.0], [1.0, -0.3, 0.1]])
        Ap, Bp = kavelorn(A, B, np.ones((175, 2)), np.ones((175, 2)), 2, 3, GRID)[:2]
        np.testing.assert_allclose(Ap, np.poly([0.8, 0.5]).real, atol=1e-10)
        np.testing.assert_allclose(Bp, B, atol=1e-10)

    @pytest.mark.parametrize("n, iters", [(1, 1), (2, 3), (3, 5), (4, 2), (7, 3)])
    def test_matches_reference(self, cv, n, iters):
        w, bounds = GRID[:100], cv["bounds"][:100]
        args = (cv["A"], cv["B"], 1.0 / bounds, 0.3 / bounds, n, iters, w)
        ours, theirs = kavelorn(*args), ref.kavelorn(*args)
        for a, b in zip(ours, theirs):
            assert a.shape == b.shape
        assert ours[2].shape == (min(n, 4) + 1,)
        rtol = 1e-8 if n <= 2 else 1e-5
        np.testing.assert_allclose(misofrq(ours[0], ours[1], w), misofrq(theirs[0], theirs[1], w), rtol=rtol)
        for a, b in zip(ours[2:], theirs[2:]):
            np.testing.assert_allclose(a, b, rtol=1e-7, atol=1e-9)

    def test_whole_number_arguments(self, cv):
        w, W = GRID[:100], 1.0 / cv["bounds"][:100]
        expected = kavelorn(cv["A"], cv["B"], W, W, 2, 3, w)
        got = kavelorn(Ah=cv["A"], Bh=cv["B"], Weight=W, Weight1=np.hstack([W, W]), n=2.9, iter=np.int64(3), w=w)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
        with pytest.raises(TypeError, match=r"Argument 'iter' has incorrect type \(expected int, got str\)"):
            kavelorn(cv["A"], cv["B"], W, W, 2, "3", w)


# ---- loord_on ----------------------------------------------------------------------------------


def order_args(cv, K=100, **changes):
    args = dict(Aphk=cv["A"], Bphk=cv["B"], Ghk=np.abs(cv["G"][:K]), U=cv["U"], Y=cv["Y"], Delay=cv["delays"],
                SlSampk=cv["samples"], BNDk=cv["bounds"][:K], wln=GRID[:K], CV_INTk=0)
    args.update(changes)
    return args


class TestLowOrderSelection:
    # On the linear part of the grid the plant's own order 2 wins; the logarithmic points added
    # to it favour order 3 by a clear margin.
    @pytest.mark.parametrize("K, integrating, order", [(100, 0, 2), (175, 0, 3), (100, 1, 2), (100, 2.0, 2)])
    def test_picks_the_order_the_reference_picks(self, cv, K, integrating, order):
        args = order_args(cv, K, CV_INTk=integrating)
        A, B = loord_on(**args)
        criteria, models = ref.loord_criteria(**{k: v for k, v in args.items() if k != "Ghk"})
        best = int(np.argmin(criteria))
        assert len(criteria) == (7 if integrating == 1 else 12)
        assert sorted(criteria)[1] > 1.005 * criteria[best]  # the margin of the fixture
        assert len(A) == order + 1 == best + 2 and B.shape == (2, order + 1)
        np.testing.assert_allclose(misofrq(A, B, GRID), misofrq(*models[best], GRID), rtol=1e-6)
        again = loord_on(**order_args(cv, K, CV_INTk=integrating, Ghk=None))
        np.testing.assert_array_equal(again[0], A)

    def test_arx_model_itself_is_the_last_candidate(self):
        rng = np.random.default_rng(8)
        U, Y = plant_record(rng, 2000, 2, np.array([1, 1]), noise=1e-4)
        A, B = gorsedale(U, Y, [[1, 2000]], 2, np.array([1, 1]))
        G = misofrq(A, B, GRID)
        samples = np.arange(1, 2001)
        bounds = upbnd_on(A, B, G, U, Y, U, GRID, [1, 1], samples, 0)[2]
        Ab, Bb = loord_on(A, B, None, U, Y, np.array([1, 1]), samples, bounds, GRID, 0)
        Ar, Br = ref.loord_on(A, B, None, U, Y, np.array([1, 1]), samples, bounds, GRID, 0)
        np.testing.assert_array_equal(Ab, A)
        np.testing.assert_array_equal(Bb, B)
        assert Ab is not A and len(Ar) == 3

    def test_candidates_with_too_many_parameters_cannot_win(self, cv):
        """30 usable samples: orders 9 and up have at least as many parameters as samples."""
        A, B = loord_on(**order_args(cv, SlSampk=np.arange(2001, 2031)))
        assert len(A) - 1 <= 8 and B.shape == (2, len(A))
        with pytest.raises(ValueError, match="Not enough data for any candidate order"):
            loord_on(**order_args(cv, SlSampk=np.arange(2001, 2006)))


# ---- refusals ----------------------------------------------------------------------------------


def reduction_args(cv):
    """kavelorn's arguments: a stable third-order model of two MVs, unit weights on the whole grid."""
    A, B = stable_model(np.random.default_rng(1), 2, 3)
    W = np.ones((175, 2))
    return dict(Ah=A, Bh=B, Weight=W, Weight1=W, n=2, iter=3, w=GRID)


ARGUMENTS = {upbnd_on: bound_args, kavelorn: reduction_args, loord_on: order_args}


# The function, the change of its arguments, the error (None: accepted) and the text it matches.
@pytest.mark.parametrize("function, change, error, text", [
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.arange(1, 41)), ValueError,
                 "Not enough data after discarding first 40 samples.", id="upbnd_on-40 samples"),
    # 50 and 60 samples pass the first test but do not exceed the 60 parameters of the model.
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.arange(1, 3001, 40)[:50]), ValueError,
                 "Not enough data relative to model order.", id="upbnd_on-50 samples"),
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.arange(1, 3001, 40)[:60]), ValueError,
                 "Not enough data relative to model order.", id="upbnd_on-60 samples"),
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.arange(1, 3001, 40)[:61]), None, None,
                 id="upbnd_on-61 samples"),
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.r_[0, np.arange(2, 100)]), ValueError,
                 "sample numbers start at 1", id="upbnd_on-sample 0"),
    pytest.param(upbnd_on, lambda a: dict(SlSampk=np.r_[np.arange(1, 100), 3001]), IndexError, "out of bounds",
                 id="upbnd_on-sample beyond the data"),
    pytest.param(upbnd_on, lambda a: dict(Yk=a["Yk"][:, 0]), IndexError, None, id="upbnd_on-vector"),
    pytest.param(upbnd_on, lambda a: dict(Yk=np.hstack([a["Yk"], a["Yk"]])), ValueError,
                 "Y must be a single variable", id="upbnd_on-two columns"),
    pytest.param(upbnd_on, lambda a: dict(Aphk=2 * a["Aphk"]), ValueError, "Ap must be monic",
                 id="upbnd_on-not monic"),
    pytest.param(upbnd_on, lambda a: dict(Bphk=a["Bphk"][:1]), ValueError, "U and Bp are not compatible",
                 id="upbnd_on-one row"),
    pytest.param(upbnd_on, lambda a: dict(U=np.hstack([a["U"][:, :1], np.zeros((3000, 1))])),
                 np.linalg.LinAlgError, "Singular matrix", id="upbnd_on-zero MV"),
    pytest.param(upbnd_on, lambda a: dict(MVsize="all of them"), ValueError, "could not convert string to float",
                 id="upbnd_on-MVsize not numbers"),
    pytest.param(upbnd_on, lambda a: dict(Bphk=a["Bphk"][0]), IndexError, None, id="upbnd_on-Bphk vector"),
    pytest.param(kavelorn, lambda a: dict(Bh=np.vstack([a["Bh"], a["Bh"][:1]]), w=GRID[:10]), ValueError,
                 "Dimensions of Weight and Bh not compatible", id="kavelorn-Bh rows"),
    pytest.param(kavelorn, lambda a: dict(Weight=a["Weight"][:174], Weight1=a["Weight"][:174]), ValueError,
                 "Dimensions of Weight and w not compatible", id="kavelorn-w length"),
    pytest.param(kavelorn, lambda a: dict(n=0), ValueError, "A is a scalar", id="kavelorn-n = 0"),
    pytest.param(kavelorn, lambda a: dict(n=-1), ValueError, "n must not be negative", id="kavelorn-n < 0"),
    pytest.param(kavelorn, lambda a: dict(iter=0), ValueError, "iter must be at least 1", id="kavelorn-iter = 0"),
    pytest.param(kavelorn, lambda a: dict(iter=-2), ValueError, "negative dimensions are not allowed",
                 id="kavelorn-iter < 0"),
    pytest.param(kavelorn, lambda a: dict(Weight1=a["Weight"][:, :1]), IndexError, "out of bounds",
                 id="kavelorn-Weight1 columns"),
    pytest.param(kavelorn, lambda a: dict(Weight1=a["Weight"][:100]), ValueError,
                 "Dimensions of Weight1 and w not compatible", id="kavelorn-Weight1 rows"),
    pytest.param(kavelorn, lambda a: dict(Weight1=np.c_[a["Weight"][:, 0], np.zeros(175)]), np.linalg.LinAlgError,
                 "Singular matrix", id="kavelorn-zero weight"),
    pytest.param(loord_on, lambda a: dict(BNDk=np.where(np.arange(100)[:, None] == 7, 0.0, a["BNDk"])), ValueError,
                 "BNDk", id="loord_on-zero bound"),
    pytest.param(loord_on, lambda a: dict(BNDk=-a["BNDk"]), ValueError, "BNDk", id="loord_on-negative bound"),
    pytest.param(loord_on, lambda a: dict(BNDk=np.where(np.arange(100)[:, None] == 3, np.inf, a["BNDk"])),
                 ValueError, "BNDk", id="loord_on-infinite bound"),
    pytest.param(loord_on, lambda a: dict(BNDk=np.where(np.arange(100)[:, None] == 3, np.nan, a["BNDk"])),
                 ValueError, "BNDk", id="loord_on-NaN bound"),
    pytest.param(loord_on, lambda a: dict(BNDk=np.hstack([a["BNDk"], a["BNDk"][:, :1]])), ValueError,
                 "Dimensions of Weight and Bh not compatible", id="loord_on-bound columns"),
    pytest.param(loord_on, lambda a: dict(BNDk=a["BNDk"][:99]), ValueError,
                 "Dimensions of Weight and w not compatible", id="loord_on-bound rows"),
    pytest.param(loord_on, lambda a: dict(SlSampk=np.arange(0, 2000)), ValueError, "sample numbers start at 1",
                 id="loord_on-sample 0"),
    pytest.param(loord_on, lambda a: dict(SlSampk=np.arange(1, 3002)), IndexError, "out of bounds",
                 id="loord_on-sample beyond the data"),
    pytest.param(loord_on, lambda a: dict(Aphk=2 * a["Aphk"]), ValueError, "Ap must be monic",
                 id="loord_on-not monic"),
    pytest.param(loord_on, lambda a: dict(Bphk=a["Bphk"][:1]), ValueError, "U and Bp are not compatible",
                 id="loord_on-Bphk rows"),
    pytest.param(loord_on, lambda a: dict(Y=np.hstack([a["Y"], a["Y"]])), ValueError, "Y must be a single variable",
                 id="loord_on-two CVs"),
    pytest.param(loord_on, lambda a: dict(Aphk=np.array([1.0]), Bphk=a["Bphk"][:, :1]), ValueError,
                 "attempt to get argmin of an empty sequence", id="loord_on-no candidate"),
])
def test_refusals(cv, function, change, error, text):
    args = ARGUMENTS[function](cv)
    args.update(change(args))
    if error is None:
        grade = function(**args)[0]
        assert set(grade) <= set("ABCD")
        return
    with pytest.raises(error, match=text):
        function(**args)


@pytest.mark.parametrize("module, names", [
    (lurdane, ["buttfilt", "d_bode2", "arxpe", "add_dly", "crsspct", "fiinvdia", "irvenmoss"]),
    (kavelorn_module, ["misofrq", "stabpoly", "tt_ac"]),
    (jestrine, ["kavelorn", "irvenmoss", "add_dly", "arxpe", "d_bode2", "buttfilt", "bj2armax"]),
])
def test_modules_bind_the_functions_they_import(module, names):
    import importlib

    for name in names:
        source = "Qandrix.tools." + {"misofrq": "abrothen"}.get(name, name)
        assert getattr(module, name) is getattr(importlib.import_module(source), name)
    assert stabpoly is kavelorn_module.stabpoly
