#!/usr/bin/env bash
# Runs the whole test suite against the oldest versions pyproject.toml admits: every dependency of the
# package and of its extras pinned at its lower bound, on the oldest interpreter it admits. Sets up its own
# virtual environment, .venv-oldest (OLDEST_PYTHON, default python3.11; one that another interpreter made
# is made again), builds the package into it with the build tools installed there (build/oldest-<wheel
# tag>, apart from the test command's build; later runs compile only what changed) and runs pytest from the
# tests folder. Arguments go to pytest: a file, a test, -k NAME, ...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/environment.sh

require_eigen
make_venv .venv-oldest "${OLDEST_PYTHON:-python3.11}" same
install_build_tools .venv-oldest
pinned="$(.venv-oldest/bin/python scripts/requirements.py lowest)"
mapfile -t pins <<< "$pinned"
echo "setup: building Qandrix into .venv-oldest with ${pins[*]}; the C++ build prints nothing and takes" \
     "about 3 minutes on a fresh machine" >&2
.venv-oldest/bin/python -m pip install -q --no-build-isolation -C "build-dir=build/oldest-{wheel_tag}" \
    ".[test,demo]" "${pins[@]}"
echo "setup: done" >&2
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
exec ../.venv-oldest/bin/python -m pytest -q -p no:cacheprovider "$@"
