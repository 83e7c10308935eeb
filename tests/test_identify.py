"""Online identification (Qandrix.quellant) on simulated plant tests with known transfer functions."""

import io
import types
from contextlib import redirect_stdout

import numpy as np
import pytest
from scipy import signal

from Qandrix import felkrist, pacegauge
from Qandrix import quellant as ql
from support.arraylike import KINDS, array_like
from support.plant import PAIRS, TRUE_DELAY, TRUE_GAIN, gbn, pair_response

RESULT_KEYS = [
    "A", "B", "C", "D", "ORDS", "MeanU", "MeanY", "STDu", "STDy", "NewMVsize", "STP", "FRQ", "BND", "BNDF", "w",
    "Gain", "Grade", "GradeF", "CVsim", "CVError", "CVLGTH", "LGTHmax", "Gain_n", "MVname", "CVname", "CV_INT",
    "CV_MVVALV", "Delay", "Expect", "Tident", "Tunit", "Tfactor", "use_expect",
]

def arguments(U, Y, **changes):
    """quellant's arguments for a plant test; delays come as floats, as hosts often pass them."""
    ny, nu = Y.shape[1], U.shape[1]
    args = dict(
        MVdata=U, MVname=[f"MV{j}" for j in range(nu)], MVsize=np.ones_like(U), CVdata=Y,
        CVname=[f"CV{k}" for k in range(ny)], CV_INT=[0] * ny, CV_MVVALV=[0] * ny,
        CVslice=[[[-1, -1]] for _ in range(ny)], Ntest=8000, Tident=1, Tunit="min",
        Delay=TRUE_DELAY.copy() if (ny, nu) == (2, 3) else np.ones((ny, nu)), Expect=np.ones((ny, nu)), Tfactor=1,
        use_expect=False,
    )
    args.update(changes)
    return args


@pytest.fixture(scope="module")
def identified(plant_test):
    U, Y = plant_test
    args = arguments(U, Y)
    message, result = ql.quellant(**args)
    assert message == "ok"
    return args, result


# The high-pass band of a record of n samples, under each name the drivers bind it.
@pytest.mark.parametrize("band", [ql._get_band_1, ql._get_band_2, felkrist._get_band], ids=lambda f: f.__name__)
def test_band(band):
    assert [band(n) for n in (10000, 10001, 20000, 20001, 40000, 40001, 40001.7)] == [
        0.001, 0.0005, 0.0005, 0.0003, 0.0003, 0.0001, 0.0001]


def test_grid():
    w = ql._get_frequency_w()
    expected = np.concatenate([np.pi * np.linspace(1e-6, 1, 100), np.pi * np.logspace(-4, 0, 75)])
    np.testing.assert_allclose(w, expected, rtol=1e-14)
    assert w[99] == w[174] == np.pi


def test_result_mapping(identified):
    args, r = identified
    assert list(r) == RESULT_KEYS
    n = int(r["ORDS"].sum())
    shapes = {"A": (n, n), "B": (n, 3), "C": (2, n), "D": (2, 3), "STP": (6000, 6), "FRQ": (175, 6),
              "BND": (175, 6), "BNDF": (175, 6), "w": (175,), "Gain": (2, 3), "Grade": (2, 3), "CVsim": (10000, 2),
              "CVError": (2,), "CVLGTH": (2,), "LGTHmax": (1,), "Gain_n": (2, 3)}
    assert {k: r[k].shape for k in shapes} == shapes
    assert r["Grade"].dtype == np.dtype("<U1")
    for key in ("MVname", "CVname", "CV_INT", "CV_MVVALV", "Delay", "Expect"):
        assert r[key] is args[key]
    assert (r["Tident"], r["Tunit"], r["Tfactor"], r["use_expect"]) == (1, "min", 1, False)
    np.testing.assert_array_equal(r["NewMVsize"], -1.0)
    np.testing.assert_array_equal(r["LGTHmax"], [100.0])
    np.testing.assert_allclose(r["Gain_n"], r["Gain"] * r["STDu"] / r["STDy"][:, None], rtol=1e-10)
    # Rows 173 and 174 both lie at pi, below the weighting floor.
    np.testing.assert_array_equal(r["BND"][174], r["BND"][173])
    assert np.all(r["CVLGTH"] >= 20.0)


def test_known_plant(identified):
    _, r = identified
    present = TRUE_GAIN != 0
    np.testing.assert_allclose(r["Gain"][present], TRUE_GAIN[present], rtol=0.08)
    assert np.all(np.abs(r["Gain"][~present]) < 0.05)
    assert set(r["Grade"][present]) <= {"A", "B"}
    for (k, j), (gain, taus, d) in PAIRS.items():
        true_step = pair_response(np.ones(400), gain, taus, d)
        step = r["STP"][:400, k * 3 + j]
        assert np.abs(step - true_step).max() < 0.1 * abs(gain)
        assert np.all(step[:d] == 0.0)
        assert r["STP"][-1, k * 3 + j] == pytest.approx(r["Gain"][k, j], rel=1e-6)
    assert np.all(r["CVError"] < 25.0)


