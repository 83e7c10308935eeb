"""Low-order model export: step responses, reduction errors and the four low-order model files."""

import contextlib
import errno
import inspect
import io
import os
import pathlib
import stat

import numpy as np
import pytest
from scipy.signal import lfilter

import Qandrix.dunmarrow as module
from Qandrix.dunmarrow import dunmarrow
from Qandrix.tools import vexmora
from Qandrix.tools.hamblest import hamblest
from Qandrix.tools.rasphene import rasphene
from support.appended import appended

from conftest import file_size_limit

NRES, NERR = 1500, 1000

# ---- a NumPy transcription of the export, formatting with Python's own format() ----

S_TITLES = [
    "First order model parameters in s-domain (continuous time)\n",
    "2nd order model parameters in s-domain (continuous time)\n",
    "3rd order model parameters in s-domain (continuous time)\n",
    "4th order model parameters in s-domain (continuous time)\n",
]
S_NORMAL = [
    "Nomal format:\t G(s)=[Gain/(Lag*s+1)]*exp(-Delay*s)\n",
    "Normal format:   G(s) = Gain*[(B*s+1)/(A2s^2+A1*s+1)]*exp(-Delay*s)\n",
    "Normal format:\n  G(s) = Gain*[(B2*s^2+B1*s+1)/(A3s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n",
    "Normal format:\n  G(s) = Gain*[(B3*s^3+B2*s^2+B1*s+1)/(A4*s^4+A3*s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n",
]
S_INTEGRATING = [
    ("With integrator: G(s)=[1/(", "*s)]*[Gain/(Lag*s+1)]*exp(-Delay*s)\n\n"),
    ("With integrator: G(s) = [1/(", "*s)]*Gain*[(B*s+1)/(A2s^2+A1*s+1)]*exp(-Delay*s)\n\n"),
    ("With integrator:\n  G(s) = [1/(", "*s)]*Gain*[(B2*s^2+B1*s+1)/(A3s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n\n"),
    ("With integrator:\n  G(s) = [1/(",
     "*s)]*Gain*[(B3*s^3+B2*s^2+B1*s+1)/(A4*s^4+A3*s^3+A2*s^2+A1*s+1)]*exp(-Delay*s)\n\n"),
]
Z_TITLES = [
    "First order model parameters in z-domain (discrete-time)\n",
    "2nd order model parameters (z-domain, discrete-time)\n",
    "3rd order model parameters (z-domain, discrete-time)\n",
    "4th order model parameters (z-domain, discrete-time)\n",
]
Z_FORMS = [
    "[(Bd1*z^(-1))/(1+Ad1*z^(-1))]*z^(-Delayd)",
    "[(Bd1*z^(-1)+Bd2*z^(-2))/(1+Ad1*z^(-1)+Ad2*z^(-2))]*z^(-Delayd)",
    "[(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3))/(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3))]*z^(-Delayd)",
    "[(Bd1*z^(-1)+Bd2*z^(-2)+Bd3*z^(-3)+Bd4*z^(-4))/(1+Ad1*z^(-1)+Ad2*z^(-2)+Ad3*z^(-3)+Ad4*z^(-4))]"
    "*z^(-Delayd)",
]


def header(o, ses_name, t_ident):
    sep = "   " if o <= 2 else "\n  "
    z_int = " " if o <= 2 else "\n  "
    return ("Model Created by Korvel ID, under ID session: " + str(ses_name) + "\n\n"
            + S_TITLES[o - 1] + S_NORMAL[o - 1]
            + S_INTEGRATING[o - 1][0] + str(t_ident) + S_INTEGRATING[o - 1][1]
            + Z_TITLES[o - 1]
            + "Normal format:" + sep + "G(z) = " + Z_FORMS[o - 1] + "\n"
            + "With integrator:" + z_int + "G(z) = " + Z_FORMS[o - 1] + "/[1-z^(-1)]\n\n")


