"""Parameter export: CV slices in matrix form and the decorator that records a call's arguments."""

import errno
import importlib
import inspect
import operator
import os
import pickle
import re
import shutil
import subprocess
import sys
from datetime import datetime, timedelta

import numpy as np
import pytest
import scipy.io
from loguru import logger

import Qandrix
from Qandrix.nethergil import auto_save_params, convert_to_matlab_format

from conftest import run_python

EXAMPLE_SLICES = [[[100, 200], [700, 800]], [[150, 200]], [[-1, -1]]]
EXAMPLE_MATRIX = np.array([[100, 200, 150, 200, -1, -1], [700, 800, -1, -1, -1, -1]])


def slice_matrix_oracle(cv_slice):
    """NumPy transcription: one row per interval, two columns per CV, -1 rows and padding as -1."""
    max_rows = max((len(cv) for cv in cv_slice), default=0)
    result = np.full((max_rows, 2 * len(cv_slice)), -1, dtype=int)
    for k, cv in enumerate(cv_slice):
        for i, (start, end) in enumerate(cv):
            result[i, 2 * k:2 * k + 2] = (-1, -1) if start == -1 else (start, end)
    return result


# ---------------------------------------------------------------- matrix form of CV slices

@pytest.mark.parametrize("cv_slice, expected", [
    (EXAMPLE_SLICES, EXAMPLE_MATRIX),
    (tuple(tuple(tuple(pair) for pair in cv) for cv in EXAMPLE_SLICES), EXAMPLE_MATRIX),
    ([], np.zeros((0, 0), dtype=int)),
    ([[], []], np.zeros((0, 4), dtype=int)),
    ([[[5, 9], [-1, 7], [20, 30]]], np.array([[5, 9], [-1, -1], [20, 30]])),
    ([[[1.9, -2.7], [-1.0, 3]], np.array([[4, 5]])], np.array([[1, -2, 4, 5], [-1, -1, -1, -1]])),
    ([[(np.int64(-1), None)], [("7", np.float64(8.5))]], np.array([[-1, -1, 7, 8]])),
])
def test_matrix_form_examples(cv_slice, expected):
    result = convert_to_matlab_format(cv_slice)
    assert result.dtype == np.int64 and result.flags.c_contiguous
    assert result.shape == expected.shape
    np.testing.assert_array_equal(result, expected)


def test_matrix_form_matches_transcription_on_ragged_slices(rng):
    cv_slice = []
    for _ in range(7):
        pairs = rng.integers(1, 5000, size=(rng.integers(0, 6), 2))
        intervals = [[int(a), int(a) + int(b)] for a, b in pairs]
        if intervals and rng.random() < 0.4:
            intervals.insert(int(rng.integers(0, len(intervals))), [-1, int(rng.integers(-5, 5))])
        cv_slice.append(intervals)
    snapshot = pickle.dumps(cv_slice)
    np.testing.assert_array_equal(convert_to_matlab_format(cv_slice=cv_slice), slice_matrix_oracle(cv_slice))
    assert pickle.dumps(cv_slice) == snapshot


@pytest.mark.parametrize("cv_slice, error", [
    (EXAMPLE_MATRIX, TypeError),              # the matrix form given back: its rows hold numbers, not pairs
    ([[5, 6]], TypeError),                    # an interval that is no pair
    ([5], TypeError),                         # a CV entry that is no sequence
    (5, TypeError),
    ([[[1]]], ValueError),
    ([[[1, 2, 3]]], ValueError),
    ([[[None, 2]]], TypeError),
    ([[[float("nan"), 2]]], ValueError),
    ([[[2 ** 70, 2]]], OverflowError),
])
def test_matrix_form_refuses(cv_slice, error):
    with pytest.raises(error):
        convert_to_matlab_format(cv_slice)


def test_matrix_form_call_forms():
    assert list(inspect.signature(convert_to_matlab_format).parameters) == ["cv_slice"]
    for call in (lambda: convert_to_matlab_format(), lambda: convert_to_matlab_format([], []),
                 lambda: convert_to_matlab_format(slices=[])):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------- the export decorator

