// Composite, channel and pivot indicators over one million bars at the
// commands' default arguments. Compare with BM_memcpy/8388608 (8 MB, one
// input column).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"

namespace {

namespace ga = pelmo::compute::indicators::group_a;
namespace gb = pelmo::compute::indicators::group_b;
using Vec = pelmo::core::RowVec<double>;

// Every column has this many rows, and both run and resume_tail derive their item counts or start
// row from it.
constexpr std::size_t kRows = 1'000'000;

// Five columns of equal length; index i in each belongs to the same bar.
struct Ohlcv {
  Vec open, high, low, close, volume;
};

// Built once, on the first call, and then shared read-only. The library may call a benchmark
// function several times while it settles the iteration count, and the static keeps those calls
// from generating a million bars again.
const Ohlcv& bars() {
  static const Ohlcv b = [] {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> wick(0.0, 0.8), vol(100.0, 5000.0);
    // The columns are sized up front because the loop writes by index instead of appending.
    Ohlcv r{Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows), Vec(kRows)};
    double last = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      // Each bar opens at the previous close. With last = 1000, a step of 0.5 and wicks of 0.3 and
      // 0.2, the bar has open 1000, close 1000.5, high 1000.8 and low 999.8. All draws share one
      // generator, so reordering these statements changes the whole data set.
      const double c = last + step(rng);
      r.open[i] = last;
      r.close[i] = c;
      // The wick is never negative, so the high stays at or above both open and close, and the low
      // below stays at or below both.
      r.high[i] = std::max(last, c) + wick(rng);
      r.low[i] = std::min(last, c) - wick(rng);
      // Rounding gives whole volumes from 100 to 5000, so no bar has zero volume.
      r.volume[i] = std::round(vol(rng));
      last = c;
    }
    return r;
  }();
  return b;
}

// Fetches the bars before the timed loop, so building them never counts, and hands them to f by
// reference. f should return its result so that the loop receives it. Items are rows: ten
// iterations report ten million.
template <class F>
void run(benchmark::State& state, F f) {
  const Ohlcv& b = bars();
  pelmo_bench::warm_loop(state, [&] { return f(b); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

// Resumable indicators.
void BM_efi(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::efi(b.close, b.volume, 13); }); }
void BM_tsi(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::tsi(b.close, 25, 13); }); }
void BM_mass_index(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::mass_index(b.high, b.low, 25); }); }
void BM_supertrend(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::supertrend(b.high, b.low, b.close, 3.0, 10, false); });
}
void BM_keltner_upper(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::keltner_band(b.close, b.high, b.low, 2.0, 20, 10, true); });
}
// The one case among the resumable batches that needs the open column as well as high, low and
// close.
void BM_asi(benchmark::State& s) { run(s, [](const Ohlcv& b) { return gb::asi(b.open, b.high, b.low, b.close, 3.0); }); }
void BM_wad(benchmark::State& s) { run(s, [](const Ohlcv& b) { return gb::wad(b.high, b.low, b.close); }); }