def block(o, mv, cv, grade, error, N, Dn, numd, dend, delay_tem, t_ident, integrating):
    E = lambda v: format(v, "12.4E")  # noqa: E731
    word = "error" if o == 1 else "Error"
    out = f"MV  {mv}: , CV  {cv}: , Grade: {grade}, Reduction {word} PCT: {error:6.2f}\n"
    gain = N[o - 1] / Dn[o - 1]
    Bs = [N[o - 1 - k] / N[o - 1] for k in range(o - 1, 0, -1)]           # B(o-1) .. B1
    As = [1.0 / Dn[o - 1]] + [Dn[o - 1 - k] / Dn[o - 1] for k in range(o - 1, 0, -1)]  # Ao .. A1
    delay, delayd = format(delay_tem * t_ident, "7.3f"), format(delay_tem, "7.3f")
    bd = ", ".join(f"Bd{k} ={E(numd[k])}" for k in range(1, o + 1))
    ad = ", ".join(f"Ad{k} ={E(dend[k])}" for k in range(1, o + 1))
    if o == 1:
        out += f"Gain ={E(gain)}, Lag ={E(As[0])}, Delay ={delay}\n{bd}, {ad}, Delayd ={delayd}\n"
    elif o == 2:
        out += f"Gain ={E(gain)}, B ={E(Bs[0])}, A2 ={E(As[0])}, A1 ={E(As[1])}, Delay ={delay}\n"
        out += f"{bd}, {ad}, Delayd ={delayd}\n"
    else:
        out += f"Gain ={E(gain)}, " + ", ".join(f"B{o - 1 - k} ={E(b)}" for k, b in enumerate(Bs)) + "\n"
        out += ", ".join(f"A{o - k} ={E(a)}" for k, a in enumerate(As)) + f", Delay ={delay}\n"
        out += f"{bd}\n{ad}, Delayd ={delayd}\n"
    if integrating:
        out += "** This transfer function has an integrator ** \n"
    return out + "\n"


def transcription(args, models=hamblest):
    """(texts of the four files, step tables of the four orders) as the export defines them."""
    a = dict(args)
    ny, nu = len(a["cv_name"]), len(a["mv_name"])
    delay = np.asarray(a["delay"]).astype(int)
    model = (a["A"], a["B"], a["C"], a["D"])
    STP = rasphene(*model, NRES, delay)[0]
    texts, tables = [], []
    for o in range(1, 5):
        res = models(*model, a["ords"], o, a["t_ident"])
        extr = res[0]
        text, table = header(o, a["ses_name"], a["t_ident"]), np.zeros((NRES, ny * nu))
        for j in range(nu):
            for i in range(ny):
                dt = max(delay[i, j] - 1, 0) if extr[i, j] == 0 else delay[i, j] + extr[i, j] - 1
                N = [res[2 * k + 1][i, j] for k in range(o)]
                Dn = [res[2 * k + 2][i, j] for k in range(o)]
                if np.sum(np.abs([0.0] + N)) == 0.0:
                    continue
                with np.errstate(all="ignore"):
                    numd, dend = vexmora.c2dm2([0.0] + N, [1.0] + Dn, a["t_ident"], "zoh")
                    step = lfilter(numd[0], dend, np.ones(NRES))
                col = i * nu + j
                if dt < NRES:
                    table[max(dt, 0):, col] = step[:NRES - max(dt, 0)]
                den = np.sum(np.abs(STP[:NERR, col]))
                error = 100.0 * np.sum(np.abs(STP[:NERR, col] - table[:NERR, col])) / den if den > 0 else np.nan
                with np.errstate(all="ignore"):
                    text += block(o, a["mv_name"][j], a["cv_name"][i], a["grade"][i][j], error, N, Dn,
                                  numd[0], dend, dt, a["t_ident"], a["cv_int"][i] == 1)
        texts.append(text)
        tables.append(table)
    return texts, tables


def read(prefix, o):
    with open(f"{prefix}.LO{o}", encoding="utf-8", newline="") as f:
        return f.read()


# ---- models ----

