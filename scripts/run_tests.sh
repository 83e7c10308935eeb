#!/usr/bin/env bash
# Sets up (see setup.sh; PYTHON picks the interpreter of .venv) and runs the whole test suite against the
# installed package. Arguments go to pytest: a file, a test, -k NAME, ...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Run from the tests folder so that the installed package, not the source tree, is imported.
cd tests
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@"
