"""The help texts of the host's entry points: NumPy docstring sections, and examples that run."""

import doctest
import inspect
import os

import pytest

from Qandrix.cindrevel import cindrevel
from Qandrix.dunmarrow import dunmarrow
from Qandrix.felkrist import estdelayon
from Qandrix.hollistar import hollistar
from Qandrix.nethergil import auto_save_params
from Qandrix.pellacor import pellacor
from Qandrix.quellant import quellant

ENTRY_POINTS = [quellant, estdelayon, dunmarrow, pellacor, auto_save_params, cindrevel, hollistar]
SECTIONS = ["Parameters", "Returns", "Examples"]


@pytest.mark.parametrize("function", ENTRY_POINTS, ids=lambda f: f.__name__)
def test_help_text_explains_the_call(function):
    doc = function.__doc__
    assert doc.splitlines()[0].endswith(".")
    positions = [doc.find(f"\n{name}\n{'-' * len(name)}\n") for name in SECTIONS]
    assert -1 not in positions and positions == sorted(positions)
    parameters = doc[positions[0]:positions[1]]
    for name in inspect.signature(function).parameters:
        if name not in ("export_file", "kwargs"):
            assert any(line.split(" :")[0].split(", ").count(name) for line in parameters.splitlines()), name


@pytest.mark.parametrize("function", ENTRY_POINTS, ids=lambda f: f.__name__)
def test_examples_run(function, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tests = doctest.DocTestFinder().find(function, function.__name__, globs={})
    assert tests and tests[0].examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in tests:
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
    assert os.listdir(tmp_path) == []
