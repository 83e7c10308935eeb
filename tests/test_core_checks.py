"""Checks of the core in C++ (tests/native), for what Python cannot reach: the batched FFT gives
Eigen::FFT's values bit for bit on both lane widths, a long identification does not depend on
the cache sizes Eigen detects on the processor, error bounds that share the MVs' spectra across
CVs equal those computed alone, a cross-spectra call that is interrupted part-way leaves its cache
keying no missing data, the FIR sums' AVX build equals the narrow one, the assembly of a model
names an integrating CV it refuses, and the Cholesky factorisation formed in place of a normal matrix
equals Eigen's LLT of a copy, as the ARX window's system solved there equals the one copied out. The fixture builds the check program as a target of the build
that made the package under test (the development build whose stage folder it is imported from,
the sanitizers' build, or the build/<wheel tag> folder pip installed it from), so that the checks
link the very core objects of the modules and only their own sources are compiled."""

import filecmp
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import Qandrix

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_tool(name):
    """The tool installed beside this interpreter (the test command's environment), else on PATH."""
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def source_dir(tree):
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_HOME_DIRECTORY:"):
            return pathlib.Path(line.partition("=")[2])
    return None


def package_build_tree():
    """The build tree of this source tree that made the imported package: the one whose stage folder
    holds it, or the one whose stage folder holds the same module files (pip installs them from
    there). None when the package was built elsewhere."""
    package = pathlib.Path(Qandrix.__file__).resolve().parent
    modules = sorted(path.relative_to(package) for path in package.rglob("*.so"))
    caches = sorted(ROOT.glob("build*/CMakeCache.txt")) + sorted(ROOT.glob("build*/*/CMakeCache.txt"))
    trees = [package.parent.parent] + [cache.parent for cache in caches]
    for tree in trees:
        if not (tree / "CMakeCache.txt").exists() or source_dir(tree) != ROOT:
            continue
        staged = tree / "stage" / "Qandrix"
        if staged.resolve() == package or (
                modules and all((staged / m).exists() and filecmp.cmp(staged / m, package / m, shallow=False)
                                for m in modules)):
            return tree
    return None


@pytest.fixture(scope="module")
def core_checks():
    tree = package_build_tree()
    if tree is None:
        pytest.skip(f"the imported package ({Qandrix.__file__}) was not built in a build tree of {ROOT}: "
                    "the checks are a target of the package's own build")
    ninja = build_tool("ninja")
    if ninja is None:
        pytest.fail("the core checks need Ninja (the test command installs it)")
    run([ninja, "-C", tree, "-j", str(len(os.sched_getaffinity(0))), "core_checks"])
    return tree / "core_checks"


@pytest.mark.parametrize("check", ["fft", "blocking", "bounds-cache", "spectra-cache", "fir", "integrating-cv",
                                   "parallel", "first-cv-step", "cv-budget", "recorded-loop",
                                   "cholesky-in-place", "packed-product", "background-release",
                                   "partial-pivot-lu", "serial-interruption"])
def test_core_check(core_checks, check):
    run([core_checks, check])
