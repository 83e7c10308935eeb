#!/usr/bin/env bash
# Prepares a fresh machine: Eigen from the system's packages, a virtual environment in .venv and
# the package with its test and demo extras. Safe to run again; later runs rebuild incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/eigen3/Eigen/Dense ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq libeigen3-dev
fi

PYTHON="${PYTHON:-python3}"
[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" cmake ninja
.venv/bin/python -m pip install -q --no-build-isolation ".[test,demo]"
