"""The package as a whole: loading, exported symbols, call forms, platform layer."""

import contextlib
import importlib
import inspect
import io
import json
import os
import pathlib
import pickle
import platform
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
from loguru import logger

import Qandrix
import Qandrix.tools.vexmora as vexmora
from support.arraylike import array_like

PACKAGE_DIR = pathlib.Path(Qandrix.__file__).parent
SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent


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


def avx_sources():
    """The core's sources that CMakeLists.txt compiles with -mavx, as paths under cpp/core/src."""
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    lists = re.findall(r"set_source_files_properties\(([^)]*?)PROPERTIES\s+COMPILE_OPTIONS\s+[^)]*-mavx", text)
    return sorted({source.split("cpp/core/src/", 1)[1]
                   for sources in lists for source in re.findall(r"\S+\.cpp", sources)})


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="the core has AVX objects only on x86-64")
def test_avx_objects_define_no_weak_symbols():
    # An inline function or a template instantiated in an object compiled with -mavx is a weak symbol
    # there. The linker keeps one definition of it for all callers in the module: were it the AVX one,
    # a processor without AVX would crash in code that never asked for AVX. So the AVX objects keep
    # everything they compile to themselves. Every build of the core in the source tree is read: the
    # one pip installs from (build/<wheel tag>), a development build, the sanitizers' builds (build-sanitize,
    # build-tsan). DW.ref.__gxx_personality_v0, held by every object with exception tables (under ThreadSanitizer
    # every instrumented function has them, to run its exit hook when unwinding), is no code but the address of
    # the C++ runtime's personality routine, the same in all.
    sources = avx_sources()
    assert sources, "CMakeLists.txt compiles no source with -mavx"
    objects = [path for build in sorted(SOURCE_ROOT.glob("build*/**/CMakeFiles/qx_core.dir")) for source in sources
               if (path := build / "cpp/core/src" / f"{source}.o").exists()]
    if not objects:
        pytest.skip(f"no build of the core lies in {SOURCE_ROOT} (the test reads the objects of the package's build)")
    weak = {}
    for path in objects:
        out = subprocess.run(["nm", "--defined-only", "--demangle", str(path)], capture_output=True, text=True,
                             check=True).stdout
        symbols = [line.split(maxsplit=2) for line in out.splitlines()]
        found = [symbol[2] for symbol in symbols if len(symbol) == 3 and symbol[1] in ("W", "V", "u")
                 and not symbol[2].startswith("DW.ref.")]
        if found:
            weak[str(path.relative_to(SOURCE_ROOT))] = found
    assert weak == {}


def test_every_module_fixes_the_blocking_of_its_products():
    # Eigen keeps its blocking sizes once per shared object: each module must fix its own when it is
    # imported, or its products would round by the caches of the machine. The sizes are those of
    # qx/numerics/product_blocking.hpp; every module reports its own through its private _product_blocking().
    code = ("import importlib, json, sys; "
            "print(json.dumps({name: importlib.import_module(name)._product_blocking() for name in sys.argv[1:]}))")
    names = [".".join(path.relative_to(PACKAGE_DIR.parent).parts).split(".cpython")[0]
             for path in extension_modules()]
    assert len(names) == 34
    run = subprocess.run([sys.executable, "-c", code, *names], capture_output=True, text=True, check=True)
    sizes = json.loads(run.stdout)
    assert sorted(sizes) == sorted(names)
    fixed = [48 * 1024, 2 * 1024 * 1024, 480 * 1024 * 1024]
    assert {name: size for name, size in sizes.items() if size != fixed} == {}


