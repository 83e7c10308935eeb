"""Test signal design: pseudo-random binary sequence, generalized binary noise, plant test design."""

import inspect
import math
import os
import re
import subprocess
import sys

import warnings

import numpy as np
import pytest
from scipy import signal
from scipy.linalg import LinAlgWarning

from Qandrix.pellacor import pellacor
from Qandrix.tools.fendrawl import fendrawl
from Qandrix.tools.tamsquill import c2d, gbngen
from support.pairs_reference import prbs as prbs_reference


# NumPy transcriptions of the signal rules, used as oracles.

def gbn_reference(rng, N, Tsw):
    p_sw = 1.0 / Tsw
    flips = rng.random(N) < p_sw
    multipliers = np.where(flips, -1, 1)
    initial_sign = 1 if rng.random() > 0.5 else -1
    return (np.cumprod(multipliers) * initial_sign).astype(float)


def pellacor_reference(n_signal, T2ST):
    N4 = round(60.0 * T2ST)
    N = round(N4 / 4.0)
    switch = max(round(T2ST / 6.0), 1)
    samp_min = int(np.ceil(switch / 6.0))
    TestSig = np.zeros((N4, n_signal))
    for k in range(n_signal):
        TestSig[:, k] = prbs_reference(np.random.rand(N4), switch, samp_min, 6 * switch)
    R = np.cov(TestSig / np.std(TestSig, axis=0, ddof=1), rowvar=False, ddof=1)
    Ntest = N
    if n_signal > 10:
        Ntest = N + min(round(((n_signal - 10) * 0.1) * N), 3 * N)
    return TestSig, R, Ntest


def c2d_reference(Gs_num, Gs_den, Gs_delay=0.0, Ts=1.0, method="zoh"):
    Gd_num, Gd_den, _ = signal.cont2discrete((np.atleast_1d(Gs_num), np.atleast_1d(Gs_den)), dt=Ts, method=method)
    if Gd_num.ndim > 1:
        Gd_num = Gd_num[0]
    n_delay = int(round(Gs_delay / Ts))
    if n_delay > 0:
        Gd_num = np.pad(Gd_num, (n_delay, 0), mode="constant")
        Gd_den = np.pad(Gd_den, (0, n_delay), mode="constant")
    return Gd_num, Gd_den


def runs(U):
    """Lengths of the maximal stretches of equal entries."""
    edges = np.flatnonzero(np.diff(U)) + 1
    return np.diff(np.concatenate(([0], edges, [len(U)])))


def legacy_state():
    return np.random.get_state(legacy=False)


def same_state(a, b):
    return (np.array_equal(a["state"]["key"], b["state"]["key"]) and a["state"]["pos"] == b["state"]["pos"]
            and a["has_gauss"] == b["has_gauss"])


@pytest.fixture
def fixed_draws(monkeypatch):
    """Replaces NumPy's process-wide uniform draws by given numbers."""

    def install(values, sign_draw=None):
        values = np.asarray(values, float)
        monkeypatch.setattr(np.random, "rand", lambda n: values[:n].copy())
        monkeypatch.setattr(np.random, "random", lambda n=None: sign_draw if n is None else values[:n].copy())

    return install


# Pseudo-random binary sequence

@pytest.mark.parametrize("N, Tsw, Tmin, Tmax, seed", [
    (2000, 8, 2, 20, 1760),
    (500, 4.5, 1.5, 7.5, 0),
    (1000, 20, 4, 120, [1, 2, 3]),
    (300, 0.5, 3, 9, 11),
    (300, 3, 6, 4, 12),
    (400, 6, 1, 10000, 2**32 - 1),
])
def test_fendrawl_seeded_matches_numpy_stream(N, Tsw, Tmin, Tmax, seed):
    np.random.seed(seed)
    expected = prbs_reference(np.random.rand(N), Tsw, Tmin, Tmax)
    after = legacy_state()
    np.random.seed(12345)
    U = fendrawl(N, Tsw, Tmin, Tmax, seed)
    assert U.dtype == np.float64 and U.shape == (N,)
    np.testing.assert_array_equal(U, expected)
    assert same_state(legacy_state(), after)
    lengths = runs(U)
    assert lengths[0] <= math.ceil(Tmax) - 1
    assert np.all(lengths[1:-1] <= math.ceil(Tmax))
    assert np.all(lengths[1:-1] >= math.ceil(min(Tmin, Tmax)))
    np.testing.assert_array_equal(fendrawl(N, Tsw, Tmin, Tmax, Seeds=seed), U)


