"""Model conversion: ARMAX to state space, discrete/continuous conversion, extraction of a CV's
model, the consistency check, unscaling and the gain analysis."""

import cmath
import subprocess
import sys
import warnings
from decimal import Decimal, localcontext

import numpy as np
import pytest
from scipy.linalg import block_diag, logm
from scipy.signal import cont2discrete, dlsim, lfilter, ss2tf

from Qandrix.cindrevel import cindrevel
from Qandrix.hollistar import hollistar
from Qandrix.tools.bellgarth import bellgarth
from Qandrix.tools.dorlaspin import unscale
from Qandrix.tools.glimmerot import glimmerot
from Qandrix.tools.quorvant import quorvant
from Qandrix.tools.sorbeline import d2cm2ss
from Qandrix.tools.ulvercote import c2dm2ss
from Qandrix.tools.varnhold import doscale

METHOD_MESSAGE = "Conversion method wrong: must be 'zoh' or 'tustin'."


def markov(A, B, C, D, count=12):
    """D, CB, CAB, ...: the impulse response of a discrete model."""
    out, power = [D], B
    for _ in range(count):
        out.append(C @ power)
        power = A @ power
    return np.array(out)


@pytest.fixture
def armax():
    """A stable second-order CV with two MVs of unequal numerator lengths and a noise row."""
    Apl = np.array([1.0, -1.5212963, 0.70687736])
    Bpl = np.array([[0.3, 0.13914401, -0.18362795, 0.33626186], [0.0, 0.03388227, 0.10248602, 0.0]])
    Cpl = np.array([1.0, -0.4])
    return Apl, Bpl, Cpl


@pytest.fixture
def discrete(rng):
    """A stable discrete model whose poles are positive reals and a complex pair."""
    T = rng.standard_normal((4, 4))
    blocks = block_diag([[0.9]], [[0.6]], [[0.7, 0.2], [-0.2, 0.7]])
    A = T @ blocks @ np.linalg.inv(T)
    return A, rng.standard_normal((4, 2)), rng.standard_normal((3, 4)), rng.standard_normal((3, 2))


# ---- quorvant ----------------------------------------------------------------------------------


class TestQuorvant:
    @pytest.mark.parametrize(
        "Apl, Bpl, Cpl, A, B, D, K",
        [
            ([1, -0.5], [0, 2], None, [[0.5]], [[2]], [[0]], [[0]]),
            ([1, -0.5], [1, 2], None, [[0.5]], [[2.5]], [[1]], [[0]]),
            ([1, 0.2, -0.3], [[1, 2, 3]], [1, 0.5], [[-0.2, 1], [0.3, 0]], [[1.8], [3.3]], [[1]], [[0.3], [0.3]]),
        ],
    )
    def test_closed_forms(self, Apl, Bpl, Cpl, A, B, D, K):
        result = quorvant(Apl, Bpl, Cpl)
        n = len(A)
        for got, want in zip(result, (A, B, np.eye(1, n), D, K)):
            assert got.dtype == np.float64
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-15)

    def test_transfer_functions_and_noise_model(self, armax, rng):
        Apl, Bpl, Cpl = armax
        A, B, C, D, K = quorvant(Apl, Bpl, Cpl)
        assert A.shape == (3, 3) and B.shape == (3, 2) and C.shape == (1, 3) and D.shape == (1, 2)
        a = np.r_[Apl, 0.0]
        for j in range(2):
            num, den = ss2tf(A, B, C, D, input=j)
            np.testing.assert_allclose(den, a, atol=1e-12)
            np.testing.assert_allclose(num[0], Bpl[j], atol=1e-12)
        u = rng.standard_normal((300, 2))
        _, y, _ = dlsim((A, B, C, D, 1), u)
        y_ref = lfilter(Bpl[0], Apl, u[:, 0]) + lfilter(Bpl[1], Apl, u[:, 1])
        np.testing.assert_allclose(y[:, 0], y_ref, atol=1e-11)
        e = rng.standard_normal(300)
        _, ye, _ = dlsim((A, K, C, [[1.0]], 1), e)
        np.testing.assert_allclose(ye[:, 0], lfilter(Cpl, Apl, e), atol=1e-11)

    def test_long_noise_row_raises_the_order(self):
        A, B, C, D, K = quorvant([1, -0.5, 0.1], [[1, 2, 3]], [1, 0.1, 0.2, 0.3, 0.4])
        assert A.shape == (4, 4) and B.shape == (4, 1) and K.shape == (4, 1)
        np.testing.assert_array_equal(K[:, 0], [0.6, 0.1, 0.3, 0.4])
        np.testing.assert_array_equal(C, [[1, 0, 0, 0]])

    def test_argument_forms_agree(self, armax):
        Apl, Bpl, _ = armax
        row = quorvant(Apl, Bpl[:1])
        for args in [(Apl.reshape(-1, 1), Bpl[0]), (Apl.reshape(1, -1).tolist(), Bpl[:1].tolist())]:
            for got, want in zip(quorvant(*args), row):
                np.testing.assert_array_equal(got, want)

    def test_static_model(self):
        A, B, C, D, K = quorvant([1], [[3], [4]], [1])
        assert A.shape == (0, 0) and B.shape == (0, 2) and C.shape == (1, 0) and K.shape == (0, 1)
        np.testing.assert_array_equal(D, [[3, 4]])

    @pytest.mark.parametrize(
        "Apl, Cpl, message",
        [
            ([2, 1], None, "Apl is not monic (leading coef. is not unity)"),
            ([1 + 1e-12, 0.5], None, "Apl is not monic (leading coef. is not unity)"),
            ([np.nan, 0.5], [2, 1], "Apl is not monic (leading coef. is not unity)"),
            ([1, 0.5], [1.0000001, 1], "Cpl is not monic (leading coef. is not unity)"),
        ],
    )
    def test_monic_rows(self, Apl, Cpl, message):
        with pytest.raises(ValueError) as err:
            quorvant(Apl, [[1, 2]], Cpl)
        assert str(err.value) == message

    @pytest.mark.parametrize("Apl, Bpl", [([], [[1, 2]]), ([1, 0.5], 3.0)])
    def test_index_errors(self, Apl, Bpl):
        with pytest.raises(IndexError):
            quorvant(Apl, Bpl)


