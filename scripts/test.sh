#!/usr/bin/env bash
# Sets everything up, then runs all tests: the C++ suites under ASan+UBSan,
# then one Release build of the module and the benchmarks, the Python suite
# against the installed package, and every benchmark once in its quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "==> $*"; }
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

step "building the C++ test suites under ASan+UBSan (the longest step: many minutes on two cores" \
     "the first time)..."
# The sanitizer option compiles at -Og with line tables (CMakeLists.txt), in
# place of the build type's -O2 -g; the build type still sets NDEBUG.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMO_BUILD_PYTHON=OFF -DPELMO_BUILD_TESTS=ON -DPELMO_SANITIZE=ON
cmake --build build/test -j "$jobs"
step "running the C++ tests"
(cd build/test && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs")
# The suites that use threads once more on one processor (the first this
# process may run on): the reader and the writer then take their one-thread
# paths, and a test that counts on several processors fails here, not on a
# user's machine.
step "running the C++ tests that use threads pinned to one processor"
cpu=$(awk '/^Cpus_allowed_list/ {split($2, a, /[-,]/); print a[1]}' /proc/self/status)
(cd build/test && ASAN_OPTIONS=detect_leaks=0 taskset -c "$cpu" ctest --output-on-failure --no-tests=error \
  -R '^(RunTasks|CsvRead|CsvReadProperty|CsvWrite|Buffer|ParseCache)\.')

# One Release build serves the wheel and the benchmarks: build/wheel/pelmo_bench.
step "building the extension module and the benchmarks (Release) and installing pelmo into .venv..."
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python -m pip install -q --no-build-isolation \
  --config-settings=cmake.define.PELMO_BUILD_BENCH=ON .
step "running the Python tests"
(cd tests/python && python -m pytest -q .)

# Every benchmark once, quick (PELMO_BENCH_QUICK=1: small data, one
# repetition, fixed iteration counts cut down; a missing peer library is
# skipped with a line saying so), so that one that aborts or raises fails the
# run. Their figures mean nothing here; each one's output goes to its log
# under build/bench-quick/, shown in full when it fails.
step "running every benchmark once, quick: pelmo_bench and bench/*.py"
logs=build/bench-quick
rm -rf "$logs" && mkdir -p "$logs"
export PELMO_BENCH_QUICK=1
passed=0
failed=()
run_bench() {
  local name=$1
  shift
  local start=$SECONDS
  if timeout 900 "$@" > "$logs/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "    $name: ok ($((SECONDS - start)) s)$(grep -h '^skipped:' "$logs/$name.log" | sed 's/^/; /' | tr -d '\n')"
  else
    failed+=("$name")
    echo "    $name: FAILED ($((SECONDS - start)) s), its output:"
    sed 's/^/      /' "$logs/$name.log"
  fi
}
run_bench pelmo_bench build/wheel/pelmo_bench --benchmark_min_time=0.001
for script in bench/bench_*.py; do
  run_bench "$(basename "$script")" python "$script"
done
echo "benchmarks: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
