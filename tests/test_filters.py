"""Butterworth designs, column filtering and differencing of the toolkit."""

import inspect
import math
import os
import signal as signal_module
import sys
import threading
import time

import numpy as np
import pytest
from scipy import signal

from Qandrix.tools import vexmora
from Qandrix.tools.buttfilt import buttfilt
from Qandrix.tools.filtini import filtini
from Qandrix.tools.vexmora import buttfilt_hi, buttfilthi, d_data, hipass, hipass001

# The stored high-pass tables, SciPy's designs to a few ulps. Direct-form filtering at these bands turns
# those ulps into differences far beyond the filtering tests' tolerances: those tests filter with the tables.
STORED = {
    (4, 0.002): (
        [0.9918242120005334, -3.9672968480021362, 5.950945272003207, -3.9672968480021407, 0.9918242120005355],
        [1.0, -3.9835812586585195, 5.950878429266695, -3.95101243657283, 0.9837152675104777]),
    (4, 0.003): (
        [0.9877613892768259, -3.951045557107303, 5.9265683356609555, -3.9510455571073035, 0.9877613892768259],
        [1.0, -3.97537191256092, 5.926418555965423, -3.926719197756784, 0.975672562146085]),
    (6, 0.1): (
        [0.5432977372266496, -3.2597864233598983, 8.149466058399748, -10.865954744533001, 8.149466058399753,
         -3.2597864233599028, 0.5432977372266505],
        [1.0, -4.787135498852134, 9.64951772872191, -10.469078892543862, 6.441111881008068, -2.1290387500304493,
         0.29517243134915494]),
}

# The designs the system filters with; their denominators must carry SciPy's bits exactly.
SYSTEM_DESIGNS = [(4, 1e-4), (4, 3e-4), (4, 5e-4), (4, 1e-3), (4, 2e-3), (2, 0.125), (1, 0.2)]


def prewarped_as_the_package_does(band):
    """Whether SciPy's design starts here from the prewarped band that the C library's tan gives, as the
    package's does. On processors with AVX-512 NumPy computes tan with vector code of its own (SVML),
    whose results may lie a few units from the C library's: SciPy's designs then carry that rounding.
    A tan off by up to 4 units leaves the denominators at the lowest system bands as they are, and
    moves the numerators by up to 17 units and the denominators at bands of 0.1 to 0.2 by up to 7."""
    return np.tan(np.pi * np.float64(band) / 2.0) == math.tan(math.pi * band / 2.0)


def assert_denominator_matches_scipy(a, a_ref, band):
    """SciPy's bits where both designs start from the same prewarped band, a few units elsewhere."""
    if prewarped_as_the_package_does(band):
        np.testing.assert_array_equal(a, a_ref)
    else:
        np.testing.assert_allclose(a, a_ref, rtol=0, atol=4e-15 * np.abs(a_ref).max())


def gain(b, a, w):
    z = np.exp(1j * w)
    return np.polyval(np.ravel(b)[::-1], 1 / z) / np.polyval(np.ravel(a)[::-1], 1 / z)