def test_progress_and_log(plant_test, recorded):
    U, Y = plant_test
    progress, lines = recorded
    assert ql.quellant(**arguments(U, Y))[0] == "ok"
    assert progress == [0.0, 1.0, 50.0, 99.0, 100.0, 100.0]
    assert ("INFO", "Starting sequential execution (single process)...") in lines
    starts = [text for level, text in lines if level == "DEBUG" and text.startswith("Identifying CV ")]
    assert [s.split(" (PID ")[0] for s in starts] == ["Identifying CV 1", "Identifying CV 2"]
    assert all(s.endswith(")...") for s in starts)


def test_down_sampling_keeps_gains(plant_test, identified):
    U, Y = plant_test
    message, r2 = ql.quellant(**arguments(U, Y, Tfactor=2.0))
    assert message == "ok" and r2["Tfactor"] == 2
    r1 = identified[1]
    np.testing.assert_allclose(r2["Gain"], r1["Gain"], atol=0.05)
    assert np.abs(r2["STP"] - r1["STP"]).max() < 0.2
    np.testing.assert_array_equal(r2["w"], r1["w"])
    assert r2["CVsim"].shape == (10000, 2)


def test_cv_unit_changes_only_its_scale(plant_test, identified):
    """Dither and models follow the CV's scaled data, so a CV in other units gives the same model."""
    U, Y = plant_test
    Y2 = Y.copy()
    Y2[:, 0] *= 1024.0
    message, r2 = ql.quellant(**arguments(U, Y2))
    r1 = identified[1]
    np.testing.assert_allclose(r2["Gain"][0], 1024.0 * r1["Gain"][0], rtol=1e-9)
    np.testing.assert_allclose(r2["Gain"][1], r1["Gain"][1], rtol=1e-9)
    np.testing.assert_array_equal(r2["Grade"], r1["Grade"])


def test_integrating_cv_gives_rate_model(plant_test):
    U, Y = plant_test
    n = U.shape[0]
    rate = pair_response(U[:, 0], 0.02, [10.0], 4)  # d(level)/dt = 0.02 / (10 s + 1) u
    level = np.cumsum(rate) + 0.01 * np.random.default_rng(5).standard_normal(n)
    Yi = np.column_stack([Y[:, 0], level])
    delay = np.array([[5, 9, 1], [4, 1, 1]], dtype=float)
    message, r = ql.quellant(**arguments(U, Yi, CV_INT=[0, 1], Delay=delay))
    assert message == "ok"
    assert r["Gain"][1, 0] == pytest.approx(0.02, rel=0.2)
    assert np.all(np.abs(np.linalg.eigvals(r["A"])) < 1.0)
    # CVsim passes the rate model's response through the leaky integrator 1 / (1 - 0.999 q^-1).
    u0 = U[:, 0] - r["MeanU"][0]
    expected = signal.lfilter([1.0], [1.0, -0.999], pair_response(u0, 0.02, [10.0], 4)) + r["MeanY"][1]
    assert np.corrcoef(expected, r["CVsim"][:, 1])[0, 1] > 0.99


def test_valve_cv_settling_at_once(plant_test):
    """A valve position follows its MV at once: no dead time, and the shortest model length."""
    U, Y = plant_test
    valve = 1.5 * U[:, 0] + 0.05 * np.random.default_rng(4).standard_normal(U.shape[0])
    message, r = ql.quellant(**arguments(U, np.column_stack([Y[:, 0], valve]), CV_MVVALV=[0, 1]))
    assert message == "ok"
    np.testing.assert_array_equal(r["Delay"][1], 0.0)
    assert r["Gain"][1, 0] == pytest.approx(1.5, rel=0.01)
    assert r["CVLGTH"][1] == 20.0


@pytest.mark.parametrize("change, text", [
    ({"Ntest": "100"}, "Argument 'Ntest' has incorrect type (expected int, got str)"),
    ({"Tfactor": None}, "Argument 'Tfactor' has incorrect type (expected int, got NoneType)"),
    ({"MVname": ("a", "b", "c")}, "Argument 'MVname' has incorrect type (expected list, got tuple)"),
    ({"CVslice": np.full((1, 4), -1)},
     "Argument 'CVslice' has incorrect type (expected list, got numpy.ndarray)"),
    ({"Tunit": 5}, "Argument 'Tunit' has incorrect type (expected str, got int)"),
])
def test_argument_types(plant_test, change, text):
    U, Y = plant_test
    args = arguments(U, Y, **change)
    with pytest.raises(TypeError) as info:
        ql.quellant(**args)
    assert str(info.value) == text
    np.testing.assert_array_equal(args["Delay"], TRUE_DELAY)


