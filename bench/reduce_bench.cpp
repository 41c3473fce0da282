// Column reductions over 1e6 float64 rows (every 7th missing): the fused
// correlation matrix of five columns (missing the same rows, and missing
// different rows) beside the pairwise statistic it replaces, and the radix
// selection behind median, quantile and describe. Compare "ns_per_cell" with
// BM_memcpy of the same run (8 MiB per column). The covariance and
// correlation matrices of 50 to 400 columns.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <span>
#include <utility>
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

// Wide matrices: k columns of 1.6e8 / k^2 rows (the same pairs times rows at
// every k: 100 x 16,000 and 400 x 1,000; a sixteenth of that in a quick run),
// none missing (one group of k columns) or each missing every 97th row at an
// offset of its own (column c + 97 as column c: 97 groups at most, most pairs
// across two groups). "ns_per_pair_row" should hold as k grows.
// Arguments: k, whether rows are missing, 1 for corr and 0 for cov.
const std::vector<core::RowVec<double>>& wide_columns(std::size_t k, bool missing) {
  static std::map<std::pair<std::size_t, bool>, std::vector<core::RowVec<double>>> cache;
  auto& out = cache[{k, missing}];
  if (out.empty()) {
    const std::size_t rows = (pelmo_bench::quick_run() ? 10'000'000 : 160'000'000) / (k * k);
    for (std::size_t c = 0; c < k; ++c) {
      core::RowVec<double> v(rows);
      for (std::size_t i = 0; i < rows; ++i)
        v[i] = missing && (i + c * 13) % 97 == 0
                   ? std::nan("")
                   : 100.0 + std::fmod(static_cast<double>(i * (c + 3)) * 0.618033988749895, 1.0);
      out.push_back(std::move(v));
    }
  }
  return out;
}

void BM_pair_matrix_wide(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  const auto& cols = wide_columns(k, state.range(1) != 0);
  const std::vector<std::span<const double>> views(cols.begin(), cols.end());
  const auto stat = state.range(2) != 0 ? core::reduce::PairStat::Corr : core::reduce::PairStat::Cov;
  pelmo_bench::warm_loop(state, [&] { return core::reduce::pair_matrix(views, stat); });
  state.counters["ns_per_pair_row"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(k * (k + 1) / 2 * cols[0].size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_pair_matrix_wide)
    ->ArgsProduct({{50, 100, 200, 400}, {0, 1}, {1, 0}})
    ->ArgNames({"cols", "missing", "corr"})
    ->Unit(benchmark::kMillisecond);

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
