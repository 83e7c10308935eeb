"""Every public function of every module, called with generated arguments: it returns or raises a Python
exception, never crashes the interpreter and never hangs.

The functions run in a child process (in a temporary working directory, since some functions write files), one
module after the other, so that a crash is reported as a failure of its module naming the function and the
arguments of the call in progress; a new child then goes on with the modules after it.
Arguments are plausible values chosen by parameter name, then hostile mutations of them. Long runs:
QX_FUZZ_EXAMPLES (examples per function, default 25) and QX_FUZZ_TIMEOUT (seconds per module, default 300).
"""

import importlib
import inspect
import os
import pathlib
import random
import subprocess
import sys
import types

import pytest

MODULES = (
    [f"Qandrix.tools.{m}" for m in (
        "vexmora brisvane gorsedale corthwell abrothen irvenmoss ostravel sampling zellicorn yarrowen elsmarken "
        "varnhold quorvant sorbeline ulvercote bellgarth glimmerot wexcombe rasphene dorlaspin fendrawl "
        "tamsquill lurdane kavelorn jestrine mabrecht hamblest").split()]
    + [f"Qandrix.{m}" for m in "quellant felkrist dunmarrow nethergil pellacor cindrevel hollistar".split()]
)
EXAMPLES = int(os.environ.get("QX_FUZZ_EXAMPLES", "25"))
TIMEOUT = float(os.environ.get("QX_FUZZ_TIMEOUT", "300"))


def is_public_function(name, value):
    if name.startswith("_") or not callable(value):
        return False
    if isinstance(value, types.BuiltinFunctionType):
        return (getattr(value, "__module__", None) or "").startswith("Qandrix")
    # The decorated entry functions are instances of the package's own wrapper type.
    return type(value).__module__.startswith("Qandrix") and not isinstance(value, type)


def public_functions():
    """{module: [names]}, each function object listed once, under the first module that binds it."""
    seen, table = set(), {}
    for modname in MODULES:
        module = importlib.import_module(modname)
        names = []
        for name, value in vars(module).items():
            if is_public_function(name, value) and id(value) not in seen:
                seen.add(id(value))
                names.append(name)
        if names:
            table[modname] = names
    return table


# ---------------------------------------------------------------------------------------------- child process

def describe(value):
    import numpy as np
    if isinstance(value, np.ndarray):
        text = f"array(shape={value.shape}, dtype={value.dtype}, C={value.flags.c_contiguous}, " \
               f"F={value.flags.f_contiguous})"
        return text if value.size > 12 else text + " " + repr(value.tolist())
    if isinstance(value, (list, tuple)) and len(value) > 12:
        return f"{type(value).__name__} of {len(value)}: {value[:3]!r}..."
    return repr(value)


UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
VECTOR_DELAY = {"gorsedale", "corthwell", "add_dly", "mabrecht", "loord_on", "upbnd_on"}