def test_argument_count_and_extra_keywords(plant_test):
    U, Y = plant_test
    positional = list(arguments(U[:400], Y[:400]).values())
    raw = ql.quellant.__wrapped__
    with pytest.raises(TypeError, match=r"^quellant\(\) takes at least 15 positional arguments \(14 given\)$"):
        raw(*positional[:14])
    with pytest.raises(TypeError, match=r"^quellant\(\) takes at most 16 positional arguments \(17 given\)$"):
        raw(*positional, False, 1)
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(*positional, export_file=0, anything_else=3)
    assert result is None and "Sample number too small" in message


@pytest.mark.parametrize("columns, names, text", [
    ("constant", ["FIC101", "P2", "TIC7"], "MV FIC101 TIC7 (almost) constant. Deselect it!"),
    ("correlated", ["P1", "P2", "P3", "P4"], "MVs P1 and P3 P2 and P4 (almost) 100% correlated.  Deselect one of the pair!"),
])
def test_refused_mv_data(plant_test, columns, names, text):
    U, Y = plant_test
    if columns == "constant":
        U = U.copy()
        U[:, 0] = 3.0
        U[:, 2] = 0.0
    else:  # constant MVs take precedence; here only pairs (0, 2) and (1, 3) move together
        U = np.column_stack([U[:, 0], U[:, 1], 2.0 * U[:, 0] + 1.0, -3.0 + U[:, 1]])
    args = arguments(U, Y, MVname=names, Delay=np.full((2, len(names)), 7.0), Expect=np.ones((2, len(names))))
    assert ql.quellant(**args) == (text, None)
    np.testing.assert_array_equal(args["Delay"], 7.0)


@pytest.mark.parametrize("kind", KINDS)
def test_array_likes_give_the_results_of_their_arrays(identified, plant_test, kind):
    U, Y = plant_test
    _, expected = identified
    message, r = ql.quellant(**arguments(U, Y, MVdata=array_like(kind, U), CVdata=array_like(kind, Y)))
    assert message == "ok"
    for key in ("A", "B", "C", "D", "ORDS", "Grade", "Gain", "STP", "BND", "CVsim"):
        np.testing.assert_array_equal(r[key], expected[key], err_msg=key)


@pytest.mark.parametrize("short, text", [
    ("MVname", "MVname has 2 entries for the 3 columns of MVdata: one each is needed"),
    ("CVname", "CVname has 1 entry for the 2 columns of CVdata: one each is needed"),
])
def test_short_name_lists_are_refused_before_any_work(plant_test, recorded, short, text):
    # Refused before the screening (whose refusal texts name the MVs) and before the delays are adjusted.
    U, Y = plant_test
    U = U.copy()
    U[:, 2] = 1.0
    args = arguments(U, Y)
    args[short] = args[short][:-1]
    with pytest.raises(IndexError) as info:
        ql.quellant(**args)
    assert str(info.value) == text
    np.testing.assert_array_equal(args["Delay"], TRUE_DELAY)
    assert recorded == ([], [])


def test_delay_that_cannot_be_adjusted_in_place_is_refused(plant_test):
    U, Y = plant_test
    with pytest.raises(TypeError, match="^Delay must be a NumPy array, which quellant adjusts in place, not list$"):
        ql.quellant(**arguments(U, Y, Delay=TRUE_DELAY.tolist()))


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("change, error, text", [
    (lambda U, Y: {"CVdata": Y[:, 0]}, IndexError,
     "CVdata must be two-dimensional, N x ny (one column per CV), got shape ({N},)"),
    (lambda U, Y: {"MVdata": U[:, 0]}, ValueError,
     "MVdata must be two-dimensional, N x nu (one column per MV), got shape ({N},)"),
    (lambda U, Y: {"Delay": read_only(TRUE_DELAY)}, ValueError,
     "Delay is read-only, but quellant adjusts the delays in place: pass a writeable array"),
    # The delays are adjusted before CV_MVVALV is read.
    (lambda U, Y: {"Delay": read_only(TRUE_DELAY), "CV_MVVALV": [0]}, ValueError,
     "Delay is read-only, but quellant adjusts the delays in place: pass a writeable array"),
    (lambda U, Y: {"Delay": TRUE_DELAY[0].copy()}, IndexError,
     "Delay must have one row per CV and one column per MV (2 x 3), got shape (3,)"),
    (lambda U, Y: {"Delay": TRUE_DELAY[:, :2].copy()}, IndexError,
     "Delay must have one row per CV and one column per MV (2 x 3), got shape (2, 2)"),
    (lambda U, Y: {"CV_MVVALV": [0]}, IndexError,
     "CV_MVVALV has 1 entry for the 2 columns of CVdata: one each is needed"),
])
def test_arguments_refused_in_their_own_terms(plant_test, recorded, change, error, text):
    """Refused before the delays are adjusted in place, naming the argument rather than an index."""
    U, Y = plant_test
    args = arguments(U, Y, **change(U, Y))
    delay = args["Delay"].copy()
    with pytest.raises(error) as info:
        ql.quellant(**args)
    assert str(info.value) == text.format(N=U.shape[0])
    np.testing.assert_array_equal(args["Delay"], delay)
    assert recorded == ([], [])


