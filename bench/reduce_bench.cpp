// Column reductions over 1e6 float64 rows (every 7th missing): the fused
// correlation matrix of five columns (missing the same rows, and missing
// different rows) beside the pairwise statistic it replaces, and the radix
// selection behind median, quantile and describe. Compare "ns_per_cell" with
// BM_memcpy of the same run (8 MiB per column).
#include <benchmark/benchmark.h>

#include <cmath>
#include <span>
#include <vector>

#include "core/column.h"
#include "core/column/reduce.h"
#include "core/stats.h"

#include "bench_util.h"

using namespace pelmo;

namespace {

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kCols = 5;

// Column c misses every 7th row, at offset 3 (same_rows) or 3 + c.
const std::vector<core::RowVec<double>>& columns(bool same_rows) {
  static std::vector<core::RowVec<double>> cols[2];
  auto& out = cols[same_rows ? 1 : 0];
  if (out.empty()) {
    for (std::size_t c = 0; c < kCols; ++c) {
      core::RowVec<double> v(kRows);
      const std::size_t off = same_rows ? 3 : 3 + c;
      for (std::size_t i = 0; i < kRows; ++i)
        v[i] = i % 7 == off % 7 ? std::nan("") : std::fmod(static_cast<double>(i * (c + 3)) * 0.618033988749895, 1.0);
      out.push_back(std::move(v));
    }
  }
  return out;
}

void per_cell(benchmark::State& state, std::size_t cells) {
  state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(state.iterations() * cells),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_pair_matrix(benchmark::State& state) {
  const auto& cols = columns(state.range(0) != 0);
  const std::vector<std::span<const double>> views(cols.begin(), cols.end());
  pelmo_bench::warm_loop(state, [&] { return core::reduce::pair_matrix(views, core::reduce::PairStat::Corr); });
  per_cell(state, kRows * kCols);
}
BENCHMARK(BM_pair_matrix)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The pairwise path: stats::corr over every pair of columns.
void BM_pair_matrix_pairwise(benchmark::State& state) {
  const auto& cols = columns(state.range(0) != 0);
  pelmo_bench::warm_loop(state, [&] {
    double s = 0;
    for (std::size_t j = 0; j < kCols; ++j)
      for (std::size_t i = j; i < kCols; ++i) s += core::stats::corr(cols[j], cols[i]);
    return s;
  });
  per_cell(state, kRows * kCols);
}
BENCHMARK(BM_pair_matrix_pairwise)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_column_median(benchmark::State& state) {
  const core::Column c = core::Column::f64(columns(true)[0]);
  pelmo_bench::warm_loop(state, [&] { return core::reduce::median(c); });
}
BENCHMARK(BM_column_median)->Unit(benchmark::kMillisecond);

void BM_column_describe(benchmark::State& state) {
  const core::Column c = core::Column::f64(columns(true)[0]);
  pelmo_bench::warm_loop(state, [&] { return core::reduce::describe(c); });
}
BENCHMARK(BM_column_describe)->Unit(benchmark::kMillisecond);

void BM_column_view_sum(benchmark::State& state) {
  const core::Column c = core::Column::f64(columns(true)[0]);
  pelmo_bench::warm_loop(state, [&] { return core::reduce::view_sum(c); });
}
BENCHMARK(BM_column_view_sum)->Unit(benchmark::kMillisecond);

void BM_column_moments(benchmark::State& state) {
  const core::Column c = core::Column::f64(columns(true)[0]);
  pelmo_bench::warm_loop(state, [&] { return core::reduce::moments(c).m2; });
}
BENCHMARK(BM_column_moments)->Unit(benchmark::kMillisecond);

}  // namespace