def test_toolkit_import_is_quiet_and_fast():
    # What the package adds, in a fresh interpreter: its dependencies load before the clock starts, and
    # the clock counts the interpreter's processor time, which a busy machine does not stretch.
    code = ("import time, numpy, scipy, loguru; t = time.process_time(); import Qandrix.tools.vexmora; "
            "print(time.process_time() - t)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stderr == ""
    assert float(result.stdout) < 0.5


def test_toolkit_namespace_order():
    names = [n for n in vars(vexmora) if not n.startswith("_")]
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


EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize("module, name, annotations, returns", [
    ("Qandrix.tools.ostravel", "ostravel", {"SliceInd": "list[list[list[int]]] | np.ndarray", "k": EMPTY, "N": EMPTY},
     EMPTY),
    ("Qandrix.tools.sampling", "normalize_sampling_factor", {"value": "Any"}, "int"),
    ("Qandrix.tools.sampling", "matlab_round", {"values": "Any"}, "np.ndarray"),
    ("Qandrix.tools.sampling", "scale_cv_slices", {"slices": "Any", "factor": "int"}, EMPTY),
    ("Qandrix.tools.vexmora", "stabpoly", {"A": "np.ndarray"}, "np.ndarray"),
    ("Qandrix.tools.vexmora", "matlab_diag", {"x": "np.ndarray"}, EMPTY),
    ("Qandrix.pellacor", "pellacor", {"n_signal": "int", "T2ST": "int"}, "tuple[str, np.ndarray, np.ndarray, int]"),
])
def test_annotations(module, name, annotations, returns):
    function = getattr(importlib.import_module(module), name)
    signature = inspect.signature(function)
    assert {p.name: p.annotation for p in signature.parameters.values()} == annotations
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(p.default is EMPTY for p in signature.parameters.values())
    assert signature.return_annotation == returns
    assert function.__annotations__ == {**{k: v for k, v in annotations.items() if v is not EMPTY},
                                        **({} if returns is EMPTY else {"return": returns})}
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, module)
    assert (function.__doc__ is None) == (name == "matlab_diag")
    assert pickle.loads(pickle.dumps(function)) is function
    count = len(annotations)
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly {count} positional arguments? \(0 given\)$"):
        function()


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
    class Watched:
        """Notes every attribute read of it, as converting or checking U would do."""
        reads = []

        def __getattribute__(self, name):
            Watched.reads.append(name)
            return object.__getattribute__(self, name)

    with pytest.raises(TypeError) as info:
        vexmora.add_dly(Watched())
    assert str(info.value) == "add_dly() takes exactly 2 positional arguments (1 given)"
    assert Watched.reads == []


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