STAMP = re.compile(r"\d{8}_\d{6}")


def identify(MV, MVname, CVslice, Ts=1.0, note=None, export_file=False):
    """Stand-in entry function: changes its data in place, as a real run may."""
    MV *= 0
    return ("ran", MVname)


def no_switch(MV, CVslice=None):
    return "ran"


@pytest.fixture
def export_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path / "export" / "debug"


@pytest.fixture
def log():
    lines = []
    handler = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield lines
    logger.remove(handler)


def export_files(directory):
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def read_export(directory, stem):
    with open(directory / f"p_{stem}.pkl", "rb") as f:
        record = pickle.load(f)
    return record, scipy.io.loadmat(directory / f"m_{stem}.mat")


def test_wrapper_carries_the_function():
    wrapped = auto_save_params(identify)
    for name in ("__name__", "__qualname__", "__doc__", "__module__"):
        assert getattr(wrapped, name) == getattr(identify, name)
    assert wrapped.__wrapped__ is identify
    assert inspect.signature(wrapped) == inspect.signature(identify)
    compiled = auto_save_params(convert_to_matlab_format)
    assert str(inspect.signature(compiled)) == "(cv_slice)"
    np.testing.assert_array_equal(compiled(EXAMPLE_SLICES), EXAMPLE_MATRIX)


@auto_save_params
def exported_identify(MV, export_file=False):
    return MV


class Plant:
    @auto_save_params
    def gain(self, k, export_file=False):
        return (self, k)


@pytest.mark.parametrize("module, name", [
    ("Qandrix.quellant", "quellant"),
    ("Qandrix.felkrist", "estdelayon"),
    (__name__, "exported_identify"),
    (__name__, "Plant.gain"),
])
def test_wrappers_pickle_by_reference(module, name):
    wrapped = operator.attrgetter(name)(importlib.import_module(module))
    assert wrapped.__qualname__ == name
    assert pickle.loads(pickle.dumps(wrapped)) is wrapped


def test_decorated_method_receives_its_instance(export_dir, log):
    plant = Plant()
    assert plant.gain(3) == (plant, 3)
    assert Plant.gain(plant, k=4) == (plant, 4)
    assert list(inspect.signature(plant.gain).parameters) == ["k", "export_file"]
    assert plant.gain(5, export_file=True) == (plant, 5)
    stem = export_files(export_dir)[1][2:-4]
    assert list(read_export(export_dir, stem)[0]["parameters"]) == ["self", "k", "export_file"]


@pytest.mark.parametrize("func, kwargs", [
    (identify, {"export_file": False}),
    (identify, {"export_file": 0}),
    (identify, {"export_file": ""}),
    (identify, {}),
    (no_switch, {"CVslice": EXAMPLE_SLICES}),
])
def test_no_export_without_the_switch(export_dir, log, func, kwargs):
    args = (np.ones(3), "x", EXAMPLE_SLICES) if func is identify else (np.ones(3),)
    assert auto_save_params(func)(*args, **kwargs) == func(*args, **kwargs)
    assert not export_dir.parent.exists()
    assert log == []


