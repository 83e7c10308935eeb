"""Shared fixtures: a simulated plant, the known plant of the identification tests, a recorder of
progress and log lines, and oracle helpers."""

import contextlib
import os
import resource
import subprocess
import sys

import numpy as np
import pytest
from loguru import logger
from scipy.signal import lfilter

# The support modules hold assertion helpers: rewrite them so that failures show their values.
pytest.register_assert_rewrite("support")

import Qandrix  # noqa: E402
from Qandrix import pacegauge  # noqa: E402
from support import plant as known_plant  # noqa: E402

PLANT_AP = np.array([1.0, -1.5212963, 0.70687736])
PLANT_BP = np.array([
    [0.13914401, -0.18362795, 0.33626186],
    [0.03388227, 0.10248602, 0.21026558],
    [0.07082043, -0.11927422, 0.36730538],
])


def simulate_miso_oracle(Ap, Bp, U):
    """sum_j lfilter(Bp[j], Ap, U[:, j]) as an N x 1 column."""
    y = np.zeros(U.shape[0])
    for j in range(U.shape[1]):
        y = y + lfilter(Bp[j], Ap, U[:, j])
    return y.reshape(-1, 1)


def assert_raises(error, message, call, *args, **kwargs):
    """call(*args, **kwargs) raises error; where a message is given, with exactly that text."""
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    if message:
        assert str(info.value) == message


def same(a, b):
    """a and b hold equal values: float arrays NaN where the other is NaN, anything else entry by entry."""
    if isinstance(a, np.ndarray) and a.dtype.kind in "fc":
        return np.array_equal(a, b, equal_nan=True)
    return np.array_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object))


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


@pytest.fixture
def unwritable():
    """Makes a folder at a path in which no file can be created: a read-only folder, or, where folder
    permissions do not stop the test (root ignores them), a link to sysfs, whose folders the kernel
    keeps free of new files for everyone."""
    made = []

    def make(path):
        path.mkdir(parents=True)
        path.chmod(0o555)
        made.append(path)
        if os.access(path, os.W_OK):
            path.rmdir()
            made.pop()
            os.symlink("/sys/kernel", path)
            try:
                os.close(os.open(path / "probe", os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except PermissionError:
                return path
            except OSError:  # a read-only /sys: files there fail with another error than the tests expect
                pass
            else:
                os.unlink(path / "probe")
            pytest.skip("no folder here refuses new files")
        return path

    yield make
    for path in made:
        path.chmod(0o755)


@contextlib.contextmanager
def file_size_limit(size):
    """Writes beyond `size` bytes of a file fail (EFBIG, as a full disk fails with ENOSPC); the
    interpreter ignores the signal that comes with them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def run_python(script, cwd, **env):
    """Runs `script` with this Qandrix, from any folder; returns the lines it printed."""
    package_root = os.path.dirname(os.path.dirname(Qandrix.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]), **env)
    out = subprocess.run([sys.executable, "-c", script], cwd=cwd, env=env, capture_output=True, text=True,
                         check=True)
    return out.stdout.splitlines()


# Opens a child interpreter that meets file modes as a user without privileges does: root gives up
# CAP_DAC_OVERRIDE (bit 1 of the capability sets), which lets it write any file whatever its mode.
# A file it creates without write permission then tells whether modes bind it.
PLAIN_USER_PRELUDE = """
import ctypes, os, sys
class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
class Sets(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("effective", "permitted", "inheritable")]
libc = ctypes.CDLL(None, use_errno=True)
header, sets = Header(0x20080522, 0), (Sets * 2)()
if libc.capget(ctypes.byref(header), sets) == 0:
    sets[0].effective &= ~2
    sets[0].permitted &= ~2
    libc.capset(ctypes.byref(header), sets)
os.close(os.open(".mode-probe", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444))
try:
    os.close(os.open(".mode-probe", os.O_WRONLY))
except PermissionError:
    pass
else:
    print("modes do not bind")
    sys.exit()
finally:
    os.unlink(".mode-probe")
"""


@pytest.fixture
def as_plain_user(tmp_path):
    """Runs a script in a child interpreter in tmp_path as a user whom file modes bind (root without
    the capability to ignore them); returns the lines it printed. Skips where modes bind no one here."""
    def run(script):
        lines = run_python(PLAIN_USER_PRELUDE + script, tmp_path)
        if lines == ["modes do not bind"]:
            pytest.skip("this process writes files whatever their mode")
        return lines
    return run


@pytest.fixture
def plant(rng):
    """A stable three-MV plant driven by random steps, with its noisy CV."""
    n = 3000
    U = np.repeat(rng.choice([-1.0, 1.0], size=(n // 30, 3)), 30, axis=0)
    Y = simulate_miso_oracle(PLANT_AP, PLANT_BP, U) + 0.01 * rng.standard_normal((n, 1))
    return PLANT_AP, PLANT_BP, U, Y


@pytest.fixture
def data(plant):
    """The simulated plant's MV and CV records."""
    _, _, U, Y = plant
    return U, Y


@pytest.fixture(scope="module")
def plant_test():
    """MV and CV records of a plant test of the known plant (support.plant)."""
    return known_plant.simulate()


@pytest.fixture
def recorded():
    """Progress values and log lines (level name, message) of one call."""
    progress, lines = [], []
    pacegauge.subscribe(progress.append)
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield progress, lines
    logger.remove(sink)
    pacegauge.unsubscribe(progress.append)
