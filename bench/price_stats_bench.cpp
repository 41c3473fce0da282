// Price statistics over 1e6 rows; compare with BM_memcpy of 8 MB (the bytes
// of one input column). The spreads also over tick-size prices beside a
// random walk of cent prices (BM_spread_*): each should cost about the same
// on every kind of data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/indicators/bands.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/tools.h"
#include "compute/window_blocks.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/volume.h"

namespace {

namespace ind = pelmo::compute::indicators;

constexpr std::size_t kRows = 1'000'000;

struct Inputs {
  pelmo::core::RowVec<double> high, low, close, volume;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs b;
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.8), vol(100.0, 5000.0);
    double last = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double o = last, c = std::max(1.0, last + step(gen));
      b.close.push_back(c);
      b.high.push_back(std::max(o, c) + wick(gen));
      b.low.push_back(std::min(o, c) - wick(gen));
      b.volume.push_back(vol(gen));
      last = c;
    }
    return b;
  }();
  return in;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

void BM_atr14(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  pelmo_bench::result_loop(state, cold, [&] { return ind::volatility::atr(in.high, in.low, in.close, 14); });
  finish(state);
}

void BM_bbands20_upper(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  pelmo_bench::result_loop(state, cold, [&] { return ind::bands::boll_upper(in.close, 20, 2.0); });
  finish(state);
}

void BM_obv(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  pelmo_bench::result_loop(state, cold, [&] { return ind::volume::obv(in.close, in.volume); });
  finish(state);
}

void BM_adosc(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  pelmo_bench::result_loop(state, cold, [&] { return ind::volume::adosc(in.high, in.low, in.close, in.volume, 3, 10); });
  finish(state);
}

void BM_linearreg14(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  pelmo_bench::result_loop(state, cold, [&] { return ind::statistic::linearreg(in.close, 14); });
  finish(state);
}

// Period given as the argument: the time per row must not grow with it.
void BM_maxindex(benchmark::State& state, bool cold) {
  const auto& in = inputs();
  const auto p = static_cast<std::size_t>(state.range(0));
  pelmo_bench::result_loop(state, cold, [&] { return ind::math_ops::maxindex(in.close, p); });
  finish(state);
}

// A falling series moves the maximum out of the window on every row, the
// case where a plain rescan would cost the whole period per row.
void BM_maxindex_falling(benchmark::State& state) {
  pelmo::core::RowVec<double> x(kRows);
  for (std::size_t i = 0; i < kRows; ++i) x[i] = -static_cast<double>(i);
  const auto p = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ind::math_ops::maxindex(x, p));
  finish(state);
}

// Cent prices for the spreads, by kind (the argument): 0 a random walk,
// 1 stuck at one level with one-tick prints on 1 bar in 50, 2 a tick on the
// first row of every block of p rows (blocks from the first row), 3 one tick
// on each 390-bar session's first bar; 4 a column of zeros (a volume or a
// spread that does not move); 5 a walk that opens every block a dollar up;
// 6 the first and last 8 bars of each 390-bar session alternating between
// bid and ask (an instrument that trades at the open and the close), 7 the
// same bars at bid or ask at random; 8 one-tick prints on the rows at block
// positions 0, 2 and p - 2; 9 bursts of 10 alternating prints from 1 row in
// 500.
const pelmo::core::RowVec<double>& tick_prices(std::size_t kind, std::size_t p) {
  static std::map<std::pair<std::size_t, std::size_t>, pelmo::core::RowVec<double>> made;
  auto& x = made[{kind, kind == 2 || kind == 5 || kind == 8 ? p : 0}];
  if (!x.empty()) return x;
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int> step(-1, 1);
  std::uniform_int_distribution<int> one_in(0, 49);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> burst_in(0, 499);
  double level = 10000.0;  // in cents
  std::size_t burst = 0;    // rows of a burst still to come
  for (std::size_t i = 0; i < kRows; ++i) {
    const std::size_t q = i % 390, j = i % p;
    const bool edge = q < 8 || q >= 382;
    double c = 10000.0;
    if (kind == 0) c = level += step(gen);
    if (kind == 1) c = one_in(gen) == 0 ? 10001.0 : 10000.0;
    if (kind == 2) c = j == 0 ? 10001.0 : 10000.0;
    if (kind == 3) c = q == 0 ? 10001.0 : 10000.0;
    if (kind == 4) c = 0.0;
    if (kind == 5) c = level += step(gen) + (j == 0 ? 100.0 : 0.0);
    if (kind == 6) c = edge && q % 2 == 0 ? 10001.0 : 10000.0;
    if (kind == 7) c = edge && coin(gen) == 1 ? 10001.0 : 10000.0;
    if (kind == 8) c = j == 0 || j == 2 || j + 2 == p ? 10001.0 : 10000.0;
    if (kind == 9) {
      if (burst == 0 && burst_in(gen) == 0) burst = 10;
      c = burst > 0 && burst-- % 2 == 0 ? 10001.0 : 10000.0;
    }
    x.push_back(c / 100.0);
  }
  return x;
}