// Continuations over the last 1000 rows: the cost of the new rows only.
template <class First, class Resume>
void resume_tail(benchmark::State& state, First first_state, Resume resume) {
  const Ohlcv& b = bars();
  // Row 999,000: the saved state covers rows 0 to 998,999 and the continuation begins at the next
  // one.
  const std::size_t start = kRows - 1000;
  // The pass over the first 999,000 rows happens once, outside the loop. st holds its own value,
  // since the object returned by first_state is a temporary that ends with this statement.
  const auto st = *first_state(b, start);
  for (auto _ : state) {
    // Every iteration restarts from the same const state, so each one repeats identical work. The
    // resume call gets the full columns plus the start row, not just the tail.
    auto r = resume(b, start, st);
    benchmark::DoNotOptimize(r);
  }
  // Counts only the 1000 continued rows, which makes the rate per row comparable with the full
  // batches.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
// A view of the first k rows without copying; k must not exceed v.size(), and v must outlive the
// span.
std::span<const double> first(const Vec& v, std::size_t k) { return std::span<const double>(v).first(k); }
void BM_mass_index_resume_tail(benchmark::State& s) {
  resume_tail(
      s,
      [](const Ohlcv& b, std::size_t k) {
        // The 25 here and in the resume call below must agree, because a state describes the rows
        // only for the settings it was made with.
        return ga::mass_index_with_state(first(b.high, k), first(b.low, k), 25).state;
      },
      [](const Ohlcv& b, std::size_t k, const Vec& st) { return ga::mass_index_resume(b.high, b.low, 25, k, st); });
}
void BM_supertrend_resume_tail(benchmark::State& s) {
  resume_tail(
      s,
      [](const Ohlcv& b, std::size_t k) {
        return gb::supertrend_with_full_state(first(b.high, k), first(b.low, k), first(b.close, k), 3.0, 10, false)
            .state;
      },
      [](const Ohlcv& b, std::size_t k, const Vec& st) {
        // Repeats the settings 3.0, 10 and false of the call that made the state; change them in
        // both places or the continuation no longer matches its prefix.
        return gb::supertrend_resume_full(b.high, b.low, b.close, 3.0, 10, false, k, st);
      });
}

// Recomputed indicators.
void BM_cmf(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return ga::cmf(b.high, b.low, b.close, b.volume, 20); });
}
void BM_chop(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::chop(b.high, b.low, b.close, 14); }); }
void BM_crsi(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::crsi(b.close, 3, 2, 100); }); }
void BM_ttm_squeeze_momentum(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::ttm_squeeze_momentum(b.high, b.low, b.close, 20); });
}
void BM_ichimoku_senkou_b(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::ichimoku(b.high, b.low, b.close, 9, 26, 52, 3); });
}
void BM_stoch_momentum(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::stoch_momentum(b.high, b.low, b.close, 10, 3); });
}
void BM_kst(benchmark::State& s) { run(s, [](const Ohlcv& b) { return ga::kst(b.close); }); }
void BM_ttm_squeeze_on(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::ttm_squeeze_on(b.high, b.low, b.close, 2.0, 1.5, 20); });
}
void BM_vortex(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::vortex(b.high, b.low, b.close, 14, true); });
}
void BM_vr(benchmark::State& s) { run(s, [](const Ohlcv& b) { return gb::vr(b.close, b.volume, 26); }); }
void BM_coppock(benchmark::State& s) { run(s, [](const Ohlcv& b) { return gb::coppock(b.close, 10, 14, 11); }); }
void BM_dkx_ma(benchmark::State& s) {
  run(s, [](const Ohlcv& b) { return gb::dkx_ma(b.open, b.high, b.low, b.close, 10); });
}

}  // namespace

// Registration order is the default run order, so the first case run is the one that builds the
// shared bars, before its timing starts.
BENCHMARK(BM_efi);
BENCHMARK(BM_tsi);
BENCHMARK(BM_mass_index);
BENCHMARK(BM_supertrend);
BENCHMARK(BM_keltner_upper);
BENCHMARK(BM_asi);
BENCHMARK(BM_wad);
BENCHMARK(BM_mass_index_resume_tail);
BENCHMARK(BM_supertrend_resume_tail);
BENCHMARK(BM_cmf);
BENCHMARK(BM_chop);
BENCHMARK(BM_crsi);
BENCHMARK(BM_kst);
BENCHMARK(BM_ttm_squeeze_on);
BENCHMARK(BM_ttm_squeeze_momentum);
BENCHMARK(BM_ichimoku_senkou_b);
BENCHMARK(BM_stoch_momentum);
BENCHMARK(BM_vortex);
BENCHMARK(BM_vr);
BENCHMARK(BM_coppock);
BENCHMARK(BM_dkx_ma);
