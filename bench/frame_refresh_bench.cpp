// Directive columns of a frame: one stale row refreshed on each road, on
// frames of 1e3 and 1e5 rows (the cost must not grow with the history), a
// window's over every position of its block, and
// the first read of a directive over 1e6 rows beside its kernel called
// directly (compare with BM_memcpy/8388608).
//
// Each refresh iteration puts back the record as the append left it (rows
// covered one short, the state after the previous row), so every iteration
// runs the same road over the same stale row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

// A frame of `n` bars whose directive was read over all but the last
// `stale` rows, then those rows appended; a few other cached columns stand
// beside it, as in a live frame. The record as the append left it (rows
// covered one short, the state after the previous row) and the column's
// plan, made by a first refresh as a live frame makes it.
struct Stale {
  DataFrame f;
  std::string name;
  ComputedMeta meta;
};

Stale stale_frame(std::size_t n, const char* directive, std::size_t stale, bool forming) {
  const DataFrame all = make_bars(n);
  // A forming frame's record holds the state before its last row already;
  // the fine bar folded into that row leaves the row stale.
  Stale out{forming ? all : all.slice_data(0, n - stale), {}, {}};
  for (const char* other : {"ema:50", "boll.upper", "obv"}) pelmo::stream::materialize_refresh(out.f, forming, other);
  out.name = pelmo::stream::materialize_refresh(out.f, forming, directive).name;
  if (!forming) out.f.append(all.slice_data(n - stale, n));
  out.meta = out.f.computed().at(out.name);
  if (forming) out.meta.rows_covered = n - stale;
  pelmo::stream::refresh_computed(out.f, forming);
  out.meta.live_step = out.f.computed().at(out.name).live_step;
  return out;
}

void refresh_road(benchmark::State& state, const char* directive, std::size_t stale, bool forming) {
  Stale s = stale_frame(static_cast<std::size_t>(state.range(0)), directive, stale, forming);
  ComputedMeta& meta = s.f.computed_mut().at(s.name);
  for (auto _ : state) {
    meta = s.meta;
    pelmo::stream::refresh_computed(s.f, forming, s.name);
    benchmark::DoNotOptimize(meta.rows_covered);
  }
}

// A window's one-row cost depends on where the row stands in its block (the
// two partial sums it adds): the same road on frames of n .. n + p - 1 rows
// in turn, so that every block position of a window of p is taken alike.
void refresh_over_positions(benchmark::State& state, const char* directive, std::size_t p) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<Stale> frames;
  for (std::size_t k = 0; k < p; ++k) frames.push_back(stale_frame(n + k, directive, 1, false));
  std::size_t k = 0;
  for (auto _ : state) {
    Stale& s = frames[k];
    k = k + 1 == p ? 0 : k + 1;
    ComputedMeta& meta = s.f.computed_mut().at(s.name);
    meta = s.meta;
    pelmo::stream::refresh_computed(s.f, false, s.name);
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

void BM_refresh_positions_i11_mass_index(benchmark::State& state) {
  refresh_over_positions(state, "mass_index", 25);
}
BENCHMARK(BM_refresh_positions_i11_mass_index)->Arg(1'000);
void BM_refresh_positions_g5_ma20(benchmark::State& state) { refresh_over_positions(state, "ma:20", 20); }
BENCHMARK(BM_refresh_positions_g5_ma20)->Arg(1'000);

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
