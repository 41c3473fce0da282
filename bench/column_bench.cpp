// Column kernels over 1e6 rows (8 MB of values, the size of BM_memcpy's copy).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/column/cast.h"
#include "core/column/ops.h"
#include "core/column/order.h"
#include "core/stats.h"

using namespace pelmo::core;

namespace {

constexpr std::size_t kRows = 1'000'000;

Column random_f64(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  std::vector<double> v(kRows);
  for (auto& x : v) x = u(rng);
  return Column::f64(std::move(v));
}

Column random_i64(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::int64_t> v(kRows);
  for (auto& x : v) x = static_cast<std::int64_t>(rng() >> 20);
  return Column::i64(std::move(v));
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows * 8));
}

}  // namespace

static void BM_add_f64(benchmark::State& state) {
  const Column a = random_f64(1), b = random_f64(2);
  for (auto _ : state) benchmark::DoNotOptimize(binary(a, b, ArithOp::Add));
  set_bytes(state);
}
BENCHMARK(BM_add_f64);

static void BM_compare_f64(benchmark::State& state) {
  const Column a = random_f64(1), b = random_f64(2);
  for (auto _ : state) benchmark::DoNotOptimize(compare(a, b, CompareOp::Lt));
  set_bytes(state);
}
BENCHMARK(BM_compare_f64);

// The core's running sum is the integer one (float running sums are the
// series layer's own); 1e6 int64 rows are the same 8 MB.
static void BM_cumsum_i64(benchmark::State& state) {
  const Column a = random_i64(3);
  const auto& c = *a.get_if<I64Col>();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        column::cum(c.values.view(), c.validity, stats::cumsum<std::int64_t>, column::wrapping_add<std::int64_t>));
  set_bytes(state);
}
BENCHMARK(BM_cumsum_i64);

static void BM_argsort_f64(benchmark::State& state) {
  const Column a = random_f64(4);
  for (auto _ : state) benchmark::DoNotOptimize(argsort(a, true));
  set_bytes(state);
}
BENCHMARK(BM_argsort_f64)->Unit(benchmark::kMillisecond);

static void BM_rank_f64(benchmark::State& state) {
  const Column a = random_f64(5);
  for (auto _ : state) benchmark::DoNotOptimize(rank(a, RankMethod::Average, true, false));
  set_bytes(state);
}
BENCHMARK(BM_rank_f64)->Unit(benchmark::kMillisecond);

static void BM_cast_i64_to_f64(benchmark::State& state) {
  const Column a = random_i64(6);
  for (auto _ : state) benchmark::DoNotOptimize(cast(a, DType::F64));
  set_bytes(state);
}
BENCHMARK(BM_cast_i64_to_f64);
