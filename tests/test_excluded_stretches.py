"""Excluded stretches of a CV (CVslice) in the identification (quellant) and the delay estimation
(felkrist): what they hold never reaches a result, a gap costs no more than the data it removes,
and values that are not numbers are refused only where a CV uses them, naming tag, sample and CV.
A CV's stretches may come as an array at any down-sampling factor, refusals of an entry name the
CV, and rows after the -1 row that ends a CV's list are warned about."""

import warnings

import numpy as np
import pytest
from loguru import logger
from scipy import signal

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


def identify(U, Y, slices, Tfactor=1, names=("Y",)):
    ny = Y.shape[1]
    logger.disable("Qandrix")
    try:
        return quellant(U, ["A", "B"], np.ones_like(U), Y, list(names), [0] * ny, [0] * ny, slices, 2 * N, 1, "min",
                        np.tile([4.0, 10.0], (ny, 1)), np.ones((ny, 2)), Tfactor, False)
    finally:
        logger.enable("Qandrix")


def delays(U, Y, slices, Tfactor=1, names=("Y",)):
    ny = Y.shape[1]
    return estdelayon(U, ["A", "B"], Y, list(names), slices, [0] * ny, Tfactor, np.ones((ny, 2)), False)


def same(a, b):
    if isinstance(a, np.ndarray) and a.dtype.kind in "fc":
        return np.array_equal(a, b, equal_nan=True)
    return np.array_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object))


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