@pytest.mark.parametrize("change, text", [
    (lambda U, Y: {"CVdata": Y[:, :, None]},
     "ValueError: CVdata must be two-dimensional, N x ny (one column per CV), got shape ({N}, 2, 1)"),
    (lambda U, Y: {"Expect": np.ones(3), "use_expect": True},
     "ValueError: Expect must be two-dimensional, ny x nu (one row per CV, one column per MV), got shape (3,)"),
    (lambda U, Y: {"CV_INT": [0]}, "IndexError: CV_INT has 1 entry for the 2 columns of CVdata: one each is needed"),
    (lambda U, Y: {"CVslice": [[[-1, -1]]]},
     "IndexError: CVslice has 1 entry for the 2 columns of CVdata: one each is needed"),
    (lambda U, Y: {"CVdata": Y[:, :0], "CVname": [], "CV_INT": [], "CV_MVVALV": [], "CVslice": [],
                   "Delay": np.ones((0, 3)), "Expect": np.ones((0, 3))},
     "IndexError: CVdata has no columns: there is no CV to identify"),
])
def test_routine_refusals_name_the_argument(plant_test, change, text):
    U, Y = plant_test
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U, Y, **change(U, Y)))
    assert result is None and message.rstrip().endswith(text.format(N=U.shape[0]))


def test_internal_error_returns_traceback(plant_test, recorded):
    """Delays are adjusted in the caller's array, in its own dtype, before the routine refuses the data."""
    U, Y = plant_test
    progress, _ = recorded
    delay = np.array([[0.0, -3.0, 2.7], [5.0, 6.0, 7.0]])
    args = arguments(U[:400], Y[:400], Delay=delay, CV_MVVALV=[2, 1])
    out = io.StringIO()
    with redirect_stdout(out):
        message, result = ql.quellant(**args)
    assert result is None
    assert "ValueError: Sample number too small after downsampling (original=400, factor=1, remaining=400)" in message
    assert out.getvalue() == "Error in quellant:\n" + message + "\n"
    assert progress == [0.0]
    assert args["Delay"] is delay and delay.dtype == np.float64
    np.testing.assert_array_equal(delay, [[1.0, 1.0, 2.0], [0.0, 0.0, 0.0]])


class TerminalStream(io.TextIOBase):
    """Standard output or error of one terminal: what either writes goes to the same screen."""

    def __init__(self, screen):
        self.screen = screen

    def write(self, text):
        self.screen.append(text)
        return len(text)

    def isatty(self):
        return True


def test_error_starts_a_line_below_the_progress_bar(plant_test):
    U, Y = plant_test
    screen = []
    pacegauge.show_bar(True, TerminalStream(screen))
    try:
        with redirect_stdout(TerminalStream(screen)):
            message, result = ql.quellant(**arguments(U[:400], Y[:400]))
    finally:
        pacegauge.show_bar(False)
    assert result is None
    bar = "[" + "-" * 40 + "]   0.0%"
    assert "".join(screen) == "\r" + bar + "\n" + "Error in quellant:\n" + message + "\n"


@pytest.mark.parametrize("n, change, text", [
    (1000, {"Tfactor": 3}, "ValueError: Sample number too small after downsampling (original=1000, factor=3, "
                           "remaining=334)"),
    (1000, {"Tfactor": 0}, "ValueError: Tfactor must be an integer >= 1"),
    (1000, {"MVsize": np.ones((1000, 2))}, "ValueError: MVsize shape (1000, 2) must equal input shape (1000, 3)"),
    (1000, {"CVdata": np.ones((999, 2))}, "ValueError: Input and output sample counts must be equal"),
])
def test_routine_refusals(plant_test, recorded, n, change, text):
    U, Y = plant_test
    progress, _ = recorded
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U[:n], Y[:n], **change))
    assert result is None and message.rstrip().endswith(text)
    assert progress == ([] if "Tfactor must" in text else [0.0])


NONE = [[-1, -1]]
SLICE_MATRIX = "AssertionError: CV 2 'CV1': CVslice entry must be a matrix of [start, end] rows"


