"""Excluded stretches of a CV (CVslice) in the identification (quellant) and the delay estimation
(felkrist): what they hold never reaches a result, a gap costs no more than the data it removes (a
single excluded sample leaves the model of the unbroken record), stretches too short to use are warned about,
values that are not numbers are refused only where a CV uses them, naming tag, sample and CV, and CVs
whose usable samples differ keep the models, checks and grades of their own slices, while MeanU and
STDu average the MV moments of the CVs in whose usable data an MV moves. A CV's stretches may come as
an array at any down-sampling factor, refusals of an entry name the CV, and rows after the -1 row
that ends a CV's list are warned about."""

import re
import warnings

import numpy as np
import pytest
from loguru import logger
from scipy import signal

from conftest import same
from Qandrix.felkrist import estdelayon
from Qandrix.quellant import quellant

N = 8000
GAINS = np.array([[0.8, 1.5]])


@pytest.fixture(scope="module")
def record():
    """Two GBN MVs and one CV at its operating point 50: first-order lags of gains 0.8 and 1.5, dead
    times 4 and 10."""
    rng = np.random.default_rng(4)
    U = np.column_stack([np.where(np.cumsum(rng.random(N) < 1 / 25) % 2 == 0, 1.0, -1.0) for _ in range(2)])
    y = 0.05 * signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(N))
    for j, (tau, dead) in enumerate([(12.0, 4), (25.0, 10)]):
        a = np.exp(-1 / tau)
        y += signal.lfilter([0, GAINS[0, j] * (1 - a)], [1, -a], np.r_[np.zeros(dead), U[: N - dead, j]])
    return U, 50.0 + y[:, None]


def identify(U, Y, slices, Tfactor=1, names=("Y",), quiet=True):
    ny = Y.shape[1]
    if quiet:
        logger.disable("Qandrix")
    try:
        return quellant(U, ["A", "B"], np.ones_like(U), Y, list(names), [0] * ny, [0] * ny, slices, 2 * N, 1, "min",
                        np.tile([4.0, 10.0], (ny, 1)), np.ones((ny, 2)), Tfactor, False)
    finally:
        logger.enable("Qandrix")


def delays(U, Y, slices, Tfactor=1, names=("Y",)):
    ny = Y.shape[1]
    return estdelayon(U, ["A", "B"], Y, list(names), slices, [0] * ny, Tfactor, np.ones((ny, 2)), False)


def stuck(y, rows):
    return y[:, 0].mean() + 0.5 * y[:, 0].std()


def spikes(y, rows):
    return np.where(np.arange(rows.size) % 50 == 0, 1e6, y[rows, 0])


MIDDLE, START, END = [[3000, 3600]], [[1, 600]], [[N - 599, N]]
TWO = [[1500, 1700], [5000, 5300]]
# 3101 .. 3199 is a usable stretch too short to keep: excluded as well.
AROUND_SHORT = [[3000, 3100], [3200, 3600]]


@pytest.mark.parametrize("fill, slices, mvs_too", [
    (0.0, MIDDLE, False),
    (np.nan, MIDDLE, False),
    (np.inf, [[4000, 4000]], False),
    (-np.inf, START, False),
    (stuck, END, False),
    (spikes, TWO, False),
    (np.nan, AROUND_SHORT, False),
    (999.0, MIDDLE, True),
    (np.nan, TWO, True),
    # Gaps short enough to bridge: the filter crosses them on a line between usable samples.
    (np.nan, [[2000, 2000], [4000, 4009], [6000, 6029]], True),
    (1e6, [[2000, 2000], [4000, 4009]], True),
    (0.0, [[3000, 3000]], True),
])
def test_excluded_samples_never_reach_a_result(record, fill, slices, mvs_too):
    U, Y = record
    bad_U, bad_Y = U.copy(), Y.copy()
    for start, end in slices:
        rows = np.arange(start - 1, end)
        bad_Y[rows, 0] = fill(Y, rows) if callable(fill) else fill
        if mvs_too:
            bad_U[rows, 1] = fill
    message, clean = identify(U, Y, [slices])
    message_bad, dirty = identify(bad_U, bad_Y, [slices])
    assert message == message_bad == "ok"
    # The simulated CVs alone read the MVs of every sample: they hold an MV at its mean where the
    # record has no number, so MV corruptions show there and nowhere else.
    compared = [key for key in clean if not (mvs_too and key == "CVsim")]
    assert [key for key in compared if not same(clean[key], dirty[key])] == []
    assert np.array_equal(delays(U, Y, [slices])[1], delays(bad_U, bad_Y, [slices])[1])