def strategies():
    import numpy as np
    from hypothesis import strategies as st

    def plausible(fname, name, c, r):
        """A value that fits parameter `name` of `fname` for the sizes in c; r is a seeded random.Random."""
        nu, ny, N, n, nx = c["nu"], c["ny"], c["N"], c["n"], c["n"] * c["ny"]
        if fname in {"estdelayon", "quellant"}:
            N *= 4   # the drivers refuse short records before doing any work
        g = np.random.default_rng(r.getrandbits(32))
        u = lambda *shape, lo=-1.0, hi=1.0: g.uniform(lo, hi, size=shape)
        poly = np.r_[1.0, u(n, lo=-0.4, hi=0.4)]
        one_of = r.choice
        if name in {"U", "MVdat", "MVdata", "X"}:
            return u(N, nu)
        if name in {"Y", "yk", "Yk"}:
            return one_of([u(N, 1), u(N)])
        if name in {"CVdata", "Ydat"}:
            return u(N, ny)
        if name in {"A", "a"} and fname in {"stabpoly", "filtini"}:
            return poly
        if name == "B" and fname == "filtini":
            return u(n + 1)
        if name in {"Xini"}:
            return u(n)
        if fname in {"ss2armax", "gainmodifyss"} and name in {"A", "B", "C", "D", "K"}:
            # Observer canonical form of a random polynomial, as these two expect.
            A = np.eye(n, k=1)
            A[:, 0] = -poly[1:]
            return {"A": A, "B": u(n, nu), "C": np.eye(1, n)[0], "D": u(nu), "K": one_of([None, u(n)])}[name]
        if name in {"A", "a"}:
            return 0.3 * u(nx, nx) + 0.5 * np.eye(nx)
        if name in {"B", "b"}:
            return u(nx, nu)
        if name in {"C", "c"}:
            return u(1 if fname == "gainmodifyss" else ny, nx)
        if name in {"D", "d"}:
            return 0.1 * u(1 if fname == "gainmodifyss" else ny, nu)
        if name == "K":
            return one_of([None, u(nx, ny)])
        if name in {"ORDS", "ords"}:
            return one_of([np.full(ny, n), [n] * ny])
        if name in {"A1", "A2", "Ap", "Apl", "Ah", "Aphk", "Abj", "Cbj", "Dbj", "Den", "Dend", "Gs_den", "Cpl"}:
            return one_of([poly, poly.reshape(1, -1)]) if name in {"A1", "A2"} else poly
        if name == "Bp" and fname == "d_bode2":
            return u(n + 1)
        if name in {"Bp", "Bpl", "Bh", "Bphk", "B1", "B2"}:
            return u(nu, n + 1)
        if name in {"Bbj", "Num", "Numd", "Gs_num"}:
            return u(n + 1)
        if name in {"w", "W", "wln"}:
            return one_of([np.linspace(0.001, np.pi, 16), np.sort(u(16, lo=0.0, hi=3.0))])
        if name == "M":
            return r.randint(2, 64)
        if name == "STDu":
            return u(nu, lo=0.5, hi=2.0)
        if name == "STDy":
            return u(ny, lo=0.5, hi=2.0)
        if name == "MVsize":
            return one_of([u(N, nu, lo=0.5, hi=2.0), u(nu, lo=0.5, hi=2.0)])
        if name == "FIu":
            return u(16, nu * nu) + 1j * u(16, nu * nu)
        if name in {"FRscal", "Ghk"}:
            cols = ny * nu if name == "FRscal" else nu
            values = u(16, cols) + 1j * u(16, cols)
            return np.abs(values) if fname == "loord_on" else values
        if name in {"BNDk", "Weight", "Weight1"}:
            return u(16, nu, lo=0.1, hi=1.0)
        if name in {"Gain", "Gain_n", "NewGain"}:
            return u(1 if fname == "gainmodifyss" else ny, nu)
        if name in {"Delay", "Delayk", "delay"}:
            d = r.randint(0, 3)
            if fname in VECTOR_DELAY:
                return one_of([[d] * nu, np.full(nu, d), None])
            return one_of([np.full((ny, nu), float(d)), None])
        if name in {"SlInd", "SliceInd", "slices", "CVslice", "cv_slice"}:
            a, b = sorted(r.sample(range(1, N + 1), 2))
            pairs = [[a, b]]
            if name == "SlInd":
                return np.array([[1, N]]) if r.random() < 0.7 else np.array([[1, a], [b, N]])
            if name == "SliceInd":
                return one_of([[pairs] * ny, np.array([[a, b] * ny])])
            if name == "cv_slice":
                return one_of([pairs, [], np.array(pairs)])
            return [pairs] * ny
        if name == "SlSampk":
            return np.arange(1, N + 1)
        if name in {"CV_INT", "CV_MVVALV", "cv_int"}:
            return [r.randint(0, 1) for _ in range(ny)]
        if name == "CV_INTk":
            return r.randint(0, 1)
        if name in {"MVname", "CVname", "mv_name", "cv_name"}:
            return [f"T{i}" for i in range(ny if name.lower().startswith("cv") else nu)]
        if name in {"Method", "method"}:
            return one_of(["zoh", "tustin", "foh", "bogus"])
        if name == "WIN":
            return one_of(["H", "h", "P", "p", "x"])
        if name in {"Tunit", "t_unit"}:
            return one_of(["min", "sec"])
        if name in {"model_file_pre", "ses_name"}:
            return "lofuzz"
        if name in {"Band", "band", "randFactor", "Gs_delay", "Pole"}:
            return r.uniform(0.001, 0.9)
        if name in {"Ts", "t_ident"}:
            return one_of([1.0, r.uniform(0.1, 5.0), 2])
        if name in {"Tfactor", "factor", "value"}:
            return r.randint(1, 3)
        if name in {"Seed", "Seeds"}:
            return one_of([None, r.randint(0, 9)])
        if name in {"cvnumb", "mvnumb"}:
            return one_of([None, [0], list(range(ny if name == "cvnumb" else nu))])
        if name in {"use_expect", "export_file"}:
            return r.random() < 0.5
        if name == "grade":
            return np.array([[one_of("ABCD") for _ in range(nu)] for _ in range(ny)])
        if name in {"Expect", "Grade"}:
            return np.full((ny, nu), float(r.randint(1, 4)))
        if name in {"T2ST", "Ntest", "N", "n_signal", "Tident", "Nini"}:
            return r.randint(5, N)
        if name in {"Tsw", "Tmin", "Tmax"}:
            return r.randint(1, 40)
        if name == "func":
            def probe(X=None, export_file=False, CVslice=None):
                return X
            return probe
        if name == "nn":
            return [n, n]
        if name in {"n1", "n2"}:
            return n if name == "n1" else n + 1
        if name == "n":
            return n + 2 if fname == "corthwell" else n
        if name == "k":
            return r.randrange(ny)
        if name == "iu":
            return r.randrange(nu)
        if name == "nu":
            return nu
        if name in {"x", "values"}:
            return one_of([u(nu), u(nu, nu), u(nu) * 10])
        # Orders, counts and iteration numbers.
        return r.randint(1, 4)

    def hostile(base, r):
        choices = [
            None, [], np.empty(0), np.empty((0, 3)), np.empty((3, 0)), np.zeros((2, 2, 2)), 0, -1, -7, 2**63,
            -2**63, 1e308, float("nan"), float("inf"), -float("inf"), 1j, True, "x", b"x",
            object(), [[1.0, 2.0], [3.0]], {"a": 1}, np.ones(1), np.ones((1, 1)), np.ones((5, 5)),
        ]
        if not UNDER_ASAN:
            # Sizes beyond memory: MemoryError normally, but ASan ends the process on a failing operator new.
            choices += [2**31, 2**40]
        if isinstance(base, (list, tuple)):
            try:
                base = np.asarray(base, dtype=float)
            except (TypeError, ValueError):
                pass
        if isinstance(base, np.ndarray) and base.dtype.kind in "fiuc" and base.ndim and base.size:
            nan = base.astype(complex if base.dtype.kind == "c" else float)
            nan.flat[:: 3] = np.nan
            choices += [
                nan, np.full(base.shape, np.inf), base.astype(np.int64), base.astype(np.int32),
                base.astype(complex), base.astype(np.float32), np.repeat(base, 2, axis=0)[::2],
                np.asfortranarray(base), base.T, base.tolist(), base.ravel(), base.reshape(1, *base.shape),
                base[:-1] if len(base) > 1 else base[:0], base[..., :-1] if base.shape[-1] > 1 else base[..., :0],
                np.zeros_like(base), -base, base * 1e300, base.astype(bool),
            ]
        elif isinstance(base, (int, float)) and not isinstance(base, bool):
            choices += [-base, base + 3, float(base) + 0.5, np.int64(base), np.array(base), np.array([base])]
        return r.choice(choices)

    @st.composite
    def context(draw):
        return dict(nu=draw(st.integers(1, 3)), ny=draw(st.sampled_from([1, 1, 2])),
                    N=draw(st.sampled_from([40, 150, 400])), n=draw(st.integers(1, 3)))

    @st.composite
    def call(draw, fname, params):
        c = draw(context())
        r = random.Random(draw(st.integers(0, 2**64 - 1)))
        args = []
        for p in params:
            sizes = draw(context()) if r.random() < 0.1 else c   # mismatched sizes
            args.append(plausible(fname, p.name, sizes, r))
        if args and r.random() < 0.6:
            for i in r.sample(range(len(args)), r.randint(1, len(args))):
                args[i] = hostile(args[i], r)
        if r.random() < 0.05:
            args = args[:r.randint(0, len(args))]   # missing arguments
        return args

    return call


