// The adaptive average, the cycle lines and the MESA typed average over one
// million float64 rows, each beside its carried form (bench/carried_kama_cycle.h:
// the sums carried from the first row, as these kernels formed them before
// they read each window's own rows), on the same data in one run. Items are
// rows; compare each BM_x with BM_x_carried.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <span>

#include "core/rowvec.h"

#include "bench_util.h"
#include "carried_kama_cycle.h"

#include "compute/indicators/hilbert.h"
#include "compute/indicators/trend.h"
#include "directive/exec.h"

namespace {

namespace ht = pelmo::compute::indicators::hilbert;
namespace ind = pelmo::compute::indicators;
namespace carried = pelmo::bench_carried;
using Vec = pelmo::core::RowVec<double>;

constexpr std::size_t kRows = 1'000'000;

// A random walk with a cycle of drifting period, so the phase spans vary.
std::span<const double> prices() {
  static const Vec v = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    Vec r(kRows);
    double x = 1000.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      x += step(rng);
      const double p = 20.0 + 12.0 * std::sin(static_cast<double>(i) / 5000.0);
      r[i] = x + 5.0 * std::sin(6.283185307179586 * static_cast<double>(i) / p);
    }
    return r;
  }();
  return v;
}

template <class F>
void run(benchmark::State& state, F f) {
  pelmo_bench::result_loop(state, true, f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

#define PELMO_PAIR(name, now, before)                                 \
  void BM_##name(benchmark::State& s) { run(s, [] { return now; }); } \
  void BM_##name##_carried(benchmark::State& s) { run(s, [] { return before; }); } \
  BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond);                \
  BENCHMARK(BM_##name##_carried)->Unit(benchmark::kMillisecond);

PELMO_PAIR(kama10, ind::kama::kama(prices(), 10), carried::kama::kama_carried(prices(), 10))
PELMO_PAIR(kama30, ind::kama::kama(prices(), 30), carried::kama::kama_carried(prices(), 30))
PELMO_PAIR(ht_dcperiod, ht::ht_dcperiod(prices()), carried::hilbert::ht_dcperiod_carried(prices()))
PELMO_PAIR(ht_phasor, ht::ht_phasor_line(prices(), false), carried::hilbert::ht_phasor_line_carried(prices(), false))
PELMO_PAIR(mama, ht::mama_line(prices(), false, 0.5, 0.05),
           carried::hilbert::mama_line_carried(prices(), false, 0.5, 0.05))
PELMO_PAIR(ht_dcphase, ht::ht_dcphase(prices()), carried::hilbert::ht_dcphase_carried(prices()))
PELMO_PAIR(ht_sine, ht::ht_sine(prices()), carried::hilbert::ht_sine_carried(prices()))
PELMO_PAIR(ht_trendline, ht::ht_trendline(prices()), carried::hilbert::ht_trendline_carried(prices()))
PELMO_PAIR(ht_trendmode, ht::ht_trendmode(prices()), carried::hilbert::ht_trendmode_carried(prices()))
PELMO_PAIR(ma_mesa, pelmo::directive::exec::ma_typed(prices(), 14, 7), carried::mesa::ma7_carried(prices()))

}  // namespace