@pytest.mark.parametrize("slices", [MIDDLE, START, END, TWO, [[2000, 2199], [4000, 4199], [6000, 6199]]])
def test_a_gap_costs_no_more_than_its_data(record, slices):
    # The CV's signal was lost in the excluded stretches: the model is that of the whole record.
    U, Y = record
    lost = Y.copy()
    for start, end in slices:
        lost[start - 1:end] = 0.0
    _, whole = identify(U, Y, [[[-1, -1]]])
    _, gapped = identify(U, lost, [slices])
    change = np.abs(gapped["Gain"] - whole["Gain"]) / np.maximum(np.abs(whole["Gain"]), 0.2)
    assert change.max() < 0.05
    assert np.array_equal(gapped["Grade"], whole["Grade"]) and set(whole["Grade"].ravel()) == {"A"}
    assert np.abs(delays(U, lost, [slices])[1] - delays(U, Y, [[[-1, -1]]])[1]).max() <= 1


def corrupt(record, cv=None, mv=None, value=np.nan):
    U, Y = record[0].copy(), np.column_stack([record[1][:, 0], -record[1][:, 0] + 0.01 * np.sin(np.arange(N))])
    if cv is not None:
        Y[cv[1] - 1, cv[0]] = value
    if mv is not None:
        U[mv[1] - 1, mv[0]] = value
    return U, Y


TWO_CVS = ("Y", "Z")


@pytest.mark.parametrize("cv, mv, value, slices, Tfactor, text", [
    # A usable CV sample, named at the user's rate also when the data are down-sampled.
    ((1, 5001), None, np.nan, [[[-1, -1]], [[-1, -1]]], 1, "CV 2 'Z': the CV holds nan at sample 5001"),
    ((0, 4001), None, np.inf, [[[-1, -1]], [[-1, -1]]], 2, "CV 1 'Y': the CV holds inf at sample 4001"),
    # An MV sample that one CV excludes and the other uses.
    (None, (1, 3301), -np.inf, [[[3000, 3600]], [[-1, -1]]], 1, "CV 2 'Z': MV 'B' holds -inf at sample 3301"),
])
def test_numbers_missing_where_a_cv_reads_them(record, cv, mv, value, slices, Tfactor, text):
    U, Y = corrupt(record, cv, mv, value)
    message, result = identify(U, Y, slices, Tfactor, TWO_CVS)
    assert result is None and text in message and "exclude the stretch with CVslice, or repair the data" in message
    with pytest.raises(RuntimeError) as caught:
        delays(U, Y, slices, Tfactor, TWO_CVS)
    if Tfactor == 1 or (cv or mv)[1] % Tfactor == 1:  # the delay estimation reads the down-sampled rows only
        assert text in str(caught.value.__cause__)


def test_missing_mv_samples_every_cv_excludes(record):
    U, Y = corrupt(record)
    U[3100:3300, 1] = np.nan
    slices = [[[3000, 3600]], [[3050, 3400]]]
    assert identify(U, Y, slices, 1, TWO_CVS)[0] == "ok"
    assert delays(U, Y, slices, 1, TWO_CVS)[0] == "ok"
    # The screening still finds a constant MV and a correlated pair on the rows that hold numbers.
    for column, text in [(np.ones(N), "MV B (almost) constant"), (2 * U[:, 0] + 1, "MVs A and B (almost) 100% corr")]:
        U[:, 1] = column
        U[3100:3300, 1] = np.nan
        assert identify(U, Y, slices, 1, TWO_CVS)[0].startswith(text)
        assert delays(U, Y, slices, 1, TWO_CVS)[0].startswith(text)


@pytest.mark.parametrize("slices, change, text", [
    ([[1, N]], None, "No usable samples for this CV"),
    ([[-1, -1]], "flat", "The CV does not vary"),
    # 143 usable samples pass as an interval but leave 23 once the first 120 are skipped.
    ([[144, N]], None, "the longest usable stretch holds 23 samples"),
])
def test_per_cv_errors_name_the_cv(record, slices, change, text):
    U, Y = record[0], record[1].copy()
    if change == "flat":
        Y[:] = 2.0
    message, result = identify(U, Y, [slices])
    assert result is None and "ValueError: CV 1 'Y': " in message and text in message
    with pytest.raises(RuntimeError) as caught:
        delays(U, Y, [slices])
    assert isinstance(caught.value.__cause__, ValueError) and str(caught.value.__cause__).startswith("CV 1 'Y': ")
    if "longest" in text:
        text = text.replace("23 samples", "23 samples, and the model needs more than 30")
    assert text in str(caught.value.__cause__)


# ---- CVs whose usable samples differ -------------------------------------------------------------