LOAD_UNDER_EVERY_COLLECTION_MOMENT = """
import gc, importlib, importlib.util, pathlib, shutil, sys
import Qandrix

package, copies = pathlib.Path(Qandrix.__file__).parent, pathlib.Path(sys.argv[1])
usual = gc.get_threshold()
loaded = []
for path in sorted(package.rglob("*.so")):
    name = ".".join(path.relative_to(package.parent).parts).split(".cpython")[0]
    module = importlib.import_module(name)
    if not any(type(value).__module__ == name for value in vars(module).values()):
        continue
    for threshold in range(1, 101):
        # A file of its own, which the loader maps as a module of its own and initialises again.
        copy = copies / str(threshold) / path.name
        copy.parent.mkdir(exist_ok=True)
        shutil.copyfile(path, copy)
        spec = importlib.util.spec_from_file_location(f"copy{threshold}.{path.name.split('.')[0]}", copy)
        gc.collect(0)
        gc.set_threshold(threshold)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
        gc.set_threshold(*usual)
        copy.unlink()
    loaded.append(name)
print(" ".join(loaded))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a hundred copies of each sanitized module take more memory than the sanitized run allows")
def test_import_survives_a_garbage_collection_at_any_moment(tmp_path):
    # The garbage collector may start at any allocation of an import, and where it starts depends on all
    # that the process allocated before: an import that breaks when a collection falls at one moment
    # fails now and then, by the order of imports, the paths, the libraries loaded before. A child loads
    # fresh copies of every module that makes objects of a class of its own while it loads, each under
    # a hundred collector thresholds that put the collections at other moments of its initialisation
    # (on interpreters that collect only between bytecodes, from 3.12 on, fewer moments are reachable).
    run = subprocess.run([sys.executable, "-c", LOAD_UNDER_EVERY_COLLECTION_MOMENT, str(tmp_path)],
                         capture_output=True, text=True)
    assert run.returncode == 0, f"the child ended with {run.returncode}\n{run.stderr[-3000:]}"
    assert "Qandrix.tools.ostravel" in run.stdout.split()


def test_noise_archive():
    with np.load(PACKAGE_DIR / "rdn17046.npz", allow_pickle=False) as archive:
        assert archive.files == ["rdn17046"]
        noise = archive["rdn17046"]
    assert noise.dtype == np.float64 and noise.shape == (17046,)
    np.testing.assert_array_equal(noise, np.random.RandomState(17046).standard_normal(17046))


class Stream(io.StringIO):
    """A text stream that is a terminal or not, as the bar asks."""

    def __init__(self, terminal):
        super().__init__()
        self.terminal = terminal

    def isatty(self):
        return self.terminal


def screen(text):
    """The lines a terminal shows for `text`: a carriage return writes over its line from the start, and
    blanks at the end of a line do not show."""
    lines = []
    for line in text.split("\n"):
        shown = ""
        for part in line.split("\r"):
            shown = part + shown[len(part):]
        lines.append(shown.rstrip())
    return lines


def bar(filled, label):
    """The bar with `filled` of its 40 marks filled and the percentage `label`."""
    return "[" + "#" * filled + "-" * (40 - filled) + "] " + label


def log_to(stream, *messages):
    """Records of loguru through a handler of its own on `stream`, the way its default handler writes to
    standard error."""
    sink = logger.add(stream, format="{message}", colorize=False)
    try:
        for message in messages:
            logger.info(message)
    finally:
        logger.remove(sink)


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

    @pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "file"])
    @pytest.mark.parametrize("write, lines", [
        (lambda stream: log_to(stream, "record"), ["record"]),
        (lambda stream: log_to(stream, "first", "second"), ["first", "second"]),
        (lambda stream: print("printed", "in parts", file=stream), ["printed in parts"]),
    ], ids=["record", "two records", "print"])
    def test_other_output_between_progress_calls_gets_lines_of_its_own(self, fresh, terminal, write, lines):
        stream = Stream(terminal)
        fresh.show_bar(True, stream)
        fresh.pacegauge(10.0)
        write(stream)
        # A terminal shows the bar again below the output at once; a file waits for more progress.
        assert screen(stream.getvalue()) == [bar(4, " 10.0%"), *lines, bar(4, " 10.0%") if terminal else ""]
        # Sums that miss 100 by rounding finish the bar all the same, and finishing it twice adds nothing.
        fresh.pacegauge_delta(90.0 - 1e-9)
        fresh.pacegauge(100.0)
        assert screen(stream.getvalue()) == [bar(4, " 10.0%"), *lines, bar(40, "100.0%"), ""]

    def test_off_a_terminal_a_run_leaves_a_few_whole_lines(self, fresh):
        stream = Stream(terminal=False)
        fresh.show_bar(True, stream)
        for _ in range(200):
            fresh.pacegauge_delta(0.5)
        assert stream.getvalue().split("\n") == [
            bar(0, "  0.5%"), bar(10, " 25.0%"), bar(20, " 50.0%"), bar(30, " 75.0%"), bar(40, "100.0%"), ""]

    def test_finishing_the_line_lets_another_stream_of_the_terminal_start_one(self, fresh):
        # Standard output does not pass the bar's stream: its writer ends the bar's line first.
        stream = Stream(terminal=True)
        fresh.show_bar(True, stream)
        fresh.finish_line()  # no bar yet: nothing to end
        fresh.pacegauge(20.0)
        fresh.finish_line()
        fresh.finish_line()
        assert stream.getvalue() == "\r" + bar(8, " 20.0%") + "\n"
        fresh.pacegauge(20.0)  # the bar comes back below, though the progress did not change
        assert screen(stream.getvalue()) == [bar(8, " 20.0%"), bar(8, " 20.0%")]

    def test_closing_the_bar_ends_its_line_and_hands_the_stream_back(self, fresh):
        stream = Stream(terminal=True)
        fresh.show_bar(True, stream)
        fresh.pacegauge(30.0)
        print("note", file=stream)
        fresh.show_bar(False)
        print("after", file=stream)
        assert screen(stream.getvalue()) == [bar(12, " 30.0%"), "note", "after", ""]
        assert "write" not in vars(stream)


def test_demonstration_runs(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "steps.png"
    result = subprocess.run([sys.executable, "-m", "Qandrix.demos.plant", "--samples", "2000", "--plot", str(png)],
                            capture_output=True, text=True, check=True)
    assert "model fit to the measured CV" in result.stdout
    assert png.stat().st_size > 0
    # Standard error is a pipe, not a terminal: a few whole lines of progress among the log records.
    progress = re.compile(r"\[[#-]{40}\] +[0-9.]+%")
    lines = result.stderr.split("\n")
    bars = [line for line in lines if progress.search(line)]
    assert "\r" not in result.stderr and all(progress.fullmatch(line) for line in bars)
    assert 2 <= len(bars) <= 5 and bars[-1].endswith("100.0%")
    assert any("Identifying CV 2" in line for line in lines)


# ---- Log records of the compiled code -----------------------------------------------------------

def small_plant():
    rng = np.random.default_rng(0)
    U = np.repeat(rng.choice([-1.0, 1.0], size=(20, 2)), 30, axis=0) + 0.05 * rng.standard_normal((600, 2))
    y = np.convolve(U @ [1.0, 2.0], 0.8 ** np.arange(40))[:600] + 0.02 * rng.standard_normal(600)
    return U, y.reshape(-1, 1)


def delay_estimation():
    from Qandrix.felkrist import estdelayon
    U, y = small_plant()
    assert estdelayon(U, ["a", "b"], y, ["c"], [[[-1, -1]]], [0], 1, np.ones((1, 2)), False)[0] == "ok"


def failed_identification():
    from Qandrix.quellant import quellant
    U, y = small_plant()
    with contextlib.redirect_stdout(io.StringIO()):
        message, _ = quellant(U, ["a", "b"], np.ones_like(U), np.full_like(y, 4.0), ["c"], [0], [0], [[[-1, -1]]],
                              600, 1, "min", np.ones((1, 2)), np.ones((1, 2)), 1, False)
    assert "The CV does not vary" in message


def parameter_export():
    """One export that succeeds and one that cannot create its directory, from the working directory."""
    from Qandrix.nethergil import auto_save_params
    exported = auto_save_params(lambda a, export_file=False: a)
    for directory in ("good", "bad"):
        pathlib.Path(directory).mkdir(exist_ok=True)
    pathlib.Path("bad", "export").write_text("a file where the export directory would go")
    for directory in ("good", "bad"):
        with contextlib.chdir(directory), contextlib.redirect_stderr(io.StringIO()):
            assert exported(1, export_file=True) == 1


@pytest.mark.parametrize("run, module, functions", [
    (delay_estimation, "felkrist", {"INFO": "estdelayon", "DEBUG": "_test_single_delay_and_single_cv"}),
    (failed_identification, "quellant", {"INFO": "quellant", "DEBUG": "_identify_single_cv", "ERROR": "quellant"}),
    (parameter_export, "nethergil", {"INFO": "auto_save_params", "WARNING": "auto_save_params"}),
])
def test_log_records_name_the_package_function(run, module, functions, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    records = []
    sink = logger.add(lambda m: records.append(m.record), level="DEBUG")
    try:
        run()
        origins = {(r["level"].name, r["name"], r["module"], r["function"]) for r in records}
        assert origins == {(level, f"Qandrix.{module}", module, f) for level, f in functions.items()}
        records.clear()
        logger.disable("Qandrix")
        run()
        assert records == []
    finally:
        logger.enable("Qandrix")
        logger.remove(sink)


# ---- Complex values and the real-model functions of the toolkit ---------------------------------

def toolkit_call(name):
    """Keyword arguments of a valid call of a toolkit function."""
    rng = np.random.default_rng(5)
    U, Y, W = rng.standard_normal((60, 2)), rng.standard_normal((60, 1)), np.linspace(0.01, 3.0, 5)
    Ap, Bp = np.array([1.0, -0.5, 0.06]), np.array([[0.5, 0.1, 0.0], [0.2, 0.3, 0.1]])
    A, B, C, D, K = vexmora.quorvant(Ap, Bp, np.array([1.0, 0.2]))
    C2, D2 = C[None, :].astype(float), D[None, :]
    one = np.ones((1, 1))
    return {
        "add_dly": dict(U=U, Delay=[1, 2]),
        "quorvant": dict(Apl=Ap, Bpl=Bp, Cpl=np.array([1.0, 0.2])),
        "arxpe": dict(Ap=Ap, Bp=Bp, U=U, Y=Y),
        "bj2armax": dict(Abj=Ap, Bbj=Bp, Cbj=np.array([1.0, 0.1]), Dbj=np.array([1.0, 0.2])),
        "buttfilt": dict(Order=4, Band=0.2),
        "buttfilthi": dict(n=4, Band=0.2),
        "buttfilt_hi": dict(n=4, Band=0.2),
        "c2dm2": dict(Num=np.array([1.0]), Den=np.array([1.0, 2.0]), Ts=1.0),
        "crsspct": dict(U=U, M=10, w=W),
        "d_bode2": dict(Bp=np.array([0.5, 0.1]), Ap=np.array([1.0, -0.5]), W=W),
        "d_data": dict(Ydat=Y, CV_INT=[1]),
        "d_gain": dict(A=A, B=B, C=C2, D=D2),
        "d2cm2": dict(Numd=np.array([0.0, 0.5]), Dend=np.array([1.0, -0.5]), Ts=1.0),
        "dsssim": dict(A=A, B=B, C=C2, D=D2, U=U, X0=np.zeros(2)),
        "fiinvdia": dict(FIu=vexmora.crsspct(U, 10, W), nu=2),
        "filtini": dict(B=np.array([0.5]), A=np.array([1.0, -0.5]), X=Y, Xini=np.array([0.3])),
        "frunscal": dict(FRscal=np.ones((5, 2)), STDu=np.ones(2), STDy=np.ones(1)),
        "gainmodifyss": dict(A=A, B=B, C=C, D=D, NewGain=np.array([[1.0, 2.0]]), Pole=0.5),
        "bellgarth": dict(A=A, B=B, C=C2, D=D2, ORDS=[2], k=0),
        "hipass": dict(X=U, band=0.01),
        "hipass001": dict(X=U),
        "mldivide": dict(A=2 * np.eye(2), B=np.ones(2)),
        "misofrq": dict(Ap=Ap, Bp=Bp, W=W),
        "irvenmoss": dict(Ap=Ap, Bp=Bp, U=U),
        "ss2armax": dict(A=A, B=B, C=C, D=D, K=K),
        "ssc2d": dict(A=-one, B=one, C=one, D=0 * one, Ts=1.0),
        "stabpoly": dict(A=np.array([1.0, -2.0])),
        "tt_ac": dict(A1=A, A2=A),
        "tt_bd": dict(B1=B, B2=B),
        "matlab_diag": dict(x=np.ones(2)),
        "unscale": dict(a=A, b=B, c=C2, d=D2, STDu=np.ones(2), STDy=np.ones(1)),
    }[name]


REFUSED = {
    "add_dly": ["Delay"], "quorvant": ["Apl", "Bpl", "Cpl"], "arxpe": ["Ap", "Bp", "U", "Y"],
    "bj2armax": ["Abj", "Bbj", "Cbj", "Dbj"], "buttfilt": ["Band"], "buttfilthi": ["Band"], "buttfilt_hi": ["Band"],
    "c2dm2": ["Num", "Den", "Ts"], "crsspct": ["U", "w"], "d_bode2": ["Bp", "Ap", "W"], "d_gain": ["A", "B", "C", "D"],
    "d2cm2": ["Numd", "Dend", "Ts"], "dsssim": ["A", "B", "C", "D", "U", "X0"], "filtini": ["B", "A"],
    "frunscal": ["STDu", "STDy"], "gainmodifyss": ["A", "B", "C", "D", "NewGain", "Pole"], "hipass": ["band"],
    "mldivide": ["A", "B"], "misofrq": ["Ap", "Bp", "W"], "irvenmoss": ["Ap", "Bp", "U"],
    "ss2armax": ["A", "B", "C", "D", "K"], "ssc2d": ["A", "B", "Ts"], "stabpoly": ["A"], "tt_ac": ["A1", "A2"],
    "unscale": ["b", "c", "d", "STDu", "STDy"],
}
# Data that the filters, delays and joins carry through, and arguments handed back as given.
KEPT = {
    "add_dly": ["U"], "d_data": ["Ydat"], "fiinvdia": ["FIu"], "filtini": ["X", "Xini"], "frunscal": ["FRscal"],
    "bellgarth": ["A", "D"], "hipass": ["X"], "hipass001": ["X"], "ssc2d": ["C", "D"], "tt_bd": ["B1", "B2"],
    "matlab_diag": ["x"], "unscale": ["a"],
}


@pytest.mark.parametrize("name, argument, refused",
                         [(n, a, True) for n, args in REFUSED.items() for a in args]
                         + [(n, a, False) for n, args in KEPT.items() for a in args])
def test_complex_values(name, argument, refused):
    kwargs = toolkit_call(name)
    kwargs[argument] = np.asarray(kwargs[argument]) + 0.5j
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an imaginary part dropped on the way warns
        if refused:
            with pytest.raises(TypeError, match=rf"^{argument} must hold real numbers, not complex ones$"):
                getattr(vexmora, name)(**kwargs)
        else:
            result = getattr(vexmora, name)(**kwargs)
            assert any(np.iscomplexobj(r) for r in (result if isinstance(result, tuple) else (result,)))


@pytest.mark.parametrize("kind, text", [
    ("__array__ only", "'ArrayOnly' object has no attribute 'shape'"),
    ("memoryview", "'memoryview' object is not a NumPy array; numpy.asarray converts it"),
    ("DataFrame", "'DataFrame' object is not a NumPy array; numpy.asarray converts it"),
])
def test_toolkit_refusal_of_array_likes_names_the_reason(kind, text):
    # The toolkit takes its arrays as given: an array-like is refused, for what it lacks.
    with pytest.raises(AttributeError) as info:
        vexmora.hipass(array_like(kind, np.ones((50, 2))), 0.1)
    assert str(info.value) == text


# Several bad arguments: the first one decides, whatever order a compiler evaluates the arguments
# of one call in.
@pytest.mark.parametrize("name, arguments", [("c2dm2", ["Num", "Den"]), ("misofrq", ["Ap", "Bp", "W"])])
def test_the_first_complex_argument_is_refused(name, arguments):
    kwargs = toolkit_call(name)
    for argument in arguments:
        kwargs[argument] = np.asarray(kwargs[argument]) + 0.5j
    with pytest.raises(TypeError, match=rf"^{arguments[0]} must hold real numbers"):
        getattr(vexmora, name)(**kwargs)


# Results are arrays as NumPy makes them, however the core avoided copying them: C-ordered, owning
# and writeable. A host sees the difference: NumPy's sums follow the layout, so a sum along the
# samples of a column-ordered array differs in its last bits from the same values in C order, and
# an array that does not own its data cannot be resized.
QUELLANT_ARRAYS = ["A", "B", "C", "D", "ORDS", "MeanU", "MeanY", "STDu", "STDy", "NewMVsize", "STP", "FRQ", "BND",
                   "BNDF", "w", "Gain", "Grade", "GradeF", "CVsim", "CVError", "CVLGTH", "LGTHmax", "Gain_n"]
RESULT_ARRAYS = (
    [("quellant", key) for key in QUELLANT_ARRAYS]
    + [("_run_identify_single_cv", i) for i in (1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)]
    + [("datapre_on", i) for i in range(4)]
    + [("datapre_on, CV as a column", i) for i in (0, 1, 2, 3, 5)]
    + [("hipass", layout) for layout in ("C", "F", "one column")]
)


@pytest.fixture(scope="module")
def array_results():
    from Qandrix import quellant as ql
    from Qandrix.tools.elsmarken import hipass
    from Qandrix.tools.yarrowen import datapre_on
    from support import plant

    U, Y = plant.simulate()
    n, ny, nu = U.shape[0], Y.shape[1], U.shape[1]
    message, identified = ql.quellant(
        U, [f"MV{j}" for j in range(nu)], np.ones_like(U), Y, [f"CV{k}" for k in range(ny)], [0] * ny, [0] * ny,
        [[[-1, -1]] for _ in range(ny)], 8000, 1, "min", plant.TRUE_DELAY.copy(), np.ones((ny, nu)), 1, False)
    assert message == "ok"
    task = dict(cv_k=0, Y_k_input=Y[:, 0], U_all_input=U, Delay_k=plant.TRUE_DELAY[0], MVIndk=np.array([0, 1]),
                SlSampk=np.arange(1, n + 1), SlIndk=np.array([[1, n]]), MVsize=np.ones_like(U), CV_INT_k=0,
                Ntest=8000, delta_progress=50.0)
    samples = np.arange(1, n + 1)
    return {
        "quellant": identified,
        "_run_identify_single_cv": ql._run_identify_single_cv(task),
        "datapre_on": datapre_on(U, Y[:, 0], samples),
        "datapre_on, CV as a column": datapre_on(U, Y[:, :1], samples),
        "hipass": {"C": hipass(U, 0.01), "F": hipass(np.asfortranarray(U), 0.01), "one column": hipass(Y[:, :1], 0.01)},
    }


@pytest.mark.parametrize("function, entry", RESULT_ARRAYS)
def test_result_arrays_are_c_ordered_and_own_their_data(array_results, function, entry):
    result = array_results[function][entry]
    assert isinstance(result, np.ndarray)
    assert (result.flags.c_contiguous, result.flags.owndata, result.flags.writeable) == (True, True, True)
    values = result.ravel().copy()
    result.resize(result.size + 1, refcheck=False)  # only an array that owns its data may
    np.testing.assert_array_equal(result, np.r_[values, np.zeros(1, dtype=result.dtype)])
