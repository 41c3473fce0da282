#!/usr/bin/env bash
# Sets everything up, then runs all tests: the C++ suites under ASan+UBSan,
# then one Release build of the module and the benchmarks (not run), and the
# Python suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "==> $*"; }
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

step "building the C++ test suites under ASan+UBSan (the longest step: many minutes on two cores" \
     "the first time)..."
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMO_BUILD_PYTHON=OFF -DPELMO_BUILD_TESTS=ON -DPELMO_SANITIZE=ON
cmake --build build/test -j "$jobs"
step "running the C++ tests"
(cd build/test && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs")

# One Release build serves the wheel and the benchmarks (built, not run):
# build/wheel/pelmo_bench.
step "building the extension module and the benchmarks (Release) and installing pelmo into .venv..."
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.PELMO_BUILD_BENCH=ON .
step "running the Python tests"
(cd tests/python && python -m pytest -q .)
