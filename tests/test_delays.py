"""Delay estimation: estdelayon of Qandrix.felkrist and its one-test function."""

import warnings

import numpy as np
import pytest
from scipy.signal import lfilter

from Qandrix import felkrist
from Qandrix.tools.add_dly import add_dly
from Qandrix.tools.elsmarken import hipass
from Qandrix.tools.irvenmoss import irvenmoss
from Qandrix.tools.ostravel import ostravel
from support.arraylike import KINDS, array_like

LADDER = [1, 3, 5, 7, 9, 11, 13, 15, 18, 22, 28, 32, 40, 50, 65, 80, 100, 120]
TRUE_DELAY = np.array([[40, 40, 40], [65, 65, 65], [3, 18, 28], [1, 5, 9]])
INTEGRATING = [0, 0, 0, 1]


# ---- Oracles: one test from the package's tested leaf functions, selection and refinement ----

def experiments(SlIndk):
    """The usable intervals (0-based [begin, end) rows) grouped into experiments: an interval after
    a gap of at most 30 rows continues the experiment of the one before."""
    groups = []
    for start, end in np.reshape(SlIndk, (-1, 2)):
        if groups and start - groups[-1][-1][1] - 1 <= 30:
            groups[-1].append((start - 1, end))
        else:
            groups.append([(start - 1, end)])
    return groups


def prepared(X, SlSampk, SlIndk, band):
    """X centred and scaled on the usable samples and high-pass filtered over each experiment on
    its own, its gaps filled with the straight line between their neighbours; zero elsewhere."""
    usable = X[SlSampk - 1]
    mean = usable.mean(axis=0)
    std = (usable - mean).std(axis=0)
    scaled = (X - mean) / np.where(std > 0, std, 1.0)
    out = np.zeros_like(X)
    for pieces in experiments(SlIndk):
        first, last = pieces[0][0], pieces[-1][1]
        rows = np.concatenate([np.arange(b, e) for b, e in pieces])
        span = np.column_stack([np.interp(np.arange(first, last), rows, scaled[rows, j]) for j in range(X.shape[1])])
        out[first:last] = hipass(span, band)
    return out


def arx_oracle(Uk, yk, SlIndk, dly, m=30, startup=120):
    """The order-m ARX model of MVs all delayed by dly, by least squares over the equations of every
    usable interval: the first loses the estimator's start-up, one that continues an experiment
    starts once every lag lies inside it, one that starts an experiment has its delayed MVs zero in
    front. Each interval weighs the FFT length of its experiment's span."""
    nu = Uk.shape[1]
    G = 0.0
    for k, pieces in enumerate(experiments(SlIndk)):
        if k == 0:
            pieces[0] = (pieces[0][0] + startup, pieces[0][1])
        span = pieces[-1][1] - pieces[0][0]
        weight = 2.0 ** int(np.ceil(np.log2(span)))
        for i, (begin, end) in enumerate(pieces):
            t = np.arange(begin + (dly if i > 0 else 0) + m, end)
            columns = [yk[t - lag, 0] for lag in range(m + 1)]
            for j in range(nu):
                for lag in range(m + 1):
                    rows = t - dly - lag
                    columns.append(np.where(rows >= begin, Uk[np.maximum(rows, 0), j], 0.0))
            Phi = np.column_stack(columns)
            G = G + weight * Phi.T @ Phi
    v = np.r_[1.0, np.linalg.solve(G[1:, 1:], -G[1:, 0])]
    return v[:m + 1], -v[m + 1:].reshape(nu, m + 1)


def one_test_oracle(dly, y, U, SlSampk, SlIndk):
    """(A, B, ERR) of one trial delay; fewer than two residuals after the skip score 1e5."""
    N, nu = U.shape
    band = felkrist._get_band(N)
    Uk = prepared(U, SlSampk, SlIndk, band)
    yk = prepared(np.reshape(y, (N, 1)), SlSampk, SlIndk, band)
    delays = np.full(nu, dly, dtype=np.int32)
    A, B = arx_oracle(Uk, yk, SlIndk, dly)
    e = (yk[SlSampk - 1] - irvenmoss(A, B, add_dly(Uk, delays))[SlSampk - 1]).ravel()
    start = dly + 99
    if np.any(np.abs(e) > 1e10) or len(e) - start < 2:
        return A, B, 1e5
    return A, B, np.var(e[start:]) * (1 + 0.01 * dly) / np.var(yk[SlSampk - 1])


