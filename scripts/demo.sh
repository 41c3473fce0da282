#!/usr/bin/env bash
# Sets everything up, installs pelmo and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" python -m pip install -q --no-build-isolation .
python examples/demo.py
