// Moving-window kernels and trend indicators over one million float64 rows.
// Compare with BM_memcpy/8388608 (the same 8 MB of input).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"

namespace {

namespace k = pelmo::compute::kernels;
namespace ind = pelmo::compute::indicators;

constexpr std::size_t kRows = 1'000'000;

// Built on the first call and shared by reference afterwards, so the benchmarks here read the same
// walk. The fixed seed repeats the engine's output from run to run.
const pelmo::core::RowVec<double>& closes() {
  static const pelmo::core::RowVec<double> v = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    pelmo::core::RowVec<double> r(kRows);
    double x = 1000.0;
    // Each element stores the running sum after its step. The spread grows to about sqrt(1e6) =
    // 1000 by the last row, as large as the starting level, so values near or below zero can
    // occur.
    for (auto& e : r) e = x += step(rng);
    return r;
  }();
  return v;
}

const pelmo::core::RowVec<double>& highs() {
  static const pelmo::core::RowVec<double> v = [] {
    // Starts from a copy, because closes() is shared. The offset added below runs from 0.5 to 1.1
    // in a cycle of seven rows, which keeps each high above its close.
    pelmo::core::RowVec<double> r = closes();
    for (std::size_t i = 0; i < r.size(); ++i) r[i] += 0.5 + static_cast<double>(i % 7) * 0.1;
    return r;
  }();
  return v;
}

const pelmo::core::RowVec<double>& lows() {
  static const pelmo::core::RowVec<double> v = [] {
    pelmo::core::RowVec<double> r = closes();
    // The offset cycles over five rows from 0.5 to 0.9; together with highs() the bar range goes
    // from 1.0 at row 0 to 2.0 at row 34.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= 0.5 + static_cast<double>(i % 5) * 0.1;
    return r;
  }();
  return v;
}

template <class F>
void run(benchmark::State& state, bool cold, F f) {
  pelmo_bench::result_loop(state, cold, f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
  // Counts 8 MB per iteration, one input column, whatever the kernel reads; BM_sar takes two
  // columns and is still counted as one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows * sizeof(double)));
}

// The period comes from the Arg of the registration; the lambda may capture it by reference
// because run finishes before the function returns.
void BM_sma(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return k::sma(closes(), p); });
}
void BM_ema(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return ind::ma::ema(closes(), p); });
}
void BM_wilder(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return k::wilder(closes(), p); });
}
void BM_rolling_max(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return k::rolling_max(closes(), p); });
}
void BM_rolling_mean_std(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return k::rolling_mean_std(closes(), p); });
}
// The periods are fixed here, so the registration carries no Arg and range(0) is not read.
void BM_macd(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::macd::macd(closes(), 12, 26); });
}
void BM_macd_signal(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::macd::macd_signal(closes(), 12, 26, 9); });
}
void BM_sar(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::sar::sar(highs(), lows(), 0.02, 0.2); });
}
void BM_kama(benchmark::State& s, bool cold) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, cold, [&] { return ind::kama::kama(closes(), p); });
}
void BM_tema(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::cascade::tema(closes(), 20); });
}
void BM_t3(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::cascade::t3(closes(), 5, 0.7); });
}
// Resume over the last 1000 rows: cost of the new rows only.
void BM_ema_resume_tail(benchmark::State& s) {
  const auto& x = closes();
  // The state after the first 999,000 rows is computed once, outside the timing, and dereferenced
  // untested. Each pass then resumes at row 999,000 from this same const state.
  const auto st = *ind::ma::ema_with_state(std::span(x).first(kRows - 1000), 20).state;
  for (auto _ : s) {
    auto r = ind::ma::ema_continue(x, 20, kRows - 1000, st);
    benchmark::DoNotOptimize(r);
  }
  // Only the 1000 resumed rows count as items, which keeps the rate comparable per row with
  // BM_ema.
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * 1000);
}

}  // namespace

// The capture name becomes part of the benchmark name, giving BM_sma/warm/20 and BM_sma/cold/20;
// the bool reaches result_loop as its cold flag.
BENCHMARK_CAPTURE(BM_sma, warm, false)->Arg(20);
BENCHMARK_CAPTURE(BM_sma, cold, true)->Arg(20);
BENCHMARK_CAPTURE(BM_ema, warm, false)->Arg(20);
BENCHMARK_CAPTURE(BM_ema, cold, true)->Arg(20);
BENCHMARK_CAPTURE(BM_wilder, warm, false)->Arg(14);
BENCHMARK_CAPTURE(BM_wilder, cold, true)->Arg(14);
// Two Args register two separate runs, so the effect of the window length shows.
BENCHMARK_CAPTURE(BM_rolling_max, warm, false)->Arg(20)->Arg(1000);
BENCHMARK_CAPTURE(BM_rolling_max, cold, true)->Arg(20)->Arg(1000);
BENCHMARK_CAPTURE(BM_rolling_mean_std, warm, false)->Arg(20);
BENCHMARK_CAPTURE(BM_rolling_mean_std, cold, true)->Arg(20);
BENCHMARK_CAPTURE(BM_macd, warm, false);
BENCHMARK_CAPTURE(BM_macd, cold, true);
BENCHMARK_CAPTURE(BM_macd_signal, warm, false);
BENCHMARK_CAPTURE(BM_macd_signal, cold, true);
BENCHMARK_CAPTURE(BM_sar, warm, false);
BENCHMARK_CAPTURE(BM_sar, cold, true);
BENCHMARK_CAPTURE(BM_kama, warm, false)->Arg(10)->Arg(30);
BENCHMARK_CAPTURE(BM_kama, cold, true)->Arg(10)->Arg(30);
BENCHMARK_CAPTURE(BM_tema, warm, false);
BENCHMARK_CAPTURE(BM_tema, cold, true);
BENCHMARK_CAPTURE(BM_t3, warm, false);
BENCHMARK_CAPTURE(BM_t3, cold, true);
BENCHMARK(BM_ema_resume_tail);