# CV 0 first order, CV 1 second order; the leading zeros of the B rows are dead times.
PAIRS = [([1.0, -0.8, 0.0, 0.0], [[0.0, 0.0, 0.0, 0.2], [0.0, 0.4, 0.0, 0.0]]),
         ([1.0, -1.5, 0.56, 0.0], [[0.0, 0.1, 0.05, 0.0], [0.0, 0.0, 0.2, -0.05]])]


@pytest.fixture(scope="module")
def exact_args():
    A, B, C, D, _ = appended(PAIRS)
    return dict(model_file_pre=None, cv_int=[0, 1], mv_name=["FIC101", "Ventil-Ö"], t_ident=60, ses_name="S1",
                t_unit=None, cv_name=["TI200", "LIC°5"], delay=np.array([[2.0, 0.0], [5.7, 1.0]]),
                A=A, B=B, C=C, D=D, ords=[3, 3], grade=["A ", "BC"])


def call(args, prefix, **change):
    a = dict(args, model_file_pre=str(prefix), **change)
    return dunmarrow(**a), a


def test_exact_model_files_and_step_responses(exact_args, tmp_path):
    prefix = tmp_path / "plant"
    (STP1, STP2, STP3), args = call(exact_args, prefix)
    texts, tables = transcription(args)
    for o in range(1, 5):
        got = read(prefix, o)
        assert got.splitlines() == texts[o - 1].splitlines()
        assert got == texts[o - 1]
        assert got.encode("utf-8") == (prefix.parent / f"plant.LO{o}").read_bytes()
    for got, want in zip((STP1, STP2, STP3), tables):
        assert got.shape == (NRES, 4) and got.dtype == np.float64
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)

    # The fitted models reproduce the known pairs: first order in file 1, second order in file 2.
    delay = np.asarray(exact_args["delay"]).astype(int)
    for i, (Apl, Bpl) in enumerate(PAIRS):
        table = STP1 if i == 0 else STP2
        for j, b in enumerate(Bpl):
            known = lfilter(b, Apl, np.ones(NRES))
            known = np.concatenate([np.zeros(delay[i, j]), known[:NRES - delay[i, j]]])
            np.testing.assert_allclose(table[:, i * 2 + j], known, rtol=0, atol=2e-3 * np.abs(known).max())
    lines = read(prefix, 1).splitlines()
    assert lines[10] == "MV  FIC101: , CV  TI200: , Grade: A, Reduction error PCT:   0.00"
    assert lines[11].startswith("Gain =  1.0000E+00, Lag =") and lines[11].endswith("Delay =240.000")
    assert "MV  Ventil-Ö: , CV  TI200: , Grade:  , Reduction error PCT:   0.00" in lines
    assert lines.count("** This transfer function has an integrator ** ") == 2


def fake_models(extr, num, den):
    """A stand-in for the pair models: fixed ExtrDl and the coefficients of every order."""
    extr = np.asarray(extr)

    def models(A, B, C, D, ords, order, t_ident):
        res = [extr.copy()]
        for k in range(4):
            res += [np.array(num[order][k], float) if k < order else np.zeros(extr.shape),
                    np.array(den[order][k], float) if k < order else np.zeros(extr.shape)]
        return tuple(res)
    return models


def one_cv_args(nu, delay, b=None):
    b = np.full((1, nu), 0.5) if b is None else np.asarray(b, float).reshape(1, nu)
    return dict(model_file_pre=None, cv_int=[1], mv_name=[f"M{j}" for j in range(nu)], t_ident=0.5,
                ses_name="S", t_unit="min", cv_name=["C"], delay=np.array([delay]),
                A=np.array([[0.5]]), B=b, C=np.array([[1.0]]), D=np.zeros((1, nu)), ords=[1],
                grade=[["A"] * nu])


