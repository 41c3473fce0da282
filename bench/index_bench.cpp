// Index equality, the alignment test of every series operation: 1e6-row
// datetime indexes sharing label storage (a frame and its series) and built
// apart (equal labels compared one by one).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/index.h"

using namespace pelmo::core;

namespace {

constexpr std::size_t kRows = 1'000'000;

Index minutes() {
  RowVec<std::int64_t> t(kRows);
  for (std::size_t i = 0; i < kRows; ++i) t[i] = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 60'000'000'000;
  return Index::datetime(std::move(t), Tz::utc());
}

void BM_IndexEqSharedStorage(benchmark::State& state) {
  const Index a = minutes();
  const Index b = a.clone();
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_IndexEqSharedStorage);

void BM_IndexEqBuiltApart(benchmark::State& state) {
  const Index a = minutes();
  const Index b = minutes();
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 8 * kRows);
}
BENCHMARK(BM_IndexEqBuiltApart);

}  // namespace
