"""Calls of the drivers that a host makes from several threads at once, and calls in a child process forked
from the host, also while another thread of the host is inside a call or holds a lock of the progress module:
every call runs on a pool of workers of its own, and a child starts with the memory budget and the progress
module's locks free, so each returns the bits, and reports the log lines, of the same call made alone. Calls
of the two drivers count in one memory budget, which a driver of another build refuses to share."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
from functools import partial

import numpy as np
import pytest
from loguru import logger

from conftest import same
from Qandrix import pacegauge
from Qandrix.felkrist import estdelayon
from Qandrix.quellant import quellant
from support import plant

MVS, CVS = ["A", "B", "C"], ["X", "Y"]
# Per CV: a single sample, a gap short enough to bridge and a long one, at other places for each CV.
SLICES = [[[500, 500], [1200, 1400]], [[800, 810], [2000, 2150]]]
OTHER_SLICES = [[[1500, 1520]], [[300, 300], [2300, 2600]]]
# Python 3.12 and newer warn that a fork of a process with threads may deadlock in the child: the point here.
FORK_WARNS = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


def identify(U, Y, slices, Tfactor):
    n, (ny, nu) = len(U), (Y.shape[1], U.shape[1])
    # Delay is adjusted in place: every call gets its own.
    return quellant(U, MVS, np.ones_like(U), Y, CVS, [0] * ny, [0] * ny, slices, 2 * n, 1, "min",
                    plant.TRUE_DELAY.copy(), np.ones((ny, nu)), Tfactor, False)


def delays(U, Y, slices, Tfactor):
    return estdelayon(U, MVS, Y, CVS, slices, [0] * Y.shape[1], Tfactor, None, False)


# Calls of different sizes and rates, so that work one call left behind or shared could not fit another.
JOBS = {
    "quellant": (identify, 4000, SLICES, 1),
    "quellant, 3000 rows at half rate": (identify, 3000, OTHER_SLICES, 2),
    "estdelayon": (delays, 4000, OTHER_SLICES, 1),
    "estdelayon, 3000 rows at half rate": (delays, 3000, SLICES, 2),
}


@pytest.fixture(scope="module")
def calls():
    """Per job, the call (without arguments) and its result made alone: (message, result)."""
    U, Y = plant.simulate(4000)
    out = {}
    for name, (driver, rows, slices, Tfactor) in JOBS.items():
        call = partial(driver, U[:rows], Y[:rows], slices, Tfactor)
        out[name] = call, call()
        assert out[name][1][0] == "ok"
    return out


def differences(result, expected):
    """What of a driver's (message, result) differs from the expected one's: entry names of quellant's dict."""
    (message, value), (expected_message, expected_value) = result, expected
    found = [] if message == expected_message else ["message"]
    if isinstance(expected_value, dict):
        found += [key for key in expected_value if key not in value or not same(value[key], expected_value[key])]
        return found + sorted(set(value) - set(expected_value))
    return found + ([] if same(value, expected_value) else ["delays"])


@pytest.fixture
def lines_by_thread():
    """The log lines of the package, per thread that logged them."""
    lines = {}
    sink = logger.add(lambda m: lines.setdefault(m.record["thread"].id, []).append(m.record["message"]),
                      level="DEBUG", filter="Qandrix")
    yield lines
    logger.remove(sink)


