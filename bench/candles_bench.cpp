// The 61 candle patterns through the pattern table over one million bars of
// a random OHLC walk on a quarter grid (so that patterns occur and edges
// meet). Compare with BM_memcpy/8388608 (one of the four 8 MB inputs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>

#include "core/rowvec.h"

#include "compute/indicators/candles.h"

namespace {

namespace cd = pelmo::compute::indicators::candles;
using pelmo::core::RowVec;

constexpr std::size_t kBars = 1'000'000;

struct Walk {
  RowVec<double> o, h, l, c;
};

const Walk& walk() {
  static const Walk w = [] {
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> gap(-2, 2), step(-8, 8), wick(0, 6);
    Walk x;
    x.o.resize(kBars);
    x.h.resize(kBars);
    x.l.resize(kBars);
    x.c.resize(kBars);
    double c = 1000.0;
    for (std::size_t i = 0; i < kBars; ++i) {
      const double o = c + gap(rng) * 0.25;
      c = o + step(rng) * 0.25;
      x.o[i] = o;
      x.c[i] = c;
      x.h[i] = std::max(o, c) + wick(rng) * 0.25;
      x.l[i] = std::min(o, c) - wick(rng) * 0.25;
    }
    return x;
  }();
  return w;
}

void BM_candle(benchmark::State& state, std::string_view name) {
  const Walk& w = walk();
  for (auto _ : state) {
    // Looked up and dispatched once per call, as the directive engine does.
    const auto def = cd::candle_pattern(name);
    auto r = std::visit(
        [&](const auto& k) -> RowVec<double> {
          if constexpr (std::is_same_v<std::decay_t<decltype(k)>, cd::Plain>) {
            return k.fn(w.o, w.h, w.l, w.c);
          } else {
            return k.fn(w.o, w.h, w.l, w.c, k.default_penetration);
          }
        },
        def->kind);
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBars));
}

const bool kRegistered = [] {
  for (const std::string_view name : cd::candle_pattern_names())
    benchmark::RegisterBenchmark(("BM_candle/" + std::string(name)).c_str(), BM_candle, name)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