# ---- d2cm2ss and c2dm2ss -----------------------------------------------------------------------


SCALAR = ([[0.5]], [[1.0]], [[1.0]], [[0.0]])
# Two delays in a rotated basis, Q N Q^T for the nilpotent N and the orthogonal Q = P / 9: formed in integers
# and rounded once, so that its entries, within half a rounding unit of a singular matrix, are the same
# whatever the BLAS and LAPACK of the machine.
_ROTATION_TIMES_9 = np.array([[1, -4, 8], [8, 4, 1], [-4, 7, 4]])
ROTATED_DELAYS = (_ROTATION_TIMES_9 @ np.diag([1, 1], 1) @ _ROTATION_TIMES_9.T) / 81.0


class TestRateConversion:
    @pytest.mark.parametrize("method", ["ZOH", "Zoh", "zero", "z"])
    def test_zoh_spellings(self, method):
        for convert in (d2cm2ss, c2dm2ss):
            for got, want in zip(convert(*SCALAR, 1.0, method), convert(*SCALAR, 1.0)):
                np.testing.assert_array_equal(got, want)

    @pytest.mark.parametrize("method", ["Tustin", "T", "trapezoidal"])
    def test_tustin_spellings(self, method):
        for convert in (d2cm2ss, c2dm2ss):
            for got, want in zip(convert(*SCALAR, 2.0, method), convert(*SCALAR, 2.0, "t")):
                np.testing.assert_array_equal(got, want)

    @pytest.mark.parametrize("method", ["bilinear", "foh", ""])
    @pytest.mark.parametrize("convert", [d2cm2ss, c2dm2ss])
    def test_unknown_method(self, convert, method):
        with pytest.raises(ValueError) as err:
            convert(*SCALAR, 1.0, method)
        assert str(err.value) == METHOD_MESSAGE
        with pytest.raises(AttributeError):
            convert(*SCALAR, 1.0, 3)

    @pytest.mark.parametrize("flat", [0, 1])
    @pytest.mark.parametrize("convert", [d2cm2ss, c2dm2ss])
    def test_shapes_of_A_and_B_come_before_the_method(self, convert, flat):
        model = list(SCALAR)
        model[flat] = [0.5]
        with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
            convert(*model, 1.0, "foh")

    def test_scalar_closed_forms(self):
        Ac, Bc, Cc, Dc = d2cm2ss(*SCALAR, 1)
        np.testing.assert_allclose([Ac[0, 0], Bc[0, 0]], [np.log(0.5), np.log(0.5) / (0.5 - 1)], rtol=1e-14)
        back = c2dm2ss(Ac, Bc, Cc, Dc, 1)
        np.testing.assert_allclose(np.hstack(back), [[0.5, 1, 1, 0]], rtol=1e-14, atol=1e-15)
        cont = d2cm2ss(*SCALAR, 2, "tustin")
        np.testing.assert_allclose(np.hstack(cont), [[-1 / 3, 4 / 3, 2 / 3, -2 / 3]], rtol=1e-15)
        np.testing.assert_allclose(np.hstack(c2dm2ss(*cont, 2, "t")), [[0.5, 1, 1, 0]], rtol=1e-15, atol=1e-16)

    def test_zoh_against_scipy(self, discrete):
        A, B, C, D = discrete
        Ac, Bc, Cc, Dc = d2cm2ss(A, B, C, D, 3.0)
        S = np.block([[A, B], [np.zeros((2, 4)), np.eye(2)]])
        ref = logm(S).real / 3.0
        np.testing.assert_allclose(Ac, ref[:4, :4], atol=1e-12)
        np.testing.assert_allclose(Bc, ref[:4, 4:], atol=1e-12)
        assert Cc is not C and np.array_equal(Cc, C) and np.array_equal(Dc, D)
        Ad, Bd, Cd, Dd, _ = cont2discrete((Ac, Bc, Cc, Dc), 3.0, method="zoh")
        ours = c2dm2ss(Ac, Bc, Cc, Dc, 3.0)
        np.testing.assert_allclose(ours[0], Ad, atol=1e-13)
        np.testing.assert_allclose(ours[1], Bd, atol=1e-13)
        np.testing.assert_allclose(ours[0], A, atol=1e-12)
        np.testing.assert_allclose(ours[1], B, atol=1e-12)

    def test_zoh_leaves_idle_inputs_at_zero(self, discrete):
        A, B, C, D = discrete
        B = np.c_[B[:, :1], np.zeros(4)]
        Ac, Bc, _, _ = d2cm2ss(A, B, C, D, 1.0)
        assert Bc.shape == (4, 2) and np.all(Bc[:, 1] == 0.0)
        one = d2cm2ss(A, B[:, :1], C, D[:, :1], 1.0)
        np.testing.assert_allclose(Bc[:, :1], one[1], rtol=1e-14)
        Ac0, Bc0, _, _ = d2cm2ss(A, np.zeros((4, 2)), C, D, 2.0)
        np.testing.assert_allclose(Ac0, logm(A).real / 2.0, atol=1e-12)
        assert np.all(Bc0 == 0.0)

    def test_tustin_round_trips_and_scipy(self, discrete):
        A, B, C, D = discrete
        cont = d2cm2ss(A, B, C, D, 4.0, "tustin")
        for got, want in zip(c2dm2ss(*cont, 4.0, "tustin"), (A, B, C, D)):
            np.testing.assert_allclose(got, want, atol=1e-12)
        # SciPy's bilinear realisation splits the scaling of B and C differently: compare the
        # impulse responses.
        ours = c2dm2ss(*cont, 2.0, "tustin")
        ref = cont2discrete(cont, 2.0, method="bilinear")[:4]
        np.testing.assert_allclose(ours[0], ref[0], atol=1e-12)
        np.testing.assert_allclose(markov(*ours), markov(*ref), atol=1e-11)

    def test_rate_change_of_one_is_identity(self, discrete):
        cont = d2cm2ss(*discrete, 1, "t")
        for got, want in zip(c2dm2ss(*cont, 1, "t"), discrete):
            np.testing.assert_allclose(got, want, atol=1e-12)

    @pytest.mark.parametrize(
        "A, where",
        [
            ([[-0.5]], "negative real axis"),
            ([[0.0]], "pole at z = 0"),  # a pure delay
            ([[0.5, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]], "pole at z = 0"),  # delays behind a pole
            (ROTATED_DELAYS, "pole at z = 0"),  # rounding spreads its poles to about 3.5e-6
            (np.outer([1.0, 2.0, -0.5], [0.3, -1.1, 0.7]), "pole at z = 0"),
            ([[0.9, 0.0], [0.0, -1e-20]], "negative real axis"),
            ([[1.5, -2 / 3], [6.0, -2.5]], "negative real axis"),  # a repeated pole at -0.5, split by rounding
            ([[-1.0, -0.25], [1.0, 0.0]], "negative real axis"),  # the same in companion form
        ],
    )
    def test_zoh_refuses_models_without_continuous_equivalent(self, A, where):
        n = len(A)
        with pytest.raises(ValueError, match=f"no continuous-time equivalent: .*{where}"):
            d2cm2ss(A, np.ones((n, 1)), np.ones((1, n)), [[0.0]], 1.0)
        # The bilinear transform maps the same model.
        assert np.all(np.isfinite(d2cm2ss(A, np.ones((n, 1)), np.ones((1, n)), [[0.0]], 1.0, "t")[0]))

    @pytest.mark.parametrize("Ts", [0.0, -1.0, np.nan, np.inf])
    def test_zoh_refuses_bad_sampling_time(self, Ts):
        with pytest.raises(ValueError, match="Ts must be a positive"):
            d2cm2ss(*SCALAR, Ts)

    def test_failures(self):
        with pytest.raises(ZeroDivisionError):
            d2cm2ss(*SCALAR, 0, "t")
        with pytest.raises(np.linalg.LinAlgError):
            d2cm2ss([[-1.0]], [[1.0]], [[1.0]], [[0.0]], 1, "t")
        with pytest.raises(np.linalg.LinAlgError):
            c2dm2ss([[1.0]], [[1.0]], [[1.0]], [[0.0]], 2, "t")
        with pytest.raises(ValueError):
            c2dm2ss([1.0, 2.0], [[1.0]], [[1.0]], [[0.0]], 1)


