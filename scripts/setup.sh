#!/usr/bin/env bash
# Prepares a fresh machine: Eigen from the system's packages, a virtual environment in .venv and
# the package with its test and demo extras. Safe to run again; later runs rebuild incrementally.
# PYTHON (default python3) is the interpreter of the environment: a .venv that another interpreter
# made is made again with it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/environment.sh

require_eigen
make_venv .venv "${PYTHON:-python3}" ${PYTHON:+same}
install_build_tools .venv
echo "setup: building Qandrix into .venv with its test and demo extras; the C++ build prints nothing and" \
     "takes about 3 minutes on a fresh machine (build/<wheel tag>; later runs compile only what changed)" >&2
.venv/bin/python -m pip install -q --no-build-isolation ".[test,demo]"
echo "setup: done" >&2
