"""Output-error fit of one input/output pair and low-order continuous models of every CV/MV pair."""

import inspect
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.signal import lfilter

from conftest import assert_raises
from Qandrix.tools import vexmora
from Qandrix.tools.hamblest import hamblest
from Qandrix.tools.mabrecht import mabrecht
from support import pairs_reference as ref
from support.appended import appended


def binary_steps(rng, n, hold=20, lead=0):
    u = np.repeat(rng.choice([-1.0, 1.0], n // hold + 1), hold)[:n]
    u[:lead] = 0.0
    return u


def delayed(u, d):
    return np.concatenate([np.zeros(d), u[:len(u) - d]])


def step_fir(steps, length):
    """Numerator row whose step response holds `steps` and then stays at their last value."""
    row = np.zeros(length)
    row[:len(steps)] = np.diff(np.concatenate([[0.0], steps]))
    return row


# ---- mabrecht ----

@pytest.mark.parametrize("A, B, delay", [
    ([1.0, -0.8], [0.5], 3),
    ([1.0, -1.5, 0.7], [0.5, 0.3], 5),
])
def test_mabrecht_recovers_exact_model_with_dead_time(A, B, delay):
    u = binary_steps(np.random.default_rng(3), 1500, lead=60)
    y = lfilter(B, A, delayed(u, delay))
    Ap, Bp = mabrecht(u, y, [len(A) - 1, len(B)], delay, 1)
    np.testing.assert_allclose(Ap, A, rtol=0, atol=1e-10)
    np.testing.assert_allclose(Bp, B, rtol=0, atol=1e-10)
    assert Ap[0] == 1.0


@pytest.mark.parametrize("nn, delay, iterations", [
    ([2, 3], 0, 1), ([3, 2], 5, 0), ([2, 2], 2, 3), ([1, 1], 4, 2),
])
def test_mabrecht_matches_transcription_on_noisy_data(nn, delay, iterations):
    rng = np.random.default_rng(11)
    u = binary_steps(rng, 2000)
    y = lfilter([0.3, 0.2], [1.0, -1.2, 0.4], delayed(u, 3)) + 0.05 * rng.standard_normal(2000)
    u_list, y_copy = list(u), y.copy()
    Ap, Bp = mabrecht(u_list, y, nn, delay, iterations)
    Ar, Br = ref.mabrecht(u, y, nn, delay, iterations)
    assert Ap.shape == (nn[0] + 1,) and Bp.shape == (nn[1],)
    np.testing.assert_allclose(Ap, Ar, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(Bp, Br, rtol=1e-8, atol=1e-10)
    assert u_list == list(u) and np.array_equal(y, y_copy)
    assert np.all(np.abs(np.roots(Ap)) <= 1 + 1e-12)


def test_mabrecht_reflects_unstable_roots():
    rng = np.random.default_rng(5)
    u = binary_steps(rng, 800)
    y = np.cumsum(np.cumsum(u)) * 1e-3 + 0.01 * rng.standard_normal(800)  # data of a double integrator
    Ap, _ = mabrecht(u, y, [3, 2], 0, 1)
    assert Ap[0] == 1.0 and np.all(np.abs(np.roots(Ap)) <= 1 + 1e-9)


@pytest.mark.parametrize("change, error, message", [
    (dict(nn=[1]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (dict(nn=[1, 1, 1]), ValueError, "too many values to unpack (expected 2)"),
    (dict(nn=5), TypeError, "cannot unpack non-iterable int object"),
    (dict(nn=[0, 1]), ValueError, "A is a scalar"),
    (dict(nn=[1.0, 1]), TypeError, None),
    (dict(Delay=-1), ValueError, "negative dimensions are not allowed"),
    (dict(Delay=50), ValueError, None),
    (dict(Y=np.ones(49)), ValueError, None),
    (dict(nn=[50, 1]), ValueError, None),
    (dict(U=np.ones((50, 1))), ValueError, None),
    (dict(Y=np.ones((50, 1))), ValueError, None),
])
def test_mabrecht_refuses_bad_arguments(change, error, message):
    args = dict(U=np.sin(np.arange(50.0)), Y=np.cos(np.arange(50.0)), nn=[1, 1], Delay=0, iter=1)
    args.update(change)
    assert_raises(error, message, mabrecht, **args)


def test_mabrecht_module_surface():
    from Qandrix.tools import mabrecht as module
    assert list(inspect.signature(mabrecht).parameters) == ["U", "Y", "nn", "Delay", "iter"]
    assert module.stabpoly is vexmora.stabpoly and module.filtini is vexmora.filtini
    assert "delay is not included in Bp" in mabrecht.__doc__


def test_mabrecht_demo_prints_the_model():
    from Qandrix.demos.mabrecht import DATA
    data = np.loadtxt(DATA, delimiter=",")
    Ap, Bp = mabrecht(data[:, 0], data[:, 3], [7, 7], 5, 10)
    out = subprocess.run([sys.executable, "-m", "Qandrix.demos.mabrecht"], capture_output=True, text=True,
                         check=True).stdout
    assert out == f"Ap = {Ap}\nBp = {Bp}\n"


# ---- hamblest ----

FIRST_ORDER = [  # per CV: pole a and its pairs (b, lags before b), b q^-lags / (1 - a q^-1)
    (0.8, [(0.5, 1), (-2.0, 3)]),
    (0.7, [(0.3, 2), None]),
]


@pytest.fixture(scope="module")
def first_order_model():
    cvs = []
    for a, pairs in FIRST_ORDER:
        Bpl = np.zeros((len(pairs), 5))
        for j, pair in enumerate(pairs):
            if pair:
                Bpl[j, pair[1]] = pair[0]
        cvs.append(([1.0, -a], Bpl))
    return appended(cvs)


@pytest.mark.parametrize("order", [1, 2, 3, 4])
def test_hamblest_recovers_first_order_pairs(first_order_model, order):
    Ts = 2.0
    result = hamblest(*first_order_model, order, Ts)
    assert len(result) == 9 and all(r.shape == (2, 2) for r in result)
    ExtrDl, Num, Den = result[0], result[1::2], result[2::2]
    assert ExtrDl.dtype == np.int_
    np.testing.assert_array_equal(ExtrDl, [[1, 3], [2, 0]])
    for i, (a, pairs) in enumerate(FIRST_ORDER):
        for j, pair in enumerate(pairs):
            if pair is None:
                assert all(m[i, j] == 0 for m in result)
                continue
            # the static gain is forced to the high-order one whatever the order
            assert Num[order - 1][i, j] / Den[order - 1][i, j] == pytest.approx(pair[0] / (1 - a), rel=1e-9)
            if order == 1:  # fitted to faintly noisy data
                assert Den[0][i, j] == pytest.approx(-np.log(a) / Ts, rel=1e-4)
    for k in range(order, 4):
        assert not Num[k].any() and not Den[k].any()


# A fit of higher order than a pair's own is ill-conditioned: its coefficients follow rounding less closely.
@pytest.mark.parametrize("order, rtol", [(1, 1e-8), (2, 1e-5)])
def test_hamblest_matches_transcription(order, rtol):
    cvs = [([1.0, -1.2, 0.45], [[0.0, 0.2, 0.1], [0.0, 0.0, -0.3], [0.4, 0.1, 0.0]]),
           ([1.0, -0.5], [[0.0, 1.0], [0.0, 0.0], [0.0, -0.2]])]
    model = appended(cvs)
    got = hamblest(*model, order, 0.5)
    expected = ref.hamblest(*model, order, 0.5)
    for g, e in zip(got, expected):
        np.testing.assert_allclose(g, e, rtol=rtol, atol=1e-12)


def test_hamblest_extra_delays_from_step_responses():
    steps = [
        [0.0, 0.02, 0.05, 0.1, 0.3, 0.8, 2.0],          # first >= 10 % at 4; 0..2 within 3 %
        [-0.015625, -0.125, 0.015625, 0.5, 1.25],       # magnitudes count, equality too: index 1
        [0.0, 0.05, 0.0, 0.15, 1.0],                    # the last quiet sample before the crossing decides
        [0.5, 1.0],                                     # feed-through reaches 10 % at once
        [0.0] * 120 + [0.5, 1.0],                       # nothing reaches 10 % in the first 100 samples
    ]
    length = max(len(s) for s in steps)
    Bpl = np.array([step_fir(s, length) for s in steps])
    Apl = np.concatenate([[1.0], np.zeros(length - 1)])
    ExtrDl = hamblest(*appended([(Apl, Bpl)]), 1, 1.0)[0]
    np.testing.assert_array_equal(ExtrDl, [[3, 1, 3, 0, 98]])


@pytest.mark.parametrize("settle, forced", [(1.0, True), (0.05, False)])
def test_hamblest_gain_forcing_threshold(settle, forced):
    # A step that rises to 1.0 and settles towards `settle`: the gain is forced only above 10 % of the peak.
    k = np.arange(80)
    steps = np.where(k < 3, k * 0.4, settle + (1.0 - settle) * 0.9 ** (k - 3.0))
    model = appended([(np.concatenate([[1.0], np.zeros(79)]), step_fir(steps, 80).reshape(1, -1))])
    result = hamblest(*model, 1, 1.0)
    gain = result[1][0, 0] / result[2][0, 0]
    assert (gain == pytest.approx(steps[-1], rel=1e-9)) == forced
    expected = ref.hamblest(*model, 1, 1.0)
    np.testing.assert_allclose(result[1:3], expected[1:3], rtol=1e-7)


def test_hamblest_integrating_pair_is_not_gain_forced():
    model = appended([([1.0, -1.0], [[0.0, 0.01], [0.0, 0.5]])])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = hamblest(*model, 1, 1.0)
    assert any("divide by zero" in str(w.message) for w in caught)
    assert all(np.isfinite(r).all() for r in result)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = ref.hamblest(*model, 1, 1.0)
    np.testing.assert_allclose(result[1:3], expected[1:3], rtol=1e-6)


def test_hamblest_is_repeatable_and_leaves_inputs_alone(first_order_model):
    A, B, C, D, ORDS = first_order_model
    C = C * np.array([[2.0], [1.0]])  # an unscaled model: CV 0's output row starts with 2
    copies = [x.copy() for x in (A, B, C, D)]
    first = hamblest(A, B, C, D, ORDS, 1, 1.0)
    state = np.random.get_state()
    np.random.seed(1760)
    np.random.rand(10000)
    expected_state = np.random.get_state()
    assert np.array_equal(state[1], expected_state[1]) and state[2] == expected_state[2]
    second = hamblest(A=A, B=B, C=C, D=D, ORDS=ORDS, order=1, t_ident=1.0)
    for x, y in zip(first, second):
        np.testing.assert_array_equal(x, y)
    for x, y in zip((A, B, C, D), copies):
        np.testing.assert_array_equal(x, y)
    # the output factor of CV 0 scales its gains
    assert first[1][0, 0] / first[2][0, 0] == pytest.approx(2 * 0.5 / 0.2, rel=1e-9)


def test_hamblest_messages(first_order_model):
    A, B, C, D, ORDS = first_order_model
    with pytest.raises(ValueError, match=r"^Order too high \(must be <= 4\)$"):
        hamblest(A, B[:1], C, D, ORDS, 5, 1.0)
    with pytest.raises(ValueError, match="^Order must be >= 1$"):
        hamblest(A, B, C, D, ORDS, 0, 1.0)
    with pytest.raises(TypeError):
        hamblest(A, B, C, D, ORDS, "2", 1.0)
    with pytest.raises(ValueError, match=r"^glimmerot failed: B must have the same number of rows as A\.$"):
        hamblest(A, B[:1], C, D, ORDS, 1, 1.0)
    with pytest.raises(ValueError, match="^Orders in A and ORDS are not compatible$"):
        hamblest(A, B, C, D, [1, 2], 1, 1.0)
    A_bad = A.copy()
    A_bad[0, 1] = 0.5
    with pytest.raises(ValueError, match="^The A matrix is not in observer canonical form$"):
        hamblest(A_bad, B, C, D, ORDS, 1, 1.0)


def test_hamblest_module_surface():
    from Qandrix.tools import bellgarth, fendrawl, glimmerot, hamblest as module, mabrecht as oe
    assert list(inspect.signature(hamblest).parameters) == ["A", "B", "C", "D", "ORDS", "order", "t_ident"]
    assert module.glimmerot is glimmerot.glimmerot and module.bellgarth is bellgarth.bellgarth
    assert module.fendrawl is fendrawl.fendrawl and module.mabrecht is oe.mabrecht
    assert module.ss2armax is vexmora.ss2armax and module.d2cm2 is vexmora.d2cm2
    assert module.d_gain is vexmora.d_gain
