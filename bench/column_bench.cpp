// Column kernels over 1e6 rows (8 MB of values, the size of BM_memcpy's copy).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/column/cast.h"
#include "core/column/ops.h"
#include "core/column/order.h"
#include "core/column/transform.h"
#include "core/stats.h"

#include "bench_util.h"

using namespace pelmo::core;

namespace {

// Row count of the fixed-size cases here; at 8 bytes a row it gives the 8,000,000 bytes an
// iteration that set_bytes reports, so cases that pick their own size through state.range must not
// call set_bytes.
constexpr std::size_t kRows = 1'000'000;

// Uniform values in [-1000, 1000). The fixed seed repeats the same column on every run, and
// callers pass different seeds to get operands that are not copies of each other.
Column random_f64(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1000.0, 1000.0);
  RowVec<double> v(kRows);
  for (auto& x : v) x = u(rng);
  return Column::f64(std::move(v));
}

// The shift by 20 leaves 44 bits, so values run from 0 to 2^44 - 1. They convert to double exactly
// (53 bits), and a running sum over the million rows ends near 8.8e18, just under the int64 limit
// of about 9.22e18.
Column random_i64(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  RowVec<std::int64_t> v(kRows);
  for (auto& x : v) x = static_cast<std::int64_t>(rng() >> 20);
  return Column::i64(std::move(v));
}

// Counts one 8-byte column per iteration, even where a kernel reads two. Call it after the timing
// loop, when iterations() holds the final total.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows * 8));
}

}  // namespace

// Both operands are built before the loop, so random number generation is not timed; the lambda
// returns the result column to result_loop, which also receives the cold flag.
static void BM_add_f64(benchmark::State& state, bool cold) {
  const Column a = random_f64(1), b = random_f64(2);
  pelmo_bench::result_loop(state, cold, [&] { return binary(a, b, ArithOp::Add); });
  set_bytes(state);
}
// The capture name becomes part of the reported name: BM_add_f64/warm and BM_add_f64/cold run the
// same body and differ only in the flag.
BENCHMARK_CAPTURE(BM_add_f64, warm, false);
BENCHMARK_CAPTURE(BM_add_f64, cold, true);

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
  // The pointer is dereferenced directly because Column::i64 has just made an int64 column. c
  // refers into a, so a has to stay alive through the loop.
  const auto& c = *a.get_if<I64Col>();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        column::cum(c.values.view(), c.validity, stats::cumsum<std::int64_t>, column::wrapping_add<std::int64_t>));
  set_bytes(state);
}
BENCHMARK(BM_cumsum_i64);

// A million uniform doubles hold almost no ties, unlike the sized sort below, which draws from
// 1000 values.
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

// The source comes from random_i64, whose values all fit a double exactly, so no row needs
// rounding.
static void BM_cast_i64_to_f64(benchmark::State& state, bool cold) {
  const Column a = random_i64(6);
  pelmo_bench::result_loop(state, cold, [&] { return cast(a, DType::F64); });
  set_bytes(state);
}
BENCHMARK_CAPTURE(BM_cast_i64_to_f64, warm, false);
BENCHMARK_CAPTURE(BM_cast_i64_to_f64, cold, true);

// Growth with the row count, to show the sorts stay O(n log n): the ascending
// sort of random values and of short random texts, and ranks with ties.
static void BM_argsort_f64_n(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(8);
  RowVec<double> v(n);
  // Whole numbers from -500 to 499: at 256 rows most are distinct, while at 2^20 rows each value
  // comes up about 1049 times, so the larger sizes are dominated by ties.
  for (auto& x : v) x = static_cast<double>(rng() % 1000) - 500.0;
  const Column a = Column::f64(std::move(v));
  for (auto _ : state) benchmark::DoNotOptimize(argsort(a, false));
  // Gives the fit its N for this size; without it Complexity() has nothing to set the times
  // against.
  state.SetComplexityN(state.range(0));
}
// Range adds both ends to the powers of 8 between them, so the sizes are 256, 512, 4096, 32768,
// 262144 and 1048576.
BENCHMARK(BM_argsort_f64_n)->RangeMultiplier(8)->Range(1 << 8, 1 << 20)->Complexity(benchmark::oNLogN);

static void BM_argsort_str_n(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(9);
  std::vector<std::string> v(n);
  // Texts of one to five digits from 100,000 possible values; at 2^20 rows each text is repeated
  // about ten times.
  for (auto& s : v) s = std::to_string(rng() % 100000);
  const Column a = Column::str_with(std::move(v), Validity());
  for (auto _ : state) benchmark::DoNotOptimize(argsort(a, true));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_argsort_str_n)->RangeMultiplier(8)->Range(1 << 8, 1 << 20)->Complexity(benchmark::oNLogN);

static void BM_rank_dense_i64_n(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(10);
  RowVec<std::int64_t> v(n);
  // Only 1000 possible values, so with many rows nearly every row shares its rank with others.
  for (auto& x : v) x = static_cast<std::int64_t>(rng() % 1000);
  const Column a = Column::i64(std::move(v));
  for (auto _ : state) benchmark::DoNotOptimize(rank(a, RankMethod::Dense, true, true));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_rank_dense_i64_n)->RangeMultiplier(8)->Range(1 << 8, 1 << 20)->Complexity(benchmark::oNLogN);

// Rounding and shifting 1e6 float64 rows; a huge decimals count costs no more
// than a small one.
static void BM_round_f64(benchmark::State& state) {
  const Column a = random_f64(11);
  const auto d = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(round(a, d));
  set_bytes(state);
}
// 2147483647 is the largest int32, so the cast in the body keeps it intact.
BENCHMARK(BM_round_f64)->Arg(2)->Arg(2147483647);

static void BM_shift_f64(benchmark::State& state) {
  const Column a = random_f64(12);
  for (auto _ : state) benchmark::DoNotOptimize(shift(a, 1));
  set_bytes(state);
}
BENCHMARK(BM_shift_f64);
