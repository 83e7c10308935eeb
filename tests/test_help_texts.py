"""The help texts of the host's entry points: NumPy docstring sections, and examples that run; what
help() shows of the package's functions and modules."""

import doctest
import importlib
import inspect
import os
import pickle
import pydoc

import pytest

from Qandrix.cindrevel import cindrevel
from Qandrix.dunmarrow import dunmarrow
from Qandrix.felkrist import estdelayon
from Qandrix.hollistar import hollistar
from Qandrix.nethergil import auto_save_params, convert_to_matlab_format
from Qandrix.pellacor import pellacor
from Qandrix.quellant import quellant

ENTRY_POINTS = [quellant, estdelayon, dunmarrow, pellacor, auto_save_params, cindrevel, hollistar]
DOCUMENTED = ENTRY_POINTS + [convert_to_matlab_format]
SECTIONS = ["Parameters", "Returns", "Examples"]
# The host's modules and their entry functions.
PUBLIC_MODULES = {"quellant": "quellant", "felkrist": "estdelayon", "dunmarrow": "dunmarrow",
                  "nethergil": "auto_save_params", "pellacor": "pellacor", "cindrevel": "cindrevel",
                  "hollistar": "hollistar"}


@pytest.mark.parametrize("function", DOCUMENTED, ids=lambda f: f.__name__)
def test_help_text_explains_the_call(function):
    doc = function.__doc__
    assert doc.splitlines()[0].endswith(".")
    positions = [doc.find(f"\n{name}\n{'-' * len(name)}\n") for name in SECTIONS]
    assert -1 not in positions and positions == sorted(positions)
    parameters = doc[positions[0]:positions[1]]
    for name in inspect.signature(function).parameters:
        if name not in ("export_file", "kwargs"):
            assert any(line.split(" :")[0].split(", ").count(name) for line in parameters.splitlines()), name


@pytest.mark.parametrize("function", DOCUMENTED, ids=lambda f: f.__name__)
def test_examples_run(function, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tests = doctest.DocTestFinder().find(function, function.__name__, globs={})
    assert tests and tests[0].examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for test in tests:
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
    assert os.listdir(tmp_path) == []


def exported_functions():
    """(module, name) of every public compiled function of the package that the host's modules and the
    toolkit namespace bind (the Python layer's own functions are Python functions)."""
    found = []
    for module_name in [f"Qandrix.{name}" for name in PUBLIC_MODULES] + ["Qandrix.tools.vexmora"]:
        for name, value in vars(importlib.import_module(module_name)).items():
            if (not name.startswith("_") and callable(value) and not isinstance(value, type)
                    and not inspect.isfunction(value)
                    and str(getattr(value, "__module__", "")).startswith("Qandrix")):
                found.append((module_name, name))
    return found


@pytest.mark.parametrize("module, name", exported_functions(), ids=lambda v: v.rpartition(".")[2])
def test_help_shows_a_function(module, name):
    # As for a Python function: the call with its signature, then the help text, and no binding object.
    function = getattr(importlib.import_module(module), name)
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext).split("\n\n", 1)[1]
    signature = inspect.signature(function)
    # Python 3.13's pydoc puts each parameter of a long signature on a line of its own.
    forms = [str(signature)] + ([signature.format(max_width=0)] if hasattr(signature, "format") else [])
    call = next((function.__name__ + form for form in forms
                 if (shown + "\n").startswith(function.__name__ + form + "\n")), None)
    assert call is not None, shown[:300]
    doc = inspect.getdoc(function)
    rest = shown[len(call):].splitlines()[1:2]
    assert [line.strip() for line in rest] == (doc.splitlines()[:1] if doc else [])
    assert pickle.loads(pickle.dumps(function)) is function


@pytest.mark.parametrize("module, entry", PUBLIC_MODULES.items())
def test_module_docstring_names_the_entry_function_and_the_toolkit(module, entry):
    doc = importlib.import_module(f"Qandrix.{module}").__doc__
    assert doc and "\n" not in doc.strip()
    assert f"entry function {entry} " in doc and "Qandrix.tools" in doc