def test_fendrawl_unseeded_continues_the_process_stream():
    np.random.seed(99)
    first = prbs_reference(np.random.rand(300), 5)
    second = prbs_reference(np.random.rand(200), 5, 2, 9)
    after = legacy_state()
    np.random.seed(99)
    np.testing.assert_array_equal(fendrawl(300, 5), first)
    np.testing.assert_array_equal(fendrawl(Tmax=9, Tmin=2, Tsw=5, N=200), second)
    assert same_state(legacy_state(), after)


@pytest.mark.parametrize("draws, Tsw, Tmin, Tmax, expected", [
    ([0.7, 0.1, 0.1, 0.6, 0.6, 0.6], 4, 2, 3, [1, -1, -1, -1, 1, 1]),
    ([0.2, 0.6, 0.6, 0.6], 4, 1, 10000, [1, 1, 1, 1]),
    ([0.2, 0.6, 0.6, 0.6], 4, 2, 10000, [-1, -1, -1, -1]),
    ([0.9] * 7, 4, 1, 3, [1, 1, -1, -1, -1, 1, 1]),
    ([0.9, 0.9, 0.9, 0.9], 4, 1, 1, [-1, 1, -1, 1]),          # every sample forced
    ([0.6] * 8, 1, 3, 10, [1, 1, -1, -1, -1, 1, 1, 1]),      # p = 1: runs of Tmin
    ([0.6] * 8, 0.25, 2, 10, [1, -1, -1, 1, 1, -1, -1, 1]),
    ([0.1] * 7, 4, 5, 3, [-1, -1, 1, 1, 1, -1, -1]),         # Tmin >= Tmax: square wave of Tmax
    ([0.1] * 6, -2, 1, 4, [-1, -1, -1, 1, 1, 1]),            # negative Tsw: forced switches only
    ([0.25, 0.9], 4, 1, 10000, [-1, -1]),                    # a draw equal to p does not switch
    ([0.5, 0.9], 4, 1, 10000, [-1, -1]),                     # 0.5 exactly starts low
    ([0.9] * 5, 4, 1, 2.5, [1, 1, -1, -1, -1]),              # fractional bound: counter 3 >= 2.5
    ([0.2], 4, 1, 10000, [1]),
    ([0.2], 4, 2, 10000, [-1]),
    ([0.9] * 4, 4, 1, 10**400, [1, 1, 1, 1]),                # bounds beyond the float range
    ([0.1] * 4, 4, -10**400, math.inf, [1, -1, 1, -1]),
])
def test_fendrawl_rules_on_given_draws(fixed_draws, draws, Tsw, Tmin, Tmax, expected):
    fixed_draws(draws)
    np.testing.assert_array_equal(prbs_reference(draws, Tsw, Tmin, Tmax), expected)
    U = fendrawl(len(draws), Tsw, Tmin, Tmax)
    assert U.dtype == np.float64
    np.testing.assert_array_equal(U, expected)


@pytest.mark.parametrize("kwargs, error, text, stream", [
    (dict(N=0, Tsw=4), IndexError, "index 0 is out of bounds for axis 0 with size 0", "untouched"),
    (dict(N=5, Tsw=0, Seeds=7), ZeroDivisionError, "^division by zero", "reseeded"),
    (dict(N=5, Tsw=0.0, Seeds=7), ZeroDivisionError, "float division by zero", "reseeded"),
    (dict(N=10.0, Tsw=4), TypeError, "cannot be interpreted as an integer", "untouched"),
    (dict(N=-1, Tsw=4), ValueError, "negative dimensions", "untouched"),
    (dict(N=5, Tsw=4, Seeds=-1), ValueError, r"Seed must be between 0 and 2\*\*32 - 1", "untouched"),
    (dict(N=5, Tsw=4, Seeds=1.5), TypeError, r"Cannot cast scalar from dtype\('float64'\)", "untouched"),
    (dict(N=5, Tsw=4, Tmax="10"), TypeError, "not supported between instances of", "drawn"),
])
def test_fendrawl_errors_leave_the_stream_as_numpy_would(kwargs, error, text, stream):
    np.random.seed(7 if stream == "reseeded" else 3)
    if stream == "drawn":
        np.random.rand(kwargs["N"])
    expected = legacy_state()
    np.random.seed(3)
    with pytest.raises(error, match=text):
        fendrawl(**kwargs)
    assert same_state(legacy_state(), expected)


