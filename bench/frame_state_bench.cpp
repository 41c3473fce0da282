// The frame record's per-call costs: the stale guard (one pass over the
// cached-column records) and the visible view (the frame itself when
// unbounded, a slice of the window's rows when windowed).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "stream/frame.h"

using namespace pelmo;

namespace {

// 1e6 rows of five float64 columns plus `cached` current directive columns.
stream::PyDataFrame live_frame(std::optional<stream::WindowPair> window, std::size_t cached) {
  constexpr std::size_t kRows = 1'000'000;
  std::vector<std::string> names = {"open", "high", "low", "close", "volume"};
  std::vector<core::Column> cols(names.size(), core::Column::f64(core::RowVec<double>(kRows, 1.0)));
  core::DataFrame f(names, cols);
  for (std::size_t i = 0; i < cached; ++i) {
    const std::string name = "ema:" + std::to_string(i + 2);
    f.set_column(name, cols[3]);
    f.computed_mut().emplace(name, core::ComputedMeta{core::RowVec<double>{1.0}, i + 1, kRows, 0, nullptr});
  }
  return stream::PyDataFrame{window, std::nullopt, std::move(f)};
}

// Arg: number of cached directive columns.
void BM_frame_require_fresh(benchmark::State& state) {
  const auto df = live_frame(std::nullopt, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    df.require_fresh();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_frame_require_fresh)->Arg(0)->Arg(8)->Arg(64);

// Arg 0: unbounded (no copy); otherwise the window's visible rows.
void BM_frame_visible_frame(benchmark::State& state) {
  const auto visible = static_cast<std::size_t>(state.range(0));
  std::optional<stream::WindowPair> window;
  if (visible > 0) window = stream::WindowPair{visible, visible + 100};
  const auto df = live_frame(window, 0);
  for (auto _ : state) {
    const stream::VisibleFrame view = df.visible_frame();
    benchmark::DoNotOptimize(view->height());
  }
}
BENCHMARK(BM_frame_visible_frame)->Arg(0)->Arg(100)->Arg(10'000);

}  // namespace