@pytest.fixture(scope="module")
def uneven_record():
    """Two GBN MVs that move three times as far in the first half as in the second, and two CVs that
    both read the plant of `record`, each with noise of its own."""
    rng = np.random.default_rng(11)
    U = np.column_stack([np.where(np.cumsum(rng.random(N) < 1 / 25) % 2 == 0, 1.0, -1.0) for _ in range(2)])
    U[: N // 2] *= 3.0
    y = np.zeros(N)
    for j, (tau, dead) in enumerate([(12.0, 4), (25.0, 10)]):
        a = np.exp(-1 / tau)
        y += signal.lfilter([0, GAINS[0, j] * (1 - a)], [1, -a], np.r_[np.zeros(dead), U[: N - dead, j]])
    Y = np.column_stack([50.0 + y + 0.05 * rng.standard_normal(N) for _ in range(2)])
    return U, Y


@pytest.mark.parametrize("slices", [
    [[[-1, -1]], [[1, N // 2]]],
    [[[5000, 6000]], [[1, 2000]]],
    [[[1, N // 2]], [[3000, 3600], [6000, 6300]]],
])
def test_each_cv_keeps_the_model_of_its_own_slices(uneven_record, slices):
    # Every CV's model in engineering units, and its simulation check, are those it gets alone.
    U, Y = uneven_record
    message, together = identify(U, Y, slices, names=TWO_CVS)
    assert message == "ok"
    for k in range(2):
        _, alone = identify(U, Y[:, k:k + 1], [slices[k]], names=TWO_CVS[k:k + 1])
        np.testing.assert_allclose(together["Gain"][k], alone["Gain"][0], rtol=1e-9)
        np.testing.assert_allclose(together["FRQ"][:, 2 * k:2 * k + 2], alone["FRQ"], rtol=1e-9)
        np.testing.assert_allclose(together["CVError"][k], alone["CVError"][0], rtol=1e-9)
        np.testing.assert_allclose(together["Gain"][k], GAINS[0], rtol=0.02)


@pytest.mark.parametrize("slices, Tfactor", [
    (MIDDLE, 1), ([[2000, 2100], [5000, 5050]], 1), ([[1500, 1500], [2800, 2800], [6000, 6100]], 1),
    # Gaps that the identification bridges at its rate, and the check with it.
    ([[2000, 2039], [5000, 5049]], 2),
])
def test_slices_over_clean_data_leave_the_simulation_check(record, slices, Tfactor):
    U, Y = record
    _, whole = identify(U, Y, [[[-1, -1]]], Tfactor)
    _, sliced = identify(U, Y, [slices], Tfactor)
    assert abs(sliced["CVError"][0] / whole["CVError"][0] - 1.0) < 0.1


# Per case at a down-sampling factor: slices, and slices that state what the identification decides
# at the rate of the work (the same usable samples there). The simulation check runs at the rate of
# the record, and reads the rows that the identification's samples hold and filters across the gaps
# it bridged only: both give the same results, CVError included.
@pytest.mark.parametrize("slices, decided, Tfactor", [
    # A gap of 60 rows, but of 31 samples (1001 .. 1031) at the rate of the work: too long to bridge.
    ([[2002, 2061]], [[2001, 2062]], 2),
    ([[3002, 3091]], [[3001, 3093]], 3),
    # Rows 3001 .. 3200 hold 100 samples at the rate of the work, too few to use.
    ([[2001, 3000], [3201, 4000]], [[2001, 4000]], 2),
    # Row 2999 shares its sample with row 3000.
    ([[3000, 3600]], [[2999, 3600]], 2),
], ids=["gap restarted", "gap restarted, factor 3", "stretch too short", "bound within a sample"])
def test_the_simulation_check_follows_the_intervals_the_identification_used(record, slices, decided, Tfactor):
    U, Y = record
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        given_message, given = identify(U, Y, [slices], Tfactor)
        decided_message, expected = identify(U, Y, [decided], Tfactor)
    assert given_message == decided_message == "ok"
    assert [key for key in expected if not same(given[key], expected[key])] == []


def historian_plant(seed, n=6000, nu=3, ny=2):
    """MVs moved as operators move them (levels held for 20 to 200 samples) and CVs of first- and
    second-order pairs (time constants 5 to 60 samples, dead times 1 to 15) with 0.5 to 5 % coloured
    noise: (U, Y, true gains, true delays)."""
    rng = np.random.default_rng(seed)
    U = np.zeros((n, nu))
    for j in range(nu):
        t = 0
        while t < n:
            hold = int(rng.integers(20, 200))
            U[t:t + hold, j] = rng.uniform(-1, 1)
            t += hold
    gains = rng.uniform(0.5, 2.0, (ny, nu)) * rng.choice([-1, 1], (ny, nu))
    dead = rng.integers(1, 16, (ny, nu))
    Y = np.zeros((n, ny))
    for k in range(ny):
        for j in range(nu):
            den = [1.0]
            for _ in range(rng.integers(1, 3)):
                den = np.convolve(den, [1, -np.exp(-1 / rng.uniform(5, 60))])
            Y[:, k] += signal.lfilter([0, gains[k, j] * np.sum(den)], den, np.r_[np.zeros(dead[k, j]), U[: n - dead[k, j], j]])
        noise = signal.lfilter([1], [1, -0.8], rng.standard_normal(n))
        Y[:, k] += 50.0 + rng.uniform(0.005, 0.05) * Y[:, k].std() * noise / noise.std()
    return U, Y, gains, dead


@pytest.fixture(scope="module")
def historian_results():
    """Per plant: the true gains, and the gains, CVError and delays unsliced and with one and three
    single samples excluded from every CV."""
    out = []
    for seed in range(6):
        U, Y, gains, dead = historian_plant(seed)
        n, (ny, nu) = len(U), gains.shape
        cuts = {"none": [[-1, -1]], "one": [[n // 2, n // 2]],
                "three": [[n // 4, n // 4], [n // 2, n // 2], [3 * n // 4, 3 * n // 4]]}
        names, cvs = [f"M{j}" for j in range(nu)], [f"C{k}" for k in range(ny)]
        found = {"true": gains}
        logger.disable("Qandrix")
        try:
            for cut, slices in cuts.items():
                message, r = quellant(U, names, np.ones_like(U), Y, cvs, [0] * ny, [0] * ny, [slices] * ny, 2 * n, 1,
                                      "min", dead.astype(float), np.ones((ny, nu)), 1, False)
                assert message == "ok", message
                found[cut] = r
                if cut != "one":
                    found[cut, "delays"] = estdelayon(U, names, Y, cvs, [slices] * ny, [0] * ny, 1, None, False)[1]
        finally:
            logger.enable("Qandrix")
        out.append(found)
    return out


# A single excluded sample costs the information of one sample: the filter runs on across it, the
# equations after it start once their lags lie past it, and the pieces keep the weights of the
# unbroken record. Restarting at every gap moved these gains by up to 3.5 % and tripled CVError.
@pytest.mark.parametrize("cut, p90, largest", [("one", 0.5, 2.0), ("three", 0.8, 4.0)])
def test_single_excluded_samples_leave_the_model_of_the_whole_record(historian_results, cut, p90, largest):
    change = np.concatenate([100 * np.abs(r[cut]["Gain"] - r["none"]["Gain"]).ravel() / np.abs(r["true"]).ravel()
                             for r in historian_results])
    assert np.percentile(change, 90) <= p90 and change.max() <= largest
    ratio = np.concatenate([r[cut]["CVError"] / r["none"]["CVError"] for r in historian_results])
    assert ratio.max() <= 1.25


def test_single_excluded_samples_leave_the_delays(historian_results):
    moved = sum((np.abs(r["three", "delays"] - r["none", "delays"]) > 1).sum() for r in historian_results)
    assert moved <= 1


@pytest.mark.parametrize("slices, Tfactor, quoted", [
    (AROUND_SHORT, 1, "samples 3101 to 3199"),
    ([[3000, 3100], [3200, 3600], [3700, 3750], [3900, 4000]], 1, "samples 3101 to 3199, 3601 to 3699"),
    # Named at the user's rate: rows 1551 .. 1599 of the data down-sampled by 2.
    (AROUND_SHORT, 2, "samples 3101 to 3197"),
])
def test_stretches_too_short_to_use_are_warned_about(record, slices, Tfactor, quoted):
    U, Y = record
    expected = [f"CV 1 'Y': {quoted} are left out although CVslice keeps them: a usable stretch needs at least 143 samples"]
    for call in (identify, delays):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert call(U, Y, [slices], Tfactor)[0] == "ok"
        assert [str(w.message) for w in caught if "left out although" in str(w.message)] == expected
        assert all(w.category is RuntimeWarning for w in caught if "left out although" in str(w.message))


def short_plant(seed, n=867):
    """Three GBN MVs (switching with probability 1/12) and three CVs of first-order pairs with poles
    0.85 .. 0.97 and dead times 1 .. 5, with a little coloured noise."""
    rng = np.random.default_rng(seed)
    U = np.where(np.cumsum(rng.random((n, 3)) < 1 / 12, axis=0) % 2 == 0, 1.0, -1.0)
    delay = rng.integers(1, 6, size=(3, 3)).astype(float)
    Y = np.zeros((n, 3))
    for k in range(3):
        for j in range(3):
            a, d = rng.uniform(0.85, 0.97), int(delay[k, j])
            Y[:, k] += signal.lfilter([0, rng.uniform(-2, 2) * (1 - a)], [1, -a], np.r_[np.zeros(d), U[: n - d, j]])
        Y[:, k] += 0.006 * Y[:, k].std() * signal.lfilter([1], [1, -0.8], rng.standard_normal(n))
    return U, Y, delay


def grades(U, Y, delay, slices):
    logger.disable("Qandrix")
    try:
        message, r = quellant(U, ["A", "B", "C"], np.ones_like(U), Y, ["X", "Y", "Z"], [0] * 3, [0] * 3, slices,
                              2 * len(U), 1, "min", delay.copy(), np.ones((3, 3)), 1, False)
    finally:
        logger.enable("Qandrix")
    assert message == "ok", message
    return r["Grade"]


def test_one_excluded_sample_keeps_the_grades_of_short_records():
    changed = 0
    for seed in range(8):
        U, Y, delay = short_plant(seed)
        changed += (grades(U, Y, delay, [[[-1, -1]]] * 3) != grades(U, Y, delay, [[[434, 434]]] * 3)).sum()
    assert changed <= 2


def plant_cvs(U, ny, seed=5):
    """ny CVs of the plant of `record` driven by U, each with noise of its own."""
    rng = np.random.default_rng(seed)
    y = np.zeros(len(U))
    for j, (tau, dead) in enumerate([(12.0, 4), (25.0, 10)]):
        a = np.exp(-1 / tau)
        y += signal.lfilter([0, GAINS[0, j] * (1 - a)], [1, -a], np.r_[np.zeros(dead), U[: len(U) - dead, j]])
    return np.column_stack([50.0 + y + 0.05 * rng.standard_normal(len(U)) for _ in range(ny)])


@pytest.mark.parametrize("still, text", [
    # MV B moves only inside the stretch that CV 2 excludes: CV 2 is identified without it.
    ((1,), "MV 'B' (almost) constant within the usable data of CV 2 'Z': its model leaves it out"),
    # Neither MV moves inside CV 2's usable data: refused before any work, naming both.
    ((0, 1), "ValueError: CV 2 'Z': MV 'A', MV 'B' (almost) constant within the usable data of this CV"),
])
def test_an_mv_still_in_one_cvs_data_costs_that_cv_the_mv(record, still, text):
    U = record[0].copy()
    for j in still:
        U[:, j] = 0.5
        U[3000:3600, j] = record[0][3000:3600, j]
    Y = plant_cvs(U, 2)
    slices = [[[-1, -1]], [[2990, 3700]]]
    if len(still) > 1:
        message, result = identify(U, Y, slices, names=TWO_CVS)
        assert result is None and text in message
        with pytest.raises(ValueError) as caught:
            delays(U, Y, slices, names=TWO_CVS)
        assert str(caught.value).startswith(text.replace("ValueError: ", ""))
        return
    with pytest.warns(RuntimeWarning, match=re.escape(text.split(":")[0])):
        assert delays(U, Y, slices, names=TWO_CVS)[0] == "ok"
    with pytest.warns(RuntimeWarning, match=re.escape(text)):
        message, result = identify(U, Y, slices, names=TWO_CVS)
    assert message == "ok"
    assert result["Grade"][1, 1] == " " and result["Gain"][1, 1] == 0.0 and not result["BND"][:, 3].any()
    np.testing.assert_allclose(result["Gain"][:, 0], GAINS[0, 0], rtol=0.03)
    assert np.isfinite(result["STDu"]).all() and np.isfinite(result["CVError"]).all()


def test_both_drivers_screen_every_cv_before_any_cvs_work(record):
    """CV 1 keeps 700 usable samples, in which MV B stands still; MV B moves only where CV 2
    excludes. Per CV the few-samples warning, then the MV left out: all before the first CV's work."""
    U = record[0].copy()
    U[:, 1] = 0.5
    U[3000:3600, 1] = record[0][3000:3600, 1]
    Y = plant_cvs(U, 2)
    slices = [[[1, 7300]], [[2990, 3700]]]
    for call in (delays, lambda *args, **kwargs: identify(*args, **kwargs, quiet=False)):
        seen = []
        sink = logger.add(lambda message: seen.append(message.record["message"]), level="DEBUG")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("always")
                warnings.showwarning = lambda message, *args, **kwargs: seen.append(str(message))
                assert call(U, Y, slices, names=TWO_CVS)[0] == "ok"
        finally:
            logger.remove(sink)
        expected = ["CV 1 'Y' has 700 usable samples", "MV 'B' (almost) constant within the usable data of CV 1 'Y':",
                    "MV 'B' (almost) constant within the usable data of CV 2 'Z':", "Starting sequential execution"]
        assert [text[:len(start)] for text, start in zip(seen, expected)] == expected


def nan_at(array, column, row):
    array = array.copy()
    array[row, column] = np.nan
    return array


@pytest.mark.parametrize("case", ["mv dropped by down-sampling", "cv dropped by down-sampling", "mv a cv does not use"])
def test_numbers_missing_where_no_cv_reads_them(record, case):
    U = record[0]
    Y = plant_cvs(U, 2)
    slices, Tfactor, expect = [[[-1, -1]], [[-1, -1]]], 2, None
    if case == "mv dropped by down-sampling":
        bad_U, bad_Y = nan_at(U, 0, 3001), Y  # sample 3002: rows 0, 2, 4, ... are kept
    elif case == "cv dropped by down-sampling":
        bad_U, bad_Y = U, nan_at(Y, 1, 5001)
    else:  # CV 1 leaves MV B out, CV 2 excludes the sample
        bad_U, bad_Y = nan_at(U, 1, 2000), Y
        slices, Tfactor, expect = [[[-1, -1]], [[1900, 2100]]], 1, np.array([[1.0, 0.0], [1.0, 1.0]])
    logger.disable("Qandrix")
    try:
        runs = [quellant(u, ["A", "B"], np.ones_like(u), y, list(TWO_CVS), [0, 0], [0, 0], slices, 2 * N, 1, "min",
                         np.tile([4.0, 10.0], (2, 1)), np.ones((2, 2)) if expect is None else expect, Tfactor,
                         expect is not None) for u, y in ((U, Y), (bad_U, bad_Y))]
    finally:
        logger.enable("Qandrix")
    (message, clean), (bad_message, bad) = runs
    assert message == bad_message == "ok"
    for key in ("A", "B", "C", "D", "Gain", "FRQ", "BND", "Grade"):
        np.testing.assert_allclose(bad[key], clean[key], rtol=1e-12, err_msg=key) if key != "Grade" else \
            np.testing.assert_array_equal(bad[key], clean[key])
    np.testing.assert_allclose(bad["CVError"], clean["CVError"], rtol=0.1)


def with_nan(record, slices):
    """Two CVs whose first has no number in its excluded stretches (the rows before a -1)."""
    U, Y = corrupt(record)
    for start, end in slices:
        if start == -1:
            break
        Y[start - 1:end, 0] = np.nan
    return U, Y


# A NaN-run detector hands each CV's stretches over as a k x 2 array.
@pytest.mark.parametrize("entry, listed, Tfactor", [
    (np.array(TWO), TWO, 2),
    (np.array(MIDDLE, dtype=float), MIDDLE, 3),
    (np.array(MIDDLE + [[-1, -1]], dtype=np.int32), MIDDLE + [[-1, -1]], 2),
    (np.zeros((0, 2), dtype=np.int64), [[-1, -1]], 2),
])
def test_slices_as_arrays_give_the_results_of_lists(record, entry, listed, Tfactor):
    U, Y = with_nan(record, listed)
    message, given = identify(U, Y, [entry, [[-1, -1]]], Tfactor, TWO_CVS)
    message_listed, expected = identify(U, Y, [listed, [[-1, -1]]], Tfactor, TWO_CVS)
    assert message == message_listed == "ok"
    assert [key for key in expected if not same(given[key], expected[key])] == []
    assert same(delays(U, Y, [entry, [[-1, -1]]], Tfactor, TWO_CVS)[1],
                delays(U, Y, [listed, [[-1, -1]]], Tfactor, TWO_CVS)[1])


@pytest.mark.parametrize("entry, Tfactor, error, text", [
    (np.array([3000, 3600]), 2, AssertionError, "CVslice entry must be a matrix of [start, end] rows"),
    (np.array([[3000, 3600, 3700]]), 1, AssertionError, "CVslice entry must have two columns"),
    (np.zeros((0, 3)), 2, AssertionError, "CVslice entry must have two columns"),
    ([3000, 3600], 1, AssertionError, "CVslice entry must be a matrix of [start, end] rows"),
    ([], 2, AssertionError, "CVslice entry must be a matrix of [start, end] rows ([[-1, -1]] for none)"),
    (5, 2, ValueError, "CVslice entry must be a list of [start, end] intervals or a k x 2 array, not int"),
    ([[3000, 3600, 3700]], 2, ValueError, "each CVslice interval must contain two indexes, got [3000, 3600, 3700]"),
    ([[3000, np.nan]], 1, ValueError, "CVslice entry: cannot convert float NaN to integer"),
])
def test_refused_slices_name_the_cv(record, entry, Tfactor, error, text):
    U, Y = corrupt(record)
    slices = [[[-1, -1]], entry]
    message, result = identify(U, Y, slices, Tfactor, TWO_CVS)
    assert result is None and f"{error.__name__}: CV 2 'Z': {text}" in message
    with pytest.raises(error) as caught:
        delays(U, Y, slices, Tfactor, TWO_CVS)
    assert str(caught.value).startswith(f"CV 2 'Z': {text}")
    with pytest.raises(error) as caught:
        delays(U, Y, slices, Tfactor, ["Y"])
    assert str(caught.value).startswith(f"CV 2: {text}")


IGNORED = "a row starting with -1 ends the CV's CVslice list, so these rows after it are ignored and exclude nothing"


# Rows after the -1 row stay ignored; those that hold an interval are quoted as given, at the rate
# of the data. Rows that start with -1 after it need no word.
@pytest.mark.parametrize("first, in_force, second, Tfactor, quoted", [
    ([[-1, -1], [1, 10000]], [[-1, -1]], [[-1, -1], [-1, -1]], 1, "[1, 10000]"),
    (MIDDLE + [[-1, -1], [5001, 5200], [-1, -1], [7001, 7100]], MIDDLE, [[-1, 5]], 2, "[5001, 5200], [7001, 7100]"),
    (np.array([[-1, -1], [4001, 4500]]), [[-1, -1]], [[-1, -1], [-1, 300]], 3, "[4001, 4500]"),
])
def test_rows_after_the_end_are_warned_about(record, first, in_force, second, Tfactor, quoted):
    U, Y = corrupt(record)
    for call in (identify, delays):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            message, result = call(U, Y, [first, second], Tfactor, TWO_CVS)
        assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [f"CV 1 'Y': {IGNORED}: {quoted}"]
        expected_message, expected = call(U, Y, [in_force, second], Tfactor, TWO_CVS)
        assert message == expected_message == "ok"
        if call is identify:
            assert [key for key in expected if not same(result[key], expected[key])] == []
        else:
            assert same(result, expected)


def test_ignored_rows_warned_as_errors(record):
    U, Y = corrupt(record)
    slices = [[[-1, -1]], [[-1, -1], [1, 10000]]]
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        message, result = identify(U, Y, slices, 2, TWO_CVS)
        assert result is None and f"RuntimeWarning: CV 2 'Z': {IGNORED}: [1, 10000]" in message
        with pytest.raises(RuntimeWarning, match=r"^CV 2: a row starting with -1"):
            delays(U, Y, slices, 2, ["Y"])


@pytest.mark.parametrize("slices, trials, few", [
    # 300 usable samples of 8000: the short ladder, and a warning from both drivers.
    ([[1, 3000], [3301, N]], 13, True),
    # 1500 usable samples: the middle ladder, and enough data for the estimates.
    ([[1, 3000], [4501, N]], 15, False),
])
def test_a_cv_is_tested_and_warned_by_the_samples_it_has(record, slices, trials, few):
    U = record[0]
    Y = plant_cvs(U, 1)
    lines = []
    sink = logger.add(lambda message: lines.append(str(message)), level="DEBUG")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert delays(U, Y, [slices])[0] == "ok"
            assert identify(U, Y, [slices])[0] == "ok"
    finally:
        logger.remove(sink)
    assert sum(" and Delay " in line for line in lines) == trials
    texts = [str(w.message) for w in caught if "usable samples, fewer than the 1000" in str(w.message)]
    assert texts == (["CV 1 'Y' has 300 usable samples, fewer than the 1000 its estimates need: its delays, "
                      "gains and grades may be far off whatever they show"] * 2 if few else [])


# A fractional bound counts, at a down-sampling factor, as the down-sampled sample that holds it
# (ceil(v / factor)), and at factor 1 as its whole part: both drivers read the usable data of the
# whole-number bounds the rule gives, and say how many samples that is.
@pytest.mark.parametrize("given, whole, Tfactor, usable", [
    ([[1, 2999.5], [4200.3, N]], [[1, 2999], [4201, N]], 2, 600),
    ([[1, 3000.9], [4200.0, N]], [[1, 3001], [4200, N]], 2, 598),
    ([[1, 2999.5], [3600.3, N]], [[1, 2999], [3600, N]], 1, 600),
])
def test_fractional_bounds_give_both_drivers_the_same_usable_data(record, given, whole, Tfactor, usable):
    U = record[0]
    Y = plant_cvs(U, 1)
    few = f"CV 1 'Y' has {usable} usable samples, fewer than the 1000"
    results = {}
    logger.disable("Qandrix")
    try:
        for call in (identify, delays):
            for slices in (given, whole):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    message, results[call, slices is given] = call(U, Y, [slices], Tfactor)
                assert message == "ok"
                assert [str(w.message)[:len(few)] for w in caught if "usable samples" in str(w.message)] == [few]
    finally:
        logger.enable("Qandrix")
    assert same(results[delays, True], results[delays, False])
    # The simulation check reads the rows of the usable samples the identification read.
    expected = results[identify, False]
    assert [key for key, value in results[identify, True].items() if not same(value, expected[key])] == []


def test_an_mv_a_cv_leaves_out_may_stand_still_in_its_data(record):
    # CV 2 does not use MV B, which does not move inside CV 2's usable data: its deviation there is
    # zero and scales nothing.
    U = record[0].copy()
    U[:, 1] = 0.5
    U[3000:3600, 1] = record[0][3000:3600, 1]
    Y = plant_cvs(U, 2)
    logger.disable("Qandrix")
    try:
        message, r = quellant(U, ["A", "B"], np.ones_like(U), Y, list(TWO_CVS), [0, 0], [0, 0],
                              [[[-1, -1]], [[2990, 3700]]], 2 * N, 1, "min", np.tile([4.0, 10.0], (2, 1)),
                              np.array([[1.0, 1.0], [1.0, 0.0]]), 1, True)
    finally:
        logger.enable("Qandrix")
    assert message == "ok"
    for key in ("B", "D", "Gain", "FRQ", "BND", "CVsim", "CVError"):
        assert np.isfinite(r[key]).all(), key
    assert r["Gain"][1, 1] == 0.0 and r["Grade"][1, 1] == " "


def still_b(U):
    """MV B at 0.5 but for the moves of samples 3001 to 3600 and one stretch at 0.7 (samples 3651 to
    3700), two changes that leave it still by the data check's rule in every usable data that holds them."""
    U = U.copy()
    U[:, 1] = 0.5
    U[3000:3600, 1] = np.where(np.arange(600) % 50 < 25, 1.0, -1.0)
    U[3650:3700, 1] = 0.7
    return U


MV_DATA = {"moving": lambda U: U, "B still": still_b, "B not a number": lambda U: nan_at(U, 1, 4000)}
SLICES_2 = [[[-1, -1]], [[2990, 3700]]]


def usable_rows(slices, n):
    """0-based rows of one CV's usable data (every stretch left here is longer than 141 samples)."""
    keep = np.ones(n, bool)
    for start, end in slices:
        if start == -1:
            break
        keep[start - 1:end] = False
    return np.flatnonzero(keep)


def identify_cvs(U, slices, expect=None):
    """quellant on CVs of the plant of `record`, one per entry of `slices`; Expect None: use_expect off."""
    ny = len(slices)
    Y = plant_cvs(np.nan_to_num(U, nan=0.5), ny)
    logger.disable("Qandrix")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            message, result = quellant(U, ["A", "B"], np.ones_like(U), Y, list(TWO_CVS[:ny]), [0] * ny, [0] * ny,
                                       slices, 2 * N, 1, "min", np.tile([4.0, 10.0], (ny, 1)),
                                       np.ones((ny, 2)) if expect is None else np.array(expect, float), 1,
                                       expect is not None)
    finally:
        logger.enable("Qandrix")
    assert message == "ok", message
    return result


# Per case: the MV data, each CV's slices, Expect (None: use_expect off) and, per MV, the CVs whose
# moments over their usable samples MeanU and STDu average (none: NaN).
@pytest.mark.parametrize("mv_data, slices, expect, averaged", [
    # One CV: its own moments, those of an MV its model leaves out included.
    ("B still", [[[2990, 3700]]], None, [[0], [0]]),
    ("B not a number", [[[-1, -1]]], [[1, 0]], [[0], []]),
    # An MV left out of every CV scales no model: the CVs' own moments, here different ones.
    ("B still", [[[2990, 3700]], [[2900, 3650]]], None, [[0, 1], [0, 1]]),
    # An MV still in CV 2's usable data gives CV 2 no moment, whether Expect or the data leave it out.
    ("B still", SLICES_2, [[1, 1], [1, 0]], [[0, 1], [0]]),
    ("B still", SLICES_2, None, [[0, 1], [0]]),
    # An MV that moves in a CV's usable data counts there, though Expect leaves it out of the model.
    ("moving", SLICES_2, [[1, 1], [1, 0]], [[0, 1], [0, 1]]),
], ids=["one CV, left out", "one CV, no numbers", "left out of every CV", "expect 0, still",
        "left out, still", "expect 0, moving"])
def test_combined_mv_moments(record, mv_data, slices, expect, averaged):
    U = MV_DATA[mv_data](record[0])
    r = identify_cvs(U, slices, expect)
    rows = [usable_rows(cv_slices, N) for cv_slices in slices]
    for moment, key in ((np.mean, "MeanU"), (np.std, "STDu")):
        expected = [np.mean([moment(U[rows[k], j]) for k in cvs]) if cvs else np.nan for j, cvs in enumerate(averaged)]
        np.testing.assert_allclose(r[key], expected, rtol=1e-12, atol=1e-15, err_msg=key)
    for key in ("A", "B", "C", "D", "FRQ", "BND", "BNDF", "STP", "Gain", "Gain_n", "CVsim", "CVError"):
        assert np.isfinite(r[key]).all(), key
    # Gain_n is Gain scaled by STDu and STDy, and zero for an MV that no CV's model uses.
    used = (r["Grade"] != " ").any(axis=0)
    np.testing.assert_allclose(r["Gain_n"][:, used], r["Gain"][:, used] * r["STDu"][used] / r["STDy"][:, None],
                               rtol=1e-12, atol=0)
    assert not r["Gain_n"][:, ~used].any() and not r["B"][:, ~used].any()


def test_a_still_mv_left_out_by_expect_or_by_the_data_gives_the_same_results(record):
    U = still_b(record[0])
    by_expect = identify_cvs(U, SLICES_2, [[1, 1], [1, 0]])
    by_data = identify_cvs(U, SLICES_2)
    assert [key for key in by_data if not same(by_expect[key], by_data[key])] == ["Expect", "use_expect"]
