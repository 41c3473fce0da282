// Counting, grouping, de-duplication, top-n selection and the label sort over
// 1e6 rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/column/count.h"
#include "core/column/distinct.h"
#include "core/column/order.h"
#include "core/column/transform.h"
#include "core/index.h"

using namespace pelmo::core;

namespace {

// Shared by the data makers, by the key case and by set_bytes, so the reported rate follows if it
// changes.
constexpr std::size_t kRows = 1'000'000;

// Charges 8 bytes per row whatever the case reads; for the three-column key case the rate is
// therefore a row rate in disguise, not the bytes of its texts and numbers.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows * 8));
}

// Values 0 to 999, each on about 1000 rows: few groups with many members.
Column few_i64() {
  std::mt19937_64 rng(3);
  RowVec<std::int64_t> v(kRows);
  for (auto& x : v) x = static_cast<std::int64_t>(rng() % 1000);
  return Column::i64(std::move(v));
}

// Normal draws that are practically all different, so grouping meets about as many groups as rows,
// the opposite extreme to few_i64.
Column distinct_f64() {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> g;
  RowVec<double> v(kRows);
  for (auto& x : v) x = g(rng);
  return Column::f64(std::move(v));
}

void BM_count_values_i64_1e3(benchmark::State& state) {
  const Column c = few_i64();
  for (auto _ : state) benchmark::DoNotOptimize(count_values(c));
  set_bytes(state);
}
BENCHMARK(BM_count_values_i64_1e3)->Unit(benchmark::kMillisecond);

void BM_group_records_f64_distinct(benchmark::State& state) {
  const Column c = distinct_f64();
  for (auto _ : state) benchmark::DoNotOptimize(group_records(c));
  set_bytes(state);
}
BENCHMARK(BM_group_records_f64_distinct)->Unit(benchmark::kMillisecond);

void BM_duplicated_i64_1e3(benchmark::State& state) {
  const Column c = few_i64();
  for (auto _ : state) benchmark::DoNotOptimize(duplicated(c, false));
  set_bytes(state);
}
BENCHMARK(BM_duplicated_i64_1e3)->Unit(benchmark::kMillisecond);

// Sorts the same column that BM_top_rows_10 selects from, so the two times show what picking ten
// rows saves over a full sort.
void BM_argsort_f64_normal(benchmark::State& state) {
  const Column c = distinct_f64();
  for (auto _ : state) benchmark::DoNotOptimize(argsort(c, true));
  set_bytes(state);
}
BENCHMARK(BM_argsort_f64_normal)->Unit(benchmark::kMillisecond);

void BM_top_rows_10(benchmark::State& state) {
  const Column c = distinct_f64();
  for (auto _ : state) benchmark::DoNotOptimize(top_rows(c, 10, false));
  set_bytes(state);
}
BENCHMARK(BM_top_rows_10)->Unit(benchmark::kMillisecond);

void BM_index_argsort_shuffled(benchmark::State& state) {
  std::mt19937_64 rng(9);
  RowVec<std::int64_t> v(kRows);
  for (std::size_t i = 0; i < kRows; ++i) v[i] = static_cast<std::int64_t>(i);
  // The labels are 0 to 999,999 in order before this; shuffling keeps them unique but stops the
  // sort from meeting input that is already ordered.
  std::shuffle(v.begin(), v.end(), rng);
  const Index ix = Index::ints(std::move(v));
  for (auto _ : state) benchmark::DoNotOptimize(ix.argsort(true));
  set_bytes(state);
}
BENCHMARK(BM_index_argsort_shuffled)->Unit(benchmark::kMillisecond);

void BM_row_keys_3_columns(benchmark::State& state) {
  std::mt19937_64 rng(11);
  RowVec<std::int64_t> a(kRows);
  RowVec<double> b(kRows);
  std::vector<std::string> s(kRows);
  // The three parts allow 1000 x 100 x 100 = 10 million combinations, so among a million rows
  // roughly 48,000 repeat an earlier key. Most rows are unique, but the duplicate path is still
  // taken.
  for (std::size_t i = 0; i < kRows; ++i) {
    a[i] = static_cast<std::int64_t>(rng() % 1000);
    b[i] = static_cast<double>(rng() % 100) / 10.0;
    s[i] = "sym" + std::to_string(rng() % 100);
  }
  const std::vector<Column> cols = {Column::i64(std::move(a)), Column::str_with(std::move(s), Validity()),
                                    Column::f64(std::move(b))};
  // Building the keys sits inside the loop, so the time covers both row_keys and the search for
  // duplicates; the columns themselves are made once, before it.
  for (auto _ : state) benchmark::DoNotOptimize(duplicated_keys(row_keys(cols, kRows), false));
  set_bytes(state);
}
BENCHMARK(BM_row_keys_3_columns)->Unit(benchmark::kMillisecond);

}  // namespace
