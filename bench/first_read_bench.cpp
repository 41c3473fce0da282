// The first read of a recursive indicator over 1e6 rows (values and the saved
// state from one pass of the kernel) beside the kernel's plain batch; and of
// commands whose state is a run (increase, repeat) or a period's part
// (mavp over a column of periods, each bar picking one of 2 to 8 in turn)
// beside their plain batch.
#include <benchmark/benchmark.h>

#include "bench_frames.h"
#include "bench_util.h"
#include "compute/indicators/bands.h"
#include "compute/indicators/directional.h"
#include "compute/indicators/hilbert.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/volume.h"
#include "core/dataframe.h"
#include "directive/exec.h"
#include "directive/parser.h"
#include "stream/refresh.h"

namespace {

namespace ind = pelmo::compute::indicators;
using pelmo::core::DataFrame;

// Sets the size of the shared frame and the item count in timed, which have to agree for the row
// rate to be right.
constexpr std::size_t kRows = 1'000'000;

// Built once and never changed; first_read works on a copy, so every case starts from the same
// bars.
const DataFrame& big() {
  static const DataFrame f = pelmo_bench::random_bars(kRows, 11);
  return f;
}

// For float64 columns only, since the get_if result is used unchecked. The span points into the
// static frame and stays usable after the return.
std::span<const double> col(const char* name) { return big().column(name).get_if<pelmo::core::F64Col>()->values.view(); }

// Common loop of the three kinds of case here: first reads, plain batches and direct kernels. All
// use the same cold_loop and the same item count, so their figures can be set side by side.
template <class F>
void timed(benchmark::State& state, F&& f) {
  // Builds the frame before timing. The callables below call big() themselves, so without this
  // line the first timed call could include generating a million bars.
  big();
  pelmo_bench::cold_loop(state, f);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

void first_read(benchmark::State& state, const char* directive) {
  timed(state, [&] {
    // A fresh copy for every call, so no refresh from an earlier iteration can be present and each
    // one is a first read. The copy lies inside the timed callable and is part of the reported
    // time.
    DataFrame f = big();
    // Only the column is returned; the rest of the refresh result and the copied frame are
    // released within the same call.
    return pelmo::stream::materialize_refresh(f, false, directive).column;
  });
}

// The plain batch of a directive (its tree parsed once).
void plain(benchmark::State& state, const char* directive) {
  // Parsed outside the loop, whereas first_read hands over the text on every call, so any handling
  // of the text counts there and not here.
  const auto tree = pelmo::directive::parser::parse(directive);
  timed(state, [&] { return pelmo::directive::exec::execute(big(), *tree); });
}

// Each first_read case has a partner on the same directive or the matching kernel; the difference
// between the two is the extra cost of a first read over a batch.
void BM_first_read_macdext_signal(benchmark::State& state) { first_read(state, "macdext.signal:12,1,26,1,9,1"); }
void BM_first_read_plain_macdext_signal(benchmark::State& state) { plain(state, "macdext.signal:12,1,26,1,9,1"); }
void BM_first_read_stoch_d(benchmark::State& state) { first_read(state, "stoch.d:5,3,1,3,1"); }
void BM_first_read_plain_stoch_d(benchmark::State& state) { plain(state, "stoch.d:5,3,1,3,1"); }

void BM_first_read_crsi(benchmark::State& state) { first_read(state, "crsi"); }
void BM_first_read_plain_crsi(benchmark::State& state) { plain(state, "crsi"); }
void BM_first_read_ht_trendmode(benchmark::State& state) { first_read(state, "ht_trendmode"); }
void BM_first_read_plain_ht_trendmode(benchmark::State& state) { plain(state, "ht_trendmode"); }
void BM_first_read_kama(benchmark::State& state) { first_read(state, "kama:10"); }
void BM_first_read_plain_kama(benchmark::State& state) { plain(state, "kama:10"); }

// The recursive average sits beneath a comparison here, so the directive's result is not itself
// the recursive value.
void BM_first_read_close_gt_ema50(benchmark::State& state) { first_read(state, "close > ema:50"); }
void BM_first_read_plain_close_gt_ema50(benchmark::State& state) { plain(state, "close > ema:50"); }
// Takes two input columns, with close first and open second; the plain case uses the same order.
void BM_first_read_correl(benchmark::State& state) { first_read(state, "correl:10@close,open"); }
void BM_first_read_plain_correl(benchmark::State& state) { plain(state, "correl:10@close,open"); }

void BM_first_read_rsi14(benchmark::State& state) { first_read(state, "rsi:14"); }
// Calls the kernel without any directive. The column lookup is inside the timed callable, but it
// happens once per call, not once per row.
void BM_first_read_kernel_rsi14(benchmark::State& state) {
  timed(state, [&] { return ind::oscillators::rsi(col("close"), 14); });
}
void BM_first_read_macd_signal(benchmark::State& state) { first_read(state, "macd.signal"); }
// The directive gives no arguments, so 12, 26 and 9 here must equal the command's defaults; if
// those change, this call has to follow or the pair stops measuring the same work.
void BM_first_read_kernel_macd_signal(benchmark::State& state) {
  timed(state, [&] { return ind::macd::macd_signal(col("close"), 12, 26, 9); });
}
void BM_first_read_sar(benchmark::State& state) { first_read(state, "sar"); }
// As with macd.signal, 0.02 and 0.2 stand for arguments the directive leaves out.
void BM_first_read_kernel_sar(benchmark::State& state) {
  timed(state, [&] { return ind::sar::sar(col("high"), col("low"), 0.02, 0.2); });
}
void BM_first_read_adx14(benchmark::State& state) { first_read(state, "adx:14"); }
void BM_first_read_kernel_adx14(benchmark::State& state) {
  timed(state, [&] { return ind::directional::adx(col("high"), col("low"), col("close"), 14); });
}

void BM_first_read_mama(benchmark::State& state) { first_read(state, "mama"); }
// The close column, false, 0.5 and 0.05 spell out what the bare mama directive implies, and they
// match the mama pair of the carried bench.
void BM_first_read_kernel_mama(benchmark::State& state) {
  timed(state, [&] { return ind::hilbert::mama_line(col("close"), false, 0.5, 0.05); });
}

void BM_first_read_boll_upper(benchmark::State& state) { first_read(state, "boll.upper"); }
// Both the window 20 and the width 2.0 are defaults on the directive side, so both have to be kept
// in step.
void BM_first_read_kernel_boll_upper(benchmark::State& state) {
  timed(state, [&] { return ind::bands::boll_upper(col("close"), 20, 2.0); });
}
void BM_first_read_bbw(benchmark::State& state) { first_read(state, "bbw:20"); }
void BM_first_read_kernel_bbw(benchmark::State& state) {
  timed(state, [&] { return ind::bands::bbw(col("close"), 20); });
}
void BM_first_read_obv(benchmark::State& state) { first_read(state, "obv"); }
void BM_first_read_kernel_obv(benchmark::State& state) {
  timed(state, [&] { return ind::volume::obv(col("close"), col("volume")); });
}
void BM_first_read_tema(benchmark::State& state) { first_read(state, "tema:20"); }
void BM_first_read_kernel_tema(benchmark::State& state) {
  timed(state, [&] { return ind::cascade::tema(col("close"), 20); });
}
void BM_first_read_natr(benchmark::State& state) { first_read(state, "natr:14"); }
void BM_first_read_kernel_natr(benchmark::State& state) {
  timed(state, [&] { return ind::volatility::natr(col("high"), col("low"), col("close"), 14); });
}
void BM_first_read_ad(benchmark::State& state) { first_read(state, "ad"); }
// Reads four columns, more than any other kernel case here, so more of its time goes on reading
// input.
void BM_first_read_kernel_ad(benchmark::State& state) {
  timed(state, [&] { return ind::volume::ad(col("high"), col("low"), col("close"), col("volume")); });
}

void BM_first_read_increase(benchmark::State& state) { first_read(state, "increase:3"); }
void BM_first_read_plain_increase(benchmark::State& state) { plain(state, "increase:3"); }
// The comparison close>open is evaluated first, and the run is then counted over its outcome, so
// this pair includes an operator that increase:3 does not.
void BM_first_read_repeat(benchmark::State& state) { first_read(state, "repeat:3@(close>open)"); }
void BM_first_read_plain_repeat(benchmark::State& state) { plain(state, "repeat:3@(close>open)"); }
// The second input turns volume into a period: a volume of 1024 gives (1024 - 1000) / 12 = 2 and
// 1096 gives 8, the two bounds in the arguments. The formula depends on how random_bars lays out
// volume, so a change there changes the periods.
void BM_first_read_mavp_periods(benchmark::State& state) { first_read(state, "mavp:2,8@close,((volume-1000)/12)"); }
void BM_first_read_plain_mavp_periods(benchmark::State& state) { plain(state, "mavp:2,8@close,((volume-1000)/12)"); }
// Differs from BM_first_read_mavp_periods only in the third argument, 1, so the two pairs show
// what that choice of average costs on the same prices and periods.
void BM_first_read_mavp_periods_ema(benchmark::State& state) {
  first_read(state, "mavp:2,8,1@close,((volume-1000)/12)");
}
void BM_first_read_plain_mavp_periods_ema(benchmark::State& state) {
  plain(state, "mavp:2,8,1@close,((volume-1000)/12)");
}

// Each first read is registered directly before its partner, so the two rows stand next to each
// other in the report; add new cases in pairs to keep that.
BENCHMARK(BM_first_read_macdext_signal);
BENCHMARK(BM_first_read_plain_macdext_signal);
BENCHMARK(BM_first_read_stoch_d);
BENCHMARK(BM_first_read_plain_stoch_d);
BENCHMARK(BM_first_read_crsi);
BENCHMARK(BM_first_read_plain_crsi);
BENCHMARK(BM_first_read_ht_trendmode);
BENCHMARK(BM_first_read_plain_ht_trendmode);
BENCHMARK(BM_first_read_kama);
BENCHMARK(BM_first_read_plain_kama);
BENCHMARK(BM_first_read_close_gt_ema50);
BENCHMARK(BM_first_read_plain_close_gt_ema50);
BENCHMARK(BM_first_read_correl);
BENCHMARK(BM_first_read_plain_correl);
BENCHMARK(BM_first_read_rsi14);
BENCHMARK(BM_first_read_kernel_rsi14);
BENCHMARK(BM_first_read_macd_signal);
BENCHMARK(BM_first_read_kernel_macd_signal);
BENCHMARK(BM_first_read_sar);
BENCHMARK(BM_first_read_kernel_sar);
BENCHMARK(BM_first_read_adx14);
BENCHMARK(BM_first_read_kernel_adx14);
BENCHMARK(BM_first_read_mama);
BENCHMARK(BM_first_read_kernel_mama);
BENCHMARK(BM_first_read_boll_upper);
BENCHMARK(BM_first_read_kernel_boll_upper);
BENCHMARK(BM_first_read_bbw);
BENCHMARK(BM_first_read_kernel_bbw);
BENCHMARK(BM_first_read_obv);
BENCHMARK(BM_first_read_kernel_obv);
BENCHMARK(BM_first_read_tema);
BENCHMARK(BM_first_read_kernel_tema);
BENCHMARK(BM_first_read_natr);
BENCHMARK(BM_first_read_kernel_natr);
BENCHMARK(BM_first_read_ad);
BENCHMARK(BM_first_read_kernel_ad);
BENCHMARK(BM_first_read_increase);
BENCHMARK(BM_first_read_plain_increase);
BENCHMARK(BM_first_read_repeat);
BENCHMARK(BM_first_read_plain_repeat);
BENCHMARK(BM_first_read_mavp_periods);
BENCHMARK(BM_first_read_plain_mavp_periods);
BENCHMARK(BM_first_read_mavp_periods_ema);
BENCHMARK(BM_first_read_plain_mavp_periods_ema);

}  // namespace
