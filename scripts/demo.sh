#!/usr/bin/env bash
# Sets everything up, installs pelmo and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "==> $*"; }
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
step "building the C++ extension and installing pelmo into .venv" \
     "(several minutes on two cores the first time; later builds only recompile what changed)..."
CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" python -m pip install -q --no-build-isolation .
step "running examples/demo.py"
python examples/demo.py
