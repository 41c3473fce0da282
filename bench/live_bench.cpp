// A live bar end to end, natively: one bar given as typed cells (what
// DataFrame.append(dict) reads from the dict), written into the frame, then
// ten cached directive columns brought up to date; on a range-index frame
// and on a five-minute frame fed one-minute bars, at 1e3 to 1e6 rows. The
// user's screen (adx and stoch.k in place of sar and tr) should cost about
// what the first one does, and a crossing as an eleventh column little.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/dataframe.h"
#include "core/tz.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/parser.h"
#include "stream/frame.h"
#include "stream/append.h"
#include "stream/fold.h"
#include "stream/refresh.h"

namespace {

using namespace pelmo;

constexpr std::int64_t kStart = 1'577'836'800'000'000'000;  // 2020-01-01
constexpr std::int64_t kMinute = 60'000'000'000;
// The ten columns of a typical live screen.
const std::vector<std::string> kDirectives = {"ema:20", "ma:20", "macd.signal", "atr:14", "boll.upper",
                                              "obv",    "sar",   "tr",          "rsi:14", "close > ema:50"};
// A user's screen: two composites in place of sar and tr.
const std::vector<std::string> kUserDirectives = {"ema:20",  "ma:20", "rsi:14",  "atr:14",  "macd.signal",
                                                  "boll.upper", "obv", "adx:14", "stoch.k", "close > ema:50"};
// The same with a crossing as an eleventh column.
std::vector<std::string> with_crossing() {
  std::vector<std::string> out = kUserDirectives;
  out.emplace_back("close // ema:20");
  return out;
}

core::DataFrame history(std::size_t n, bool dated) {
  core::RowVec<std::int64_t> ts(n);
  core::RowVec<double> o(n), h(n), l(n), c(n), v(n);
  double x = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    x += ((i * 7919) % 13 - 6.0) * 0.05;
    ts[i] = kStart + static_cast<std::int64_t>(i) * 5 * kMinute;
    o[i] = x - 0.1;
    h[i] = x + 0.4;
    l[i] = x - 0.4;
    c[i] = x;
    v[i] = 100.0 + static_cast<double>(i % 17);
  }
  std::optional<core::Index> index;
  if (dated) index = core::Index::datetime(std::move(ts), core::Tz::utc());
  return core::DataFrame({"open", "high", "low", "close", "volume"},
                         {core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                          core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                          core::Column::f64(std::move(v))},
                         std::move(index));
}

stream::PyDataFrame live_frame(std::size_t n, bool dated, const std::vector<std::string>& directives) {
  stream::PyDataFrame f{std::nullopt, std::nullopt, history(n, dated)};
  if (dated) f.tf = time::TfState{std::nullopt, std::nullopt, time::AggSpec::ohlcv(), *time::TimeFrame::from_label("5m")};
  for (const std::string& d : directives) stream::materialize_refresh(f, d);
  return f;
}

// The bar as DataFrame.append(dict) hands it over: one cell per data column
// in the frame's order, and the bar's label when the frame has its own.
struct Bar {
  std::array<core::RowCell, 5> cells;
  core::RowLabel label;
};

Bar make_bar(std::int64_t t, double x, bool dated) {
  Bar bar;
  bar.cells = {core::RowCell{x - 0.1}, core::RowCell{x + 0.4}, core::RowCell{x - 0.4}, core::RowCell{x},
               core::RowCell{120.0}};
  if (dated) bar.label = t;
  return bar;
}

void live_loop(benchmark::State& state, bool dated, const std::vector<std::string>& directives = kDirectives) {
  const auto n = static_cast<std::size_t>(state.range(0));
  stream::PyDataFrame f = live_frame(n, dated, directives);
  std::int64_t t = kStart + static_cast<std::int64_t>(n) * 5 * kMinute;
  std::int64_t i = 0;
  // One bar before the clock starts: the first append after the history
  // grows every column's buffer (a copy of all its rows, which a stream pays
  // once per doubling), and each column's plan is made.
  const Bar first = make_bar(t, 100.0, dated);
  stream::append_bar(f, first.cells, first.label, &stream::continue_cached_column, {});
  stream::refresh_computed(f);
  for (auto _ : state) {
    ++i;
    const Bar bar = make_bar(t + i * kMinute, 100.0 + static_cast<double>(i % 11) * 0.1, dated);
    stream::append_bar(f, bar.cells, bar.label, &stream::continue_cached_column, {});
    stream::refresh_computed(f);
  }
  benchmark::DoNotOptimize(f.frame.height());
}

void BM_live_bar_range(benchmark::State& state) { live_loop(state, false); }
void BM_live_bar_5m(benchmark::State& state) { live_loop(state, true); }
void BM_live_bar_user(benchmark::State& state) { live_loop(state, false, kUserDirectives); }
void BM_live_bar_user_crossing(benchmark::State& state) { live_loop(state, false, with_crossing()); }

}  // namespace

// Each iteration appends a bar: the frames grow by the iteration count.
BENCHMARK(BM_live_bar_range)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Iterations(pelmo_bench::iterations(20'000));
BENCHMARK(BM_live_bar_5m)->Arg(1'000)->Arg(100'000)->Iterations(pelmo_bench::iterations(20'000));
BENCHMARK(BM_live_bar_user)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(pelmo_bench::iterations(20'000));
BENCHMARK(BM_live_bar_user_crossing)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(pelmo_bench::iterations(20'000));