# ---- the zero-order-hold logarithm ---------------------------------------------------------------
# Fast discrete poles beside slow ones, repeated and nearly repeated poles and complex pairs, each
# in a form whose logarithm is known in closed form to every digit.


def log_divided_difference(points):
    """log[x0, ..., xm] of Decimals, equal points included."""
    if all(x == points[0] for x in points):
        m = len(points) - 1
        return points[0].ln() if m == 0 else Decimal((-1) ** (m - 1)) / (m * points[0] ** m)
    ends = sorted(points, key=lambda x: x != points[0])  # the first point, ..., a different one last
    return (log_divided_difference(ends[1:]) - log_divided_difference(ends[:-1])) / (ends[-1] - ends[0])


def exact_triangular_log(T):
    """log of an upper triangular T with a positive diagonal, in 60-digit decimals: entry (i, j) is
    the sum over the chains i = k0 < k1 < ... < km = j of t_k0k1 ... t_km-1km log[t_k0k0, ..., t_kmkm]."""
    n = len(T)
    t = [[Decimal(float(x)) for x in row] for row in T]

    def chains(i, j):
        if i == j:
            yield [i]
        for k in range(i + 1, j + 1):
            if t[i][k] != 0:
                yield from ([i] + rest for rest in chains(k, j))

    F = np.zeros((n, n))
    with localcontext(prec=60):
        for i in range(n):
            for j in range(i, n):
                total = Decimal(0)
                for chain in chains(i, j):
                    product = Decimal(1)
                    for a, b in zip(chain, chain[1:]):
                        product *= t[a][b]
                    total += product * log_divided_difference([t[k][k] for k in chain])
                F[i, j] = float(total)
    return F


