// Hilbert-transform cycle indicators over one million float64 rows, and
// continuations of 1000 rows after one million. Items are rows: compare
// ns per row with BM_ht_core (the bare engine) and BM_memcpy/8388608.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <span>

#include "core/rowvec.h"

#include "compute/indicators/hilbert.h"

namespace {

namespace ht = pelmo::compute::indicators::hilbert;
using Vec = pelmo::core::RowVec<double>;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kNew = 1000;

// A random walk with a cycle of drifting period, so the phase spans vary.
const Vec& prices() {
  static const Vec v = [] {
    // The fixed seed repeats the same walk on every run with one standard library; another library
    // may draw different normal values from the same generator.
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 1.0);
    Vec r(kRows + kNew);
    double x = 1000.0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      x += step(rng);
      // p swings between 8 and 32, once in about 31,400 rows (2 * pi * 5000), so the million rows
      // cover some 32 swings.
      const double p = 20.0 + 12.0 * std::sin(static_cast<double>(i) / 5000.0);
      // The phase is taken afresh from i / p, not accumulated, so a change in p also shifts the
      // phase, and shifts it more the larger i is.
      r[i] = x + 5.0 * std::sin(6.283185307179586 * static_cast<double>(i) / p);
    }
    return r;
  }();
  return v;
}

// Leaves out the last kNew rows, which the continuations below consume. The span stays valid
// because it points into the static vector.
std::span<const double> batch_input() { return std::span<const double>(prices()).first(kRows); }

template <class F>
void run(benchmark::State& state, std::size_t rows, F f) {
  // The result is destroyed inside the loop, so freeing its buffers is timed along with the call.
  for (auto _ : state) {
    auto r = f();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rows));
}

void BM_ht_core(benchmark::State& s) { run(s, kRows, [] { return ht::engine::ht_core(batch_input()); }); }
void BM_ht_dcperiod(benchmark::State& s) { run(s, kRows, [] { return ht::ht_dcperiod(batch_input()); }); }
void BM_ht_phasor(benchmark::State& s) { run(s, kRows, [] { return ht::ht_phasor_line(batch_input(), false); }); }
void BM_ht_trendline(benchmark::State& s) { run(s, kRows, [] { return ht::ht_trendline(batch_input()); }); }
void BM_mama(benchmark::State& s) { run(s, kRows, [] { return ht::mama_line(batch_input(), false, 0.5, 0.05); }); }
void BM_ht_dcphase(benchmark::State& s) { run(s, kRows, [] { return ht::ht_dcphase(batch_input()); }); }
void BM_ht_sine(benchmark::State& s) { run(s, kRows, [] { return ht::ht_sine(batch_input()); }); }
void BM_ht_trendmode(benchmark::State& s) { run(s, kRows, [] { return ht::ht_trendmode(batch_input()); }); }

// Over 1e6 rows the milliseconds printed equal nanoseconds per row: 12 ms is 12 ns a row.
BENCHMARK(BM_ht_core)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_dcperiod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_phasor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_trendline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mama)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_dcphase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_sine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ht_trendmode)->Unit(benchmark::kMillisecond);

// Continuations of the last 1000 rows from the state after one million.
void resume_bench(benchmark::State& s, ht::CycleLine line) {
  // The batch pass runs once, ahead of the timed loop, and only its state is kept.
  const std::optional<Vec> st = ht::cycle_with_state(batch_input(), line).state;
  // Without a state there is nothing to dereference below, and the library requires the loop not
  // to be entered after SkipWithError.
  if (!st) {
    s.SkipWithError("no state");
    return;
  }
  // The whole series is passed with kRows as the starting row, and the const state makes each
  // iteration continue from the same point. Items count only the kNew rows, so 20 us per iteration
  // reads as 20 ns a row, comparable with the batch figures.
  run(s, kNew, [&] { return ht::cycle_resume(std::span<const double>(prices()), line, kRows, *st); });
}

void BM_ht_dcperiod_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::DcPeriod); }
void BM_ht_phasor_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::InPhase); }
void BM_ht_trendline_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::TrendLine); }
void BM_mama_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::Mama); }
void BM_ht_dcphase_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::DcPhase); }
void BM_ht_sine_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::Sine); }
void BM_ht_trendmode_resume(benchmark::State& s) { resume_bench(s, ht::CycleLine::TrendMode); }

BENCHMARK(BM_ht_dcperiod_resume);
BENCHMARK(BM_ht_phasor_resume);
BENCHMARK(BM_ht_trendline_resume);
BENCHMARK(BM_mama_resume);
BENCHMARK(BM_ht_dcphase_resume);
BENCHMARK(BM_ht_sine_resume);
BENCHMARK(BM_ht_trendmode_resume);

}  // namespace
