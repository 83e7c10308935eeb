"""The package as a whole: loading, exported symbols, call forms, platform layer."""

import importlib
import inspect
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import Qandrix
import Qandrix.tools.vexmora as vexmora

PACKAGE_DIR = pathlib.Path(Qandrix.__file__).parent


def extension_modules():
    return sorted(PACKAGE_DIR.rglob("*.so"))


def test_version_and_no_submodule_imports():
    code = "import sys, Qandrix; print(Qandrix.__version__); print(sorted(m for m in sys.modules if m.startswith('Qandrix.')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == Qandrix.__version__
    assert out[1] == "[]"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_every_module_exports_only_its_init_symbol():
    modules = extension_modules()
    assert modules, "no extension module found"
    for path in modules:
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                             check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        name = path.name.split(".")[0]
        assert symbols == [f"PyInit_{name}"], (path.name, symbols)


def test_toolkit_import_is_quiet_and_fast():
    code = "import time; t = time.perf_counter(); import Qandrix.tools.vexmora; print(time.perf_counter() - t)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stderr == ""
    assert float(result.stdout) < 0.5


def test_toolkit_namespace_order():
    names = [n for n in vars(vexmora) if not n.startswith("__")]
    assert names[0] == "np"
    table = ["add_dly", "quorvant", "arxpe", "bj2armax", "buttfilt", "buttfilthi", "buttfilt_hi", "c2dm2",
             "crsspct", "d_bode2", "d_data", "d_gain", "d2cm2", "dsssim", "fiinvdia", "filtini", "frunscal",
             "gainmodifyss", "bellgarth", "hipass", "hipass001", "mldivide", "misofrq", "irvenmoss", "ss2armax",
             "ssc2d", "stabpoly", "tt_ac", "tt_bd", "matlab_diag", "unscale"]
    functions = names[1:]
    assert set(functions) <= set(table)
    assert functions == [n for n in table if n in functions]
    assert vexmora.__doc__ is None


def test_irvenmoss_module_reexports_the_same_object():
    import Qandrix.tools.irvenmoss as module
    assert module.irvenmoss is vexmora.irvenmoss
    assert module.np is np


@pytest.mark.parametrize("name, params", [
    ("add_dly", ["U", "Delay"]),
    ("arxpe", ["Ap", "Bp", "U", "Y"]),
    ("irvenmoss", ["Ap", "Bp", "U"]),
])
def test_signatures(name, params):
    assert list(inspect.signature(getattr(vexmora, name)).parameters) == params


def test_help_texts():
    assert vexmora.add_dly.__doc__ and vexmora.arxpe.__doc__
    assert vexmora.irvenmoss.__doc__ is None


@pytest.mark.parametrize("call, message", [
    (lambda: vexmora.add_dly(np.ones((3, 1))), "add_dly() takes exactly 2 positional arguments (1 given)"),
    (lambda: vexmora.add_dly(np.ones((3, 1)), 0, 1), "add_dly() takes exactly 2 positional arguments (3 given)"),
    (lambda: vexmora.add_dly(np.ones((3, 1)), 0, Delay=1), "add_dly() got multiple values for keyword argument 'Delay'"),
    (lambda: vexmora.add_dly(np.ones((3, 1)), delay=1), "add_dly() got an unexpected keyword argument 'delay'"),
    (lambda: vexmora.irvenmoss(Ap=[1.0], Bp=np.ones((1, 1))), "irvenmoss() takes exactly 3 positional arguments (2 given)"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_one_argument_add_dly_fails_before_touching_U():
    with pytest.raises(TypeError):
        vexmora.add_dly("not an array")


def test_keyword_calls():
    U = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(vexmora.add_dly(Delay=[0, 1], U=U), vexmora.add_dly(U, [0, 1]))


def test_reimport_returns_the_loaded_module():
    assert importlib.import_module("Qandrix.tools.vexmora") is vexmora
    code = ("import sys, importlib; import Qandrix.tools.vexmora as v; f = v.irvenmoss; "
            "del sys.modules['Qandrix.tools.vexmora']; w = importlib.import_module('Qandrix.tools.vexmora'); "
            "print(w is v, w.irvenmoss is f)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True"]


def test_noise_archive():
    with np.load(PACKAGE_DIR / "rdn17046.npz", allow_pickle=False) as archive:
        assert archive.files == ["rdn17046"]
        noise = archive["rdn17046"]
    assert noise.dtype == np.float64 and noise.shape == (17046,)
    np.testing.assert_array_equal(noise, np.random.RandomState(17046).standard_normal(17046))


class TestProgress:
    @pytest.fixture(autouse=True)
    def fresh(self):
        from Qandrix import pacegauge
        pacegauge.pacegauge(0.0)
        yield pacegauge
        pacegauge.show_bar(False)

    def test_set_add_and_subscribe(self, fresh):
        seen = []
        fresh.subscribe(seen.append)
        try:
            fresh.pacegauge(10.0)
            fresh.pacegauge_delta(2.5)
            assert fresh.value() == 12.5
        finally:
            fresh.unsubscribe(seen.append)
        fresh.pacegauge_delta(1.0)
        assert seen == [10.0, 12.5]

    def test_text_bar(self, fresh, capsys):
        fresh.show_bar(True)
        fresh.pacegauge(50.0)
        fresh.pacegauge(100.0)
        err = capsys.readouterr().err
        assert " 50.0%" in err and "100.0%\n" in err


def test_demonstration_runs(tmp_path):
    png = tmp_path / "steps.png"
    result = subprocess.run([sys.executable, "-m", "Qandrix.demos.plant", "--samples", "2000", "--plot", str(png)],
                            capture_output=True, text=True, check=True)
    assert "model fit to the measured CV" in result.stdout
    assert png.stat().st_size > 0
