// Time-frame periods: period keys of many instants and resampling minute bars.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/dataframe.h"
#include "core/tz.h"
#include "time/aggregate.h"
#include "time/time_frame.h"

namespace {

using namespace pelmo;

constexpr std::size_t kRows = 1'000'000;
constexpr std::int64_t kStart = 1'577'836'800'000'000'000;  // 2020-01-01
constexpr std::int64_t kMinute = 60'000'000'000;

void unify_tz_loop(benchmark::State& state, const core::Tz& zone) {
  // Instants about 37 minutes apart, so named zones cross their transitions.
  std::vector<std::int64_t> v(kRows);
  // The step is 2222.123 s, so the million instants span about 70 years and end near 3.8e18 ns,
  // still inside int64.
  for (std::size_t i = 0; i < kRows; ++i) v[i] = kStart + static_cast<std::int64_t>(i) * 2'222'123'000'000;
  // The result is dereferenced without a test, so the label has to be one from_label accepts.
  const auto tf = *time::TimeFrame::from_label("1h");
  for (auto _ : state) {
    // A new cache for each pass makes every iteration pay for filling it; one kept outside the
    // loop would already be warm after the first pass.
    core::TzCache cache(zone);
    std::int64_t acc = 0;
    for (const std::int64_t t : v) acc += tf.unify_tz(t, cache);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

void BM_unify_tz_utc(benchmark::State& state) { unify_tz_loop(state, core::Tz::utc()); }
void BM_unify_tz_new_york(benchmark::State& state) { unify_tz_loop(state, *core::Tz::named("America/New_York")); }

// Builds one million consecutive minute bars, about 694 days, with low < open < close < high on
// each row: for x = 100.0 they are 99.5, 100.0, 100.1 and 100.5. Opens repeat every 977 rows and
// volumes every 100, starting at zero.
core::DataFrame minute_ohlcv() {
  core::RowVec<std::int64_t> ts(kRows);
  core::RowVec<double> o(kRows), h(kRows), l(kRows), c(kRows), v(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    ts[i] = kStart + static_cast<std::int64_t>(i) * kMinute;
    const double x = 100.0 + static_cast<double>(i % 977) * 0.01;
    o[i] = x;
    h[i] = x + 0.5;
    l[i] = x - 0.5;
    c[i] = x + 0.1;
    v[i] = static_cast<double>(i % 100);
  }
  // Names pair with columns by position, so both lists must keep the same order.
  return core::DataFrame({"open", "high", "low", "close", "volume"},
                         {core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                          core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                          core::Column::f64(std::move(v))},
                         core::Index::datetime(std::move(ts), core::Tz::utc()));
}

void cumulate_loop(benchmark::State& state, const char* label) {
  // Built before the loop, so making the input is not timed.
  const core::DataFrame rows = minute_ohlcv();
  const auto tf = *time::TimeFrame::from_label(label);
  for (auto _ : state) {
    // A fresh Cumulator per pass gives each iteration the same work: append the whole frame, then
    // read the result.
    time::Cumulator c(time::AggSpec::ohlcv(), tf);
    c.append(rows);
    benchmark::DoNotOptimize(c.frame());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRows));
}

void BM_cumulator_minutes_to_5m(benchmark::State& state) { cumulate_loop(state, "5m"); }
void BM_cumulator_minutes_to_1d(benchmark::State& state) { cumulate_loop(state, "1d"); }

}  // namespace

BENCHMARK(BM_unify_tz_utc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unify_tz_new_york)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cumulator_minutes_to_5m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cumulator_minutes_to_1d)->Unit(benchmark::kMillisecond);