def test_normalisation_and_dead_times(tmp_path, monkeypatch):
    # Orders 1..4 with chosen coefficients; ExtrDl/delay pairs (0, 0), (0, 1), (0, 5), (2, 5), (3, 0).
    full = lambda v: [v] * 5  # noqa: E731
    num = {1: [full(2.0)], 2: [full(2.0), full(4.0)], 3: [full(1.0), full(2.0), full(4.0)],
           4: [full(1.0), full(2.0), full(4.0), full(8.0)]}
    den = {1: [full(0.5)], 2: [full(3.0), full(0.5)], 3: [full(1.0), full(3.0), full(0.5)],
           4: [full(1.0), full(2.0), full(3.0), full(0.25)]}
    models = fake_models([[0, 0, 0, 2, 3]], {o: [np.reshape(r, (1, 5)) for r in v] for o, v in num.items()},
                         {o: [np.reshape(r, (1, 5)) for r in v] for o, v in den.items()})
    monkeypatch.setattr(module, "hamblest", models)
    args = one_cv_args(5, [0, 1, 5, 5, 0])
    prefix = tmp_path / "n"
    steps, args = call(args, prefix)
    texts, tables = transcription(args, models)
    for o in range(1, 5):
        assert read(prefix, o) == texts[o - 1]
    lines = [read(prefix, o).splitlines() for o in range(1, 5)]
    assert lines[0][11] == "Gain =  4.0000E+00, Lag =  2.0000E+00, Delay =  0.000"
    assert lines[1][11] == ("Gain =  8.0000E+00, B =  5.0000E-01, A2 =  2.0000E+00, A1 =  6.0000E+00, "
                            "Delay =  0.000")
    assert lines[2][15:17] == ["Gain =  8.0000E+00, B2 =  2.5000E-01, B1 =  5.0000E-01",
                               "A3 =  2.0000E+00, A2 =  2.0000E+00, A1 =  6.0000E+00, Delay =  0.000"]
    assert lines[3][15:17] == ["Gain =  3.2000E+01, B3 =  1.2500E-01, B2 =  2.5000E-01, B1 =  5.0000E-01",
                               "A4 =  4.0000E+00, A3 =  4.0000E+00, A2 =  8.0000E+00, A1 =  1.2000E+01, "
                               "Delay =  0.000"]
    delayd = [line.rsplit("Delayd =", 1)[1] for line in lines[0] if "Delayd" in line and "z^" not in line]
    assert delayd == ["  0.000", "  0.000", "  4.000", "  6.000", "  2.000"]
    for got, want in zip(steps, tables):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
    # Dead time 6 on top of the discrete model's own sample of lag: seven leading zeros.
    assert np.all(steps[0][:7, 3] == 0.0) and steps[0][7, 3] != 0.0


def test_nan_zero_response_and_skipped_pairs(tmp_path, monkeypatch):
    # MV0: zero high-order response -> error nan; MV1: zero denominator -> infinite gain and lag;
    # MV2: 0/0 in the second-order gain -> NaN; MV3: no model in order 1 (all-zero numerator) but
    # one in order 2; MV4: dead time beyond the window -> zero column; MV5: an exact first-order
    # pair -> error 0.00.
    nu = 6
    extr = [[1, 1, 1, 1, 1600, 1]]
    a_c = np.log(2.0) / 0.5  # a discrete pole of 0.5 is the zero-order hold of s + ln(2)/Ts
    n1 = np.array([[1.0, 1.0, 1.0, 0.0, 1.0, a_c]])
    d1 = np.array([[1.0, 0.0, 1.0, 1.0, 1.0, a_c]])
    n2, d2 = n1.copy(), d1.copy()
    n2[0, 2] = d2[0, 2] = 0.0
    ones = np.ones((1, nu))
    num = {o: [n1] + [ones] * (o - 1) for o in range(1, 5)}
    den = {o: [d1] + [ones] * (o - 1) for o in range(1, 5)}
    num[2], den[2] = [ones, n2], [ones, d2]
    models = fake_models(extr, num, den)
    monkeypatch.setattr(module, "hamblest", models)
    args = one_cv_args(nu, [0] * nu, b=[0.0, 1.0, 1.0, 1.0, 1.0, 0.5])
    prefix = tmp_path / "z"
    with np.errstate(all="ignore"):
        steps, args = call(args, prefix)
    texts, tables = transcription(args, models)
    for o in range(1, 5):
        assert read(prefix, o) == texts[o - 1]
    lines = read(prefix, 1).splitlines()
    pair = [line for line in lines if line.startswith("MV  ")]
    assert [p.split("M", 2)[2].split(":")[0] for p in pair] == ["0", "1", "2", "4", "5"]
    assert pair[0].endswith("PCT:    nan") and pair[4].endswith("PCT:   0.00")
    gains = [line.split(",")[0] for line in lines if line.startswith("Gain")]
    assert gains[1] == "Gain =         INF"
    lines2 = read(prefix, 2).splitlines()
    assert "MV  M3: , CV  C: , Grade: A, Reduction Error PCT:" in "\n".join(lines2)
    assert [line.split(",")[0] for line in lines2 if line.startswith("Gain")][2] == "Gain =         NAN"
    assert not np.any(steps[0][:, 3]) and not np.any(steps[0][:, 4])
    np.testing.assert_array_equal(steps[0][:, 5], rasphene(args["A"], args["B"], args["C"], args["D"], NRES)[0][:, 5])