# Two faults at once: the refusal is that of the first the routine meets. It normalises the factor,
# reports 0 %, checks the sample counts and the step sizes, scales every slice entry (above factor 1),
# refuses 400 samples or fewer and reports 1 %; then it reads each CV's row of Expect, slices and
# CV_INT entry in turn.
@pytest.mark.parametrize("n, change, text, progress", [
    (1000, lambda U, Y: {"CV_INT": [0], "Tfactor": 0}, "ValueError: Tfactor must be an integer >= 1", []),
    (1000, lambda U, Y: {"CVslice": [NONE], "Tfactor": 0}, "ValueError: Tfactor must be an integer >= 1", []),
    (1000, lambda U, Y: {"Expect": np.ones(3), "use_expect": True, "Tfactor": 0},
     "ValueError: Tfactor must be an integer >= 1", []),
    (1000, lambda U, Y: {"CV_INT": [0], "CVdata": Y[:-1]}, "ValueError: Input and output sample counts must be equal",
     [0.0]),
    (1000, lambda U, Y: {"CV_INT": [0], "MVsize": np.ones((1000, 2))},
     "ValueError: MVsize shape (1000, 2) must equal input shape (1000, 3)", [0.0]),
    (400, lambda U, Y: {"CV_INT": [0], "CVslice": [NONE, []]},
     "ValueError: Sample number too small after downsampling (original=400, factor=1, remaining=400)", [0.0]),
    (1000, lambda U, Y: {"CVslice": [NONE, []], "Tfactor": 3},
     "ValueError: Sample number too small after downsampling (original=1000, factor=3, remaining=334)", [0.0]),
    # The scaling compares every bound with 1 before it takes it as a whole number, and scales
    # every entry, also one that no CV reads.
    (1000, lambda U, Y: {"CVslice": [NONE, [["a", 200]]], "Tfactor": 2},
     "TypeError: '>=' not supported between instances of 'str' and 'int'", [0.0]),
    (1000, lambda U, Y: {"CVslice": [NONE, NONE, 5], "Tfactor": 2},
     "ValueError: Each CVslice entry must be a list of intervals", [0.0]),
    (1000, lambda U, Y: {"Expect": np.ones((1, 3)), "use_expect": True, "CVslice": [NONE, []]},
     "IndexError: Expect must have one row per CV and one column per MV", [0.0, 1.0]),
    (1000, lambda U, Y: {"CVslice": [NONE, []], "CV_INT": [0]}, SLICE_MATRIX, [0.0, 1.0]),
])
def test_two_faults_are_refused_in_the_routines_order(plant_test, recorded, n, change, text, progress):
    U, Y = plant_test
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U[:n], Y[:n], **change(U[:n], Y[:n])))
    assert result is None
    assert message.rstrip().splitlines()[-1].startswith(text)
    assert recorded[0] == progress


def test_expected_mvs_restrict_the_model(plant_test):
    U, Y = plant_test
    expect = (TRUE_GAIN != 0).astype(float)
    message, r = ql.quellant(**arguments(U, Y, Expect=expect, use_expect=1))
    assert message == "ok" and r["use_expect"] is True
    absent = TRUE_GAIN == 0
    np.testing.assert_array_equal(r["Gain"][absent], 0.0)
    assert set(r["Grade"][absent]) == set(r["GradeF"][absent]) == {" "}
    assert not r["FRQ"][:, absent.ravel()].any() and not r["BND"][:, absent.ravel()].any()
    np.testing.assert_allclose(r["Gain"][~absent], TRUE_GAIN[~absent], rtol=0.08)


def test_failed_cv_ends_the_run(plant_test, recorded):
    U, Y = plant_test
    _, lines = recorded
    Y = Y[:1000].copy()
    Y[:, 1] = 4.0  # a CV that never moves cannot be scaled
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U[:1000], Y))
    assert result is None
    assert "The CV does not vary" in message
    assert "The above exception was the direct cause of the following exception" in message
    assert message.rstrip().endswith("RuntimeError: Sequential execution failed.")
    errors = [text for level, text in lines if level == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("Sequential execution failed: ")
    assert "The CV does not vary" in errors[0]


@pytest.mark.filterwarnings("ignore::scipy.linalg.LinAlgWarning")
def test_too_few_samples_for_any_order():
    """Eight MVs need 189 parameters at order 20; 180 usable samples cannot carry them."""
    rng = np.random.default_rng(2)
    U = np.column_stack([gbn(rng, 450, 5) for _ in range(8)])
    Y = (U @ rng.standard_normal(8))[:, None] + 0.1 * rng.standard_normal((450, 1))
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U, Y, CVslice=[[[1, 270]]]))
    assert result is None
    assert "ValueError: CV 1 'CV0': too few usable samples (180) for an ARX model of order 20 with 8 MVs (189 parameters)" \
        in message


