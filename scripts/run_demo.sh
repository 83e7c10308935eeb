#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the demonstration on a simulated plant.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
MPLBACKEND="${MPLBACKEND:-Agg}" exec .venv/bin/python -m Qandrix.demos.plant "$@"
