// The window sums of CCI, IMI, MFI, the ultimate oscillator and the candle
// averages, each window's own (the kernels), over one million bars; the
// candle total beside the same total carried from bar to bar.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "core/rowvec.h"

#include "bench_util.h"
#include "compute/indicators/candles_detail.h"
#include "compute/indicators/momentum.h"

namespace {

namespace ind = pelmo::compute::indicators;
using Vec = pelmo::core::RowVec<double>;

constexpr std::size_t kRows = 1'000'000;

struct Bars {
  Vec open, high, low, close, volume;
};

const Bars& bars() {
  static const Bars b = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> spread(0.05, 2.0);
    Bars r{Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows)};
    double x = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      x += step(rng);
      r.close[i] = x;
      r.open[i] = x + spread(rng) - 1.0;
      r.high[i] = x + spread(rng);
      r.low[i] = x - spread(rng);
      r.volume[i] = 1000.0 + spread(rng) * 100.0;
    }
    return r;
  }();
  return b;
}

template <class F>
void run(benchmark::State& state, F f) {
  pelmo_bench::warm_loop(state, f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

std::size_t arg(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_sums_cci(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::cci(b.high, b.low, b.close, arg(s)); });
}
void BM_sums_imi(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::imi(b.open, b.close, arg(s)); });
}
void BM_sums_mfi(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::mfi(b.high, b.low, b.close, b.volume, arg(s)); });
}
void BM_sums_ultosc(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::ultosc(b.high, b.low, b.close, 7, 14, 28); });
}

// The candle averages' total of the ten bodies before each bar, read at
// every bar: the window's own (as the recognisers step it) and carried.
void BM_sums_candle_total(benchmark::State& s) {
  const Bars& b = bars();
  const ind::candles::detail::Prices p(b.open, b.high, b.low, b.close);
  run(s, [&] {
    Vec out(kRows);
    ind::candles::detail::BodyTotal t(p, 10);
    for (std::size_t j = 10; j < kRows; ++j) {
      out[j] = t.t();
      t.step();
    }
    return out;
  });
}
void BM_sums_candle_total_carried(benchmark::State& s) {
  const Bars& b = bars();
  const ind::candles::detail::Prices p(b.open, b.high, b.low, b.close);
  run(s, [&] {
    Vec out(kRows);
    double t = 0.0;
    for (std::size_t k = 0; k < 10; ++k) t = t + p.body(k);
    for (std::size_t j = 10; j < kRows; ++j) {
      out[j] = t;
      t = t + (p.body(j) - p.body(j - 10));
    }
    return out;
  });
}

}  // namespace

BENCHMARK(BM_sums_cci)->Arg(14);
BENCHMARK(BM_sums_imi)->Arg(14);
BENCHMARK(BM_sums_mfi)->Arg(14);
BENCHMARK(BM_sums_ultosc);
BENCHMARK(BM_sums_candle_total);
BENCHMARK(BM_sums_candle_total_carried);