@pytest.mark.parametrize("values", [
    [2.5, -0.035, 3.0, 120.0, 4.567, 1e-5, 1.00005, 1.00015, 9.99995, 0.5, 1e16, 123456789.0,
     5e-324, 1e-100, -1e-300, 1e100, 2.675, 0.125],
    list(np.random.default_rng(7).standard_normal(40) * 10.0 ** np.random.default_rng(8).integers(-30, 30, 40)),
])
def test_scientific_numbers_as_python_formats_them(tmp_path, monkeypatch, values):
    nu = len(values)
    n1 = np.array([values])
    d1 = np.ones((1, nu))
    models = fake_models(np.ones((1, nu), int), {o: [n1] * o for o in range(1, 5)}, {o: [d1] * o for o in range(1, 5)})
    monkeypatch.setattr(module, "hamblest", models)
    prefix = tmp_path / "f"
    with np.errstate(all="ignore"):
        call(one_cv_args(nu, list(range(nu))), prefix)
    lines = read(prefix, 1).splitlines()
    gains = [line.split(",")[0][len("Gain ="):] for line in lines if line.startswith("Gain")]
    assert gains == [format(v, "12.4E") for v in values]
    delays = [line.rsplit("Delay =", 1)[1] for line in lines if line.startswith("Gain")]
    assert delays == [format(d * 0.5, "7.3f") for d in range(nu)]


def test_signed_zero_and_wide_exponent(tmp_path, monkeypatch):
    # -1e-300 / 1e300 underflows to -0.0.
    n1, d1 = np.array([[-1e-300, 1.0]]), np.array([[1e300, -1e-300]])
    models = fake_models(np.ones((1, 2), int), {o: [n1] * o for o in range(1, 5)}, {o: [d1] * o for o in range(1, 5)})
    monkeypatch.setattr(module, "hamblest", models)
    prefix = tmp_path / "s"
    with np.errstate(all="ignore"):
        call(one_cv_args(2, [0, 0]), prefix)
    gains = [line.split(",")[0] for line in read(prefix, 1).splitlines() if line.startswith("Gain")]
    assert gains == ["Gain = -0.0000E+00", "Gain =-1.0000E+300"]  # wider than the field: never cut


def test_second_call_replaces_all_files(exact_args, tmp_path, monkeypatch):
    prefix = tmp_path / "r"
    call(exact_args, prefix)
    models = fake_models([[0]], {o: [np.zeros((1, 1))] * o for o in range(1, 5)},
                         {o: [np.ones((1, 1))] * o for o in range(1, 5)})
    monkeypatch.setattr(module, "hamblest", models)
    steps, args = call(one_cv_args(1, [0]), prefix)
    for o in range(1, 5):
        assert read(prefix, o) == header(o, "S", 0.5)  # no pair has a model: the header only
        assert len(read(prefix, o).splitlines()) == (10 if o <= 2 else 14)
    assert all(not np.any(s) for s in steps)


