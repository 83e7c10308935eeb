"""Checks of the core in C++ (tests/native), for what Python cannot reach: the batched FFT gives
Eigen::FFT's values bit for bit on both lane widths, a long identification does not depend on
the cache sizes Eigen detects on the processor, error bounds that share the MVs' spectra across
CVs equal those computed alone, a cross-spectra call that is interrupted part-way leaves its cache
keying no missing data, the FIR sums' AVX build equals the narrow one, the assembly of a model
names an integrating CV it refuses, and the Cholesky factorisation formed in place of a normal matrix
equals Eigen's LLT of a copy, as the ARX window's system solved there equals the one copied out. The fixture builds the check program as a target of the build
that made the package under test (the development build whose stage folder it is imported from,
the sanitizers' build, or the build/<wheel tag> folder pip installed it from), so that the checks
link the very core objects of the modules and only their own sources are compiled. A tree that pip
configured in an isolated build environment, deleted since, cannot run CMake again (its pybind11 is
gone): the checks are then built from the tree's build files as they stand, without regenerating them."""

import contextlib
import filecmp
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

import Qandrix

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Seconds a check may take before it counts as hung and fails, rather than hang the suite: the slowest,
# partial-pivot-lu, takes 7 s on a machine busy three times over, and a few times that under the sanitizers.
CHECK_TIME_LIMIT = 300


def build_tool(name):
    """The tool installed beside this interpreter (the test command's environment), else on PATH."""
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def kill_group(process):
    with contextlib.suppress(ProcessLookupError):  # all of it ended meanwhile
        os.killpg(process.pid, signal.SIGKILL)


def run(command, limit=None):
    """Runs `command` and returns its output; fails when it fails, or when it has not ended within `limit`
    seconds. It runs in a process group of its own, which is killed whole wherever the wait ends early: a
    check may fork children, and a hung child would hold the output open."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        stdout, stderr = process.communicate(timeout=limit)
        hung = False
    except subprocess.TimeoutExpired:
        kill_group(process)
        stdout, stderr = process.communicate()
        hung = True
    except BaseException:
        # Ctrl-C reaches only the terminal's process group.
        kill_group(process)
        process.wait()
        raise
    command_line = " ".join(map(str, command))
    if hung:
        pytest.fail(f"{command_line} did not end within {limit} s and was killed\n{stdout}\n{stderr}", pytrace=False)
    assert process.returncode == 0, f"{command_line}\n{stdout}\n{stderr}"
    return stdout


def cache_entries(tree):
    """The entries of the tree's CMakeCache.txt, by name without their type."""
    entries = {}
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        key, equals, value = line.partition("=")
        if equals and not line.startswith(("#", "//")):
            entries[key.partition(":")[0]] = value
    return entries


def source_dir(tree):
    home = cache_entries(tree).get("CMAKE_HOME_DIRECTORY")
    return pathlib.Path(home) if home else None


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


def gone_configuration(tree):
    """The CMake and pybind11 that configured the tree, where they no longer exist: pip's isolated build
    environment, deleted once the package is installed, held them."""
    entries = cache_entries(tree)
    return [path for path in (entries.get("CMAKE_COMMAND"), entries.get("pybind11_DIR"))
            if path and not os.path.exists(path)]


def unavailable(reason):
    """Skips the checks, which cannot run here for `reason`; fails them instead where the run must run them
    (QX_REQUIRE_CORE_CHECKS set, as CI sets it)."""
    if os.environ.get("QX_REQUIRE_CORE_CHECKS"):
        pytest.fail(f"QX_REQUIRE_CORE_CHECKS is set, and the core checks cannot run: {reason}", pytrace=False)
    pytest.skip(reason)


@pytest.fixture(scope="module")
def core_checks(tmp_path_factory):
    tree = package_build_tree()
    if tree is None:
        unavailable(f"the imported package ({Qandrix.__file__}) was not built in a build tree of {ROOT}: "
                    "the checks are a target of the package's own build")
    ninja = build_tool("ninja")
    if ninja is None:
        unavailable("the core checks are built with Ninja, which is neither beside this interpreter nor on "
                    "PATH (pip install ninja; the test command installs it)")
    manifest = []
    gone = gone_configuration(tree)
    if gone:
        # Ninja regenerates only the build file it was given: one that includes the tree's build.ninja
        # builds the checks with the tree's rules, without running the deleted CMake again.
        manifest = ["-f", tmp_path_factory.mktemp("core_checks") / "checks.ninja"]
        manifest[1].write_text("include build.ninja\n")
        commands = run([ninja, "-C", tree, *manifest, "-t", "commands", "core_checks"])
        if any(path in commands for path in gone):
            unavailable(f"{tree} was configured in a build environment that no longer exists "
                        f"({', '.join(gone)}), and building the checks needs it: install the package with "
                        "--no-build-isolation (as scripts/run_tests.sh does), or with CMake on PATH, to run them")
    run([ninja, "-C", tree, *manifest, "-j", str(len(os.sched_getaffinity(0))), "core_checks"])
    return tree / "core_checks"


@pytest.mark.parametrize("check", ["fft", "blocking", "bounds-cache", "spectra-cache", "fir", "integrating-cv",
                                   "parallel", "first-cv-step", "cv-budget", "recorded-loop",
                                   "cholesky-in-place", "packed-product", "background-release",
                                   "partial-pivot-lu"])
def test_core_check(core_checks, check):
    run([core_checks, check], limit=CHECK_TIME_LIMIT)
