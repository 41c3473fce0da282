// mavp over a wide range, natively: one bar appended to a frame windowed to
// one row (its margin max_lookback=[text]) and the column brought up to
// date, beside the same bar on a frame without a window of the same rows;
// ranges 1000, 4000, 16000 and 65533, every average with a period (the
// double, triple and T3 cascades up to 16000). The bars pick three periods of the
// range in runs. A windowed bar steps each started period once (the
// simple, weighted and triangular ones by their stand alone): its cost
// grows with the range, not with its square.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/dataframe.h"
#include "directive/lookback.h"
#include "directive/parser.h"
#include "stream/append.h"
#include "stream/fold.h"
#include "stream/frame.h"
#include "stream/refresh.h"

namespace {

using namespace pelmo;

// Bar i's close and the period it picks: three of the range, in runs of 7.
double close_at(std::size_t i) { return 100.0 + static_cast<double>((i * 7919) % 13) * 0.05; }
double period_at(std::size_t i, std::uint64_t hi) {
  const std::array<double, 3> picks{3.0, static_cast<double>(hi / 2), static_cast<double>(hi)};
  return picks[(i / 7) % 3];
}

core::DataFrame history(std::size_t n, std::uint64_t hi) {
  core::RowVec<double> c(n), p(n);
  for (std::size_t i = 0; i < n; ++i) {
    c[i] = close_at(i);
    p[i] = period_at(i, hi);
  }
  return core::DataFrame({"close", "per"}, {core::Column::f64(std::move(c)), core::Column::f64(std::move(p))});
}

void mavp_bar(benchmark::State& state, bool windowed) {
  const auto hi = pelmo_bench::quick_run() ? std::min<std::uint64_t>(300, state.range(0)) : state.range(0);
  const std::string text = "mavp:2," + std::to_string(hi) + "," + std::to_string(state.range(1)) + "@close,per";
  const std::size_t margin = directive::lookback::indicator_lookback(*directive::parser::parse(text));
  const std::size_t kept = 1 + margin;
  stream::PyDataFrame f{std::nullopt, std::nullopt, history(kept, hi)};
  if (windowed) f.window = stream::WindowPair{1, kept};
  stream::materialize_refresh(f, text);
  const stream::RefreshAll refresh = [](stream::PyDataFrame& g) { stream::refresh_computed(g); };
  std::size_t i = kept;
  const auto bar = [&] {
    const std::array<core::RowCell, 2> cells{core::RowCell{close_at(i)}, core::RowCell{period_at(i, hi)}};
    ++i;
    stream::append_bar(f, cells, core::RowLabel{}, &stream::continue_cached_column, refresh);
    return stream::materialize_refresh(f, text).column.len();
  };
  bar();  // each column's plan made
  for (auto _ : state) benchmark::DoNotOptimize(bar());
}

void BM_mavp_windowed_bar(benchmark::State& state) { mavp_bar(state, true); }
void BM_mavp_plain_bar(benchmark::State& state) { mavp_bar(state, false); }

void ranges(benchmark::internal::Benchmark* b) {
  for (std::int64_t hi : {1'000, 4'000, 16'000, 65'533})
    for (std::int64_t code : {0, 1, 2, 3, 4, 5, 6, 8})
      // The cascades' first reads over 65,533 periods take 15 to 80 s.
      if (hi < 65'533 || code < 3 || code == 5 || code == 6) b->Args({hi, code});
  b->Iterations(pelmo_bench::iterations(40));
}

BENCHMARK(BM_mavp_windowed_bar)->Apply(ranges);
BENCHMARK(BM_mavp_plain_bar)->Apply(ranges);

}  // namespace