@pytest.mark.parametrize("call, text", [
    (lambda: fendrawl(5), "fendrawl() takes at least 2 positional arguments (1 given)"),
    (lambda: fendrawl(5, 4, 1, 10, None, 0), "fendrawl() takes at most 5 positional arguments (6 given)"),
    (lambda: fendrawl(5, 4, seeds=1), "fendrawl() got an unexpected keyword argument 'seeds'"),
    (lambda: gbngen(5), "gbngen() takes at least 2 positional arguments (1 given)"),
    (lambda: gbngen(5, 4, None, 1), "gbngen() takes at most 3 positional arguments (4 given)"),
    (lambda: pellacor(3), "pellacor() takes exactly 2 positional arguments (1 given)"),
    (lambda: pellacor(3, 120, 1), "pellacor() takes exactly 2 positional arguments (3 given)"),
    (lambda: pellacor(n=3, T2ST=120), "pellacor() got an unexpected keyword argument 'n'"),
])
def test_argument_count_and_keyword_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


# Generalized binary noise

@pytest.mark.parametrize("N, Tsw, seed", [(1000, 6, 0), (500, 2.5, 42), (300, 0.5, 7), (50, -3, 8), (0, 4, 9)])
def test_gbngen_private_generator_matches_default_rng(N, Tsw, seed):
    expected = gbn_reference(np.random.default_rng(seed), N, Tsw)
    np.random.seed(5)
    before = legacy_state()
    U = gbngen(N, Tsw, seed)
    assert U.dtype == np.float64 and U.shape == (N,)
    np.testing.assert_array_equal(U, expected)
    np.testing.assert_array_equal(gbngen(N=N, Tsw=Tsw, Seed=seed), expected)
    assert same_state(legacy_state(), before)


def test_gbngen_advances_a_given_generator_by_n_plus_one():
    rng, twin = np.random.default_rng(17), np.random.default_rng(17)
    np.testing.assert_array_equal(gbngen(200, 5, rng), gbn_reference(twin, 200, 5))
    assert rng.random() == twin.random()


@pytest.mark.parametrize("N", [400, 0])
def test_gbngen_without_seed_uses_the_process_stream(N):
    np.random.seed(21)
    expected = gbn_reference(np.random, N, 4)
    after = legacy_state()
    np.random.seed(21)
    np.testing.assert_array_equal(gbngen(N, 4), expected)
    assert same_state(legacy_state(), after)


@pytest.mark.parametrize("draws, sign_draw, Tsw, expected", [
    ([0.1, 0.6, 0.05, 0.7], 0.8, 5, [-1, -1, 1, 1]),
    ([0.1, 0.6, 0.05, 0.7], 0.5, 5, [1, 1, -1, -1]),
    ([0.2, 0.6, 0.05, 0.7], 0.8, 5, [1, 1, -1, -1]),        # a draw equal to p does not flip
    ([0.9, 0.3, 0.99], 0.8, 1, [-1, 1, -1]),
    ([0.9, 0.3, 0.99], 0.2, 0.5, [1, -1, 1]),
    ([0.0, 0.3, 0.99], 0.8, -2, [1, 1, 1]),
])
def test_gbngen_rules_on_given_draws(fixed_draws, draws, sign_draw, Tsw, expected):
    fixed_draws(draws, sign_draw)
    np.testing.assert_array_equal(gbngen(len(draws), Tsw), expected)


@pytest.mark.parametrize("Tsw", [0, 0.0])
def test_gbngen_zero_switching_time_fails_before_any_draw(Tsw):
    np.random.seed(4)
    before = legacy_state()
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        gbngen(10, Tsw)
    assert same_state(legacy_state(), before)
    with pytest.raises(ValueError):
        gbngen(-1, 3, 0)


# Plant test design