def fuzz_module(module, names, examples, call, record):
    """Calls every function `names` of `module` with generated arguments; returns the number of calls."""
    import numpy as np
    from hypothesis import HealthCheck, Phase, given, settings, strategies as st

    calls = 0
    for name in names:
        func = getattr(module, name)
        try:
            params = [p for p in inspect.signature(func).parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        except (TypeError, ValueError):
            params = []

        @settings(max_examples=examples, deadline=None, database=None, phases=[Phase.generate],
                  derandomize="QX_FUZZ_EXAMPLES" not in os.environ, suppress_health_check=list(HealthCheck))
        @given(st.data())
        def run(data):
            nonlocal calls
            args = data.draw(call(name, params))
            record(f"{module.__name__}.{name}(" + ", ".join(describe(a) for a in args) + ")")
            calls += 1
            try:
                result = func(*args)
                repr(result)
                if callable(result) and not isinstance(result, type):
                    # A decorator: the wrapper it returns is public surface too.
                    extra = [data.draw(st.sampled_from([None, np.ones(3), "x", [1, 2]])),
                             data.draw(st.booleans()), data.draw(st.sampled_from([None, [[0, 5]], "s"]))]
                    record(f"wrapper of {module.__name__}.{name}(...)(" + ", ".join(map(describe, extra)) + ")")
                    calls += 1
                    repr(result(*extra))
            except Exception:
                pass

        run()
    return calls


def child(folder, examples, modnames):
    """Fuzzes the modules in turn. folder/call.txt holds the call in progress; folder/done.txt gets a
    line for each module done. A module that runs longer than TIMEOUT ends the process."""
    import faulthandler
    import resource
    import warnings

    import numpy as np

    if not UNDER_ASAN:
        # A huge allocation must fail quickly instead of paging the machine (ASan needs its address space).
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    warnings.simplefilter("ignore")
    np.set_printoptions(threshold=20)
    table = public_functions()
    call = strategies()
    log = open(folder / "call.txt", "w")
    done = open(folder / "done.txt", "w")

    def record(text):
        log.seek(0)
        log.truncate()
        log.write(text)
        log.flush()

    for modname in modnames:
        record("(before the first call)")
        faulthandler.dump_traceback_later(TIMEOUT, exit=True)
        calls = fuzz_module(importlib.import_module(modname), table[modname], examples, call, record)
        faulthandler.cancel_dump_traceback_later()
        done.write(f"{modname} {len(table[modname])} functions {calls} calls\n")
        done.flush()


# --------------------------------------------------------------------------------------------------- the tests

FUNCTIONS = public_functions() if __name__ != "__main__" else {}


def test_enumeration_finds_the_toolkit():
    assert len(FUNCTIONS["Qandrix.tools.vexmora"]) == 31


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory):
    """{module: (passed, report)} of the modules the session selected. One child fuzzes them in turn;
    a module that ends it is reported with the call in progress, and a new child goes on after it."""
    selected = {item.callspec.params["modname"] for item in request.session.items
                if item.originalname == "test_no_input_crashes_or_hangs"}
    pending = [modname for modname in FUNCTIONS if modname in selected]
    folder = tmp_path_factory.mktemp("fuzz")
    work = folder / "cwd"   # some functions write files
    work.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    found = {}
    while pending:
        (folder / "done.txt").unlink(missing_ok=True)
        with open(folder / "stderr.txt", "w") as stderr:
            try:
                status = subprocess.run([sys.executable, str(pathlib.Path(__file__).resolve()), str(folder),
                                         str(EXAMPLES), *pending], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                        stderr=stderr, timeout=TIMEOUT * len(pending) + 60).returncode
            except subprocess.TimeoutExpired:
                status = "timeout"
        done = (folder / "done.txt").read_text().splitlines() if (folder / "done.txt").exists() else []
        for line in done:
            modname, summary = line.split(" ", 1)
            found[modname] = (True, summary)
        pending = pending[len(done):]
        if pending:
            tail = (folder / "stderr.txt").read_text(errors="replace")[-3000:]
            current = (folder / "call.txt").read_text() if (folder / "call.txt").exists() else "(before the start)"
            found[pending[0]] = (False, f"child ended with {status} during\n{current}\n--- stderr tail ---\n{tail}")
            pending = pending[1:]
    return found


@pytest.mark.parametrize("modname", list(FUNCTIONS))
def test_no_input_crashes_or_hangs(modname, outcomes):
    passed, report = outcomes[modname]
    assert passed, f"{modname}: {report}"
    print(modname, report)


if __name__ == "__main__":
    child(pathlib.Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3:])