class TestButtfilt:
    # buttfilthi returns the stored table at order 4 and band 0.002.
    @pytest.mark.parametrize("order, band, btype", [(o, w, "lowpass") for o, w in SYSTEM_DESIGNS] +
                             [(o, w, "highpass") for o, w in SYSTEM_DESIGNS if (o, w) not in STORED])
    def test_system_bands_match_scipy_bit_for_bit(self, order, band, btype):
        design = buttfilt if btype == "lowpass" else buttfilthi
        b, a = design(order, band)
        b_ref, a_ref = signal.butter(order, band, btype=btype)
        assert_denominator_matches_scipy(a, a_ref, band)
        if prewarped_as_the_package_does(band):
            np.testing.assert_array_max_ulp(b, b_ref, maxulp=8)
        else:
            np.testing.assert_allclose(b, b_ref, rtol=2e-14)

    @pytest.mark.parametrize("order", range(0, 9))
    @pytest.mark.parametrize("band", [1e-3, 0.05, 0.3, 0.5, 0.9])
    def test_other_designs_match_scipy(self, order, band):
        b, a = buttfilt(order, band)
        b_ref, a_ref = signal.butter(order, band)
        np.testing.assert_allclose(a, a_ref, rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(b, b_ref, rtol=1e-13, atol=1e-300)
        assert b.dtype == a.dtype == np.float64 and b.shape == a.shape == (order + 1,)

    def test_half_band_closed_form_and_gains(self):
        b, a = buttfilt(2, 0.5)
        np.testing.assert_allclose(b, (2 - np.sqrt(2)) / 2 * np.array([1, 2, 1]), rtol=1e-14)
        np.testing.assert_allclose(a, [1, 0, 3 - 2 * np.sqrt(2)], rtol=1e-14, atol=1e-15)
        for order, band in [(3, 0.2), (5, 0.01), (2.0, 0.125)]:
            b, a = buttfilt(order, band)
            assert b.sum() == pytest.approx(a.sum(), rel=1e-9)
            assert abs(b @ (-1.0) ** np.arange(b.size)) < 1e-12

    @pytest.mark.parametrize("order, band, message", [
        (4, 0.0, "filter critical frequencies must be greater than 0"),
        (4, -0.1, "filter critical frequencies must be greater than 0"),
        (4.5, -0.1, "filter critical frequencies must be greater than 0"),
        (4, np.nan, "filter critical frequencies must be greater than 0"),
        (4, 1.0, "Digital filter critical frequencies must be 0 < Wn < 1"),
        (4.5, 0.1, "Filter order must be a nonnegative integer"),
        (-1, 0.1, "Filter order must be a nonnegative integer"),
        ("4", 0.1, "Filter order must be a nonnegative integer"),
        (-1, 1.5, "Filter order must be a nonnegative integer"),
        (4, [0.1, 0.2], "Must specify a single critical frequency"),
    ])
    def test_refusals(self, order, band, message):
        with pytest.raises(ValueError, match=message):
            buttfilt(order, band)


class TestButtfilthi:
    @pytest.mark.parametrize("order, band, table", [
        (4, 0.002, (4, 0.002)),
        (4.0, 0.00200002, (4, 0.002)),
        (4, 0.003, (4, 0.003)),
        (6, 0.1, (6, 0.1)),
        (6.0, 0.1 + 1e-6, (6, 0.1)),
    ])
    def test_stored_tables(self, order, band, table):
        b, a = buttfilthi(order, band)
        b_ref, a_ref = signal.butter(*table, btype="highpass")
        np.testing.assert_allclose(b, b_ref, rtol=1e-14)
        np.testing.assert_allclose(a, a_ref, rtol=1e-14)
        stored = b.copy()
        b[:] = 0
        np.testing.assert_array_equal(buttfilthi(order, band)[0], stored)

    @pytest.mark.parametrize("order, band", [(4, 0.00201), (4, 0.1), (6, 0.002), (3, 0.003), (6, 0.1 + 2e-6)])
    def test_other_cases_are_designed(self, order, band):
        b, a = buttfilthi(order, band)
        b_ref, a_ref = signal.butter(order, band, btype="highpass")
        assert_denominator_matches_scipy(a, a_ref, band)
        np.testing.assert_allclose(b, b_ref, rtol=1e-14)

    @pytest.mark.parametrize("order", [4, 6])
    def test_several_bands_with_a_table_order_are_ambiguous(self, order):
        with pytest.raises(ValueError, match="truth value"):
            buttfilthi(order, np.array([0.002, 0.003]))


class TestButtfiltHi:
    @pytest.mark.parametrize("n, band, b, a", [
        (1, 0.5, [[0.5, -0.5]], [1, 0]),
        (2, 0.5, (2 - np.sqrt(2)) / 2 * np.array([[1, -2, 1]]), [1, 0, 3 - 2 * np.sqrt(2)]),
        (3, 0.1, [[0.72944072, -2.18832217, 2.18832217, -0.72944072]], [1, -2.37409474, 1.92935567, -0.53207537]),
    ])
    def test_closed_forms(self, n, band, b, a):
        Bf, Af = buttfilt_hi(n, band)
        assert Bf.shape == (1, n + 1) and Af.shape == (n + 1,)
        np.testing.assert_allclose(Bf, b, rtol=1e-8, atol=1e-14)
        np.testing.assert_allclose(Af, a, rtol=1e-8, atol=1e-14)

    @pytest.mark.parametrize("n, band", list(STORED) + [(3, 0.1), (5, 0.3), (2.0, 0.01)])
    def test_agrees_with_the_tables_and_scipy(self, n, band):
        Bf, Af = buttfilt_hi(n, band)
        b_ref, a_ref = STORED.get((n, band)) or signal.butter(n, band, btype="highpass")
        np.testing.assert_allclose(Bf[0], b_ref, rtol=1e-12, atol=1e-13)
        np.testing.assert_allclose(Af, a_ref, rtol=1e-12, atol=1e-13)
        assert abs(Bf.sum()) < 1e-12
        assert abs(gain(Bf, Af, np.pi)) == pytest.approx(1.0, rel=1e-10)

    def test_zero_band_is_an_all_pass(self):
        for n in (1, 2, 4):
            Bf, Af = buttfilt_hi(n, 0)
            expected = np.poly(np.ones(n))
            np.testing.assert_allclose(Af, expected, atol=1e-12)
            np.testing.assert_allclose(Bf[0], Af, atol=1e-12)

    @pytest.mark.parametrize("n, band, error, message", [
        (0, 0.1, np.linalg.LinAlgError, None),
        (-2, 0.1, np.linalg.LinAlgError, None),
        (4, -0.1, ValueError, "filter critical frequencies must be greater than 0"),
        (4, np.nan, ValueError, "filter critical frequencies must be greater than 0"),
        (4, 1.0, ValueError, "Digital filter critical frequencies must be 0 < Wn < 1"),
        (4, 1.5, ValueError, "Digital filter critical frequencies must be 0 < Wn < 1"),
    ])
    def test_refusals(self, n, band, error, message):
        with pytest.raises(error, match=message):
            buttfilt_hi(n, band)

    def test_large_design_leaves_other_threads_running_and_stops_on_ctrl_c(self):
        # A second thread counts while the design runs and, 20 counts in, sends SIGINT. The profile
        # events show where the interrupt landed: inside the call, which it ends, or after it.
        events, counts = [], []
        running, stop = threading.Event(), threading.Event()

        def count():
            while not stop.is_set():
                if running.is_set():
                    counts.append(None)
                    if len(counts) == 20:
                        os.kill(os.getpid(), signal_module.SIGINT)
                time.sleep(0.001)

        def on_ctrl_c(signum, frame):
            events.append("interrupt")
            if "c_return" not in events:  # after the call it would end the test session instead
                raise KeyboardInterrupt

        def profile(frame, event, arg):
            if event.startswith("c_") and getattr(arg, "__name__", None) == "buttfilt_hi":
                events.append(event)

        previous = signal_module.signal(signal_module.SIGINT, on_ctrl_c)
        counter = threading.Thread(target=count)
        counter.start()
        try:
            running.set()
            sys.setprofile(profile)
            with pytest.raises(KeyboardInterrupt):
                buttfilt_hi(1000, 0.3)   # seconds of work unless interrupted
        finally:
            sys.setprofile(None)
            stop.set()
            counter.join()
            signal_module.signal(signal_module.SIGINT, previous)
        assert events == ["c_call", "interrupt", "c_exception"]


@pytest.fixture
def columns(rng):
    return np.cumsum(rng.standard_normal((600, 3)), axis=0) + 5.0


def lfilter_columns(b, a, X):
    return np.column_stack([signal.lfilter(b, a, X[:, k]) for k in range(X.shape[1])])


class TestHipass:
    @pytest.mark.parametrize("call, design", [
        (lambda X: hipass(X), STORED[4, 0.002]),
        (lambda X: hipass001(X), STORED[4, 0.002]),
        (lambda X: hipass(X, 0.002), STORED[4, 0.002]),
        (lambda X: hipass(X, band=0.003), STORED[4, 0.003]),
        (lambda X: vexmora.hipass(X, 0.01), signal.butter(4, 0.01, btype="highpass")),
    ])
    def test_matches_lfilter(self, columns, call, design):
        np.testing.assert_allclose(call(columns), lfilter_columns(*design, columns), rtol=1e-11, atol=1e-11)

    def test_constant_settles_and_integers_are_truncated(self):
        X = np.full((4000, 1), 7.0)
        assert abs(hipass(X, 0.05)[-1, 0]) < 1e-6
        Xi = (np.arange(40).reshape(20, 2) * 37) % 11
        out = hipass(Xi, 0.3)
        assert out.dtype == Xi.dtype
        np.testing.assert_array_equal(out, np.trunc(lfilter_columns(*signal.butter(4, 0.3, "highpass"), Xi)))

    @pytest.mark.parametrize("X, error", [(np.ones(10), IndexError), ([[1.0], [2.0]], AttributeError)])
    def test_bad_signals(self, X, error):
        with pytest.raises(error):
            hipass001(X)


class TestFiltini:
    def oracle(self, B, A, X, Xini):
        X = np.array(X)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        extended = np.vstack((np.ones((50, X.shape[1])) * Xini, X))
        return signal.lfilter(B, A, extended, axis=0)[50:]

    @pytest.mark.parametrize("Xini", [0.0, 2.5, [1.0, 2.0, -3.0]])
    def test_matches_lfilter_on_the_extended_signal(self, columns, Xini):
        B, A = signal.butter(2, 0.1)
        np.testing.assert_allclose(filtini(B, A, columns, Xini), self.oracle(B, A, columns, Xini), rtol=1e-12)

    def test_starts_settled_at_the_held_level(self):
        B, A = buttfilt(1, 0.2)
        X = np.full(30, 4.0)
        out = filtini(B, A, X, 4.0)
        assert out.shape == (30, 1)
        np.testing.assert_allclose(out, 4.0, rtol=1e-6)
        assert abs(signal.lfilter(B, A, X)[0]) < 2.0

    def test_edges(self):
        X = [[1, 2], [3, 4]]
        out = filtini([1], [1], X, 9)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, X)
        assert filtini([1.0, 0.5], [1.0], np.zeros((0, 3)), 1.0).shape == (0, 3)

    @pytest.mark.parametrize("B, A, X, Xini, error", [
        ([1.0], [1.0], np.zeros((2, 2, 2)), 0.0, ValueError),
        ([1.0], [1.0], 5.0, 0.0, ValueError),
        ([1.0], [1.0], np.ones((4, 2)), [1.0, 2.0, 3.0], ValueError),
        ([1.0], [0.0, 1.0], np.ones((4, 2)), 0.0, ValueError),
        ([], [1.0], np.ones((4, 2)), 0.0, ValueError),
    ])
    def test_bad_input(self, B, A, X, Xini, error):
        with pytest.raises(error):
            filtini(B, A, X, Xini)


