// Momentum and oscillator indicators over one million float64 rows (warm
// loop: the result block is reused). Compare with BM_memcpy/8388608.
#include <benchmark/benchmark.h>

#include <random>

#include "core/rowvec.h"

#include "bench_util.h"
#include "compute/indicators/directional.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/momentum.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/stochastic.h"

namespace {

namespace ind = pelmo::compute::indicators;
using Vec = pelmo::core::RowVec<double>;

constexpr std::size_t kRows = 1'000'000;

// The first four columns describe one walk and belong together row by row; falling is a separate
// series that BM_willr_falling passes as both high and low.
struct Bars {
  Vec high, low, close, volume, falling;
};

// A function-local static, so the million rows are built on the first call and later calls return
// the same object; the benchmarks may therefore hold references to it.
const Bars& bars() {
  static const Bars b = [] {
    // The fixed seed makes the data repeat from run to run. All draws share this one generator, so
    // adding, removing or reordering a draw in the loop changes the values that follow it.
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> spread(0.05, 2.0);
    Bars r{Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows)};
    double x = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      x += step(rng);
      r.close[i] = x;
      // The spread is at least 0.05, so high lies above close and low below it on each row, and no
      // bar has a zero range.
      r.high[i] = x + spread(rng);
      r.low[i] = x - spread(rng);
      r.volume[i] = 1000.0 + spread(rng) * 100.0;
      // Drops by exactly 1 a row, from 2,000,000 to 1,000,001; whole numbers of this size are
      // exact in a double, so no two rows tie.
      r.falling[i] = 2e6 - static_cast<double>(i);
    }
    return r;
  }();
  return b;
}

// f computes one whole result column per call and takes no arguments; inputs and period come in
// through the lambda's captures.
template <class F>
void run(benchmark::State& state, F f) {
  pelmo_bench::warm_loop(state, f);
  // Set after the loop, when the iteration count is final. One pass counts as kRows items, so the
  // reported rate is rows per second whatever the period.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

// Reads the value registered with Arg, so a benchmark that calls this must be registered with one.
std::size_t arg(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_rsi(benchmark::State& s) { run(s, [&] { return ind::oscillators::rsi(bars().close, arg(s)); }); }
void BM_cmo(benchmark::State& s) { run(s, [&] { return ind::oscillators::cmo(bars().close, arg(s)); }); }
void BM_stoch_fastk(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::stochastic::stoch_fastk(b.high, b.low, b.close, arg(s)); });
}
// The first period stays at 14; Arg sets only the second.
void BM_stochrsi_fastk(benchmark::State& s) {
  run(s, [&] { return ind::stochastic::stochrsi_fastk(bars().close, 14, arg(s)); });
}
// Same bars and period as BM_dx, so the gap between the two times is what adx costs beyond dx.
void BM_adx(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::directional::adx(b.high, b.low, b.close, arg(s)); });
}
void BM_adxr(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::directional::adxr(b.high, b.low, b.close, arg(s)); });
}
void BM_dx(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::directional::dx(b.high, b.low, b.close, arg(s)); });
}
void BM_kdj_j(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::kdj::kdj_j(b.high, b.low, b.close, 50.0, arg(s), 3, 3); });
}
void BM_willr(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::willr(b.high, b.low, b.close, arg(s)); });
}
// A steadily falling series: the highest high is always the window's oldest
// bar, which leaves it at the next bar, so the window is rescanned every bar.
void BM_willr_falling(benchmark::State& s) {
  // With period 14, row 20 sees rows 7 to 20: the highest is row 7, gone at row 21, while the
  // lowest is the newest row.
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::willr(b.falling, b.falling, b.close, arg(s)); });
}
void BM_aroon_up(benchmark::State& s) {
  run(s, [&] { return ind::momentum::aroon_up(bars().high, arg(s)); });
}
void BM_cci(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::cci(b.high, b.low, b.close, arg(s)); });
}
void BM_mfi(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::mfi(b.high, b.low, b.close, b.volume, arg(s)); });
}
void BM_ultosc(benchmark::State& s) {
  const Bars& b = bars();
  run(s, [&] { return ind::momentum::ultosc(b.high, b.low, b.close, 7, 14, 28); });
}
void BM_trix(benchmark::State& s) { run(s, [&] { return ind::momentum::trix(bars().close, arg(s)); }); }
void BM_mom(benchmark::State& s) { run(s, [&] { return ind::momentum::mom(bars().close, arg(s)); }); }
void BM_roc(benchmark::State& s) { run(s, [&] { return ind::momentum::roc(bars().close, arg(s)); }); }
void BM_rocr(benchmark::State& s) { run(s, [&] { return ind::momentum::rocr(bars().close, arg(s)); }); }

}  // namespace

BENCHMARK(BM_rsi)->Arg(14);
BENCHMARK(BM_cmo)->Arg(14);
BENCHMARK(BM_stoch_fastk)->Arg(14);
BENCHMARK(BM_stochrsi_fastk)->Arg(14);
BENCHMARK(BM_dx)->Arg(14);
BENCHMARK(BM_adx)->Arg(14);
BENCHMARK(BM_adxr)->Arg(14);
BENCHMARK(BM_kdj_j)->Arg(9);
// Both willr benchmarks run at 14 and 1000, so the walk and the falling series can be compared at
// each width, and the growth with the period read off each.
BENCHMARK(BM_willr)->Arg(14)->Arg(1000);
BENCHMARK(BM_willr_falling)->Arg(14)->Arg(1000);
BENCHMARK(BM_aroon_up)->Arg(14);
BENCHMARK(BM_cci)->Arg(14);
BENCHMARK(BM_mfi)->Arg(14);
// No Arg here: the three periods are fixed in the body, which does not call arg.
BENCHMARK(BM_ultosc);
BENCHMARK(BM_trix)->Arg(14);
BENCHMARK(BM_mom)->Arg(10);
BENCHMARK(BM_roc)->Arg(10);
BENCHMARK(BM_rocr)->Arg(10);