@pytest.mark.parametrize("n_signal, T2ST", [(3, 120), (1, 1), (2, 3), (2, 9), (1, 15), (2, 21), (1, 27),
                                             (12, 9), (15, 3), (0, 5)])
def test_pellacor_matches_transcription(n_signal, T2ST):
    np.random.seed(1000 + T2ST)
    TestSig, R, Ntest = pellacor_reference(n_signal, T2ST)
    after = legacy_state()
    np.random.seed(1000 + T2ST)
    message, U, R_got, Ntest_got = pellacor(n_signal, T2ST)
    assert message == "ok"
    assert U.dtype == np.float64 and U.shape == (60 * T2ST, n_signal)
    np.testing.assert_array_equal(U, TestSig)
    assert R_got.shape == R.shape
    np.testing.assert_allclose(R_got, R, rtol=1e-12, atol=1e-14)
    assert type(Ntest_got) is int and Ntest_got == Ntest
    assert same_state(legacy_state(), after)


def test_pellacor_example_design():
    np.random.seed(8)
    message, TestSig, R, Ntest = pellacor(3, 120)
    assert (message, TestSig.shape, R.shape, Ntest) == ("ok", (7200, 3), (3, 3), 1800)
    np.testing.assert_allclose(np.diag(R), 1.0, rtol=1e-13)
    np.testing.assert_allclose(R, R.T)
    for k in range(3):
        lengths = runs(TestSig[:, k])
        assert lengths[0] <= 119 and lengths[1:-1].min() >= 4 and lengths[1:-1].max() <= 120


def test_pellacor_one_sample_steady_state_alternates():
    _, TestSig, R, Ntest = pellacor(2, 1)
    assert TestSig.shape == (60, 2) and Ntest == 15
    assert np.all(TestSig[1:] == -TestSig[:-1])


@pytest.mark.parametrize("n_signal, T2ST, Ntest", [
    (1, 120, 1800), (10, 120, 1800), (11, 120, 1980), (12, 120, 2160), (13, 120, 2340), (40, 120, 7200),
    (50, 120, 7200), (15, 1, 23), (15, 3, 67), (11, 1, 17),
])
def test_pellacor_planned_test_length(n_signal, T2ST, Ntest):
    assert pellacor(n_signal, T2ST)[3] == Ntest


def test_pellacor_single_and_no_signal_shapes():
    _, TestSig, R, _ = pellacor(1, 4)
    assert R.shape == () and R.dtype == np.float64
    np.testing.assert_allclose(R, 1.0, rtol=1e-13)
    before = legacy_state()
    message, TestSig, R, Ntest = pellacor(0, 4)
    assert (message, TestSig.shape, R.shape, Ntest) == ("ok", (240, 0), (0, 0), 60)
    assert same_state(legacy_state(), before)


@pytest.mark.parametrize("args, same_as", [
    ((2, 2.9), (2, 2)), ((2.7, 5), (2, 5)), ((np.int64(2), np.float64(6.5)), (2, 6)), ((True, 3), (1, 3)),
])
def test_pellacor_truncates_numbers_to_int(args, same_as):
    np.random.seed(2)
    expected = pellacor(*same_as)
    np.random.seed(2)
    got = pellacor(*args)
    np.testing.assert_array_equal(got[1], expected[1])
    assert got[3] == expected[3]


@pytest.mark.parametrize("args, error, text", [
    ((3, "120"), TypeError, r"^Argument 'T2ST' has incorrect type \(expected int, got str\)$"),
    ((None, 120), TypeError, r"^Argument 'n_signal' has incorrect type \(expected int, got NoneType\)$"),
    ((3, 0), ValueError, r"^Computed signal length N4 must be positive\. Got N4=0 from T2ST=0\.$"),
    ((3, -2.5), ValueError, r"^Computed signal length N4 must be positive\. Got N4=-120 from T2ST=-2\.$"),
    ((-1, 10), ValueError, "negative dimensions are not allowed"),
    ((3, float("nan")), ValueError, "NaN"),
    ((3, float("inf")), OverflowError, None),
])
def test_pellacor_errors_draw_nothing(args, error, text):
    np.random.seed(6)
    before = legacy_state()
    with pytest.raises(error, match=text):
        pellacor(*args)
    assert same_state(legacy_state(), before)