def rotation(r, angle):
    return r * np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])


def exact_pairs_log(pairs, poles, B):
    """log of [[A, B], [0, 1]] for A = block_diag(pairs..., poles...): a 2 x 2 block a I + b J is
    the complex number a + ib, whose logarithm and log(l) / (l - 1), which multiplies b, are exact."""
    def real_form(z):
        return np.array([[z.real, -z.imag], [z.imag, z.real]])

    logs, gains = [], []
    for R in pairs:
        pole = complex(R[0, 0], R[1, 0])
        logs.append(real_form(cmath.log(pole)))
        gains.append(real_form(cmath.log(pole) / (pole - 1)))
    for p in poles:
        logs.append([[np.log(p)]])
        gains.append([[float(Decimal(p).ln() / (Decimal(p) - 1))]])
    return np.hstack([block_diag(*logs), block_diag(*gains) @ B])


def triangular_case(A, B):
    A, B = np.array(A, float), np.array(B, float)
    n, m = B.shape
    return A, B, exact_triangular_log(np.block([[A, B], [np.zeros((m, n)), np.eye(m)]]))[:n]


def pairs_case(pairs, poles, B):
    pairs = [np.array(R, float) for R in pairs]
    return block_diag(*pairs, np.diag(poles)), np.array(B, float), exact_pairs_log(pairs, poles, np.array(B, float))


def jordan(pole, size):
    return np.diag([pole] * size) + np.diag([1.0] * (size - 1), 1)


