// Frame-wide helpers over a 1e6 x 5 float64 frame: comparison with a scalar,
// where with a scalar fill, forward fill and the correlation matrix, as the
// frame runs them (the scalar already typed for each column). Compare the
// "ns_per_cell" counters with BM_memcpy of the same run (8 MiB per column).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/column/ops.h"
#include "core/column/transform.h"
#include "core/stats.h"
#include "stream/ops.h"

#include "bench_util.h"

using namespace pelmo;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kCols = 5;

// Every 7th cell missing, values in [0, 1).
const stream::PyDataFrame& frame() {
  // Built on the first call and shared read-only by the benchmarks below; each takes its reference
  // before its loop, so the build is not timed.
  static const stream::PyDataFrame f = [] {
    std::vector<std::string> names;
    std::vector<core::Column> cols;
    for (std::size_t c = 0; c < kCols; ++c) {
      core::RowVec<double> v(kRows);
      for (std::size_t i = 0; i < kRows; ++i) {
        // Rows 3, 10, 17 and so on are missing in all columns alike. The factor c + 3 gives each
        // column its own sequence: row 1 holds about 0.854 in column 0 (the fraction of 3 * 0.618)
        // and 0.472 in column 1.
        v[i] = i % 7 == 3 ? std::nan("") : std::fmod(static_cast<double>(i * (c + 3)) * 0.618033988749895, 1.0);
      }
      names.push_back("c" + std::to_string(c));
      cols.push_back(core::Column::f64(std::move(v)));
    }
    return stream::PyDataFrame{std::nullopt, std::nullopt, core::DataFrame(names, std::move(cols))};
  }();
  return f;
}

void per_cell(benchmark::State& state) {
  // An inverted rate is elapsed seconds divided by cells, so this must run after the loop, when
  // iterations() is final. An iteration of 10 ms over 5e6 cells shows as 2 ns.
  state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows * kCols),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_frame_compare_scalar(benchmark::State& state) {
  const auto& f = frame();
  pelmo_bench::warm_loop(state, [&] {
    const stream::VisibleFrame v = f.visible_frame();
    std::vector<core::Column> out;
    for (const core::Column& c : v->columns()) {
      // Dereferenced without a check, which relies on every column of frame() being made by
      // Column::f64.
      const auto values = c.get_if<core::F64Col>()->values.view();
      out.push_back(core::Column::bool_(core::column::compare_f64_value(values, 0.5, core::CompareOp::Eq)));
    }
    return stream::frame_ops::result_frame(f, *v, std::move(out));
  });
  per_cell(state);
}
BENCHMARK(BM_frame_compare_scalar)->Unit(benchmark::kMillisecond);

void BM_frame_where_scalar_fill(benchmark::State& state) {
  const auto& f = frame();
  core::RowVec<std::uint8_t> keep(kRows);
  // Rows 0, 3, 6 and so on get 0, the rest 1. Row 3 is therefore both missing and masked out,
  // while row 10 is missing but kept.
  for (std::size_t i = 0; i < kRows; ++i) keep[i] = i % 3 != 0;
  pelmo_bench::warm_loop(state, [&] {
    const stream::VisibleFrame v = f.visible_frame();
    std::vector<core::Column> out;
    for (const core::Column& c : v->columns()) {
      // A full column of zeros is allocated per column in each iteration, so that cost is part of
      // the figure.
      const core::Column fill = core::Column::f64(core::RowVec<double>(c.len(), 0.0));
      out.push_back(core::select(c, keep, fill, stream::frame_ops::where_dtype(c.dtype(), core::DType::F64)));
    }
    return stream::frame_ops::result_frame(f, *v, std::move(out));
  });
  per_cell(state);
}
BENCHMARK(BM_frame_where_scalar_fill)->Unit(benchmark::kMillisecond);

void BM_frame_fill_dir(benchmark::State& state) {
  const auto& f = frame();
  // Each gap is one row long and row 0 is present, so a forward fill finds a value directly above
  // every missing cell.
  pelmo_bench::warm_loop(state, [&] { return f.fill_dir(true); });
  per_cell(state);
}
BENCHMARK(BM_frame_fill_dir)->Unit(benchmark::kMillisecond);

void BM_frame_corr_cov(benchmark::State& state) {
  const auto& f = frame();
  pelmo_bench::warm_loop(state, [&] { return f.corr_cov(&core::stats::corr); });
  per_cell(state);
}
BENCHMARK(BM_frame_corr_cov)->Unit(benchmark::kMillisecond);

void BM_frame_mask_na(benchmark::State& state) {
  const auto& f = frame();
  pelmo_bench::warm_loop(state, [&] { return f.mask_na(true); });
  per_cell(state);
}
BENCHMARK(BM_frame_mask_na)->Unit(benchmark::kMillisecond);

}  // namespace
