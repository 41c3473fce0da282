#pragma once
// Shared measuring loops of pelmo_bench.
//
// Every loop reports the minor page faults per iteration ("faults"). The warm
// loop drops each result before the next call, so the allocator hands the
// same block back every time; the cold loop keeps each result until its batch
// of iterations ends, so every call writes fresh memory as a real call does
// (a result that becomes a column, a Series, a cached directive).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace pelmo_bench {

// The quick run that checks every benchmark runs to its end (CI sets
// PELMO_BENCH_QUICK=1 and a short --benchmark_min_time): a benchmark that
// fixes its iteration count takes at most kQuickIterations there.
inline constexpr benchmark::IterationCount kQuickIterations = 100;

inline bool quick_run() {
  const char* v = std::getenv("PELMO_BENCH_QUICK");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// The fixed iteration count of a benchmark: `full`, or the quick run's.
inline benchmark::IterationCount iterations(benchmark::IterationCount full) {
  return quick_run() ? std::min(full, kQuickIterations) : full;
}

inline long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

class FaultCounter {
 public:
  FaultCounter() : start_(minor_faults()) {}
  void report(benchmark::State& state) const {
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  long start_;
};

// Results kept alive at once by the cold loop (16 x 8 MB).
inline constexpr std::size_t kColdBatch = 16;

template <class F>
void warm_loop(benchmark::State& state, F&& f) {
  FaultCounter faults;
  for (auto _ : state) {
    auto r = f();
    benchmark::DoNotOptimize(r);
  }
  faults.report(state);
}

template <class F>
void cold_loop(benchmark::State& state, F&& f) {
  std::vector<decltype(f())> keep;
  keep.reserve(kColdBatch);
  FaultCounter faults;
  for (auto _ : state) {
    keep.push_back(f());
    benchmark::DoNotOptimize(keep.back());
    if (keep.size() == kColdBatch) {
      state.PauseTiming();
      keep.clear();
      state.ResumeTiming();
    }
  }
  faults.report(state);
}

// The warm or the cold loop.
template <class F>
void result_loop(benchmark::State& state, bool cold, F&& f) {
  if (cold)
    cold_loop(state, f);
  else
    warm_loop(state, f);
}

}  // namespace pelmo_bench