def started(work):
    """Starts work() on a thread of its own; returns a function that waits for its result (or raises its
    error). A thread that has not ended within 60 s fails the test; it is a daemon, so that a hung call
    cannot keep the session from ending either."""
    out = {}

    def run():
        try:
            out["result"] = work()
        except BaseException as error:
            out["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def result():
        thread.join(timeout=60)
        if thread.is_alive():
            pytest.fail("a call did not end within 60 s")
        if "error" in out:
            raise out["error"]
        return out["result"]

    return result


def test_calls_from_threads_at_once_give_the_results_and_lines_of_calls_alone(calls, lines_by_thread):
    names = list(JOBS)
    alone = {}
    for name in names:
        lines_by_thread.clear()
        assert differences(calls[name][0](), calls[name][1]) == []
        alone[name] = lines_by_thread.pop(threading.get_ident())
    lines_by_thread.clear()
    start = threading.Barrier(len(names))

    # Thread t runs the jobs from the t-th on: each job runs beside each other one.
    def run(t):
        order = names[t:] + names[:t]
        start.wait(timeout=60)
        return threading.get_ident(), order, [calls[name][0]() for name in order]

    for thread, order, results in [result() for result in [started(partial(run, t)) for t in range(len(names))]]:
        assert {name: differences(r, calls[name][1]) for name, r in zip(order, results)} == dict.fromkeys(order, [])
        assert lines_by_thread[thread] == [line for name in order for line in alone[name]]


def held_at_each_report(first, then):
    """At each progress report of a call through the driver module `then`: the bytes held in the memory budget
    that the calls of `first` count in, and in the one of `then`'s."""
    U, Y = plant.simulate(4000)
    call = identify if then.__name__ == "Qandrix.quellant" else delays
    held = []

    def report(percent):
        held.append((first._cv_budget_held(), then._cv_budget_held()))

    pacegauge.subscribe(report)
    try:
        assert call(U, Y, SLICES, 1)[0] == "ok"
    finally:
        pacegauge.unsubscribe(report)
    return held


@pytest.mark.parametrize("first, then", [("quellant", "felkrist"), ("felkrist", "quellant")])
def test_both_drivers_count_in_the_one_memory_budget_of_the_first_imported(first, then):
    # Each module links a core of its own, with a budget of its own: the first driver imported publishes its
    # budget on the package, and the other, imported later, counts in that one instead of its own. So the
    # budget of the first holds the share of a call through the other while the call runs: its CVs are
    # identified or tested between progress reports, which the calling thread makes inside the call. A fresh
    # interpreter, so that the test decides which comes first.
    code = ("import importlib, json, sys, Qandrix\n"
            "first, then = [importlib.import_module('Qandrix.' + name) for name in sys.argv[1:3]]\n"
            "published = Qandrix._cv_budget\n"
            "sys.path.insert(0, sys.argv[3])\n"
            "from test_concurrent_calls import held_at_each_report\n"
            "print(json.dumps([Qandrix._cv_budget is published, held_at_each_report(first, then)]))")
    out = subprocess.run([sys.executable, "-c", code, first, then, os.path.dirname(__file__)],
                         capture_output=True, text=True, check=True).stdout
    kept, held = json.loads(out)
    assert kept
    assert any(then_held > 0 for _, then_held in held), "no progress report came while the call held its share"
    assert [first_held for first_held, _ in held] == [then_held for _, then_held in held]


@pytest.mark.parametrize("driver", ["quellant", "felkrist"])
def test_a_driver_refuses_the_budget_a_module_of_another_build_published(driver):
    # A module that an installation over an earlier build left behind published that build's budget, tagged
    # as that build tagged it (here untagged): the driver imported next in the fresh interpreter would read the
    # budget as a CvBudget of its own layout, and refuses it instead. The fake budget is zeroed memory that no
    # call uses.
    capsule_name = ("import ctypes, importlib, sys, Qandrix\n"
                    "importlib.import_module('Qandrix.' + sys.argv[1])\n"
                    "name = ctypes.pythonapi.PyCapsule_GetName\n"
                    "name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]\n"
                    "print(name(Qandrix._cv_budget).decode())")
    refused = ("import ctypes, importlib, sys, Qandrix\n"
               "new = ctypes.pythonapi.PyCapsule_New\n"
               "new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
               "budget, name = ctypes.create_string_buffer(4096), b'Qandrix._cv_budget'\n"
               "Qandrix._cv_budget = new(ctypes.addressof(budget), name, None)\n"
               "try:\n"
               "    importlib.import_module('Qandrix.' + sys.argv[1])\n"
               "except ImportError as error:\n"
               "    print(error)")
    ours, message = (subprocess.run([sys.executable, "-c", code, driver], capture_output=True, text=True,
                                    check=True).stdout.strip() for code in (capsule_name, refused))
    assert message == (f"Qandrix.{driver} cannot count in the drivers' memory budget that another module published "
                       f"as Qandrix._cv_budget: that module names it 'Qandrix._cv_budget', this one needs '{ours}'. "
                       "The package's modules come from different builds: reinstall Qandrix (or build it again) so "
                       "that all of them come from one build.")


def forked(work, in_parent=lambda: None):
    """Runs work() in a child forked from this process, and in_parent() in this one meanwhile; returns the
    child's exit status and its words: 0 and "" when work() returned no differences, 1 and the differences,
    2 and the traceback when it raised. A child that has not ended within 60 s is killed and fails the test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child never returns into pytest, whatever happens.
        status, words = 2, "no report"
        try:
            os.close(read_end)
            found = work()
            status, words = int(bool(found)), ", ".join(found)
        except BaseException:
            words = traceback.format_exc()
        finally:
            try:
                os.write(write_end, words.encode()[-4096:])  # within a pipe's buffer: the write never waits
            finally:
                os._exit(status)
    os.close(write_end)
    try:
        in_parent()
        deadline = time.monotonic() + 60
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail("the forked child did not end within 60 s")
            time.sleep(0.01)
        with os.fdopen(read_end, "rb", closefd=False) as pipe:
            return os.waitstatus_to_exitcode(ended[1]), pipe.read().decode()
    finally:
        os.close(read_end)


@FORK_WARNS
@pytest.mark.parametrize("job", ["quellant", "estdelayon"])
def test_a_call_in_a_child_forked_after_a_call(calls, job):
    call, expected = calls[job]
    assert differences(call(), expected) == []
    assert forked(lambda: differences(call(), expected)) == (0, "")


@FORK_WARNS
@pytest.mark.parametrize("job", ["quellant", "estdelayon"])
def test_a_call_in_a_child_forked_while_another_thread_is_inside_a_call(calls, job):
    call, expected = calls[job]
    inside, forked_off = threading.Event(), threading.Event()

    # The calling thread stops in a progress report halfway through its call (between quellant's CVs,
    # among estdelayon's trial delays) until the fork is done: it is inside the call, its pool's workers
    # alive where it has any, when the process forks. The child's copy of the hook finds `inside` set.
    def hold(percent):
        if 30 <= percent <= 70 and not inside.is_set():
            inside.set()
            forked_off.wait(timeout=60)

    pacegauge.subscribe(hold)
    try:
        running = started(call)
        assert inside.wait(timeout=60), "the call made no report halfway through"
        assert forked(lambda: differences(call(), expected), in_parent=forked_off.set) == (0, "")
        assert differences(running(), expected) == []
    finally:
        pacegauge.unsubscribe(hold)


@FORK_WARNS
@pytest.mark.parametrize("lock", ["_lock", "_bar_lock"])
@pytest.mark.parametrize("job", ["quellant", "estdelayon"])
def test_a_call_in_a_child_forked_while_another_thread_holds_a_progress_lock(calls, job, lock):
    # Another thread of the host holds the lock at the fork, as a thread inside a call may while it reports
    # its progress; that thread is not in the child, whose call reports progress all the same.
    call, expected = calls[job]
    held, forked_off = threading.Event(), threading.Event()

    def hold():
        with getattr(pacegauge, lock):
            held.set()
            forked_off.wait(timeout=60)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    try:
        assert held.wait(timeout=60)
        assert forked(lambda: differences(call(), expected), in_parent=forked_off.set) == (0, "")
    finally:
        forked_off.set()
        holder.join(timeout=60)