def test_single_cv_task_spreads_results(plant_test):
    U, Y = plant_test
    n = 3000
    task = dict(cv_k=0, Y_k_input=Y[:n, 0], U_all_input=U[:n], Delay_k=np.array([5, 9, 1]),
                MVIndk=np.array([0, 2]), SlSampk=np.arange(1, n + 1), SlIndk=np.array([[1, n]]),
                MVsize=np.ones((n, 3)), CV_INT_k=0, Ntest=4000, delta_progress=49.0)
    result = ql._run_identify_single_cv(types.MappingProxyType(task))
    assert len(result) == 15 and result[0] == 0
    grade, grade_future, non_d, ratio, w, _, Bbjopt, G, bnd, bnd_future = result[5:]
    assert grade[1] == grade_future[1] == " " and grade[0] in "AB"
    assert (non_d[1], ratio[1]) == (1.0, 0.0)
    assert not Bbjopt[1].any() and not G[:, 1].any() and not bnd[:, 1].any() and not bnd_future[:, 1].any()
    assert G.shape == bnd.shape == (175, 3) and G.dtype == np.complex128
    np.testing.assert_array_equal(w, ql._get_frequency_w())
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        ql._run_identify_single_cv(None)
    with pytest.raises(TypeError, match=r"^Argument 'cv_k' has incorrect type \(expected int, got str\)$"):
        ql._identify_single_cv(**{**task, "cv_k": "0"})
    with pytest.raises(TypeError):
        ql._identify_single_cv(**{**task, "delta_progress": "1.0"})


@pytest.mark.parametrize("change, error, text", [
    (lambda task: {"U_all_input": task["U_all_input"][:, 0]}, ValueError,
     r"^not enough values to unpack \(expected 2, got 1\)$"),
    (lambda task: {"Ntest": 2**64}, OverflowError, None),  # a 64-bit integer, though one CV's fit ignores it
    # The step sizes have no effect on one CV's fit, but must have the shape of the MV data.
    (lambda task: {"MVsize": task["MVsize"][:, :2]}, ValueError, r"^CV 1: MVsize must have the shape of the MV data$"),
])
def test_single_cv_task_refusals(plant_test, change, error, text):
    U, Y = plant_test
    n = 3000
    task = dict(cv_k=0, Y_k_input=Y[:n, 0], U_all_input=U[:n], Delay_k=np.array([5, 9, 1]),
                MVIndk=np.array([0, 2]), SlSampk=np.arange(1, n + 1), SlIndk=np.array([[1, n]]),
                MVsize=np.ones((n, 3)), CV_INT_k=0, Ntest=4000, delta_progress=49.0)
    task.update(change(task))
    with pytest.raises(error, match=text):
        ql._identify_single_cv(**task)


def test_test_length_beyond_64_bits_fails_the_routine(plant_test):
    """The routine reads the test length before it refuses the 400 samples."""
    U, Y = plant_test
    with redirect_stdout(io.StringIO()):
        message, result = ql.quellant(**arguments(U[:400], Y[:400], Ntest=2**64))
    assert result is None and message.rstrip().splitlines()[-1].startswith("OverflowError")


def test_export_switch_is_tested_before_the_argument_types(plant_test):
    U, Y = plant_test
    args = arguments(U[:400], Y[:400], MVname=("MV0", "MV1", "MV2"))
    with pytest.raises(ValueError, match="truth value of an array"):
        ql.quellant.__wrapped__(**args, export_file=np.array([1, 0]))


def test_export_on_refused_call(plant_test, tmp_path, monkeypatch):
    U, Y = plant_test
    monkeypatch.chdir(tmp_path)
    U = U.copy()
    U[:, 1] = 0.0
    message, result = ql.quellant(**arguments(U, Y), export_file=True)
    assert (message, result) == ("MV MV1 (almost) constant. Deselect it!", None)
    names = sorted(p.name for p in (tmp_path / "export" / "debug").iterdir())
    assert [n[:11] for n in names] == ["m_quellant_", "p_quellant_"]


def test_one_cv_keeps_its_row_in_every_table(plant_test):
    U, Y = plant_test
    message, r = ql.quellant(**arguments(U[:3000], Y[:3000, :1]))
    assert message == "ok"
    assert {key: r[key].shape for key in ("D", "Gain", "Gain_n", "Grade", "GradeF")} == dict.fromkeys(
        ("D", "Gain", "Gain_n", "Grade", "GradeF"), (1, 3))
    assert r["Grade"].dtype == r["GradeF"].dtype == np.dtype("<U1")


@pytest.mark.parametrize("delay", [5000, -4, np.nan])
def test_delays_of_unused_mvs_are_not_read(plant_test, delay):
    """MV 1 is not in the model: its delay is ignored; on a used MV the same delay is refused."""
    U, Y = plant_test
    n = 2000
    task = dict(cv_k=0, Y_k_input=Y[:n, 0], U_all_input=U[:n], Delay_k=np.array([5.0, 9.0, 1.0]),
                MVIndk=np.array([0, 2]), SlSampk=np.arange(1, n + 1), SlIndk=np.array([[1, n]]),
                MVsize=np.ones((n, 3)), CV_INT_k=0, Ntest=2500, delta_progress=1.0)
    expected = ql._identify_single_cv(**task)
    result = ql._identify_single_cv(**{**task, "Delay_k": np.array([5.0, delay, 1.0])})
    assert result[5].shape == result[6].shape == (3,)
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError):
        ql._identify_single_cv(**{**task, "Delay_k": np.array([5.0, 9.0, delay])})