@pytest.mark.parametrize("switch", [True, 1, np.True_, "yes"])
def test_export_writes_both_files(export_dir, log, switch):
    MV = np.arange(6.0).reshape(3, 2)
    before = datetime.now().replace(microsecond=0)
    result = auto_save_params(identify)(MV, ["FIC101", "TIC7"], EXAMPLE_SLICES, note=None, export_file=switch)
    assert result == ("ran", ["FIC101", "TIC7"]) and not MV.any()   # the function ran after the export

    names = export_files(export_dir)
    assert len(names) == 2 and names[0].startswith("m_identify_") and names[1].startswith("p_identify_")
    stem = names[1][2:-4]
    assert names[0] == f"m_{stem}.mat" and STAMP.fullmatch(stem[len("identify_"):])
    record, mat = read_export(export_dir, stem)

    assert list(record) == ["module", "version", "function_name", "parameters", "export_time"]
    assert record["module"] == identify.__module__.rpartition(".")[2]
    assert record["version"] == Qandrix.__version__ and record["function_name"] == "identify"
    params = record["parameters"]
    assert list(params) == ["MV", "MVname", "CVslice", "Ts", "note", "export_file"]
    np.testing.assert_array_equal(params["MV"], np.arange(6.0).reshape(3, 2))   # values as at the call
    assert params["MVname"] == ["FIC101", "TIC7"] and params["CVslice"] == EXAMPLE_SLICES
    assert params["Ts"] == 1.0 and params["note"] is None and params["export_file"] is False
    exported_at = datetime.fromisoformat(record["export_time"])
    assert before <= exported_at <= datetime.now()
    assert exported_at.strftime("%Y%m%d_%H%M%S") == stem[len("identify_"):]   # one clock reading

    assert "export_file" not in mat
    np.testing.assert_array_equal(mat["MV"], np.arange(6.0).reshape(3, 2))
    assert list(mat["MVname"]) == ["FIC101", "TIC7  "]
    assert mat["CVslice"].dtype == np.int64
    np.testing.assert_array_equal(mat["CVslice"], EXAMPLE_MATRIX)
    assert mat["Ts"].shape == (1, 1) and mat["note"].shape == (0, 0)
    assert log == [("INFO", "Successfully exported parameters for identify")]


def test_entry_function_names_its_module_without_package_path(export_dir):
    def quellant(MV, export_file=False):
        return "ran"

    quellant.__module__ = "Qandrix.quellant"
    assert auto_save_params(quellant)(np.ones(2), True) == "ran"
    names = export_files(export_dir)
    assert [name[:11] for name in names] == ["m_quellant_", "p_quellant_"]
    assert read_export(export_dir, names[1][2:-4])[0]["module"] == "quellant"


def test_slices_in_matrix_form_are_stored_as_they_are(export_dir, log):
    auto_save_params(identify)(np.ones(2), "x", EXAMPLE_MATRIX, export_file=True)
    stem = export_files(export_dir)[1][2:-4]
    record, mat = read_export(export_dir, stem)
    assert record["parameters"]["CVslice"] is not EXAMPLE_MATRIX
    np.testing.assert_array_equal(record["parameters"]["CVslice"], EXAMPLE_MATRIX)
    np.testing.assert_array_equal(mat["CVslice"], EXAMPLE_MATRIX)
    assert [level for level, _ in log] == ["INFO"]


def test_export_blocked_by_a_file_named_export(tmp_path, export_dir, log, capsys):
    (tmp_path / "export").write_text("not a directory")
    assert auto_save_params(identify)(np.ones(2), "x", EXAMPLE_SLICES, export_file=True) == ("ran", "x")
    assert (tmp_path / "export").read_text() == "not a directory"
    assert len(log) == 1 and log[0][0] == "WARNING"
    assert log[0][1].startswith("Failed to export parameters for identify: [Errno 20] Not a directory")
    assert "NotADirectoryError" in capsys.readouterr().err


@pytest.mark.parametrize("args, kept", [
    ((np.ones(2), lambda: 0, EXAMPLE_SLICES), []),                 # pickling fails: nothing at all
    ((np.ones(2), {1, 2}, EXAMPLE_SLICES), ["p_"]),                # the MAT-file writer refuses a value
    ((np.ones(2), "x", [[[1, 2, 3]]]), ["p_"]),                    # slices that have no matrix form
])
def test_failed_export_leaves_no_partial_file(export_dir, log, capsys, args, kept):
    assert auto_save_params(identify)(*args, export_file=True)[0] == "ran"
    names = export_files(export_dir)
    assert [name[:2] for name in names] == kept                     # no temporary file left behind
    if kept:
        with open(export_dir / names[0], "rb") as f:
            assert pickle.load(f)["function_name"] == "identify"
    assert [level for level, _ in log] == ["WARNING"]
    assert log[0][1].startswith("Failed to export parameters for identify: ")
    assert capsys.readouterr().err.rstrip().endswith(log[0][1].split(": ", 1)[1])


def failure_naming(reason, directory):
    """The warning of an export that failed on its pickle file, naming that file's final path."""
    return re.compile(rf"Failed to export parameters for identify: \[Errno \d+\] {reason}: "
                      rf"'{re.escape(str(directory))}/p_identify_\d{{8}}_\d{{6}}\.pkl'")


