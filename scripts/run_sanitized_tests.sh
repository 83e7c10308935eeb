#!/usr/bin/env bash
# Builds the core checks with ThreadSanitizer and runs those of the parallel loops and of the identification's
# first CV step; then builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite against that build. Each build has its own directory. Any sanitizer report ends the run
# with a failure.
# Environment: PYTHON (default .venv/bin/python when present, else python3), QX_SANITIZE_THREAD_BUILD and
# QX_SANITIZE_BUILD (build directories, default build-tsan and build-sanitize), JOBS (parallel compile jobs,
# default 3). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

if [ -z "${PYTHON:-}" ]; then
    PYTHON=python3
    [ -x .venv/bin/python ] && PYTHON="$ROOT/.venv/bin/python"
fi
CONFIGURE=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DPython_EXECUTABLE="$("$PYTHON" -c "import sys; print(sys.executable)")"
    -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)")

# Only the checks are built under ThreadSanitizer (see QX_SANITIZE_THREAD in CMakeLists.txt).
TSAN_BUILD="${QX_SANITIZE_THREAD_BUILD:-build-tsan}"
case "$TSAN_BUILD" in /*) ;; *) TSAN_BUILD="$ROOT/$TSAN_BUILD" ;; esac
cmake -S . -B "$TSAN_BUILD" "${CONFIGURE[@]}" -DQX_SANITIZE_THREAD=ON >/dev/null
ninja -C "$TSAN_BUILD" -j "${JOBS:-3}" core_checks
for check in parallel first-cv-step; do
    TSAN_OPTIONS="halt_on_error=1:${TSAN_OPTIONS:-}" "$TSAN_BUILD/core_checks" "$check"
done

BUILD="${QX_SANITIZE_BUILD:-build-sanitize}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
cmake -S . -B "$BUILD" "${CONFIGURE[@]}" -DQX_SANITIZE=ON >/dev/null
ninja -C "$BUILD" -j "${JOBS:-3}"

# The interpreter itself is not instrumented, so the sanitizer runtime must be loaded before anything else,
# and the C++ runtime with it: its exception interceptor binds to the libstdc++ present at start-up.
CXX_USED="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
LIBASAN="$("$CXX_USED" -print-file-name=libasan.so)"
LIBSTDCXX="$("$CXX_USED" -print-file-name=libstdc++.so)"
if [ ! -e "$LIBASAN" ]; then
    echo "libasan.so not found for $CXX_USED" >&2
    exit 2
fi

# Leak detection is off: the interpreter keeps its objects alive until exit. An allocation above 4 GB
# returns null (NumPy and Eigen turn it into MemoryError) and a process may not grow beyond 8 GB, so that
# the huge sizes the fuzz tests pass cannot exhaust the machine's memory.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:hard_rss_limit_mb=8192:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
cd tests
# Capture at the sys level only: a sanitizer report written to the process's stderr must stay visible.
LD_PRELOAD="$LIBASAN $LIBSTDCXX" PYTHONPATH="$BUILD/stage" exec "$PYTHON" -m pytest -q -p no:cacheprovider --capture=sys "$@"
