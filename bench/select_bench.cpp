// Row selection over 1e6 float64 rows (8 MB, the size of BM_memcpy).
#include <benchmark/benchmark.h>

#include <numeric>
#include <random>

#include "core/column.h"

#include "bench_util.h"

using pelmo::core::Column;

namespace {
// Compares ways of getting all rows out of one column: by a list of positions in order, by the
// same list shuffled, as a full slice, and as a clone. Column and positions are built before the
// timed loop, so only the selection is measured.
constexpr std::size_t kRows = 1'000'000;

// Each value equals its row number, so no row is missing.
Column make_f64() {
  pelmo::core::RowVec<double> v(kRows);
  std::iota(v.begin(), v.end(), 0.0);
  return Column::f64(std::move(v));
}
}  // namespace

static void BM_take_f64_sequential(benchmark::State& state, bool cold) {
  Column c = make_f64();
  std::vector<std::size_t> pos(kRows);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  pelmo_bench::result_loop(state, cold, [&] { return c.take(pos); });
  // Counts the 8 bytes of each selected value, 8,000,000 per iteration, and leaves out the reading
  // of the positions.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * sizeof(double)));
}
BENCHMARK_CAPTURE(BM_take_f64_sequential, warm, false);
BENCHMARK_CAPTURE(BM_take_f64_sequential, cold, true);

static void BM_take_f64_shuffled(benchmark::State& state) {
  Column c = make_f64();
  std::vector<std::size_t> pos(kRows);
  std::iota(pos.begin(), pos.end(), std::size_t{0});
  // A shuffle still names every row exactly once, so the work equals the sequential run and only
  // the order of access differs. The fixed seed repeats that order in each run.
  std::shuffle(pos.begin(), pos.end(), std::mt19937_64(42));
  for (auto _ : state) benchmark::DoNotOptimize(c.take(pos));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * sizeof(double)));
}
BENCHMARK(BM_take_f64_shuffled);

static void BM_slice_f64(benchmark::State& state) {
  Column c = make_f64();
  for (auto _ : state) benchmark::DoNotOptimize(c.slice(0, kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * sizeof(double)));
}
BENCHMARK(BM_slice_f64);

static void BM_clone_f64(benchmark::State& state) {
  Column c = make_f64();
  for (auto _ : state) benchmark::DoNotOptimize(c.clone());
}
BENCHMARK(BM_clone_f64);