@pytest.mark.parametrize("delay, text", [
    (6000, "Invalid delay Delay[0,1] = 6000"),  # beyond the step responses
    (5000, "delay 1 (5000 samples) is outside 0 .. 3000"),  # beyond the simulated samples
])
def test_unused_mv_delay_fails_the_post_processing(plant_test, recorded, delay, text):
    """The identification ignores the delay of an MV outside the model, the model's responses do not."""
    U, Y = plant_test
    progress, _ = recorded
    Delay = TRUE_DELAY.copy()
    Delay[0, 1] = delay
    expect = np.ones((2, 3))
    expect[0, 1] = 0.0
    out = io.StringIO()
    with redirect_stdout(out), pytest.raises(ValueError) as caught:
        ql.quellant(**arguments(U[:3000], Y[:3000], Delay=Delay, Expect=expect, use_expect=True))
    assert str(caught.value).startswith(text)
    assert out.getvalue() == "" and progress[-1] == 100.0


def test_progress_goes_through_the_module_names(plant_test, recorded, monkeypatch):
    U, Y = plant_test
    progress, _ = recorded
    calls = []
    monkeypatch.setattr(ql, "pacegauge", lambda percent: calls.append(("set", percent)))
    monkeypatch.setattr(ql, "pacegauge_delta", lambda delta: calls.append(("add", delta)))
    assert ql.quellant(**arguments(U[:3000], Y[:3000]))[0] == "ok"
    assert calls == [("set", 0.0), ("add", 1.0), ("add", 49.0), ("add", 49.0), ("add", 1.0), ("set", 100.0)]
    assert progress == []


# ---- Down-sampled identification: CV blocks in observer canonical form ----

# CV 0 answers both MVs; CV 1 is a level whose rate answers MV 0 (gain, time constants, dead time).
MIXED_PAIRS = {(0, 0): (1.5, [12.0], 4), (0, 1): (-0.8, [20.0, 4.0], 6), (1, 0): (0.05, [8.0], 3)}
MIXED_EXPECT = np.array([[1.0, 1.0], [1.0, 0.0]])


@pytest.fixture(scope="module")
def mixed_plant():
    """quellant's arguments for a test of 3000 samples on a self-regulating and an integrating CV."""
    rng = np.random.default_rng(20)
    n = 3000
    U = np.column_stack([gbn(rng, n, 30) for _ in range(2)])
    Y = np.zeros((n, 2))
    for (k, j), (gain, taus, d) in MIXED_PAIRS.items():
        Y[:, k] += pair_response(U[:, j], gain, taus, d)
    Y[:, 1] = np.cumsum(Y[:, 1])
    Y += 0.02 * rng.standard_normal((n, 2))
    return arguments(U, Y, CV_INT=[0, 1], Delay=np.array([[4.0, 6.0], [3.0, 1.0]]), Expect=MIXED_EXPECT,
                     use_expect=True, Ntest=n)


def round_trip_model(args, r):
    """Each CV's model at the identification's rate, replayed through the per-CV identification on the
    down-sampled data, converted to the input rate by the bilinear transform there and back, appended
    and unscaled: the general realisation of the converted models."""
    T = args["Tfactor"]
    U, Y = args["MVdata"][::T], args["CVdata"][::T]
    delay = ql.matlab_round(r["Delay"] / T)
    slices = ql.scale_cv_slices(args["CVslice"], T)
    blocks = []
    for k in range(Y.shape[1]):
        sl_ind, sl_samp = ql.ostravel(slices, k, U.shape[0])
        task = dict(cv_k=k, Y_k_input=Y[:, k].copy(), U_all_input=U, Delay_k=np.asarray(delay[k]),
                    MVIndk=np.flatnonzero(args["Expect"][k]), SlSampk=sl_samp, SlIndk=sl_ind,
                    MVsize=np.ones_like(U), CV_INT_k=args["CV_INT"][k], Ntest=U.shape[0] + 100,
                    delta_progress=1.0)
        Ap, Bp = ql._run_identify_single_cv(task)[10:12]
        if args["CV_INT"][k] == 1:  # the pole nearest 1 goes, the A row keeps its length
            poles = np.roots(Ap)
            rest = np.real(np.poly(np.delete(poles, np.argmin(np.abs(poles - 1.0)))))
            Ap, Bp = np.append(rest, 0.0), Bp / T
        # The replay is the identification's own model: its amplitudes are the result's.
        scale = r["STDy"][k] / r["STDu"]
        np.testing.assert_allclose(np.abs(ql.misofrq(Ap, Bp, r["w"])) * scale, r["FRQ"][:, 2 * k:2 * k + 2],
                                   rtol=1e-10, atol=1e-14)
        A, B, C, D, _ = ql.quorvant(Ap, Bp)
        blocks.append(ql.c2dm2ss(*ql.d2cm2ss(A, B, C, D, T, "t"), 1, "t"))
    A, B, C, D = blocks[0]
    for a, b, c, d in blocks[1:]:
        A, B, C, D = ql.tt_ac(A, a), ql.tt_bd(B, b), ql.tt_ac(C, c), ql.tt_bd(D, d)
    return ql.unscale(A, B, C, D, r["STDu"], r["STDy"], r["ORDS"])