LOG_CASES = {
    **{f"{slow} beside {fast}": triangular_case(np.diag([slow, fast]), [[1.0], [1.0]])
       for slow in (0.9, 0.999) for fast in (1e-8, 1e-12, 1e-15)},
    "0.95 beside 1e-12, input on the fast pole": triangular_case(np.diag([0.95, 1e-12]), [[0.0], [1.0]]),
    "0.9 beside 1e-17": triangular_case(np.diag([0.9, 1e-17]), [[1.0], [1.0]]),
    "four poles, two inputs": triangular_case(np.diag([0.999, 0.9, 1e-15, 1e-8]),
                                              [[1.0, 0.5], [1.0, 0.0], [2.0, 1.0], [1.0, -1.0]]),
    "repeated 0.95 beside 1e-12": triangular_case(np.diag([0.95, 0.95, 1e-12]), [[1.0], [2.0], [1.0]]),
    "repeated 1e-12 beside 0.99": triangular_case(np.diag([1e-12, 1e-12, 0.99]), [[1.0], [2.0], [1.0]]),
    "Jordan block at 0.95 beside 1e-12": triangular_case(block_diag(jordan(0.95, 2), [[1e-12]]), [[0], [1], [1]]),
    "Jordan block at 0.999 beside 1e-15": triangular_case(block_diag(jordan(0.999, 3), [[1e-15]]),
                                                          [[0], [0], [1], [1]]),
    "Jordan block at 1e-10 beside 0.9": triangular_case(block_diag(jordan(1e-10, 2), [[0.9]]), [[0], [1], [1]]),
    "nearly defective 0.95 beside 1e-12": triangular_case([[0.95, 1, 0], [0, 0.95 + 1e-9, 0], [0, 0, 1e-12]],
                                                          [[0], [1], [1]]),
    "nearly defective 1e-10 beside 0.9": triangular_case([[1e-10, 1, 0], [0, 1e-10 + 1e-19, 0], [0, 0, 0.9]],
                                                         [[0], [1], [1]]),
    "coupled 0.999, 0.9, 1e-15": triangular_case([[0.999, 0.5, 2.0], [0, 0.9, -1.0], [0, 0, 1e-15]],
                                                 [[1], [1], [1]]),
    **{f"pair {r} at {angle:.3g} beside {fast}": pairs_case([rotation(r, angle)], [fast], [[1.0], [0.5], [1.0]])
       for r, angle, fast in ((0.9, 0.1, 1e-15), (0.999, 1e-7, 1e-8), (0.95, 2.5, 1e-12), (0.5, np.pi - 2e-6, 1e-15))},
    "pair -0.5 +- 1e-6 j": pairs_case([[[-0.5, -1e-6], [1e-6, -0.5]]], [], [[1.0], [0.0]]),
    "two pairs beside 1e-10 and 1e-14": pairs_case([rotation(0.99, 0.2), rotation(0.9, 1.0)], [1e-10, 1e-14],
                                                   [[1.0], [0.0], [1.0], [1.0], [1.0], [1.0]]),
}


def relative_error(got, exact):
    """The largest error relative to its entry; exact zeros are measured against the largest entry."""
    scale = np.where(exact == 0, np.abs(exact).max(), np.abs(exact))
    return np.max(np.abs(got - exact) / scale)


@pytest.mark.parametrize("A, B, exact", LOG_CASES.values(), ids=LOG_CASES.keys())
def test_zoh_logarithm_is_exact_beside_fast_poles(A, B, exact):
    n, m = B.shape
    with warnings.catch_warnings():
        # The round trip through expm that estimates the error is itself inexact for the Jordan
        # blocks at 1e-10, whose logarithms have entries of 1e10.
        warnings.simplefilter("ignore", RuntimeWarning)
        Ac, Bc, _, _ = d2cm2ss(A, B, np.ones((1, n)), np.zeros((1, m)), 2.0)
        scipy_log = logm(np.block([[A, B], [np.zeros((m, n)), np.eye(m)]])).real[:n]
    assert relative_error(np.hstack([Ac, Bc]) * 2.0, exact) <= 1e-12
    # SciPy's logm of the block matrix agrees wherever it is itself exact.
    if relative_error(scipy_log, exact) <= 1e-12:
        assert relative_error(np.hstack([Ac, Bc]) * 2.0, scipy_log) <= 2e-12


@pytest.mark.parametrize(
    "A, poles, rtol",
    [
        # A pair 18 rounding units of its coefficient away from a double pole at -0.5: a real
        # logarithm exists, though only to a few digits, as for any method working on A's entries.
        ([[-1.0, -(0.25 + 1e-15)], [1.0, 0.0]], [-0.5 + 3.1168e-8j, -0.5 - 3.1168e-8j], 0.1),
        ([[0.9 + 1e-17, -0.9e-17], [1.0, 0.0]], [0.9, 1e-17], 1e-12),  # companion form of (z - 0.9)(z - 1e-17)
        ([[0.6, 0.8], [-0.8, 0.6]] @ jordan(0.95, 2) @ np.array([[0.6, -0.8], [0.8, 0.6]]), [0.95, 0.95], 1e-6),
    ],
)
def test_zoh_converts_poles_clear_of_the_refusal_line(A, poles, rtol):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Ac, _, _, _ = d2cm2ss(A, np.ones((2, 1)), np.ones((1, 2)), [[0.0]], 1.0)
    got = np.sort_complex(np.linalg.eigvals(Ac))
    np.testing.assert_allclose(got, np.sort_complex(np.log(np.array(poles, complex))), rtol=rtol)


# ---- bellgarth ---------------------------------------------------------------------------------


