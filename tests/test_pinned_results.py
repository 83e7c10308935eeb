"""Results pinned against a stored reference: faster code paths of the identification (error bounds,
low-order selection) and of the pair models must not move what they decide or compute.

Grades, chosen orders and model lengths must be identical; bounds agree to 1e-10 relative; the
low-order models' coefficients are ill-conditioned, so their frequency and step responses are compared
(1e-6 of each response's largest magnitude). The reduction behind them magnifies rounding: a change of
1e-15 in the bounds moves the integrating CV's responses by up to 1e-5, so this holds only while the
bounds' spectra are formed with the very same operations.
Results must also not depend on the number of threads.

glibc picks its sin, cos and exp by the processor's features, and the variant for processors without
FMA and AVX2 rounds some values differently: through the twiddles of the FFTs and the cosine and sine
tables of the frequency responses the low-order responses then move by up to 5.7e-6 of their largest
magnitude (measured with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX). The reference was recorded
with the FMA variant; where the math library rounds as it does, responses are compared at 1e-6, elsewhere
at 1e-5 (the README states both). Everything else is compared alike on every processor.

The reference in data/pinned_results.npz was written by running this file as a script against a build
of the code before those paths changed (commit 2855193), and written again when the data preparation
stopped reading the excluded stretch of CV 2 (its grade for MV 3 went from A to B with a band ratio
moving from 0.286 to 0.303, its model length from 114 to 111):
    cd tests && PYTHONPATH=<that build>/stage python test_pinned_results.py
"""

import math
import os
import pathlib
import warnings

import numpy as np
import pytest
from loguru import logger
from scipy import signal

from Qandrix import quellant as ql
from Qandrix.tools import vexmora
from Qandrix.tools.hamblest import hamblest

REFERENCE = pathlib.Path(__file__).resolve().parent / "data" / "pinned_results.npz"
N, NU, NY = 8000, 4, 3
STEP_ROWS = slice(0, 6000, 20)
PAIR_FREQUENCIES = np.logspace(-3, 0.5, 25)
PAIR_TIMES = np.linspace(0.0, 300.0, 151)


# Values of the FMA variants of glibc's sin, cos and exp, on which the other variants differ in the last bit.
REFERENCE_MATH = [(math.sin, 11.101595456523441, -0.9943850184181552),
                  (math.cos, -32.78005678725696, 0.20519806607511418),
                  (math.exp, 2.1158992718527285, 8.29704371012644)]
MATH_AS_RECORDED = all(f(x) == value for f, x, value in REFERENCE_MATH)
RESPONSE_RTOL = 1e-6 if MATH_AS_RECORDED else 1e-5


def plant_test():
    """Three CVs of four GBN-driven MVs, with coloured noise: a self-regulating CV, an integrating one,
    and one with an excluded stretch whose model leaves MV 1 out."""
    rng = np.random.default_rng(2024)
    U = np.column_stack([np.where(np.cumsum(rng.random(N) < 1 / 35) % 2 == 0, 1.0, -1.0) for _ in range(NU)])
    delay = rng.integers(1, 12, size=(NY, NU)).astype(float)
    Y = np.zeros((N, NY))
    for k in range(NY):
        for j in range(NU):
            d = int(delay[k, j])
            u = np.concatenate([np.zeros(d), U[: N - d, j]])
            a = np.poly(rng.uniform(0.7, 0.98, size=k + 1))  # CV k: k + 1 real poles
            Y[:, k] += signal.lfilter([0.0, rng.uniform(-2.0, 2.0) * a.sum()], a, u)
    Y[:, 1] = np.cumsum(0.05 * Y[:, 1])
    for k in range(NY):
        noise = signal.lfilter([1.0], [1.0, -0.9], rng.standard_normal(N))
        Y[:, k] += 0.04 * Y[:, k].std() * noise
    expect = np.ones((NY, NU))
    expect[2, 1] = 0.0
    return dict(
        MVdata=U, MVname=[f"MV{j}" for j in range(NU)], MVsize=np.ones_like(U), CVdata=Y,
        CVname=[f"CV{k}" for k in range(NY)], CV_INT=[0, 1, 0], CV_MVVALV=[0] * NY,
        CVslice=[[[-1, -1]], [[-1, -1]], [[3000, 3600]]], Ntest=2 * N, Tident=1, Tunit="min", Delay=delay,
        Expect=expect, Tfactor=1, use_expect=True,
    )


