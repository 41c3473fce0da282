// Moving-window kernels and trend indicators over one million float64 rows.
// Compare with BM_memcpy/8388608 (the same 8 MB of input).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"

namespace {

namespace k = pelmo::compute::kernels;
namespace ind = pelmo::compute::indicators;

constexpr std::size_t kRows = 1'000'000;

const pelmo::core::RowVec<double>& closes() {
  static const pelmo::core::RowVec<double> v = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    pelmo::core::RowVec<double> r(kRows);
    double x = 1000.0;
    for (auto& e : r) e = x += step(rng);
    return r;
  }();
  return v;
}

const pelmo::core::RowVec<double>& highs() {
  static const pelmo::core::RowVec<double> v = [] {
    pelmo::core::RowVec<double> r = closes();
    for (std::size_t i = 0; i < r.size(); ++i) r[i] += 0.5 + static_cast<double>(i % 7) * 0.1;
    return r;
  }();
  return v;
}

const pelmo::core::RowVec<double>& lows() {
  static const pelmo::core::RowVec<double> v = [] {
    pelmo::core::RowVec<double> r = closes();
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= 0.5 + static_cast<double>(i % 5) * 0.1;
    return r;
  }();
  return v;
}

template <class F>
void run(benchmark::State& state, F f) {
  for (auto _ : state) {
    auto r = f();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows * sizeof(double)));
}

void BM_sma(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return k::sma(closes(), p); });
}
void BM_ema(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return ind::ma::ema(closes(), p); });
}
void BM_wilder(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return k::wilder(closes(), p); });
}
void BM_rolling_max(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return k::rolling_max(closes(), p); });
}
void BM_rolling_mean_std(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return k::rolling_mean_std(closes(), p); });
}
void BM_macd(benchmark::State& s) {
  run(s, [&] { return ind::macd::macd(closes(), 12, 26); });
}
void BM_macd_signal(benchmark::State& s) {
  run(s, [&] { return ind::macd::macd_signal(closes(), 12, 26, 9); });
}
void BM_sar(benchmark::State& s) {
  run(s, [&] { return ind::sar::sar(highs(), lows(), 0.02, 0.2); });
}
void BM_kama(benchmark::State& s) {
  const auto p = static_cast<std::size_t>(s.range(0));
  run(s, [&] { return ind::kama::kama(closes(), p); });
}
void BM_tema(benchmark::State& s) {
  run(s, [&] { return ind::cascade::tema(closes(), 20); });
}
void BM_t3(benchmark::State& s) {
  run(s, [&] { return ind::cascade::t3(closes(), 5, 0.7); });
}
// Resume over the last 1000 rows: cost of the new rows only.
void BM_ema_resume_tail(benchmark::State& s) {
  const auto& x = closes();
  const auto st = *ind::ma::ema_final_state(std::span(x).first(kRows - 1000), 20);
  for (auto _ : s) {
    auto r = ind::ma::ema_resume(x, 20, kRows - 1000, st);
    benchmark::DoNotOptimize(r);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations()) * 1000);
}

}  // namespace

BENCHMARK(BM_sma)->Arg(20);
BENCHMARK(BM_ema)->Arg(20);
BENCHMARK(BM_wilder)->Arg(14);
BENCHMARK(BM_rolling_max)->Arg(20)->Arg(1000);
BENCHMARK(BM_rolling_mean_std)->Arg(20);
BENCHMARK(BM_macd);
BENCHMARK(BM_macd_signal);
BENCHMARK(BM_sar);
BENCHMARK(BM_kama)->Arg(10);
BENCHMARK(BM_tema);
BENCHMARK(BM_t3);
BENCHMARK(BM_ema_resume_tail);
