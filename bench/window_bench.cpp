// Window kernels over 1e6 rows at windows 20 and 1000 (expanding and ewm have
// no window). Times are in ms per call over 1e6 rows, i.e. ns per row.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/window.h"
#include "compute/window_internal.h"

namespace w = pelmo::compute::window;

namespace {

constexpr std::size_t kRows = 1'000'000;

// A random walk with 2% missing values.
const pelmo::core::RowVec<double>& series(std::uint64_t seed) {
  // The seed picks the slot: 1 uses a, any other value uses b, which keeps the series of whichever
  // seed filled it first. The benchmarks here pass only 1 and 2.
  static pelmo::core::RowVec<double> a, b;
  auto& v = seed == 1 ? a : b;
  if (v.empty()) {
    v.resize(kRows);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ULL;
    double level = 100.0;
    for (auto& x : v) {
      // The multiply-add wraps modulo 2^64, as unsigned arithmetic does. The top 53 bits scaled by
      // 2^-53 then give u in [0, 1), each value exact in a double.
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(s >> 11) * 0x1.0p-53;
      level += u - 0.5;
      // The same draw moves the walk and marks the gap, so a missing row is one where the level
      // just fell by 0.48 to 0.5. level keeps that step, and the next present value continues from
      // it.
      x = u < 0.02 ? std::nan("") : level;
    }
  }
  return v;
}

// The same walk without missing values.
const pelmo::core::RowVec<double>& dense_series() {
  static const pelmo::core::RowVec<double> v = [] {
    pelmo::core::RowVec<double> r = series(1);
    // Going from the left lets a run of NaNs take the last present value, as r[i - 1] is already
    // filled; only row 0 needs the constant.
    for (std::size_t i = 0; i < r.size(); ++i)
      if (std::isnan(r[i])) r[i] = i == 0 ? 100.0 : r[i - 1];
    return r;
  }();
  return v;
}

void per_row(benchmark::State& state) {
  // Called after the timing loop, where iterations() holds the final count.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

template <class F>
void run(benchmark::State& state, F f) {
  // Fetched before the loop, so building the series on first use stays out of the timing.
  const auto& v = series(1);
  const auto window = static_cast<std::uint64_t>(state.range(0));
  pelmo_bench::warm_loop(state, [&] { return f(v, window); });
  per_row(state);
}

void BM_rolling_mean(benchmark::State& s) {
  // The window also serves as min_periods, so a single NaN in it leaves the row without a value. A
  // window of 1000 rows is complete with a chance of about 0.98^1000, or 2e-9, so hardly any row
  // gets a mean there.
  run(s, [](const auto& v, std::uint64_t win) { return w::mean(v, win, win); });
}
// Without missing values: the sums need no count of present values.
template <class F>
void run_dense(benchmark::State& state, F f) {
  // With the gaps filled, each window after the first win - 1 rows is complete, so both window
  // lengths time the arithmetic and not the gate.
  const auto& v = dense_series();
  const auto window = static_cast<std::uint64_t>(state.range(0));
  pelmo_bench::warm_loop(state, [&] { return f(v, window); });
  per_row(state);
}
void BM_rolling_mean_dense(benchmark::State& s) {
  run_dense(s, [](const auto& v, std::uint64_t win) { return w::mean(v, win, win); });
}
void BM_rolling_sum_dense(benchmark::State& s) {
  run_dense(s, [](const auto& v, std::uint64_t win) { return w::sum(v, win, win); });
}
void BM_rolling_std(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::std(v, win, win, 1); });
}
void BM_rolling_min(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::extremum(v, win, win, true); });
}
// Without missing values, comparable with kernels::rolling_max.
void BM_rolling_min_dense(benchmark::State& s) {
  const auto& v = dense_series();
  const auto window = static_cast<std::uint64_t>(s.range(0));
  // Written out rather than passed through run_dense: the result is built and destroyed inside
  // each timed pass, and its data pointer is what goes to DoNotOptimize.
  for (auto _ : s) {
    auto r = w::extremum(v, window, window, true);
    benchmark::DoNotOptimize(r.data());
  }
  per_row(s);
}
void BM_rolling_median(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::median(v, win, win); });
}
void BM_rolling_rank(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::rank(v, win, win, "average", true, false); });
}
// Further kernels, for comparison.
void BM_rolling_kurt(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::kurt(v, win, win); });
}
// Without missing values every window of 20 is full and computed (above,
// the 2% missing values leave a third of them short of the gate).
void BM_rolling_kurt_dense(benchmark::State& s) {
  run_dense(s, [](const auto& v, std::uint64_t win) { return w::kurt(v, win, win); });
}
// The two-lane copy, as on a processor without AVX2.
void BM_rolling_kurt_two_lane(benchmark::State& s) {
  // Isa::Base is passed by hand, so the choice does not depend on the processor; input and windows
  // match BM_rolling_kurt, which makes the two times comparable.
  run(s, [](const auto& v, std::uint64_t win) { return w::detail::kurt_on(pelmo::core::Isa::Base, v, win, win); });
}
void BM_rolling_skew_two_lane(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::detail::skew_on(pelmo::core::Isa::Base, v, win, win); });
}
void BM_rolling_skew(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::skew(v, win, win); });
}
void BM_rolling_corr(benchmark::State& s) {
  // The second series has its own gaps. Both values are present in about 0.98^2 = 96% of rows, and
  // all 20 pairs of a window in about 0.98^40 = 45% of windows.
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) { return w::corr(v, y, win, win); });
}
void BM_rolling_cov(benchmark::State& s) {
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) { return w::cov(v, y, win, win, 1); });
}
// The two-lane copies of the covariance and correlation.
void BM_rolling_corr_two_lane(benchmark::State& s) {
  // Same series, windows and min_periods as BM_rolling_corr, so the difference in time comes from
  // the chosen copy.
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) { return w::detail::corr_on(pelmo::core::Isa::Base, v, y, win, win); });
}
void BM_rolling_cov_two_lane(benchmark::State& s) {
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) {
    return w::detail::cov_on(pelmo::core::Isa::Base, v, y, win, win, 1);
  });
}
void BM_rolling_dev(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::dev(v, win, win); });
}
// min_periods 1: every row's window is computed. With min_periods = window
// the 2% missing values leave most windows of 1000 rows without a value, so
// the ones above measure the gate more than the arithmetic there.
void BM_rolling_std_mp1(benchmark::State& s) {
  // The third argument is min_periods; the last has the same value as in BM_rolling_std, so the
  // two benchmarks differ only in the gate.
  run(s, [](const auto& v, std::uint64_t win) { return w::std(v, win, 1, 1); });
}
void BM_rolling_kurt_mp1(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::kurt(v, win, 1); });
}
void BM_rolling_skew_mp1(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::skew(v, win, 1); });
}
void BM_rolling_corr_mp1(benchmark::State& s) {
  // With both series about 98% present, a window of 1000 rows holds some 960 complete pairs, so
  // the long window does real arithmetic here.
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) { return w::corr(v, y, win, 1); });
}
void BM_rolling_cov_mp1(benchmark::State& s) {
  const auto& y = series(2);
  run(s, [&](const auto& v, std::uint64_t win) { return w::cov(v, y, win, 1, 1); });
}
void BM_rolling_dev_mp1(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::dev(v, win, 1); });
}
void BM_rolling_mode(benchmark::State& s) {
  // Gated like BM_rolling_mean, so at window 1000 nearly all rows end without a value.
  run(s, [](const auto& v, std::uint64_t win) { return w::mode(v, win, win); });
}
void BM_rolling_nunique(benchmark::State& s) {
  run(s, [](const auto& v, std::uint64_t win) { return w::nunique(v, win, win); });
}
void BM_expanding_mean(benchmark::State& s) {
  const auto& v = series(1);
  for (auto _ : s) {
    // w::kExpanding takes the place of a window length, so range(0) is not read and the
    // registration has no Arg.
    auto r = w::mean(v, w::kExpanding, 1);
    benchmark::DoNotOptimize(r.data());
  }
  per_row(s);
}
// Expanding moments: per-row two passes over the first rows, then blocks.
template <class F>
void run_expanding(benchmark::State& state, F f) {
  // Both series are fetched ahead of the loop and handed to f in each case; the one-series lambdas
  // leave the second parameter unnamed.
  const auto& x = series(1);
  const auto& y = series(2);
  for (auto _ : state) {
    auto r = f(x, y);
    benchmark::DoNotOptimize(r.data());
  }
  per_row(state);
}
void BM_expanding_var(benchmark::State& s) {
  run_expanding(s, [](const auto& x, const auto&) { return w::var(x, w::kExpanding, 1, 1); });
}
void BM_expanding_kurt(benchmark::State& s) {
  run_expanding(s, [](const auto& x, const auto&) { return w::kurt(x, w::kExpanding, 1); });
}
void BM_expanding_corr(benchmark::State& s) {
  run_expanding(s, [](const auto& x, const auto& y) { return w::corr(x, y, w::kExpanding, 1); });
}
void BM_ewm_cov(benchmark::State& s) {
  // The weighting is fixed in the call below, so there is no window to register; fetching both
  // series here keeps their construction untimed.
  const auto& x = series(1);
  const auto& y = series(2);
  for (auto _ : s) {
    auto r = w::ewm_cov(x, y, true, 2.0 / 21.0, false, false, 1);
    benchmark::DoNotOptimize(r.data());
  }
  per_row(s);
}

}  // namespace

// Each Arg is a run of its own over the same million rows, so the ratio of the two times shows how
// the cost grows with the window.
BENCHMARK(BM_rolling_mean)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_mean_dense)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_sum_dense)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_std)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_min)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_min_dense)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_median)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_rank)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_kurt)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_kurt_dense)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_kurt_two_lane)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_skew_two_lane)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_skew)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_corr)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_cov)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_corr_two_lane)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_cov_two_lane)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_dev)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_std_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_kurt_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_skew_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_corr_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_cov_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_dev_mp1)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_mode)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rolling_nunique)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond);
// No Arg from here on: these functions do not call range(0), which needs a registered argument.
BENCHMARK(BM_expanding_mean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expanding_var)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expanding_kurt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expanding_corr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ewm_cov)->Unit(benchmark::kMillisecond);