def test_export_to_a_read_only_folder_names_the_file(export_dir, log, capsys, unwritable):
    unwritable(export_dir)
    assert auto_save_params(identify)(np.ones(2), "x", EXAMPLE_SLICES, export_file=True)[0] == "ran"
    assert [level for level, _ in log] == ["WARNING"]
    assert failure_naming("Permission denied", export_dir).fullmatch(log[0][1])
    assert "PermissionError" in capsys.readouterr().err


# A fresh interpreter that exports through the decorator and prints the log, message only.
EXPORT_SCRIPT = (
    "import sys, numpy as np\n"
    "from loguru import logger\n"
    "from Qandrix.nethergil import auto_save_params\n"
    "def identify(MV, MVname='', export_file=False): return 'ran'\n"
    "logger.remove()\n"
    "logger.add(sys.stdout, format='{message}')\n"
)


def test_failed_write_names_the_export_file(tmp_path):
    # Writes beyond 64 bytes of a file fail as on a full disk; the log goes to a pipe, which the
    # limit does not touch.
    script = EXPORT_SCRIPT + (
        "import resource\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
        "print(auto_save_params(identify)(np.ones(100), export_file=True))\n"
    )
    warning, result = run_python(script, tmp_path)
    assert result == "ran" and failure_naming("File too large", tmp_path / "export" / "debug").fullmatch(warning)
    assert export_files(tmp_path / "export" / "debug") == []


