// Index equality, the alignment test of every series operation: 1e6-row
// datetime indexes sharing label storage (a frame and its series) and built
// apart (equal labels compared one by one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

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

namespace {

// A label range of 1e3 rows inside 1e6 ascending datetime labels (the order
// known after the first call), from the start and from a visible window's
// first row.
void BM_IndexLabelSliceAscending(benchmark::State& state) {
  const Index ix = minutes();
  const auto from = static_cast<std::size_t>(state.range(0));
  const std::int64_t a = 1'700'000'000'000'000'000 + 600'000 * 60'000'000'000LL;
  const std::optional<Label> lo{Label{a}}, hi{Label{a + 999 * 60'000'000'000LL}};
  for (auto _ : state) benchmark::DoNotOptimize(ix.label_slice(lo, hi, from));
}
BENCHMARK(BM_IndexLabelSliceAscending)->Arg(0)->Arg(500'000);

// One label found among the same labels.
void BM_IndexPositionOfAscending(benchmark::State& state) {
  const Index ix = minutes();
  const Label key(std::int64_t{1'700'000'000'000'000'000 + 777'777 * 60'000'000'000LL});
  for (auto _ : state) benchmark::DoNotOptimize(ix.position_of(key, 0));
}
BENCHMARK(BM_IndexPositionOfAscending);

}  // namespace