@pytest.fixture
def appended():
    parts = [
        quorvant([1, -1.2, 0.5, -0.1], [[0.1, 0.2, 0.3, 0.0], [0.0, 0.5, 0.0, 0.0]], [1, 0.3]),
        quorvant([1, -0.8, 0.1], [[0.4, 0.1, 0.0], [0.2, 0.0, 0.3]], [1, 0.2, 0.1]),
    ]
    A = block_diag(*(p[0] for p in parts))
    B = np.vstack([p[1] for p in parts])
    C = block_diag(*(p[2] for p in parts))
    D = np.vstack([p[3] for p in parts])
    K = block_diag(*(p[4] for p in parts))
    return parts, (A, B, C, D), K


class TestBellgarth:
    @pytest.mark.parametrize("k", [0, 1, -1])
    def test_parts_come_back(self, appended, k):
        parts, model, K = appended
        Ak, Bk, Ck, Dk, Kk = bellgarth(*model, [3, 2], k, K)
        for got, want in zip((Ak, Bk, Ck, Dk, Kk), parts[k]):
            np.testing.assert_array_equal(got, want)
        assert np.shares_memory(Ak, model[0])

    @pytest.mark.parametrize("K", [None, np.zeros((0, 0))])
    def test_without_noise_gain(self, appended, K):
        _, model, _ = appended
        assert bellgarth(*model, np.array([3, 2]), 0, K)[4] is None

    def test_order_zero_cv(self, appended):
        _, (A, B, C, D), _ = appended
        C = np.vstack([C, np.zeros((1, 5))])
        D = np.vstack([D, [[7.0, 8.0]]])
        Ak, Bk, Ck, Dk, _ = bellgarth(A, B, C, D, [3, 2, 0], 2)
        assert Ak.shape == (0, 0) and Bk.shape == (0, 2) and Ck.shape == (1, 0)
        np.testing.assert_array_equal(Dk, [[7.0, 8.0]])

    @pytest.mark.parametrize(
        "change, message",
        [
            (lambda A, B, C, D, o: (np.zeros((4, 5)), B[:1], C[:, :1], D[:1, :1], o), "A is not square"),
            (lambda A, B, C, D, o: (A, B[:4], C, D, o), "A and B not compatible"),
            (lambda A, B, C, D, o: (A, B, C[:, :4], D, o), "A and C not compatible"),
            (lambda A, B, C, D, o: (A, B, C, D[:1], o), "C and D not compatible"),
            (lambda A, B, C, D, o: (A, B, C, D[:, :1], o), "B and D not compatible"),
            (lambda A, B, C, D, o: (A, B, np.vstack([C, C[:1]]), np.vstack([D, D[:1]]), o), "C and ORDS not compatible"),
            (lambda A, B, C, D, o: (A, B, C, D, [3, 3]), "Orders in A and ORDS are not compatible"),
        ],
    )
    def test_checks_in_order(self, appended, change, message):
        _, model, _ = appended
        with pytest.raises(ValueError) as err:
            bellgarth(*change(*model, [3, 2]), 0)
        assert str(err.value) == message

    def test_argument_errors(self, appended):
        _, (A, B, C, D), K = appended
        with pytest.raises(IndexError):
            bellgarth(A, B, C, D, [3, 2], 2)
        with pytest.raises(IndexError):
            bellgarth(A, B, C, D, [3, 2], 1, K[:, :1])
        with pytest.raises(AttributeError):
            bellgarth(A.tolist(), B, C, D, [3, 2], 0)
        with pytest.raises(IndexError):
            bellgarth(A, B[:, 0], C, D, [3, 2], 0)


# ---- glimmerot ---------------------------------------------------------------------------------


Z = np.zeros


@pytest.mark.parametrize(
    "A, B, C, D, message",
    [
        (Z((2, 2)), Z((2, 1)), Z((1, 2)), Z((1, 1)), ""),
        (Z((0, 0)), Z((0, 1)), Z((1, 0)), Z((1, 1)), ""),
        ([[1, 2], [3, 4]], [[1], [2]], [[1, 2]], [[0]], ""),
        (Z((2, 3)), Z((5, 1)), Z((1, 2)), Z((1, 1)), "A matrix must be square."),
        (Z((2, 2)), Z((3, 1)), Z((1, 2)), Z((1, 1)), "B must have the same number of rows as A."),
        (Z((2, 2)), Z((2, 1)), Z((1, 3)), Z((1, 1)), "C must have the same number of columns as A."),
        (Z((2, 2)), Z((2, 1)), Z((1, 2)), Z((2, 1)), "Dimensions of D must match C(rows) and B(cols)."),
        (Z((2, 2)), Z((2, 1)), Z((1, 2)), Z((1, 2)), "Dimensions of D must match C(rows) and B(cols)."),
        (Z(2), Z((2, 1)), Z((1, 2)), Z((1, 1)), "A must be a 2-D matrix."),
        (Z((2, 2)), 1.0, Z((1, 2)), Z((1, 1)), "B must be a 2-D matrix."),
        (Z((2, 2)), Z((2, 1)), Z(2), Z((1, 1)), "C must be a 2-D matrix."),
        (Z((2, 2)), Z((2, 1)), Z((1, 2)), Z(1), "D must be a 2-D matrix."),
        (Z((2, 2)), Z(2), Z((1, 2)), Z((1, 1)), "B must be a 2-D matrix."),
    ],
)
def test_glimmerot(A, B, C, D, message):
    assert glimmerot(A, B, C, D) == message