def choose(errors):
    """Index of the chosen trial, the smallest error; (None, inf) when no error is finite."""
    chosen, err_min = None, np.inf
    for i, err in enumerate(errors):
        if 0.99 * err < err_min:
            chosen = i
            if err < err_min:
                err_min = err
    return chosen, err_min


def extra_delays(steps):
    """Extra delay of every column of a table of step responses."""
    s_all = np.abs(steps)
    extra = np.zeros(steps.shape[1], dtype=int)
    for j in range(steps.shape[1]):
        s, m = s_all[:, j], s_all[:, j].max()
        if not m > 0.15 * s_all.max():
            continue
        p = int(np.argmax(s))
        above = np.flatnonzero(s[:p] > 0.07 * m)
        if p == 0 or len(above) == 0 or above[0] == 0:
            continue
        low = np.flatnonzero(s[:above[0] + 1] <= 0.03 * m)
        if len(low):
            extra[j] = max(low[-1] - 3, 0)
    return extra


def delay_row(trials, integrating):
    """A CV's row from its (dly, A, B, ERR) trials in ladder order."""
    i, _ = choose([t[3] for t in trials])
    dly, A, B, _ = trials[i]
    if integrating:
        return np.full(B.shape[0], dly)
    steps = np.column_stack([lfilter(B[j], A, np.ones(1000)) for j in range(B.shape[0])])
    return np.minimum(dly + extra_delays(steps), 120)


def usable(n, slices=((-1, -1),)):
    return ostravel([[list(s) for s in slices]], 0, n)


# ---- Fixtures ----------------------------------------------------------------------------------

def slow_plant(n, delays, seed, noise=0.01):
    """Second-order responses (double pole 0.94) of steps on every MV, with the given dead times."""
    rng = np.random.default_rng(seed)
    nu = delays.shape[1]
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 60 + 1, nu)), 60, axis=0)[:n]
    Y = np.zeros((n, delays.shape[0]))
    for k in range(delays.shape[0]):
        for j in range(nu):
            Y[:, k] += lfilter([0.0036 * (j + 1)], [1, -1.88, 0.8836], add_dly(U[:, [j]], [delays[k, j]]).ravel())
    return U, Y + noise * rng.standard_normal(Y.shape)


def call(U, Y, **changes):
    ny, nu = Y.shape[1], U.shape[1]
    args = dict(MVdata=U, MVname=[f"MV{j}" for j in range(nu)], CVdata=Y, CVname=[f"CV{k}" for k in range(ny)],
                CVslice=[[[-1, -1]] for _ in range(ny)], CV_INT=[0] * ny, Tfactor=1, Expect=np.ones((ny, nu)),
                use_expect=False)
    args.update(changes)
    return felkrist.estdelayon(**args)


@pytest.fixture(scope="module")
def plant():
    U, Y = slow_plant(6000, TRUE_DELAY, 4)
    message, delay = call(U, Y, CV_INT=INTEGRATING)
    assert message == "ok"
    return U, Y, delay


@pytest.fixture(scope="module")
def short_plant():
    rng = np.random.default_rng(1)
    n = 3000
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 40, 3)), 40, axis=0) + 0.1 * rng.standard_normal((n, 3))
    y = lfilter([0, 0.3], [1, -0.8], U @ [1.0, 2.0, 3.0]) + 0.02 * rng.standard_normal(n)
    return U, y


# ---- Results -----------------------------------------------------------------------------------

def test_known_dead_times(plant):
    _, _, delay = plant
    assert delay.dtype == np.int32 and delay.shape == TRUE_DELAY.shape
    assert np.all(np.abs(delay[:3] - TRUE_DELAY[:3]) <= 2)
    # An integrating CV gets its chosen trial delay on every MV.
    assert len(set(delay[3])) == 1 and delay[3, 0] in LADDER


