// Frame growth and export: appending single bars (the live-bar loop) and the
// row-major matrix export, with a memcpy of the same bytes as the baseline.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dataframe.h"

using namespace pelmo::core;

namespace {

const std::vector<std::string> kNames = {"open", "high", "low", "close", "volume"};

DataFrame bar_frame(double x, bool datetime, std::int64_t t) {
  std::vector<Column> cols;
  for (std::size_t c = 0; c < kNames.size(); ++c) cols.push_back(Column::f64({x + static_cast<double>(c)}));
  if (datetime) return DataFrame(kNames, std::move(cols), Index::datetime({t}, Tz::utc()));
  return DataFrame(kNames, std::move(cols));
}

DataFrame empty_frame(bool datetime) {
  std::vector<Column> cols(kNames.size(), Column::f64({}));
  if (datetime) return DataFrame(kNames, std::move(cols), Index::datetime({}, Tz::utc()));
  return DataFrame(kNames, std::move(cols));
}

// Appends 1e5 one-row frames to a 5-column float64 frame. Arg 0: range
// index; arg 1: datetime index. The bar is built once; "ns per row" is the
// append alone.
void BM_frame_append_row(benchmark::State& state) {
  const bool datetime = state.range(0) == 1;
  constexpr std::size_t kRows = 100'000;
  const DataFrame bar = bar_frame(1.0, datetime, 1'700'000'000'000'000'000);
  for (auto _ : state) {
    DataFrame f = empty_frame(datetime);
    for (std::size_t i = 0; i < kRows; ++i) f.append(bar);
    benchmark::DoNotOptimize(f.height());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_frame_append_row)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The live-bar loop: before every append a reader takes the close column and
// the index (as a Series would), so the frame's buffers are always shared
// when it grows.
void BM_frame_append_row_while_read(benchmark::State& state) {
  constexpr std::size_t kRows = 100'000;
  const DataFrame bar = bar_frame(1.0, true, 1'700'000'000'000'000'000);
  for (auto _ : state) {
    DataFrame f = empty_frame(true);
    Column held;
    std::shared_ptr<const Index> held_index;
    for (std::size_t i = 0; i < kRows; ++i) {
      held = f.column("close");
      held_index = f.index_shared();
      f.append(bar);
    }
    benchmark::DoNotOptimize(held.len());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
}
BENCHMARK(BM_frame_append_row_while_read)->Unit(benchmark::kMillisecond);

// The live-bar loop with a cached directive column: a reader holds the
// cached column, the close column and the index; each bar (which lacks the
// cached column, so it is appended by name and the column padded) is followed
// by the refresh of its one new row and of the saved state. Arg: rows; a flat
// ns_per_row across the sizes shows that a bar costs O(columns), not O(rows).
void BM_frame_live_bar_refresh(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const DataFrame bar = bar_frame(1.0, true, 1'700'000'000'000'000'000);
  const Column tail = Column::f64({2.0});
  for (auto _ : state) {
    DataFrame f = empty_frame(true);
    f.set_column("ma:5", Column::f64({}));
    f.computed_mut()["ma:5"] = ComputedMeta{RowVec<double>{0.0, 0.0}, 4, 0, 0, nullptr};
    Column held, held_close;
    std::shared_ptr<const Index> held_index;
    for (std::size_t i = 0; i < rows; ++i) {
      held = f.column("ma:5");
      held_close = f.column("close");
      held_index = f.index_shared();
      const std::size_t h = f.height();
      f.append(bar);
      f.update_computed_tail("ma:5", h, tail);
      auto& st = *f.computed_mut().find("ma:5")->second.resume_state;
      st[0] += 1.0;
      st[1] = static_cast<double>(h);
    }
    benchmark::DoNotOptimize(held.len());
    if (f.has_stale_computed()) state.SkipWithError("record left stale");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows), benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_frame_live_bar_refresh)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

constexpr std::size_t kExportRows = 1'000'000;

DataFrame export_frame() {
  std::vector<Column> cols;
  for (std::size_t c = 0; c < kNames.size(); ++c) {
    RowVec<double> v(kExportRows);
    for (std::size_t r = 0; r < kExportRows; ++r) v[r] = static_cast<double>(r * 5 + c);
    cols.push_back(Column::f64(std::move(v)));
  }
  return DataFrame(kNames, std::move(cols));
}

// Row-major float64 matrix of a 1e6 x 5 frame (40 MB written).
void BM_frame_to_row_major_f64(benchmark::State& state) {
  const DataFrame f = export_frame();
  for (auto _ : state) {
    RowMajor<double> m = f.to_row_major_f64();
    benchmark::DoNotOptimize(m.data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportRows * kNames.size() * 8));
}
BENCHMARK(BM_frame_to_row_major_f64)->Unit(benchmark::kMillisecond);

// Baseline for the export: allocating and copying the same 40 MB.
void BM_frame_row_major_memcpy_baseline(benchmark::State& state) {
  const std::size_t n = kExportRows * kNames.size();
  std::vector<double> src(n, 1.0);
  for (auto _ : state) {
    std::vector<double> dst(n);
    std::memcpy(dst.data(), src.data(), n * sizeof(double));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * 8));
}
BENCHMARK(BM_frame_row_major_memcpy_baseline)->Unit(benchmark::kMillisecond);

}  // namespace