def test_symbolic_link_at_target_is_replaced_not_followed(exact_args, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    prefix = tmp_path / "l"
    os.symlink(victim, f"{prefix}.LO2")
    call(exact_args, prefix)
    assert victim.read_text() == "keep me"
    assert not os.path.islink(f"{prefix}.LO2") and read(prefix, 2).startswith("Model Created")


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_files_get_the_mode_of_a_new_file(exact_args, tmp_path, mask):
    old = os.umask(mask)
    try:
        call(exact_args, tmp_path / "m")
    finally:
        os.umask(old)
    for o in range(1, 5):
        assert stat.S_IMODE(os.stat(tmp_path / f"m.LO{o}").st_mode) == 0o666 & ~mask


# The one-pair export of the help text under a session name, printing how it ended.
ONE_PAIR_EXPORT = """
import numpy as np
from Qandrix.dunmarrow import dunmarrow
try:
    dunmarrow({prefix!r}, [0], ["FIC101"], 1, {session!r}, "min", ["TI200"], np.array([[3]]),
              np.array([[0.8]]), np.array([[0.2]]), np.array([[1.0]]), np.zeros((1, 1)), [1], [["A"]])
except OSError as error:
    print(type(error).__name__, error.errno, error.filename)
else:
    print("written")
"""


def export_one_pair(prefix, session):
    """Runs ONE_PAIR_EXPORT in this interpreter; returns the lines it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(ONE_PAIR_EXPORT.format(prefix=str(prefix), session=session), {})
    return out.getvalue().splitlines()


@pytest.mark.parametrize("protected", [1, 3, 4])
def test_file_the_user_may_not_write_is_refused_not_replaced(tmp_path, as_plain_user, protected):
    prefix = tmp_path / "plant"
    assert export_one_pair(prefix, "S1") == ["written"]
    target = tmp_path / f"plant.LO{protected}"
    target.chmod(0o444)
    files = lambda: {p.name: (p.read_text(), p.stat().st_mode) for p in tmp_path.iterdir()}  # noqa: E731
    before = files()
    lines = as_plain_user(ONE_PAIR_EXPORT.format(prefix=str(prefix), session="S2"))
    assert lines == [f"PermissionError {errno.EACCES} {target}"]
    assert files() == before  # none of the four changed, no temporary left behind
    # A user who may write it, as root may, replaces it as a direct write would write it.
    if os.access(target, os.W_OK, effective_ids=True):
        assert export_one_pair(prefix, "S2") == ["written"]
        assert all(read(prefix, o).startswith(header(o, "S2", 1)) for o in range(1, 5))


def failing_order(order):
    def models(A, B, C, D, ords, o, t_ident):
        if o == order:
            raise RuntimeError("fit failed")
        return hamblest(A, B, C, D, ords, o, t_ident)
    return models


@pytest.mark.parametrize("breaks, error", [
    ("order3", RuntimeError),
    ("directory", IsADirectoryError),
    ("grade", IndexError),
])
def test_failure_leaves_earlier_files_and_no_temporaries(exact_args, tmp_path, monkeypatch, breaks, error):
    prefix = tmp_path / "p"
    call(exact_args, prefix)
    before = {o: read(prefix, o) for o in range(1, 5)}
    change = {}
    if breaks == "order3":
        monkeypatch.setattr(module, "hamblest", failing_order(3))
    elif breaks == "directory":
        os.remove(f"{prefix}.LO4")
        os.mkdir(f"{prefix}.LO4")
        del before[4]
    else:
        change = dict(grade=["A"], ses_name="other")
    with pytest.raises(error):
        call(exact_args, prefix, **change)
    assert {o: read(prefix, o) for o in before} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.LO1", "p.LO2", "p.LO3", "p.LO4"]


def test_refused_prefixes_and_arguments(exact_args, tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(exact_args, str(tmp_path / "a") + "\0b")
    with pytest.raises(FileNotFoundError):
        call(exact_args, tmp_path / "missing" / "x")
    assert list(tmp_path.iterdir()) == []
    args = dict(exact_args, model_file_pre=str(tmp_path / "k"))
    del args["grade"]
    with pytest.raises(TypeError):
        dunmarrow(**args)
    with pytest.raises(TypeError):
        dunmarrow(*args.values(), [["A", "A"], ["A", "A"]], None)
    assert list(tmp_path.iterdir()) == []


class PathOnly:
    """A path-like object whose text is not its path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("prefix, kind", [
    (None, "NoneType"),
    (b"plant", "bytes"),
    (bytearray(b"plant"), "bytearray"),
    (PathOnly(b"plant"), "bytes"),
])
def test_prefix_that_is_not_a_path_is_refused(exact_args, tmp_path, monkeypatch, prefix, kind):
    # Their text would name files nobody asked for: "None.LO1", "b'plant'.LO1".
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match=f"^model_file_pre must be a str or os.PathLike path, not {kind}$"):
        dunmarrow(**dict(exact_args, model_file_pre=prefix))
    assert os.listdir(tmp_path) == []