def test_glimmerot_converts_its_arguments_in_order():
    with pytest.raises(ValueError, match=r"detected shape was \(2,\)"):
        glimmerot([[1, 2], [3]], 1, 1, [[1], [2, 3], [4]])


# ---- unscale -----------------------------------------------------------------------------------


class TestUnscale:
    def test_closed_form_and_round_trip(self, discrete, rng):
        a, b, c, d = discrete
        STDu, STDy = rng.uniform(0.5, 3, 2), rng.uniform(0.5, 3, 3)
        A, B, C, D = unscale(a, b, c, d, STDu, STDy, ORDS=[4])
        assert A is not a and np.array_equal(A, a)
        np.testing.assert_allclose(B, b / STDu, rtol=1e-15)
        np.testing.assert_allclose(C, STDy[:, None] * c, rtol=1e-15)
        np.testing.assert_allclose(D, STDy[:, None] * d / STDu, rtol=1e-15)
        for got, want in zip(unscale(*doscale(a, b, c, d, STDu, STDy), STDu, STDy), (a, b, c, d)):
            np.testing.assert_allclose(got, want, rtol=1e-14)

    def test_single_pair_and_shapes_of_scalings(self, discrete):
        A, B, C, D = unscale([[0.5]], [[1.0]], [[3.0]], [[0.5]], [2], [4])
        np.testing.assert_array_equal(np.hstack([A, B, C, D]), [[0.5, 0.5, 12.0, 1.0]])
        a, b, c, d = discrete
        row = unscale(a, b, c, d, [[2.0, 4.0]], [1, 2, 3])
        for got, want in zip(row, unscale(a, b, c, d, [2.0, 4.0], [1, 2, 3])):
            np.testing.assert_array_equal(got, want)
        with pytest.raises(ValueError):
            unscale(a, b, c, d, [1.0, 2.0, 3.0], [1, 2, 3])
        with pytest.raises(ValueError):
            unscale(a, b, c, d, np.ones((3, 2)), [1, 2, 3])
        with pytest.raises(ValueError):
            unscale(a, b, c[0], d, [1, 2], [1, 2, 3])

    @pytest.mark.parametrize(
        "STDu, STDy, name",
        [([1.0, 0.0], [1, 2, 3], r"STDu\[1\]"), ([np.inf, 1.0], [1, 2, 3], r"STDu\[0\]"), ([1, 2], [1, np.nan, 3], r"STDy\[1\]")],
    )
    def test_scalings_that_would_give_no_model(self, discrete, STDu, STDy, name):
        with pytest.raises(ValueError, match=name):
            unscale(*discrete, STDu, STDy)

    # b's shape is read before c's, and both before d is refused.
    @pytest.mark.parametrize("flat, other", [(1, 2), (2, 3)])
    def test_shapes_read_in_order(self, discrete, flat, other):
        model = list(discrete)
        model[flat] = model[flat][0]
        model[other] = model[other][..., None]
        with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
            unscale(*model, [1, 2], [1, 2, 3])


# ---- hollistar and cindrevel -------------------------------------------------------------------


DEMO = np.array([[1, 2, 3], [0, 1, 4], [5, 6, 0]], dtype=float)


