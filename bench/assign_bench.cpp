// One-cell writes through DataFrame::assign_positions into a 1e6-row float64
// column: unshared (in place, O(1)) and shared with another holder (the
// column is copied once per write: compare with BM_memcpy/8388608).
#include <benchmark/benchmark.h>

#include <cstddef>

#include "core/dataframe.h"

using namespace pelmo::core;

namespace {

constexpr std::size_t kRows = 1'000'000;

DataFrame frame() {
  RowVec<double> v(kRows, 1.0);
  return DataFrame({"close"}, {Column::f64(std::move(v))});
}

void BM_AssignOneCellUnshared(benchmark::State& state) {
  DataFrame f = frame();
  const std::size_t row[] = {kRows / 2};
  const Column one = Column::f64({2.0});
  for (auto _ : state) {
    f.assign_positions(0, row, one);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AssignOneCellUnshared);

void BM_AssignOneCellShared(benchmark::State& state) {
  DataFrame f = frame();
  const std::size_t row[] = {kRows / 2};
  const Column one = Column::f64({2.0});
  for (auto _ : state) {
    const Column held = f.column_at(0);  // a series' handle on the same buffer
    f.assign_positions(0, row, one);
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_AssignOneCellShared);

}  // namespace