@pytest.fixture(scope="module", params=[2, 3])
def down_sampled(request, mixed_plant):
    args = dict(mixed_plant, Delay=mixed_plant["Delay"].copy(), Tfactor=request.param)
    message, r = ql.quellant(**args)
    assert message == "ok"
    return args, r, round_trip_model(args, r)


def impulse_responses(A, B, C, D, length):
    """length x nu Markov parameters of a single-output model."""
    h = np.zeros((length, B.shape[1]))
    h[0], x = np.ravel(D), B
    for t in range(1, length):
        h[t], x = np.ravel(C) @ x, A @ x
    return h


def rounding_tolerance(A):
    """Relative rounding of a CV's responses through its denominator polynomial: the coefficients
    cancel at z = 1 by sum|a| / |sum a|, large for poles near 1 at the input rate."""
    a = np.poly(A)
    return 1e-13 + 10 * np.finfo(float).eps * np.abs(a).sum() / abs(a.sum())


def test_down_sampled_blocks_in_observer_canonical_form(down_sampled):
    args, r, model = down_sampled
    for k in range(2):
        A, B, C, D = ql.bellgarth(r["A"], r["B"], r["C"], r["D"], r["ORDS"], k)[:4]
        At, Bt, Ct, Dt = ql.bellgarth(*model, r["ORDS"], k)[:4]
        n, tol = r["ORDS"][k], rounding_tolerance(At)
        assert A.shape == At.shape == (n, n)
        np.testing.assert_array_equal(A[:, 1:], np.eye(n, n - 1))
        np.testing.assert_array_equal(C, [[r["STDy"][k]] + [0.0] * (n - 1)])  # [1, 0, ..., 0] unscaled
        a = np.poly(At)
        np.testing.assert_allclose(A[:, 0], -a[1:], rtol=0, atol=1e-13 * np.abs(a).max())
        np.testing.assert_allclose(D, Dt, rtol=1e-13, atol=1e-16)
        h, ht = impulse_responses(A, B, C, D, 3000), impulse_responses(At, Bt, Ct, Dt, 3000)
        np.testing.assert_allclose(h, ht, rtol=0, atol=tol * np.abs(ht).max())
        # An MV that the CV does not use keeps exactly zero columns.
        unused = MIXED_EXPECT[k] == 0
        assert not B[:, unused].any() and not D[:, unused].any()


def test_down_sampled_results_follow_the_round_trip(down_sampled):
    args, r, model = down_sampled
    delay = r["Delay"].astype(int)
    gain = ql.d_gain(*model)
    stp = ql.rasphene(*model, 6000, delay)[0]
    u = args["MVdata"] - r["MeanU"]
    for k in range(2):
        block = ql.bellgarth(*model, r["ORDS"], k)[:4]
        tol = rounding_tolerance(block[0])
        np.testing.assert_allclose(r["Gain"][k], gain[k], rtol=tol, atol=0)
        columns = slice(2 * k, 2 * k + 2)
        np.testing.assert_allclose(r["STP"][:, columns], stp[:, columns], rtol=0,
                                   atol=tol * np.abs(stp[:, columns]).max())
        y = ql.dsssim(*block, ql.add_dly(u, delay[k]))[0].ravel()
        if args["CV_INT"][k] == 1:
            y = signal.lfilter([1.0], [1.0, -0.999], y)
        np.testing.assert_allclose(r["CVsim"][:, k], y + r["MeanY"][k], rtol=0, atol=tol * np.abs(y).max())


@pytest.mark.filterwarnings("ignore:logm result may be inaccurate")
def test_down_sampled_model_exports(down_sampled, tmp_path):
    import re

    from Qandrix.dunmarrow import dunmarrow

    args, r, _ = down_sampled
    prefix = tmp_path / "plant"
    dunmarrow(str(prefix), args["CV_INT"], args["MVname"], 1, "S", "min", args["CVname"], r["Delay"],
              r["A"], r["B"], r["C"], r["D"], r["ORDS"], r["Grade"])
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"plant.LO{o}" for o in range(1, 5)]
    text = (tmp_path / "plant.LO1").read_text(encoding="utf-8")
    gains = {(int(cv[2:]), int(mv[2:])): float(g)
             for mv, cv, g in re.findall(r"MV  (\S+): , CV  (\S+): .*\nGain =\s*(\S+),", text)}
    assert sorted(gains) == [(0, 0), (0, 1), (1, 0)]
    for (k, j), gain in gains.items():
        assert gain == pytest.approx(r["Gain"][k, j], rel=1e-4)
