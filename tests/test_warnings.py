"""Warnings as they reach the caller: each with its class and text, in the order the work raises
them (pairs fitted side by side included), ahead of an error raised after them, and at the point of
the work where they arise."""

import re
import warnings

import numpy as np
import pytest
from scipy import signal
from scipy.linalg import LinAlgWarning

import Qandrix.dunmarrow as dunmarrow_module
import Qandrix.tools.abrothen as abrothen
from Qandrix.tools import vexmora
from Qandrix.tools.hamblest import hamblest
from Qandrix.tools.sorbeline import d2cm2ss

ZERO_SCALING = (RuntimeWarning, re.escape("divide by zero encountered in divide"))
VANISHING = (RuntimeWarning, re.escape("divide by zero encountered in divide: the denominator vanishes at a frequency"))
SCALAR_DIVIDE = (RuntimeWarning, re.escape("divide by zero encountered in scalar divide"))
BAD_NUMERATOR = (signal.BadCoefficients,
                 re.escape("Badly conditioned filter coefficients (numerator): the results may be meaningless"))
LOGM = (RuntimeWarning, r"logm result may be inaccurate, approximate err = \S+")
ILL_CONDITIONED = (LinAlgWarning, re.escape("Ill-conditioned matrix (rcond=1.11022e-16): result may not be accurate."))

# Poles at which the matrix logarithm of the discrete model is inaccurate.
LOGM_POLES = np.poly([0.01, 0.02, 0.03, 0.999])


def raised(call):
    """The warnings `call` raises, in order, and the exception it ends with (None without one)."""
    with warnings.catch_warnings(record=True) as log:
        warnings.simplefilter("always")
        try:
            call()
            error = None
        except Exception as e:  # noqa: BLE001 - the test compares the type
            error = e
    return log, error


def assert_warnings(log, expected):
    assert [w.category for w in log] == [category for category, _ in expected]
    for w, (_, text) in zip(log, expected):
        assert re.fullmatch(text, str(w.message)), str(w.message)


def pair_model(a, b):
    """A one-CV model of one state with pole `a`, which the MVs drive with the gains `b`."""
    b = np.atleast_2d(b)
    return np.array([[a]]), b, np.array([[1.0]]), np.zeros_like(b), [1]