enum class Spread { Var, Stddev, BollUpper, Bbw, Hv, Correl, Beta, Slope };

template <Spread S>
void BM_spread(benchmark::State& state) {
  const auto p = static_cast<std::size_t>(state.range(0));
  const auto& x = tick_prices(static_cast<std::size_t>(state.range(1)), p);
  const auto& y = tick_prices(0, p);
  pelmo_bench::warm_loop(state, [&] {
    if constexpr (S == Spread::Var) return ind::statistic::rolling_var(x, p);
    if constexpr (S == Spread::Stddev) return ind::statistic::stddev(x, p, 1.0);
    if constexpr (S == Spread::BollUpper) return ind::bands::boll_upper(x, p, 2.0);
    if constexpr (S == Spread::Bbw) return ind::bands::bbw(x, p);
    if constexpr (S == Spread::Hv) return ind::bands::hv(x, p, 1440, 252);
    if constexpr (S == Spread::Correl) return ind::statistic::correl(x, y, p);
    if constexpr (S == Spread::Beta) return ind::statistic::beta(x, y, p);
    if constexpr (S == Spread::Slope) return ind::statistic::linearreg_slope(x, p);
  });
  finish(state);
}

// The spreads' kinds of data at the period p.
void spread_args(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> periods) {
  for (const auto p : periods)
    for (const std::int64_t kind : {0, 1, p == 390 ? 3 : 2, 4, 5, 6, 7, 8, 9}) b->Args({p, kind});
}

// A live bar's spread: the one-row step of a window of p rows (the
// argument) ending at each row in turn, on the kind of data of the second.
void BM_spread_bar(benchmark::State& state) {
  const auto p = static_cast<std::size_t>(state.range(0));
  const auto& x = tick_prices(static_cast<std::size_t>(state.range(1)), p);
  std::size_t i = 3 * p;
  bool grouped = false;  // carried from bar to bar, as a live column's state does
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pelmo::compute::blocks::spread_at_rows(x.data(), p, i, i % pelmo::compute::blocks::cycle_rows(p), grouped));
    if (++i == x.size()) i = 3 * p;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_spread_bar)->Apply([](auto* b) {
  for (const std::int64_t p : {200, 390, 1000, 2000})
    for (const std::int64_t kind : {0, 1, p == 390 ? 3 : 2, 4, 5, 6, 7, 8, 9}) b->Args({p, kind});
});
BENCHMARK_TEMPLATE(BM_spread, Spread::Var)->Apply([](auto* b) { spread_args(b, {200, 390, 1000, 2000}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Stddev)->Apply([](auto* b) { spread_args(b, {200, 390, 1000, 2000}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::BollUpper)->Apply([](auto* b) { spread_args(b, {390, 1000}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Bbw)->Apply([](auto* b) { spread_args(b, {390, 1000}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Hv)->Apply([](auto* b) { spread_args(b, {390, 2000}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Correl)->Apply([](auto* b) { spread_args(b, {200}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Beta)->Apply([](auto* b) { spread_args(b, {200}); });
BENCHMARK_TEMPLATE(BM_spread, Spread::Slope)->Apply([](auto* b) { spread_args(b, {200}); });
BENCHMARK_CAPTURE(BM_atr14, warm, false);
BENCHMARK_CAPTURE(BM_atr14, cold, true);
BENCHMARK_CAPTURE(BM_bbands20_upper, warm, false);
BENCHMARK_CAPTURE(BM_bbands20_upper, cold, true);
BENCHMARK_CAPTURE(BM_obv, warm, false);
BENCHMARK_CAPTURE(BM_obv, cold, true);
BENCHMARK_CAPTURE(BM_adosc, warm, false);
BENCHMARK_CAPTURE(BM_adosc, cold, true);
BENCHMARK_CAPTURE(BM_linearreg14, warm, false);
BENCHMARK_CAPTURE(BM_linearreg14, cold, true);
BENCHMARK_CAPTURE(BM_maxindex, warm, false)->Arg(20)->Arg(1000);
BENCHMARK_CAPTURE(BM_maxindex, cold, true)->Arg(20)->Arg(1000);
BENCHMARK(BM_maxindex_falling)->Arg(20)->Arg(1000);