@pytest.fixture
def share_without_links(tmp_path):
    """Runs a script after EXPORT_SCRIPT in tmp_path on file systems turned, by a preloaded shim, into
    a network share without hard links or a rename that refuses to replace (tests/support/no_links.c)."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler to build the file system shim")
    shim = tmp_path / "no_links.so"
    source = os.path.join(os.path.dirname(__file__), "support", "no_links.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), source], check=True)
    # After what is preloaded already: a sanitizer's runtime must stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), str(shim)]))
    return lambda script, **env: run_python(EXPORT_SCRIPT + script, tmp_path, LD_PRELOAD=preload, **env)


def test_export_on_a_share_without_links_takes_the_next_free_name(export_dir, share_without_links):
    export_dir.mkdir(parents=True)
    start = datetime.now()
    # Taken for the next minute: the child interpreter's start-up may take long on a busy machine.
    stems = [f"identify_{(start + timedelta(seconds=s)).strftime('%Y%m%d_%H%M%S')}" for s in range(-1, 60)]
    older = {f"m_{stem}.mat" for stem in stems}
    for name in older:
        (export_dir / name).write_text("older export")
    lines = share_without_links("for value in '01':\n"
                                "    print(auto_save_params(identify)(np.ones(3), value, export_file=True))\n")
    assert lines == ["Successfully exported parameters for identify", "ran"] * 2

    for name in older:
        assert (export_dir / name).read_text() == "older export"
    new = sorted(set(export_files(export_dir)) - older)       # no temporary or placeholder left behind
    new_stems = [name[2:-4] for name in new if name.startswith("p_")]
    assert len(new) == 4 and sorted(name[2:-4] for name in new if name.startswith("m_")) == new_stems
    # Each moved on from a taken stem as a pair: the pickle file placed first gave its name back.
    assert all(stem.rsplit("_", 1)[0] in stems and stem[-2:] in ("_1", "_2") for stem in new_stems)
    exported = sorted(read_export(export_dir, stem)[0]["parameters"]["MVname"] for stem in new_stems)
    assert exported == ["0", "1"]


@pytest.mark.parametrize("error, reason", [
    (errno.EINVAL, None),                                           # a folder that cannot be synced at all
    (errno.ENOTSUP, None),
    (errno.EIO, "Input/output error"),
])
def test_failed_folder_sync(export_dir, share_without_links, error, reason):
    warning, result = share_without_links("print(auto_save_params(identify)(np.ones(3), export_file=True))\n",
                                          NO_LINKS_FOLDER_FSYNC=str(error))
    assert result == "ran"
    if reason:
        assert failure_naming(reason, export_dir).fullmatch(warning)
    else:
        assert warning == "Successfully exported parameters for identify"
        read_export(export_dir, export_files(export_dir)[1][2:-4])


def test_existing_names_and_links_are_left_alone(tmp_path, export_dir, log):
    export_dir.mkdir(parents=True)
    target = tmp_path / "precious.txt"
    target.write_text("keep")
    start = datetime.now()
    stems = [f"identify_{(start + timedelta(seconds=s)).strftime('%Y%m%d_%H%M%S')}" for s in range(-1, 10)]
    for stem in stems:
        (export_dir / f"p_{stem}.pkl").write_text("older export")
        os.symlink(target, export_dir / f"m_{stem}_1.mat")
    auto_save_params(identify)(np.ones(2), "x", EXAMPLE_SLICES, export_file=True)

    new = [name for name in export_files(export_dir) if name.endswith("_2.pkl") or name.endswith("_2.mat")]
    assert len(new) == 2 and new[0][2:-4] == new[1][2:-4] and new[0][2:-6] in stems
    assert not any(name.endswith("_1.pkl") for name in export_files(export_dir))   # moved on with its pair
    assert target.read_text() == "keep"
    for stem in stems:
        assert (export_dir / f"p_{stem}.pkl").read_text() == "older export"
        assert os.readlink(export_dir / f"m_{stem}_1.mat") == str(target)
    read_export(export_dir, new[0][2:-4])
    assert [level for level, _ in log] == ["INFO"]


def test_exports_in_quick_succession_all_survive(export_dir):
    wrapped = auto_save_params(identify)
    for value in range(3):
        wrapped(np.ones(2), str(value), EXAMPLE_SLICES, export_file=True)
    names = export_files(export_dir)
    stems = sorted(name[2:-4] for name in names if name.startswith("p_"))
    assert len(names) == 6 and sorted(name[2:-4] for name in names if name.startswith("m_")) == stems
    exported = sorted(read_export(export_dir, stem)[0]["parameters"]["MVname"] for stem in stems)
    assert exported == ["0", "1", "2"]


@pytest.mark.parametrize("args, kwargs", [
    ((np.ones(2), "x"), {"export_file": True}),                                   # a required one missing
    ((np.ones(2), "x", EXAMPLE_SLICES), {"MV": np.ones(2), "export_file": True}),  # given twice
    ((np.ones(2), "x", EXAMPLE_SLICES), {"unknown": 1, "export_file": True}),
    ((np.ones(2), "x"), {}),
])
def test_argument_errors_reach_the_caller_first(export_dir, log, args, kwargs):
    calls = []
    wrapped = auto_save_params(lambda MV, MVname, CVslice, export_file=False: calls.append(1))
    with pytest.raises(TypeError):
        wrapped(*args, **kwargs)
    assert calls == [] and not export_dir.parent.exists() and log == []


def test_an_interrupt_during_the_export_is_not_swallowed(export_dir, log):
    class Interrupting:
        def __reduce__(self):
            raise KeyboardInterrupt

    calls = []
    wrapped = auto_save_params(lambda MV, export_file=False: calls.append(1))
    with pytest.raises(KeyboardInterrupt):
        wrapped(Interrupting(), export_file=True)
    assert calls == [] and export_files(export_dir) == [] and log == []


def test_demonstration_writes_a_version_4_mat_file(tmp_path, monkeypatch):
    from Qandrix.demos import nethergil as demo
    monkeypatch.chdir(tmp_path)
    demo.main()
    path = tmp_path / "matlab_matrix4.mat"
    assert scipy.io.matlab.matfile_version(str(path))[0] == 0
    mat = scipy.io.loadmat(path)
    np.testing.assert_array_equal(mat["a"], np.arange(20).reshape(1, 20))
    assert list(mat["label"]) == ["experiment"]


def test_module_needs_the_package_version(tmp_path):
    import subprocess
    code = ("import Qandrix; del Qandrix.__version__\n"
            "try:\n    import Qandrix.nethergil\nexcept ImportError as e:\n    print('ImportError', e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    assert out.startswith("ImportError")