@pytest.mark.parametrize("slices, dly", [
    (((-1, -1),), 1), (((-1, -1),), 40), (((-1, -1),), 120), (((500, 700), (1500, 1520)), 13),
    # Gaps bridged: one sample, and 30 rows of which 10 a usable stretch too short to keep.
    (((1500, 1500),), 13), (((1200, 1200), (2000, 2009), (2020, 2029)), 40),
])
def test_one_test_matches_leaf_functions(short_plant, slices, dly):
    U, y = short_plant
    SlIndk, SlSampk = usable(len(y), slices)
    A, B, err = one_test_oracle(dly, y, U, SlSampk, SlIndk)
    task = dict(cv_k=2, dly=dly, Y_k_input=y, U_all_input=U, MVIndk=None, SlSampk=SlSampk, SlIndk=SlIndk,
                CV_INT_k=0, delta_progress=1.0)
    cv_k, d, A2, B2, err2 = felkrist._run_test_single_delay_and_single_cv(task)
    assert (cv_k, d) == (2, dly)
    np.testing.assert_allclose(A2, A, rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(B2, B, rtol=1e-8, atol=1e-9)
    assert err2 == pytest.approx(err, rel=1e-8)


@pytest.mark.parametrize("extra, finite", [(0, False), (1, True)])
def test_residual_count(short_plant, extra, finite):
    # dly + 100 usable residuals leave a single one after the skip: no spread to score.
    U, y = short_plant
    dly = 1
    SlIndk, _ = usable(len(y))
    SlSampk = np.arange(len(y) - dly - 99 - extra, len(y) + 1)
    err = felkrist._test_single_delay_and_single_cv(0, dly, y, U, None, SlSampk, SlIndk, 0, 0.0)[4]
    assert (err != 1e5) == finite
    assert err == pytest.approx(one_test_oracle(dly, y, U, SlSampk, SlIndk)[2], rel=1e-8)


@pytest.mark.parametrize("bad", [np.nan, np.inf, 1e300])
def test_sample_numbers_that_are_no_whole_numbers_are_refused(short_plant, bad):
    # Such a value once became a sample number of no meaning, and an error about a sample outside the data.
    U, y = short_plant
    SlIndk, SlSampk = usable(len(y))
    SlSampk = SlSampk.astype(float)
    SlSampk[5] = bad
    with pytest.raises(ValueError, match="SlSampk must hold finite whole numbers"):
        felkrist._test_single_delay_and_single_cv(0, 3, y, U, None, SlSampk, SlIndk, 0, 0.0)


def ladder_trials(U, y):
    SlIndk, SlSampk = usable(len(U))
    return [felkrist._test_single_delay_and_single_cv(0, d, y, U, None, SlSampk, SlIndk, 0, 0.0)[1:] for d in LADDER]


def test_selection_and_refinement_follow_the_tests(plant):
    U, Y, delay = plant
    for k in range(Y.shape[1]):
        np.testing.assert_array_equal(delay[k], delay_row(ladder_trials(U, Y[:, k]), INTEGRATING[k]))


def test_longer_delay_takes_over_without_lowering_the_minimum():
    # An integrating CV returns the chosen trial delay itself: here 15, while 13 has the smallest error.
    U, Y = slow_plant(3000, np.array([[33, 36]]), 1, noise=0.1)
    trials = ladder_trials(U, Y[:, 0])
    errors = [t[3] for t in trials]
    chosen, err_min = choose(errors)
    assert errors[chosen] > 1.004 * err_min and LADDER[chosen] > LADDER[int(np.argmin(errors))]
    assert call(U, Y, CV_INT=[1])[1].tolist() == [[LADDER[chosen]] * 2]


@pytest.mark.parametrize("delays", [(16, 30), (35, 47), (44, 57)])
def test_dead_times_between_trial_delays(delays):
    # The CV's chosen trial delay lies at or below its MVs' dead times, and each MV's step response adds
    # what is left of its own.
    U, Y = slow_plant(4000, np.array([delays]), 2)
    message, delay = call(U, Y)
    assert message == "ok"
    assert np.all(np.abs(delay[0] - delays) <= 2), delay


def test_delays_capped_and_scaled():
    # A dead time of 125 gets the trial delay 100 (or 120) plus the step response's extra delay,
    # capped at 120; with Tfactor 2 the entry counts input samples.
    U, Y = slow_plant(8000, np.array([[125, 125]]), 5)
    message, delay = call(U, Y)
    assert message == "ok" and delay.tolist() == [[120, 120]]
    U2 = np.repeat(U, 2, axis=0)
    Y2 = np.repeat(Y, 2, axis=0)
    assert call(U2, Y2, Tfactor=2)[1].tolist() == [[240, 240]]


@pytest.mark.parametrize("tfactor", [2, 2.9, True + 1])
def test_down_sampling(plant, tfactor):
    U, Y, _ = plant
    U, Y = U[:3001], Y[:, :2][:3001]
    expected = call(U[::2], Y[::2])[1]
    assert call(U, Y, Tfactor=tfactor)[1].tolist() == (2 * expected).tolist()


def test_progress_and_log(recorded):
    progress, lines = recorded
    U, Y = slow_plant(2000, np.array([[5, 9], [3, 3]]), 6)
    assert call(U, Y)[0] == "ok"
    steps = np.diff([0.0] + progress)
    step = 94.0 / (2 * 18)
    np.testing.assert_allclose(steps, [1.0] + [step] * 36 + [2.5, 2.5] + [100.0 - progress[-2]], atol=1e-12)
    assert progress[-1] == 100.0 and progress[-2] == pytest.approx(100.0)
    assert lines[0] == ("INFO", "Starting sequential execution (single process)...")
    starts = [text.split(" (PID ")[0] for level, text in lines if level == "DEBUG"]
    assert starts == [f"Identifying CV {k} and Delay {d}" for k in (1, 2) for d in LADDER]


@pytest.mark.parametrize("n, count", [(999, 13), (1000, 15), (1999, 15), (2000, 18)])
def test_ladder_length(recorded, n, count):
    _, lines = recorded
    U, Y = slow_plant(n, np.array([[5, 5]]), 7)
    message, delay = call(U, Y)
    assert message == "ok" and delay.max() <= 120
    assert sum(level == "DEBUG" for level, _ in lines) == count


def test_no_cv_columns(recorded):
    progress, _ = recorded
    U, _ = slow_plant(600, np.array([[1, 1]]), 8)
    message, delay = call(U, np.zeros((600, 0)))
    assert message == "ok" and delay.shape == (0, 2) and delay.dtype == np.int32
    assert progress == [1.0, 100.0]


# ---- Refusals, checks and failures -------------------------------------------------------------

@pytest.mark.parametrize("n, tfactor, numbers", [(400, 1, (400, 1, 400)), (1200, 3, (1200, 3, 400))])
def test_too_few_samples(recorded, n, tfactor, numbers):
    progress, _ = recorded
    rng = np.random.default_rng(9)
    U, Y = rng.standard_normal((1200, 2)), rng.standard_normal((1200, 1))
    text = "Sample number too small after downsampling (original=%d, factor=%d, remaining=%d)" % numbers
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(U[:n], Y[:n], Tfactor=tfactor)
    assert progress == []
    assert call(U[:401], Y[:401])[0] == "ok"


def test_screening_refusals():
    U, Y = slow_plant(1000, np.array([[1, 1, 1, 1]]), 10)
    constant = U.copy()
    constant[:, :2] = 1.0
    constant[:, 3] = constant[:, 2]
    assert call(constant, Y, MVname=["A", "B", "C", "D"]) == ("MV A B (almost) constant. Deselect it!", None)
    correlated = U.copy()
    correlated[:, 2] = -2 * U[:, 0]
    assert call(correlated, Y, MVname=["A", "B", "C", "D"]) == (
        "MVs A and C (almost) 100% correlated.  Deselect one of them!", None)


@pytest.mark.parametrize("change, error, text", [
    ({"MVname": ("MV0", "MV1")}, TypeError, "Argument 'MVname' has incorrect type (expected list, got tuple)"),
    ({"CVname": np.array(["CV0"])}, TypeError,
     "Argument 'CVname' has incorrect type (expected list, got numpy.ndarray)"),
    ({"CVslice": None}, TypeError, "Argument 'CVslice' has incorrect type (expected list, got NoneType)"),
    ({"Tfactor": "2"}, TypeError, "Argument 'Tfactor' has incorrect type (expected int, got str)"),
    ({"Tfactor": 0.5}, ValueError, "Tfactor must be an integer >= 1"),
    ({"CVdata": np.zeros((599, 1))}, ValueError, "Input and output sample counts must be equal"),
    ({"CVdata": np.zeros(600)}, IndexError,
     "CVdata must be two-dimensional, N x ny (one column per CV), got shape (600,)"),
    ({"CVdata": np.zeros((600, 1, 1))}, ValueError,
     "CVdata must be two-dimensional, N x ny (one column per CV), got shape (600, 1, 1)"),
    ({"MVdata": np.zeros(600)}, ValueError,
     "MVdata must be two-dimensional, N x nu (one column per MV), got shape (600,)"),
    ({"CV_INT": 0}, TypeError, "CV_INT must hold an entry for each of the columns of CVdata, not int"),
])
def test_argument_errors(change, error, text):
    U, Y = slow_plant(600, np.array([[1, 1]]), 11)
    with pytest.raises(error) as caught:
        call(U, Y, **change)
    assert str(caught.value) == text


NONE = [[-1, -1]]
SMALL = "Sample number too small after downsampling (original=%d, factor=%d, remaining=%d)"


# Two faults at once: the refusal is that of the first the estimation meets. It normalises the
# factor, checks the sample counts, scales every slice entry (above factor 1), refuses 400 samples
# or fewer and reports 1 %; then it reads each CV's slices and CV_INT entry in turn.
@pytest.mark.parametrize("n, change, error, text, progress", [
    (1000, lambda Y: {"CVslice": [NONE, []], "Tfactor": 0}, ValueError, "Tfactor must be an integer >= 1", []),
    (1000, lambda Y: {"CVslice": [NONE], "Tfactor": 0}, ValueError, "Tfactor must be an integer >= 1", []),
    (1000, lambda Y: {"CV_INT": [0], "Tfactor": 0}, ValueError, "Tfactor must be an integer >= 1", []),
    (1000, lambda Y: {"CVslice": [NONE, []], "CVdata": Y[:-1]}, ValueError,
     "Input and output sample counts must be equal", []),
    (400, lambda Y: {"CVslice": [NONE, []]}, ValueError, SMALL % (400, 1, 400), []),
    (1000, lambda Y: {"CVslice": [NONE, []], "Tfactor": 3}, ValueError, SMALL % (1000, 3, 334), []),
    # The scaling compares every bound with 1 before it takes it as a whole number, and scales
    # every entry, also one that no CV reads.
    (1000, lambda Y: {"CVslice": [NONE, [["a", 200]]], "Tfactor": 2}, TypeError,
     "'>=' not supported between instances of 'str' and 'int'", []),
    (1000, lambda Y: {"CVslice": [NONE, NONE, 5], "Tfactor": 2}, ValueError,
     "Each CVslice entry must be a list of intervals", []),
    (1000, lambda Y: {"CVslice": [NONE, []], "CV_INT": [0]}, AssertionError,
     "CV 2 'CV1': CVslice entry must be a matrix of [start, end] rows ([[-1, -1]] for none), got shape (0,)", [1.0]),
])
def test_two_faults_are_refused_in_the_estimations_order(recorded, n, change, error, text, progress):
    U, Y = slow_plant(n, np.array([[1, 1], [2, 2]]), 11)
    with pytest.raises(error) as caught:
        call(U, Y, **change(Y))
    assert str(caught.value) == text
    assert recorded[0] == progress


@pytest.mark.parametrize("kind", KINDS)
def test_array_likes_give_the_delays_of_their_arrays(kind):
    U, Y = slow_plant(1200, np.array([[3, 8], [5, 1]]), 12)
    (message, delay), (expected_message, expected) = (
        call(U, Y, MVdata=array_like(kind, U), CVdata=array_like(kind, Y)), call(U, Y))
    assert message == expected_message == "ok"
    np.testing.assert_array_equal(delay, expected)


# MVname before the screening; the CVs' entries when the record is open (progress 1), as their CVs are read.
@pytest.mark.parametrize("change, text, progress", [
    ({"MVname": ["MV0"]}, "MVname has 1 entry for the 2 columns of MVdata: one each is needed", []),
    ({"CV_INT": [0]}, "CV_INT has 1 entry for the 2 columns of CVdata: one each is needed", [1.0]),
    ({"CVslice": [[[-1, -1]]]}, "CVslice has 1 entry for the 2 columns of CVdata: one each is needed", [1.0]),
])
def test_short_lists_are_refused_before_any_test(recorded, change, text, progress):
    U, Y = slow_plant(600, np.array([[1, 1], [2, 2]]), 11)
    with pytest.raises(IndexError) as caught:
        call(U, Y, **change)
    assert str(caught.value) == text
    assert recorded == (progress, [])


def test_argument_count_and_ignored_arguments():
    U, Y = slow_plant(600, np.array([[3, 5]]), 12)
    base = call(U, Y)[1]
    changed = call(U, Y, CVname=["other"], Expect=np.zeros((1, 2)), use_expect=True, export_file=False, extra=1)
    assert changed[1].tolist() == base.tolist()
    positional = [U, ["a", "b"], Y, ["y"], [[[-1, -1]]], [0], 1, None, False]
    assert felkrist.estdelayon(*positional)[1].tolist() == base.tolist()
    raw = felkrist.estdelayon.__wrapped__
    with pytest.raises(TypeError, match=r"^estdelayon\(\) takes at least 9 positional arguments \(8 given\)$"):
        raw(*positional[:8])
    with pytest.raises(TypeError, match=r"^estdelayon\(\) takes at most 10 positional arguments \(11 given\)$"):
        raw(*positional, False, 1)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        felkrist._run_test_single_delay_and_single_cv(None)


# The truth values are taken before the type tests, even where nothing else reads them.
@pytest.mark.parametrize("change", [{"use_expect": np.array([1, 0])}, {"export_file": np.array([1, 0])}])
def test_truth_values_come_before_the_type_tests(change):
    U, Y = slow_plant(600, np.array([[1, 1]]), 11)
    args = dict(MVdata=U, MVname=("MV0", "MV1"), CVdata=Y, CVname=["CV0"], CVslice=[[[-1, -1]]], CV_INT=[0],
                Tfactor=1, Expect=None, use_expect=False)
    with pytest.raises(ValueError, match="truth value of an array"):
        felkrist.estdelayon.__wrapped__(**{**args, **change})


# CV_INT_k must be an integer, though one delay test does not use it, and it is taken before delta_progress.
@pytest.mark.parametrize("change", [{"CV_INT_k": "0"}, {"CV_INT_k": None, "delta_progress": "fast"}])
def test_one_test_takes_cv_int_k_as_an_integer(short_plant, change):
    U, y = short_plant
    SlIndk, SlSampk = usable(len(y))
    task = dict(cv_k=0, dly=1, Y_k_input=y, U_all_input=U, MVIndk=None, SlSampk=SlSampk, SlIndk=SlIndk, CV_INT_k=0,
                delta_progress=1.0)
    with pytest.raises(TypeError, match=r"^Argument 'CV_INT_k' has incorrect type \(expected int, got "):
        felkrist._test_single_delay_and_single_cv(**{**task, **change})


# Every MV carries the trial delay, which must lie within the data, as the simulation of the trial needs.
@pytest.mark.parametrize("dly", [-1, 3001])
def test_one_test_refuses_a_trial_delay_outside_the_data(short_plant, dly):
    U, y = short_plant
    SlIndk, SlSampk = usable(len(y))
    with pytest.raises(ValueError) as caught:
        felkrist._test_single_delay_and_single_cv(0, dly, y, U, None, SlSampk, SlIndk, 0, 1.0)
    assert str(caught.value) == f"delay 0 ({dly} samples) is outside 0 .. 3000, the number of samples"


def test_failed_test_ends_the_run(recorded):
    progress, lines = recorded
    U, Y = slow_plant(600, np.array([[1, 1], [1, 1]]), 13)
    with pytest.raises(RuntimeError, match=r"^Sequential execution failed\.$") as caught:
        call(U, Y, CV_INT=[0, "x"])
    assert isinstance(caught.value.__cause__, TypeError)
    assert len(progress) == 1 + 13  # CV 1 ran, CV 2 failed before its first test ended
    errors = [text for level, text in lines if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("Sequential execution failed: ") and "CV_INT_k" in errors[0]


# CVname changes no result, so any list will do: a CV that it does not reach is named by its number.
@pytest.mark.parametrize("names, flat, label", [
    ([], 1, "CV 2: "),
    (["CV0"], 1, "CV 2: "),
    (["CV0"], 0, "CV 1 'CV0': "),
])
def test_cv_names_of_any_length(names, flat, label):
    U, Y = slow_plant(3000, np.array([[3, 5], [8, 3]]), 14)
    assert call(U, Y, CVname=names)[1].tolist() == call(U, Y)[1].tolist()
    Y[:, flat] = 0.5
    with pytest.raises(RuntimeError, match=r"^Sequential execution failed\.$") as caught:
        call(U, Y, CVname=names)
    assert str(caught.value.__cause__).startswith(label + "The CV does not vary")


def test_cv_flat_on_its_usable_samples_is_named():
    U, Y = slow_plant(3000, np.array([[3, 3], [3, 3]]), 14)
    Y[:2000, 1] = 0.5
    with pytest.raises(RuntimeError, match=r"^Sequential execution failed\.$") as caught:
        call(U, Y, CVslice=[[[-1, -1]], [[2001, 3000]]])
    assert isinstance(caught.value.__cause__, ValueError)
    assert str(caught.value.__cause__).startswith("CV 2 'CV1': The CV does not vary")


def test_warning_exactly_when_no_trial_fits(recorded):
    # An explosive CV: every trial model diverges, and the longest trial delay comes back with a
    # RuntimeWarning that says these delays are no estimates. A CV that fits raises none.
    _, lines = recorded
    rng = np.random.default_rng(3)
    U = rng.standard_normal((2000, 2))
    y = lfilter([1.0], [1, -1.03], rng.standard_normal(2000))
    fitted = lfilter([0, 0.3], [1, -0.8], U @ [1.0, 2.0]) + 0.02 * rng.standard_normal(2000)
    with pytest.warns(RuntimeWarning) as caught:
        message, delay = call(U, np.column_stack([fitted, y]))
    assert message == "ok" and delay[1].tolist() == [120, 120]
    texts = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(texts) == 1 and texts[0].startswith("CV 2 'CV1': no trial delay fitted") and "not estimates" in texts[0]
    assert not [text for level, text in lines if level == "WARNING"]


def test_progress_goes_through_the_module_names(recorded, monkeypatch):
    progress, _ = recorded
    calls = []
    monkeypatch.setattr(felkrist, "pacegauge", lambda percent: calls.append(("set", percent)))
    monkeypatch.setattr(felkrist, "pacegauge_delta", lambda delta: calls.append(("add", delta)))
    U, Y = slow_plant(600, np.array([[3, 5]]), 12)
    assert call(U, Y)[0] == "ok"
    assert calls == [("set", 1.0)] + [("add", 94.0 / 13)] * 13 + [("add", 5.0), ("set", 100.0)]
    calls.clear()
    SlIndk, SlSampk = usable(600)
    felkrist._test_single_delay_and_single_cv(0, 3, Y[:, 0], U, None, SlSampk, SlIndk, 0, 2.5)
    assert calls == [("add", 2.5)]
    assert progress == []
