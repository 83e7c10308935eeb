#!/usr/bin/env bash
# Prepares a fresh machine: Eigen from the system's packages, a virtual environment in .venv and
# the package with its test and demo extras. Safe to run again; later runs rebuild incrementally.
# PYTHON (default python3) is the interpreter of the environment: a .venv that another interpreter
# made is made again with it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/eigen3/Eigen/Dense ]; then
    echo "setup: installing Eigen (libeigen3-dev) with apt-get" >&2
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq libeigen3-dev
fi

# The installation an interpreter belongs to and its version: a virtual environment's interpreter
# answers with the installation it was made from.
identity() { "$1" -c 'import sys; print(sys.base_prefix, sys.version)'; }

if [ ! -x .venv/bin/python ]; then
    echo "setup: creating the virtual environment .venv with ${PYTHON:-python3}" >&2
    "${PYTHON:-python3}" -m venv .venv
elif [ -n "${PYTHON:-}" ] && [ "$(identity "$PYTHON")" != "$(identity .venv/bin/python)" ]; then
    echo "setup: .venv was made with another interpreter; making it again with $PYTHON" >&2
    "$PYTHON" -m venv --clear .venv
fi
echo "setup: installing the build tools (pip, scikit-build-core, pybind11, CMake, Ninja) into .venv" >&2
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" cmake ninja
echo "setup: building Qandrix into .venv with its test and demo extras; the C++ build prints nothing and" \
     "takes about 3 minutes on a fresh machine (build/<wheel tag>; later runs compile only what changed)" >&2
.venv/bin/python -m pip install -q --no-build-isolation ".[test,demo]"
echo "setup: done" >&2
