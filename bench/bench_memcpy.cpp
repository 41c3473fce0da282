// Baseline: copying the same bytes the kernels read, so every kernel's time
// can be given as a ratio to memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/rowvec.h"

#include "bench_util.h"

static void BM_memcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_memcpy)->Arg(8 << 20);

// The floor of every cold result: copying the same bytes into a block fresh
// from the row allocator, kept until the batch ends (page faults and the
// system's clearing of new pages included).
static void BM_memcpy_to_fresh_block(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::vector<char> src(bytes, 1);
  pelmo_bench::cold_loop(state, [&] {
    pelmo::core::RowVec<char> dst(bytes);
    std::memcpy(dst.data(), src.data(), bytes);
    return dst;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_memcpy_to_fresh_block)->Arg(8 << 20);