@pytest.mark.parametrize("n_signal, T2ST", [(1, 10**17), (2, 10**18), (0, 10**19), (1, 10**307), (1, 10**400),
                                             (2**70, 10)])
def test_pellacor_oversized_design_raises_cleanly(n_signal, T2ST):
    np.random.seed(6)
    before = legacy_state()
    with pytest.raises((OverflowError, ValueError)):
        pellacor(n_signal, T2ST)
    assert same_state(legacy_state(), before)


# Signals beyond the memory at hand: a MemoryError that names what was asked for, not the bare
# std::bad_alloc of a failed allocation. Each call runs in an interpreter that may map only `budget`
# bytes beyond what it holds (so no machine, however it overcommits, starts filling terabytes): the
# whole design at once, or the draws of a record that fit while the signal made from them does not.
MEMORY_CALL = """
import resource, sys
import numpy as np
from Qandrix.pellacor import pellacor
from Qandrix.tools.fendrawl import fendrawl
from Qandrix.tools.tamsquill import gbngen
function = {"pellacor": pellacor, "fendrawl": fendrawl, "gbngen": gbngen}[sys.argv[1]]
args, budget = eval(sys.argv[2]), int(sys.argv[3])
np.random.seed(6)
held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (held + budget, resource.RLIM_INFINITY))
try:
    function(*args)
except MemoryError as e:
    print(f"MemoryError: {e}")
print(np.random.rand() == np.random.RandomState(6).rand())
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux's /proc/self/statm")
@pytest.mark.parametrize("function, args, budget, text, drawn", [
    pytest.param("pellacor", "(4, 10**9)", 2**30, "cannot allocate the test signals: 60000000000 samples x 4 signals "
                 "of float64 take 1920000000000 bytes", False, id="pellacor, design"),
    pytest.param("pellacor", "(1000, 10**12)", 2**30, "cannot allocate the test signals: 60000000000000 samples x "
                 "1000 signals of float64 take 480000000000000000 bytes", False, id="pellacor, larger design"),
    pytest.param("pellacor", "(1, 4 * 10**5)", 480 * 2**20, "cannot allocate the test signal: 24000000 samples x 1 "
                 "signal of float64 take 192000000 bytes", True, id="pellacor, copy of the draws"),
    pytest.param("fendrawl", "(2**24, 10)", 200 * 2**20, "cannot allocate the test signal: 16777216 samples x 1 "
                 "signal of float64 take 134217728 bytes", True, id="fendrawl"),
    pytest.param("gbngen", "(2**24, 10)", 200 * 2**20, "cannot allocate the test signal: 16777216 samples x 1 "
                 "signal of float64 take 134217728 bytes", True, id="gbngen"),
    pytest.param("gbngen", "(2**24, 10, 3)", 200 * 2**20, "cannot allocate the test signal: 16777216 samples x 1 "
                 "signal of float64 take 134217728 bytes", False, id="gbngen, own generator"),
])
def test_signals_beyond_memory_raise_memory_error_naming_their_size(function, args, budget, text, drawn):
    done = subprocess.run([sys.executable, "-c", MEMORY_CALL, function, args, str(budget)], capture_output=True,
                          text=True, check=True)
    # A design too large for memory fails before it draws; where the draws were made, the stream moved on.
    assert done.stdout.splitlines() == [f"MemoryError: {text}", str(not drawn)]


# Transfer-function discretisation

C2D_METHODS = ["zoh", "foh", "impulse", "bilinear", "tustin", "euler", "forward_diff", "backward_diff"]
# SciPy's text, as SciPy 1.14 and later spell it (earlier releases run "applicable" and "to" together).
IMPULSE_NOT_PROPER = "Impulse method is only applicable to strictly proper systems"
C2D_SYSTEMS = [
    ([2.7], [25, 1]),
    ([1, 2], [1, 3, 2.5]),                       # strictly proper, complex poles
    ([0.5, -1, 4], [2, 1, 3, 0.7]),              # non-monic third order
    ([[1, 2, 1], [0, 3, -1]], [1, 0.4, 0.1]),    # two numerator rows
    ([0, 0, 3], [0, 4, 2]),                      # leading zeros on both sides
    ([8.3e299, -2.3e299], [1, -0.14]),           # matrix norms beyond the double range (balancing)
]


@pytest.mark.parametrize("method", C2D_METHODS)
@pytest.mark.parametrize("num, den", C2D_SYSTEMS)
@pytest.mark.parametrize("Gs_delay, Ts", [(0.0, 1.0), (2.0, 0.5), (1.25, 0.5)])
def test_c2d_matches_scipy(num, den, method, Gs_delay, Ts):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", signal.BadCoefficients)
        try:
            expected_num, expected_den = c2d_reference(num, den, Gs_delay, Ts, method)
        except ValueError:   # impulse invariance of a system with feed-through
            assert method == "impulse"
            with pytest.raises(ValueError, match=f"^{re.escape(IMPULSE_NOT_PROPER)}$"):
                c2d(num, den, Gs_delay, Ts, method)
            return
        Gd_num, Gd_den = c2d(num, den, Gs_delay, Ts, method)
    assert Gd_num.dtype == np.float64 and Gd_num.ndim == 1 and Gd_den.ndim == 1
    assert Gd_num.shape == expected_num.shape and Gd_den.shape == expected_den.shape
    np.testing.assert_allclose(Gd_num, expected_num, rtol=1e-10, atol=1e-13)
    np.testing.assert_allclose(Gd_den, expected_den, rtol=1e-10, atol=1e-13)


def test_c2d_first_order_lag_with_dead_time():
    a = np.exp(-0.04)
    Gd_num, Gd_den = c2d([2.7], [25, 1], 2, 1.0)
    np.testing.assert_allclose(Gd_num, [0, 0, 0, 2.7 * (1 - a)], rtol=1e-12, atol=0)
    np.testing.assert_allclose(Gd_den, [1, -a, 0, 0], rtol=1e-12, atol=0)
    assert Gd_num[:3].tolist() == [0, 0, 0] and Gd_den[0] == 1


@pytest.mark.parametrize("Gs_delay, Ts, n_delay", [(2.5, 1, 2), (3.5, 1, 4), (0.4, 1, 0), (-2, 1, 0), (0.75, 0.5, 2),
                                                   (np.float64(1.5), 1.0, 2), (3, 2, 2)])
def test_c2d_rounds_dead_time_half_to_even(Gs_delay, Ts, n_delay):
    base_num, base_den = c2d([1], [1, 1], 0.0, Ts, "bilinear")
    Gd_num, Gd_den = c2d([1], [1, 1], Gs_delay, Ts, "bilinear")
    np.testing.assert_array_equal(Gd_num, np.concatenate((np.zeros(n_delay), base_num)))
    np.testing.assert_array_equal(Gd_den, np.concatenate((base_den, np.zeros(n_delay))))
    assert base_num[0] != 0


def test_c2d_constant_gain_and_badly_conditioned_numerator():
    np.testing.assert_allclose(np.vstack(c2d(3, 2, 0.0, 1.0)), [[1.5, -1.5], [1, -1]], rtol=1e-13)
    with pytest.warns(signal.BadCoefficients, match="Badly conditioned filter coefficients"):
        Gd_num, Gd_den = c2d([1e-16, 1], [1, 2], 0.0, 1.0)
    np.testing.assert_allclose(Gd_num, c2d_reference([1], [1, 2])[0], atol=1e-15)


def test_c2d_warns_on_ill_conditioned_bilinear_solve():
    with pytest.warns(LinAlgWarning):
        c2d([1], np.poly([2 - 4e-15, -1e3]), 0.0, 1.0, "bilinear")


@pytest.mark.parametrize("args, error, text", [
    (([1], [1, 1], 0.0, 1.0, "gbt"), ValueError,
     r"^Alpha parameter must be specified for the generalized bilinear transform \(gbt\) method$"),
    (([1], [1, 1], 0.0, 1.0, "ZOH"), ValueError, r"^Unknown transformation method 'ZOH'$"),
    (([1], [1, 1], 0.0, 1.0, None), ValueError, r"^Unknown transformation method 'None'$"),
    (([1, 2, 3], [1, 1], 0.0, 1.0, "zoh"), ValueError, r"^Improper transfer function\. `num` is longer than `den`\.$"),
    (([1, 2, 3], [1, 1], 0.0, 1.0, "gbt"), ValueError, "^Improper transfer function"),
    (([1], [0, 0], 0.0, 1.0, "zoh"), ValueError, r"^Denominator must have at least on nonzero element\.$"),
    (([1], [[1, 2]], 0.0, 1.0, "zoh"), ValueError, r"^Denominator polynomial must be rank-1 array\.$"),
    (([[[1]]], [1, 2], 0.0, 1.0, "zoh"), ValueError, "^Numerator polynomial must be rank-1 or rank-2 array"),
    (([2, 1], [1, 1], 0.0, 1.0, "impulse"), ValueError, f"^{IMPULSE_NOT_PROPER}$"),
    (([[0], [3]], [2], 0.0, 1.0, "impulse"), ValueError, f"^{IMPULSE_NOT_PROPER}$"),
    (([1], [1, -1, -2], 0.0, 1.0, "bilinear"), np.linalg.LinAlgError, None),   # pole at s = 2/Ts
    (([1], [1, 1], 1.0, 0, "zoh"), ZeroDivisionError, None),
    (([1], [1, 1], 1.0, 0.0, "bilinear"), ZeroDivisionError, None),
    (([1], [1, np.nan], 0.0, 1.0, "zoh"), np.linalg.LinAlgError, None),
    (([1], [1, np.inf], 0.0, 1.0, "bilinear"), ValueError, None),
    (([[1], [np.nan]], [1, 2], 0.0, 1.0, "zoh"), np.linalg.LinAlgError, None),
    (([], [1, 2], 0.0, 1.0, "zoh"), IndexError, None),
    (([], [1, 2], 0.0, 1.0, "foh"), IndexError, None),
    (([], [1, 2], 0.0, 1.0, "impulse"), np.linalg.LinAlgError, None),
    (([], [1, 2], 0.0, 1.0, "euler"), ValueError, None),
    ((np.zeros((0, 2)), [1, 2], 0.0, 1.0, "zoh"), IndexError, None),
    (([1], [1, 1], np.float64(1.0), np.float64(0.0), "zoh"), OverflowError, None),
    (([1], [1, 1], 2e18, 1.0, "zoh"), ValueError, "array is too big"),
    (([1], [1, 1], 1e15, 1.0, "zoh"), MemoryError, None),
])
def test_c2d_errors_as_scipy_and_python_raise_them(args, error, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(error):
            c2d_reference(*args)
        with pytest.raises(error, match=text):
            c2d(*args)


def test_module_surfaces():
    import Qandrix.pellacor as pellacor_module
    import Qandrix.tools.fendrawl as fendrawl_module
    import Qandrix.tools.tamsquill as tamsquill_module
    assert pellacor_module.fendrawl is fendrawl and pellacor_module.np is np
    assert fendrawl_module.np is np and tamsquill_module.np is np
    assert str(inspect.signature(fendrawl)) == "(N, Tsw, Tmin=1, Tmax=10000, Seeds=None)"
    assert str(inspect.signature(gbngen)) == "(N, Tsw, Seed=None)"
    assert str(inspect.signature(c2d)) == "(Gs_num, Gs_den, Gs_delay=0.0, Ts=1.0, method='zoh')"
    assert [n for n in vars(tamsquill_module) if not n.startswith("_")] == ["np", "c2d", "gbngen"]
    assert str(inspect.signature(pellacor)) == (
        "(n_signal: 'int', T2ST: 'int') -> 'tuple[str, np.ndarray, np.ndarray, int]'")
    assert fendrawl.__doc__ is None
    assert "T2ST" in pellacor.__doc__ and "Tsw" in gbngen.__doc__ and "Gs_delay" in c2d.__doc__


def run_demo(module):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", module], capture_output=True, text=True, env=env, check=True)


def test_pellacor_demo_prints_the_design():
    pytest.importorskip("matplotlib")
    out = run_demo("Qandrix.demos.pellacor").stdout.splitlines()
    assert out == ["TestSig shape: (7200, 3)", "R shape: (3, 3)", "Ntest: 1800"]


def test_tamsquill_demo_prints_the_discrete_model():
    out = run_demo("Qandrix.demos.tamsquill").stdout.splitlines()
    Gd_num, Gd_den = c2d([2.7], [25, 1], 2, 1.0)
    assert out == [f"离散系统分子系数: {Gd_num}", f"离散系统分母系数: {Gd_den}"]