class TestDData:
    def oracle(self, Y, flags):
        b, a = signal.butter(1, 0.2)
        out = np.copy(Y)
        for i in range(Y.shape[1]):
            if flags[i] == 1:
                out[:, i] = signal.lfilter(b, a, np.concatenate(([0], np.diff(Y[:, i]))))
        return out

    @pytest.mark.parametrize("flags", [[0, 1, 0], [1.0, True, 0, 1], [2, -1, 1], [0, 0, 0]])
    def test_matches_transcription(self, columns, flags):
        out = d_data(columns, flags)
        np.testing.assert_allclose(out, self.oracle(columns, flags), rtol=1e-12, atol=1e-13)
        assert out is not columns and np.all(out[0, [i for i in range(3) if flags[i] == 1]] == 0)

    def test_kept_columns_and_types(self):
        Y = np.array([[10, 2**60], [13, 2**60 + 1], [19, 2**60 + 7]], dtype=np.int64)
        out = d_data(Y, [1, 0])
        assert out.dtype == np.int64
        np.testing.assert_array_equal(out[:, 1], Y[:, 1])
        np.testing.assert_array_equal(out[:, 0], np.trunc(self.oracle(Y.astype(float), [1, 0])[:, 0]))
        np.testing.assert_array_equal(d_data(np.array([[3.0]]), [1]), [[0.0]])

    @pytest.mark.parametrize("Y, flags, error", [
        (np.ones((5, 3)), [1, 0], IndexError),
        (np.ones(5), [1], IndexError),
        ([[1.0, 2.0]], [1, 1], AttributeError),
    ])
    def test_bad_input(self, Y, flags, error):
        with pytest.raises(error):
            d_data(Y, flags)


@pytest.mark.parametrize("name, params", [
    ("buttfilt", ["Order", "Band"]),
    ("buttfilthi", ["n", "Band"]),
    ("buttfilt_hi", ["n", "Band"]),
    ("d_data", ["Ydat", "CV_INT"]),
    ("filtini", ["B", "A", "X", "Xini"]),
    ("hipass", ["X", "band"]),
    ("hipass001", ["X"]),
])
def test_call_forms(name, params):
    function = getattr(vexmora, name)
    assert list(inspect.signature(function).parameters) == params
    assert (function.__doc__ is None) == (name in ("buttfilt", "buttfilthi"))
    with pytest.raises(TypeError, match=name):
        function(*([np.ones((3, 3))] * (len(params) + 1)))


def test_keywords_and_default_band():
    assert inspect.signature(hipass).parameters["band"].default == 0.002
    for got, expected in zip(buttfilt(Band=0.1, Order=3), buttfilt(3, 0.1)):
        np.testing.assert_array_equal(got, expected)