def test_path_like_prefix_names_the_files_by_its_path(exact_args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for prefix in (PathOnly(str(tmp_path / "own")), pathlib.Path("lib")):
        dunmarrow(**dict(exact_args, model_file_pre=prefix))
    assert sorted(os.listdir(tmp_path)) == [f"{name}.LO{o}" for name in ("lib", "own") for o in range(1, 5)]


# Every character on which str.splitlines() ends a line.
LINE_BREAKS = [chr(c) for c in range(0x110000) if len(f"a{chr(c)}b".splitlines()) == 2]


@pytest.mark.parametrize("names", ["cv_name", "mv_name", "ses_name"])
def test_tags_holding_a_line_break_are_refused_before_any_file(exact_args, tmp_path, names):
    # A reader splitting the files into lines would take the rest of such a tag for a line of its own.
    prefix = tmp_path / "p"
    call(exact_args, prefix)
    before = {o: read(prefix, o) for o in range(1, 5)}
    for text in LINE_BREAKS + ["\r\n"]:
        bad = f"X{text}Y"
        if names == "ses_name":
            with pytest.raises(ValueError) as error:
                call(exact_args, prefix, ses_name=bad)
            assert str(error.value).startswith(f"ses_name {bad!r} holds a line break")
            continue
        tags = [exact_args[names][0], bad]
        with pytest.raises(ValueError) as error:
            call(exact_args, prefix, ses_name="other", **{names: np.array(tags)})
        assert str(error.value).startswith(f"{names} tag {bad!r} holds a line break")
    assert {o: read(prefix, o) for o in range(1, 5)} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.LO1", "p.LO2", "p.LO3", "p.LO4"]
    # Other control characters stay within the line.
    if names != "ses_name":
        call(exact_args, prefix, **{names: [exact_args[names][0], "X\tY"]})
        assert "  X\tY: , " in read(prefix, 1)


@pytest.mark.parametrize("change, text", [
    (dict(mv_name=["FIC101"]), "the model has 2 CVs and 2 MVs, but there are 2 CV names and 1 MV names"),
    (dict(cv_name=["TI200"]), "the model has 2 CVs and 2 MVs, but there are 1 CV names and 2 MV names"),
    (dict(mv_name=["FIC101", "Ventil-Ö", "X"]), "the model has 2 CVs and 2 MVs, but there are 2 CV names and 3 MV names"),
    (dict(cv_int=[0]), "cv_int has 1 entry for the 2 CVs of cv_name: one each is needed"),
])
def test_names_that_do_not_fit_the_model_are_refused_before_any_file(exact_args, tmp_path, change, text):
    # With one MV name short the pairs of the later MVs would be written under the names of others and
    # compared with the wrong high-order responses.
    prefix = tmp_path / "p"
    call(exact_args, prefix)
    before = {o: read(prefix, o) for o in range(1, 5)}
    with pytest.raises(IndexError, match=f"^{text}"):
        call(exact_args, prefix, ses_name="other", **change)
    assert {o: read(prefix, o) for o in range(1, 5)} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.LO1", "p.LO2", "p.LO3", "p.LO4"]


@pytest.mark.parametrize("t_ident", [0, -1, 0.0, float("nan")])
def test_sampling_time_must_be_positive(exact_args, tmp_path, t_ident):
    # quellant gives Tident 0 for a Tident below one time unit.
    with pytest.raises(ValueError, match=r"^t_ident \(Tident\) must be positive: .* a whole number of time units"):
        call(exact_args, tmp_path / "p", t_ident=t_ident)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("change, error, text", [
    (lambda a: dict(B=a["B"][:, 0]), ValueError,
     "B must be two-dimensional, n x nu (as quellant returns it), got shape ({n},)"),
    (lambda a: dict(D=a["D"][0]), IndexError,
     "D must be two-dimensional, ny x nu (as quellant returns it), got shape (2,)"),
    (lambda a: dict(ords=6), TypeError, "ords must be a sequence of the ny model orders (quellant's ORDS), not int"),
    (lambda a: dict(grade=["A ", "B"]), IndexError, "grade[1] has 1 entry for the 2 MVs of mv_name: one each is needed"),
    (lambda a: dict(cv_int=0), TypeError, "cv_int must hold an entry for each of the CVs of cv_name, not int"),
])
def test_model_arguments_refused_in_their_own_terms(exact_args, tmp_path, change, error, text):
    with pytest.raises(error) as info:
        call(exact_args, tmp_path / "p", **change(exact_args))
    assert str(info.value) == text.format(n=exact_args["A"].shape[0])
    assert list(tmp_path.iterdir()) == []


def test_longest_names_the_file_system_takes(exact_args, tmp_path):
    prefix = tmp_path / ("p" * 251)  # "<prefix>.LO1" is 255 bytes, the longest name
    call(exact_args, prefix)
    assert read(prefix, 4).startswith("Model Created")
    with pytest.raises(OSError) as error:  # one byte more: refused as open() refuses it
        call(exact_args, tmp_path / ("q" * 252))
    assert error.value.errno == errno.ENAMETOOLONG and error.value.filename == f"{tmp_path}/{'q' * 252}.LO1"
    assert sorted(os.listdir(tmp_path)) == [f"{'p' * 251}.LO{o}" for o in range(1, 5)]


@pytest.mark.parametrize("case", ["missing folder", "read-only folder", "full file system"])
def test_errors_name_the_file_asked_for(exact_args, tmp_path, unwritable, case):
    folder = tmp_path / "out"
    if case == "read-only folder":
        unwritable(folder)
    elif case != "missing folder":
        folder.mkdir()
    limit = file_size_limit(100) if case == "full file system" else contextlib.nullcontext()
    with pytest.raises(OSError) as error, limit:
        call(exact_args, folder / "plant")
    expected = {"missing folder": FileNotFoundError, "read-only folder": PermissionError}.get(case)
    assert type(error.value) is (expected or OSError) and error.value.filename == f"{folder}/plant.LO1"
    assert case != "full file system" or os.listdir(folder) == []  # no temporary left behind


def test_prefix_is_text_of_any_value_and_relative_to_cwd(exact_args, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    args = dict(exact_args, model_file_pre=7, grade=np.array([["A", "B"], ["C", "D"]]), cv_int=np.array([1, 0]))
    dunmarrow(**args)
    assert sorted(os.listdir(tmp_path)) == ["7.LO1", "7.LO2", "7.LO3", "7.LO4"]
    lines = read(tmp_path / "7", 1).splitlines()
    assert lines[10].startswith("MV  FIC101: , CV  TI200: , Grade: A,")
    assert lines[13] == "** This transfer function has an integrator ** "


def test_module_surface():
    assert list(inspect.signature(dunmarrow).parameters) == [
        "model_file_pre", "cv_int", "mv_name", "t_ident", "ses_name", "t_unit", "cv_name", "delay",
        "A", "B", "C", "D", "ords", "grade"]
    assert module.hamblest is hamblest and module.rasphene is rasphene and module.c2dm2 is vexmora.c2dm2
