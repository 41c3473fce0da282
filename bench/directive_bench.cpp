// Directive front end: parse-cache hits on a short and a long key, a miss
// (parse and bind), canonical text of a bound tree and its warm-up.
// Evaluation over one million float64 rows: commands beside their kernels
// called directly, operators and averages beside BM_memcpy/8388608.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_frames.h"
#include "bench_util.h"
#include "compute/indicators/bands.h"
#include "compute/indicators/trend.h"
#include "compute/indicators/volatility.h"
#include "core/dataframe.h"
#include "directive/bind.h"
#include "directive/exec.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "directive/stringify.h"

namespace {

using namespace pelmo::directive;

// Times parse on a key it has already seen. The key length is reported beside the time, so short
// and long keys can be compared.
void cache_hit(benchmark::State& state, const std::string& key) {
  // Fills the cache before timing; without this call the first iteration would include a full
  // parse and bind.
  parser::parse(key);
  for (auto _ : state) {
    NodePtr t = parser::parse(key);
    benchmark::DoNotOptimize(t.get());
  }
  state.counters["key_bytes"] = static_cast<double>(key.size());
}

// The key is exactly 25 characters long, which the name records; keep the two in step when editing
// the text.
void BM_directive_cache_hit_25(benchmark::State& state) {
  cache_hit(state, "macd.signal:12,26,9@close");
}
BENCHMARK(BM_directive_cache_hit_25);

// Builds a valid expression of exactly 200 characters. Each added term is 12 long, so from the 5
// of "close" sixteen terms reach 197, and a seventeenth would pass 200.
std::string long_key() {
  std::string s = "close";
  while (s.size() + 12 <= 200) s += "+ema:10@high";
  // Pads the last 3 characters with spaces, which leaves the expression's terms whole.
  s.resize(200, ' ');
  return s;
}

void BM_directive_cache_hit_200(benchmark::State& state) { cache_hit(state, long_key()); }
BENCHMARK(BM_directive_cache_hit_200);

// Shared by the cases below, so their times refer to the same text: three arguments and a
// parenthesised sum as input.
const char* const kDirective = "macd.signal:12,26,9@(high+low)";

// Calls the two stages directly instead of parser::parse, so the work is repeated on every
// iteration and no cached tree is returned.
void BM_directive_miss_parse_bind(benchmark::State& state) {
  for (auto _ : state) {
    Node t = bind::bind_node(parser::parse_cst(kDirective));
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_directive_miss_parse_bind);

// The first stage alone; its time subtracted from BM_directive_miss_parse_bind leaves roughly the
// cost of binding.
void BM_directive_parse_cst(benchmark::State& state) {
  for (auto _ : state) {
    SyntaxNode t = parser::parse_cst(kDirective);
    benchmark::DoNotOptimize(&t);
  }
}
BENCHMARK(BM_directive_parse_cst);

// The tree is parsed once before the loop, so only the making of the text is timed.
void BM_directive_stringify(benchmark::State& state) {
  NodePtr t = parser::parse(kDirective);
  for (auto _ : state) {
    std::string s = stringify::stringify(*t);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_directive_stringify);

void BM_directive_lookback(benchmark::State& state) {
  NodePtr t = parser::parse(kDirective);
  for (auto _ : state) benchmark::DoNotOptimize(lookback::lookback(*t));
}
BENCHMARK(BM_directive_lookback);

// ---- evaluation over one million rows ----------------------------------------

namespace ind = pelmo::compute::indicators;
using pelmo::core::Column;
using pelmo::core::DataFrame;
using pelmo::core::RowVec;

constexpr std::size_t kRows = 1'000'000;

// One frame for all evaluation cases, built on first use; exec_directive and the kernel cases
// fetch it before their loops.
const DataFrame& bars() {
  static const DataFrame f = pelmo_bench::random_bars(kRows);
  return f;
}

// The name must be that of a float64 column, as the get_if result is used directly. The span owns
// nothing and relies on the static frame staying alive for the whole run.
std::span<const double> bar_col(const char* name) {
  return bars().column(name).get_if<pelmo::core::F64Col>()->values.view();
}

// Parses once and times only execute on the finished tree, so the gap to a matching kernel case is
// the cost of evaluation around the kernel, not of reading the text.
void exec_directive(benchmark::State& state, const char* text) {
  const DataFrame& f = bars();
  NodePtr t = parser::parse(text);
  pelmo_bench::warm_loop(state, [&] { return exec::execute(f, *t); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
}

void BM_exec_ema20(benchmark::State& state) { exec_directive(state, "ema:20"); }
BENCHMARK(BM_exec_ema20);
// The same average called directly on the close column. No item count is set, so compare it with
// BM_exec_ema20 by time, not by rate.
void BM_kernel_ema20(benchmark::State& state) {
  const auto c = bar_col("close");
  pelmo_bench::warm_loop(state, [&] { return ind::ma::ema(c, 20); });
}
BENCHMARK(BM_kernel_ema20);

void BM_exec_atr14(benchmark::State& state) { exec_directive(state, "atr:14"); }
BENCHMARK(BM_exec_atr14);
void BM_kernel_atr14(benchmark::State& state) {
  const auto h = bar_col("high"), l = bar_col("low"), c = bar_col("close");
  pelmo_bench::warm_loop(state, [&] { return ind::volatility::atr(h, l, c, 14); });
}
BENCHMARK(BM_kernel_atr14);

void BM_exec_boll_upper20(benchmark::State& state) { exec_directive(state, "boll.upper:20"); }
BENCHMARK(BM_exec_boll_upper20);
// Spells out the width 2.0 that the directive leaves to its default; the pair compares like with
// like only while the two agree.
void BM_kernel_boll_upper20(benchmark::State& state) {
  const auto c = bar_col("close");
  pelmo_bench::warm_loop(state, [&] { return ind::bands::boll_upper(c, 20, 2.0); });
}
BENCHMARK(BM_kernel_boll_upper20);

// The running windows: averages, sums and spreads over 20 rows.
void BM_exec_ma20(benchmark::State& state) { exec_directive(state, "ma:20"); }
BENCHMARK(BM_exec_ma20);
void BM_exec_sum20(benchmark::State& state) { exec_directive(state, "sum:20"); }
BENCHMARK(BM_exec_sum20);
void BM_exec_stddev20(benchmark::State& state) { exec_directive(state, "stddev:20"); }
BENCHMARK(BM_exec_stddev20);
void BM_exec_var20(benchmark::State& state) { exec_directive(state, "var:20"); }
BENCHMARK(BM_exec_var20);
void BM_exec_bbw20(benchmark::State& state) { exec_directive(state, "bbw:20"); }
BENCHMARK(BM_exec_bbw20);

void BM_exec_close_gt_open(benchmark::State& state) { exec_directive(state, "close>open"); }
BENCHMARK(BM_exec_close_gt_open);
// Two operators in a row: the difference forms an intermediate column that the division then
// reads.
void BM_exec_range_over_open(benchmark::State& state) { exec_directive(state, "(close-open)/open"); }
BENCHMARK(BM_exec_range_over_open);
// The sum of high and low must be finished before the average can start, so this adds one operator
// to the work of BM_exec_ema20.
void BM_exec_ema20_of_sum(benchmark::State& state) { exec_directive(state, "ema:20@(high+low)"); }
BENCHMARK(BM_exec_ema20_of_sum);
// The 7 after the length selects the MESA typed average, the same type number that the carried
// bench passes to ma_typed.
void BM_exec_mama(benchmark::State& state) { exec_directive(state, "ma:20,7"); }
BENCHMARK(BM_exec_mama);

}  // namespace