def pair_model():
    """Three MISO models of order 8 in observer canonical form, appended."""
    rng = np.random.default_rng(31)
    A = B = C = D = None
    for _ in range(3):
        Apl = np.real(np.poly(np.concatenate([rng.uniform(0.6, 0.95, 6), [0.0, 0.0]])))
        Bpl = np.zeros((3, 9))
        for j in range(3):
            d = rng.integers(1, 5)
            Bpl[j, d:d + 3] = rng.normal(size=3) * 0.05
        a, b, c, d = vexmora.quorvant(Apl, Bpl)[:4]
        c, d = c.reshape(1, -1), d.reshape(1, -1)
        if A is None:
            A, B, C, D = a, b, c, d
        else:
            A, C, B, D = vexmora.tt_ac(A, a), vexmora.tt_ac(C, c), vexmora.tt_bd(B, b), vexmora.tt_bd(D, d)
    return A, B, C, D, [8, 8, 8]


def continuous_responses(num, den):
    """Frequency and step responses of every pair's continuous model (zero where there is none)."""
    ny, nu = num.shape[1:]
    freq = np.zeros((ny, nu, PAIR_FREQUENCIES.size), complex)
    step = np.zeros((ny, nu, PAIR_TIMES.size))
    for i in range(ny):
        for j in range(nu):
            if den[:, i, j].any():
                n, d = num[:, i, j], np.concatenate([[1.0], den[:, i, j]])
                freq[i, j] = signal.freqs(n, d, worN=PAIR_FREQUENCIES)[1]
                step[i, j] = signal.step((n, d), T=PAIR_TIMES)[1]
    return freq, step


def results():
    """The pinned quantities of one identification and of the pair models of orders 1 to 4."""
    message, r = ql.quellant(**plant_test())
    assert message == "ok", message
    out = {key: r[key] for key in ("Grade", "GradeF", "ORDS", "CVLGTH", "BND", "BNDF", "FRQ")}
    out["STP"] = r["STP"][STEP_ROWS]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for order in (1, 2, 3, 4):
            models = hamblest(*pair_model(), order, 1.0)
            out[f"ExtrDl{order}"] = models[0]
            num, den = np.array(models[1:2 * order + 1:2]), np.array(models[2:2 * order + 2:2])
            out[f"pair_freq{order}"], out[f"pair_step{order}"] = continuous_responses(num, den)
    return out


def assert_responses_close(got, expected, axis, rtol=RESPONSE_RTOL):
    """Within rtol of the largest magnitude of each response along `axis`."""
    scale = np.abs(expected).max(axis=axis, keepdims=True)
    assert np.all(np.abs(got - expected) <= rtol * scale)


def assert_matches(got, expected):
    for key in ("Grade", "GradeF", "ORDS", "CVLGTH") + tuple(f"ExtrDl{o}" for o in (1, 2, 3, 4)):
        np.testing.assert_array_equal(got[key], expected[key], err_msg=key)
    for key in ("BND", "BNDF"):
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-10, atol=0, err_msg=key)
    assert_responses_close(got["FRQ"], expected["FRQ"], axis=0)
    assert_responses_close(got["STP"], expected["STP"], axis=0)
    for order in (1, 2, 3, 4):
        assert_responses_close(got[f"pair_freq{order}"], expected[f"pair_freq{order}"], axis=2)
        assert_responses_close(got[f"pair_step{order}"], expected[f"pair_step{order}"], axis=2)


@pytest.fixture(scope="module")
def pinned():
    return results()


def test_results_match_the_reference(pinned):
    with np.load(REFERENCE, allow_pickle=False) as stored:
        assert_matches(pinned, dict(stored))


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors to compare thread counts")
def test_results_do_not_depend_on_the_thread_count(pinned):
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        single = results()
    finally:
        os.sched_setaffinity(0, cores)
    for key, value in pinned.items():
        np.testing.assert_array_equal(single[key], value, err_msg=key)


if __name__ == "__main__":
    logger.remove()
    REFERENCE.parent.mkdir(exist_ok=True)
    np.savez_compressed(REFERENCE, **results())
    print(f"wrote {REFERENCE}")