class TestGains:
    def test_hollistar(self, rng):
        np.testing.assert_array_equal(hollistar([[2]], [3], [4]), [[1.5]])
        G, STDu, STDy = rng.standard_normal((3, 2)), rng.uniform(0.5, 2, 2), rng.uniform(0.5, 2, 3)
        np.testing.assert_allclose(hollistar(G, STDu, STDy), G * STDu / STDy[:, None], rtol=1e-15)
        copy = hollistar(G.tolist(), [1, 1], [1, 1, 1])
        assert copy.dtype == np.float64 and np.array_equal(copy, G)

    @pytest.mark.parametrize(
        "STDu, STDy, error, match",
        [
            ([1, 1], [1, 0, 1], ValueError, r"STDy\[1\]"),
            ([1, 1], [1, 1, np.inf], ValueError, r"STDy\[2\]"),
            ([np.nan, 1], [1, 1, 1], ValueError, r"STDu\[0\]"),
            (2.0, [1, 1, 1], ValueError, "1- or 2-d"),
            ([1, 1], np.eye(3), ValueError, "one-dimensional"),
            ([1, 1, 1], [1, 1, 1], ValueError, "STDu"),
        ],
    )
    def test_hollistar_refusals(self, STDu, STDy, error, match):
        with pytest.raises(error, match=match):
            hollistar(np.ones((3, 2)), STDu, STDy)

    @pytest.mark.parametrize(
        "cvnumb, mvnumb, rows, cols",
        [
            (None, None, [0, 1, 2], [0, 1, 2]),
            ([0, 2], None, [0, 2], [0, 1, 2]),
            ([2, 0], None, [0, 2], [0, 1, 2]),
            ([0, 0], None, [0, 0], [0, 1, 2]),
            ([0.9, 2.7], None, [0, 2], [0, 1, 2]),
            ([-1], None, [2], [0, 1, 2]),
            ([0, 2], [1], [0, 2], [1]),
            (np.array([1.0, 2.0]), [2, 0], [1, 2], [2, 0]),
        ],
    )
    def test_cindrevel_against_svd(self, cvnumb, mvnumb, rows, cols):
        sv = cindrevel(DEMO, cvnumb, mvnumb)
        np.testing.assert_allclose(sv, np.linalg.svd(DEMO[np.ix_(rows, cols)], compute_uv=False), rtol=1e-13, atol=1e-14)

    def test_cindrevel_demo_values_and_shapes(self):
        np.testing.assert_allclose(cindrevel(DEMO), [8.278839, 4.843573, 0.0249382], rtol=1e-6)
        np.testing.assert_allclose(cindrevel(DEMO, cvnumb=[0, 2]), [8.155017, 2.914737], rtol=1e-6)
        np.testing.assert_allclose(cindrevel(DEMO, cvnumb=[0, 2], mvnumb=[1]), [np.sqrt(40)], rtol=1e-15)
        assert cindrevel(np.ones((4, 2))).shape == (2,)
        assert cindrevel(DEMO, [1]).shape == (1,)

    @pytest.mark.parametrize(
        "G, cvnumb, mvnumb, error",
        [
            (DEMO, None, [1], ValueError),
            (DEMO, [3], None, IndexError),
            (DEMO, [0], [-4], IndexError),
            (DEMO, 1, None, np.linalg.LinAlgError),
            (DEMO, [0, 1], 1, ValueError),
            (DEMO[0], None, None, np.linalg.LinAlgError),
            (np.where(DEMO == 0, np.nan, DEMO), None, None, np.linalg.LinAlgError),
        ],
    )
    def test_cindrevel_failures(self, G, cvnumb, mvnumb, error):
        with pytest.raises(error) as err:
            cindrevel(G, cvnumb, mvnumb)
        if cvnumb is None and mvnumb is not None:
            assert str(err.value) == "cvnumb must be provided when mvnumb is provided"

    @pytest.mark.parametrize(
        "cvnumb, mvnumb, error, text",
        [
            ([3], None, IndexError, "cvnumb holds CV number 3, but Gain_n has 3 rows (CV numbers -3 to 2)"),
            ([0], [-4.5], IndexError, "mvnumb holds MV number -4, but Gain_n has 3 columns (MV numbers -3 to 2)"),
            (1, None, np.linalg.LinAlgError,
             "cvnumb must be a sequence of CV numbers: a single number selects one row of Gain_n as a vector, "
             "which has no singular values"),
            (1, [0], ValueError, "cvnumb must be a sequence of CV numbers"),
            ([0, 1], 1, ValueError, "mvnumb must be a sequence of MV numbers"),
        ],
    )
    def test_cindrevel_refusals_name_the_numbers(self, cvnumb, mvnumb, error, text):
        with pytest.raises(error) as err:
            cindrevel(DEMO, cvnumb, mvnumb)
        assert str(err.value) == text

    def test_cindrevel_demo_block(self):
        out = subprocess.run([sys.executable, "-m", "Qandrix.demos.cindrevel"], capture_output=True, text=True, check=True)
        lines = out.stdout.splitlines()
        assert [line[: line.index(": ") + 1] for line in lines] == [
            "Full SVD:",
            "SVD for CVs [0,2]:",
            "SVD for CVs [0,2] and MVs [1]:",
        ]
        assert lines[0] == "Full SVD: " + str(np.linalg.svd(DEMO, compute_uv=False))
