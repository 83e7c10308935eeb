"""Checks of the core in C++ (tests/native), for what Python cannot reach: the batched FFT gives
Eigen::FFT's values bit for bit on both lane widths, a long identification does not depend on
the cache sizes Eigen detects on the processor, error bounds that share the MVs' spectra across
CVs equal those computed alone, a cross-spectra call that is interrupted part-way leaves its cache
keying no missing data, the FIR sums' AVX build equals the narrow one, and the assembly of a model
names an integrating CV it refuses. The fixture builds the check program from this source tree with
the flags of the extension modules, into build/core-checks (incrementally on later runs)."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "core-checks"


def build_tool(name):
    """The tool installed beside this interpreter (the test command's environment), else on PATH."""
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def core_checks():
    cmake, ninja = build_tool("cmake"), build_tool("ninja")
    if cmake is None or ninja is None:
        pytest.fail("the core checks need CMake and Ninja (the test command installs both)")
    pybind11_dir = run([sys.executable, "-m", "pybind11", "--cmakedir"]).strip()
    run([cmake, "-S", ROOT, "-B", BUILD, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11_dir}"])
    run([cmake, "--build", BUILD, "--target", "core_checks", "-j", str(len(os.sched_getaffinity(0)))])
    return BUILD / "core_checks"


@pytest.mark.parametrize("check", ["fft", "blocking", "bounds-cache", "spectra-cache", "fir", "integrating-cv",
                                   "parallel"])
def test_core_check(core_checks, check):
    run([core_checks, check])
