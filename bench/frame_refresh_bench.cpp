// Directive columns of a frame: one stale row refreshed on each road, on
// frames of 1e3 and 1e5 rows (the cost must not grow with the history), and
// the first read of a directive over 1e6 rows beside its kernel called
// directly (compare with BM_memcpy/8388608).
//
// Each refresh iteration puts back the record as the append left it (rows
// covered one short, the state after the previous row), so every iteration
// runs the same road over the same stale row.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_frames.h"
#include "bench_util.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "core/dataframe.h"
#include "stream/refresh.h"

namespace {

namespace ind = pelmo::compute::indicators;
using pelmo::core::Column;
using pelmo::core::ComputedMeta;
using pelmo::core::DataFrame;
using pelmo::core::RowVec;

DataFrame make_bars(std::size_t n) { return pelmo_bench::random_bars(n, 11); }

// The directive read over all but the last `stale` rows, then those rows
// appended; a few other cached columns stand beside it, as in a live frame.
void refresh_road(benchmark::State& state, const char* directive, std::size_t stale, bool forming) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const DataFrame all = make_bars(n);
  // A forming frame's record holds the state before its last row already;
  // the fine bar folded into that row leaves the row stale.
  DataFrame f = forming ? all : all.slice_data(0, n - stale);
  for (const char* other : {"ema:50", "boll.upper", "obv"}) pelmo::stream::materialize_refresh(f, forming, other);
  const std::string name = pelmo::stream::materialize_refresh(f, forming, directive).name;
  if (!forming) f.append(all.slice_data(n - stale, n));
  ComputedMeta stale_meta = f.computed().at(name);
  if (forming) stale_meta.rows_covered = n - stale;
  pelmo::stream::refresh_computed(f, forming);
  ComputedMeta& meta = f.computed_mut().at(name);
  // The column's plan, made by that first refresh, is kept as a live frame
  // keeps it.
  stale_meta.live_step = meta.live_step;
  for (auto _ : state) {
    meta = stale_meta;
    pelmo::stream::refresh_computed(f, forming, name);
    benchmark::DoNotOptimize(meta.rows_covered);
  }
}

#define PELMO_ROAD(id, directive, stale, forming)                                                          \
  void BM_refresh_##id(benchmark::State& state) { refresh_road(state, directive, stale, forming); } \
  BENCHMARK(BM_refresh_##id)->Arg(1'000)->Arg(100'000)

PELMO_ROAD(c1_tr, "tr", 1, false);
PELMO_ROAD(c2_ema20, "ema:20", 1, false);
PELMO_ROAD(c2_atr14, "atr:14", 1, false);
PELMO_ROAD(d_typprice_3rows, "typprice", 3, false);
PELMO_ROAD(g2_macd_signal, "macd.signal", 1, false);
PELMO_ROAD(g5_ma20, "ma:20", 1, false);
PELMO_ROAD(a3_forming_ema20, "ema:20", 1, true);
PELMO_ROAD(a_forming_ma20, "ma:20", 1, true);
PELMO_ROAD(h1_macdext_signal_ema, "macdext.signal:12,1,26,1,9,1", 1, false);
PELMO_ROAD(h2_stoch_d_ema, "stoch.d:5,3,1,3,1", 1, false);
PELMO_ROAD(h3_crsi, "crsi", 1, false);
PELMO_ROAD(h4_adx14, "adx:14", 1, false);
PELMO_ROAD(h5_stoch_k, "stoch.k", 1, false);
PELMO_ROAD(h6_stochrsi_d, "stochrsi.d", 1, false);
PELMO_ROAD(h6_stochrsi_k, "stochrsi.k", 1, false);
PELMO_ROAD(h6_stochrsi_k10, "stochrsi.k:14,10", 1, false);
PELMO_ROAD(h7_macdext, "macdext", 1, false);
PELMO_ROAD(h8_kcw, "kcw", 1, false);
PELMO_ROAD(h9_stoch_momentum_signal, "stoch_momentum.signal", 1, false);
PELMO_ROAD(h10_stoch_d_simple_over_ema, "stoch.d:14,3,1,3,0", 1, false);
PELMO_ROAD(x1_close_crosses_ema20, "close // ema:20", 1, false);
PELMO_ROAD(x2_sum_over_an_expression, "sum:5@(close - open)", 1, false);
PELMO_ROAD(i01_stddev20, "stddev:20", 1, false);
PELMO_ROAD(i02_kama10, "kama:10", 1, false);
PELMO_ROAD(i03_supertrend, "supertrend", 1, false);
PELMO_ROAD(i04_kdj_j, "kdj.j", 1, false);
PELMO_ROAD(i05_tsi, "tsi", 1, false);
PELMO_ROAD(i06_ad, "ad", 1, false);
PELMO_ROAD(i07_adosc, "adosc", 1, false);
PELMO_ROAD(i08_efi, "efi", 1, false);
PELMO_ROAD(i09_pvt, "pvt", 1, false);
PELMO_ROAD(i10_sarext, "sarext", 1, false);
PELMO_ROAD(i11_mass_index, "mass_index", 1, false);
PELMO_ROAD(i12_nvi, "nvi", 1, false);
PELMO_ROAD(i13_asi, "asi", 1, false);
PELMO_ROAD(i14_wad, "wad", 1, false);
PELMO_ROAD(j1_maxindex14, "maxindex:14", 1, false);
PELMO_ROAD(j2_ht_trendline, "ht_trendline", 1, false);
PELMO_ROAD(j3_ht_sine, "ht_sine", 1, false);
PELMO_ROAD(j4_mama, "mama", 1, false);
PELMO_ROAD(j5_ma20_mesa, "ma:20,7", 1, false);
#undef PELMO_ROAD

// ---- first read over one million rows -----------------------------------------

constexpr std::size_t kRows = 1'000'000;

const DataFrame& big() {
  static const DataFrame f = make_bars(kRows);
  return f;
}

void first_read(benchmark::State& state, const char* directive) {
  big();
  pelmo_bench::cold_loop(state, [&] {
    DataFrame f = big();
    return pelmo::stream::materialize_refresh(f, false, directive).column;
  });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

std::span<const double> big_close() { return big().column("close").get_if<pelmo::core::F64Col>()->values.view(); }

void BM_first_read_ma20(benchmark::State& state) { first_read(state, "ma:20"); }
BENCHMARK(BM_first_read_ma20);
void BM_first_read_kernel_sma20(benchmark::State& state) {
  const auto c = big_close();
  pelmo_bench::cold_loop(state, [&] { return pelmo::compute::kernels::sma(c, 20); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_first_read_kernel_sma20);

void BM_first_read_ema20(benchmark::State& state) { first_read(state, "ema:20"); }
BENCHMARK(BM_first_read_ema20);
void BM_first_read_kernel_ema20(benchmark::State& state) {
  const auto c = big_close();
  pelmo_bench::cold_loop(state, [&] { return ind::ma::ema(c, 20); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}
BENCHMARK(BM_first_read_kernel_ema20);

}  // namespace