@pytest.mark.parametrize("call, expected, error", [
    pytest.param(lambda: vexmora.unscale(np.eye(1), np.ones((1, 2)), np.ones((1, 1)), np.ones((1, 2)),
                                         np.array([0.0, 1.0]), np.array([1.0])),
                 [ZERO_SCALING], None, id="unscale-shared"),
    pytest.param(lambda: vexmora.unscale(np.eye(2), np.ones((2, 2)), np.eye(2), np.ones((2, 2)),
                                         np.array([[0.0, 1.0], [1.0, 1.0]]), np.array([1.0]), [1, 1]),
                 [ZERO_SCALING], IndexError, id="unscale-per-cv-short-STDy"),
    pytest.param(lambda: vexmora.frunscal(np.ones((3, 4), complex), np.array([[0.0, 1.0], [1.0, 0.0]]),
                                          np.array([1.0, 2.0])),
                 [ZERO_SCALING], None, id="frunscal-per-cv"),
    pytest.param(lambda: vexmora.frunscal(np.array([["a", "b"]]), np.array([0.0, 1.0]), np.array([1.0])),
                 [ZERO_SCALING], ValueError, id="frunscal-unreadable-table"),
    pytest.param(lambda: vexmora.mldivide(np.array([[1.0, 1.0], [1.0, 1.0 + 2 * np.finfo(float).eps]]), [2.0, 2.0]),
                 [ILL_CONDITIONED], None, id="mldivide"),
    pytest.param(lambda: vexmora.d2cm2([1e-17, 0.0, 1.0], LOGM_POLES, 1.0),
                 [BAD_NUMERATOR, LOGM], None, id="d2cm2-zoh"),
    pytest.param(lambda: vexmora.d2cm2([1e-17, 0.0, 1.0], LOGM_POLES, 1.0, "tustin"),
                 [BAD_NUMERATOR], None, id="d2cm2-tustin"),
    pytest.param(lambda: d2cm2ss(np.array([[0.5, 1e8], [0.0, 0.5]]), np.ones((2, 2)), np.ones((1, 2)),
                                 np.zeros((1, 2)), 1.0),
                 [LOGM], None, id="d2cm2ss"),
    pytest.param(lambda: abrothen.misofrq([1.0, -1.0], [[1.0]], [0.0, np.pi]), [VANISHING], None, id="abrothen"),
    pytest.param(lambda: vexmora.misofrq(np.array([1.0, -1.0]), np.array([[1.0]]), np.array([0.0, np.pi])),
                 [VANISHING], None, id="misofrq"),
    pytest.param(lambda: vexmora.d_bode2([1, 0], [1, -1], np.array([0.0, 1.0])), [VANISHING], None, id="d_bode2"),
    # Pairs fitted side by side: MV 0 warns twice and MV 1 once, in the order of the MVs.
    pytest.param(lambda: hamblest(*pair_model(1.0, [1e-16, 0.5]), 2, 1.0),
                 [SCALAR_DIVIDE, LOGM, SCALAR_DIVIDE], None, id="hamblest-order"),
    pytest.param(lambda: hamblest(*pair_model(0.5, [1e-16, 0.5]), 3, 1.0),
                 [BAD_NUMERATOR], ValueError, id="hamblest-then-error"),
])
def test_warnings_reach_the_caller_in_order(call, expected, error):
    log, got_error = raised(call)
    assert_warnings(log, expected)
    assert type(got_error) is error if error else got_error is None


def model_file_args(prefix):
    """dunmarrow's arguments for one CV and three MVs."""
    return dict(model_file_pre=str(prefix), cv_int=[0], mv_name=["a", "b", "c"], t_ident=0.5, ses_name="S",
                t_unit="min", cv_name=["C"], delay=np.zeros((1, 3)), A=np.array([[0.5]]), B=np.ones((1, 3)),
                C=np.array([[1.0]]), D=np.zeros((1, 3)), ords=[1], grade=[["A"] * 3])


def tiny_lead_models(A, B, C, D, ords, order, t_ident):
    """Pair models whose leading numerator coefficient is negligible for MVs 1 and 2 from order 2 on."""
    warnings.warn(f"models of order {order}", UserWarning)
    result = [np.zeros((1, 3), int)]
    for k in range(4):
        num = np.full((1, 3), 1.0) if k < order else np.zeros((1, 3))
        if k == 0 and order >= 2:
            num[0, 1:] = [1e-20, 1e-21]
        result += [num, np.full((1, 3), 2.0) if k < order else np.zeros((1, 3))]
    return tuple(result)


def test_model_file_warnings_arrive_as_each_order_is_written_out(tmp_path, monkeypatch):
    # Each order's models are fetched (a UserWarning here) and then converted pair by pair.
    monkeypatch.setattr(dunmarrow_module, "hamblest", tiny_lead_models)
    log, error = raised(lambda: dunmarrow_module.dunmarrow(**model_file_args(tmp_path / "p")))
    assert error is None
    fetched = [(UserWarning, f"models of order {o}") for o in range(1, 5)]
    assert_warnings(log, [fetched[0], fetched[1], BAD_NUMERATOR, BAD_NUMERATOR, fetched[2], BAD_NUMERATOR,
                          BAD_NUMERATOR, fetched[3], BAD_NUMERATOR, BAD_NUMERATOR])

    # A warning turned into an error stops the export before any file is written.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        warnings.simplefilter("error", signal.BadCoefficients)
        with pytest.raises(signal.BadCoefficients):
            dunmarrow_module.dunmarrow(**model_file_args(tmp_path / "q"))
    assert not list(tmp_path.glob("q*"))
