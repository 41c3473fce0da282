// Live bars folded into a time-frame frame: one finer bar of the forming
// period folded in place, and a bar that closes the period and opens the next
// (a new row, no cached columns). A bar never falls in the period of a built
// row: the frame refuses that.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bench_util.h"
#include "core/dataframe.h"
#include "core/tz.h"
#include "time/fold.h"
#include "time/tf_state.h"

namespace {

using namespace pelmo;

constexpr std::int64_t kStart = 1'577'836'800'000'000'000;  // 2020-01-01
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kYear2032 = 1'956'528'000 * kSecond;  // 2032-01-01, after every built row below

// A frame built from n bars `step` apart from 2020-01-01: closed bars, as a
// built time-frame frame holds its rows.
core::DataFrame bar_frame(std::size_t n, std::int64_t step) {
  core::RowVec<std::int64_t> ts(n);
  core::RowVec<double> o(n), h(n), l(n), c(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    ts[i] = kStart + static_cast<std::int64_t>(i) * step;
    o[i] = 100.0 + static_cast<double>(i % 17);
    h[i] = o[i] + 2.0;
    l[i] = o[i] - 2.0;
    c[i] = o[i] + 0.5;
    v[i] = 1000.0;
  }
  return core::DataFrame({"open", "high", "low", "close", "volume"},
                         {core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                          core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                          core::Column::f64(std::move(v))},
                         core::Index::datetime(std::move(ts), core::Tz::utc()));
}

// A bar as bar_from_dict builds it: one-row columns sharing the frame's name
// list.
core::DataFrame one_bar(const core::DataFrame& frame, std::int64_t t, double x) {
  std::vector<core::Column> cols;
  cols.reserve(5);
  for (double v : {x, x + 1.0, x - 1.0, x, 3.0}) cols.push_back(core::Column::f64(core::RowVec<double>(1, v)));
  return core::DataFrame::same_schema(frame, std::move(cols),
                                      core::Index::datetime(core::RowVec<std::int64_t>(1, t), core::Tz::utc()));
}

const time::ContinueFn kNoResume = [](const core::DataFrame&, std::string_view, std::span<const double>,
                                      std::size_t, std::size_t) -> std::optional<time::Continuation> {
  return std::nullopt;
};

// Building the one-row bar alone: part of every fold below.
void BM_make_one_bar(benchmark::State& state) {
  const core::DataFrame frame = bar_frame(10, kHour);
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(one_bar(frame, kStart + ++i * kSecond, 1.0));
}

// One-second bars into a yearly frame: the first opens the year 2032 as its
// forming row (the n built rows, an hour apart, all lie in earlier years),
// and every bar after it folds in place into that row.
void BM_fold_in_place(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  core::DataFrame frame = bar_frame(n, kHour);
  time::TfState tf{{}, {}, time::AggSpec::ohlcv(), *time::TimeFrame::from_label("1y")};
  time::fold_append(frame, tf, one_bar(frame, kYear2032, 100.0), kNoResume);
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    time::fold_append(frame, tf, one_bar(frame, kYear2032 + i * kSecond, 100.0 + static_cast<double>(i % 13)),
                      kNoResume);
  }
  benchmark::DoNotOptimize(frame.height());
}

// One-minute bars into a five-minute frame of n built rows: four in-place
// folds, then a bar that opens the next row.
void BM_fold_minute_bars_5m(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  core::DataFrame frame = bar_frame(n, 5 * kMinute);
  time::TfState tf{{}, {}, time::AggSpec::ohlcv(), *time::TimeFrame::from_label("5m")};
  const std::int64_t t0 = kStart + static_cast<std::int64_t>(n) * 5 * kMinute;
  std::int64_t i = 0;
  for (auto _ : state) {
    time::fold_append(frame, tf, one_bar(frame, t0 + i * kMinute, 100.0 + static_cast<double>(i % 13)), kNoResume);
    ++i;
  }
  benchmark::DoNotOptimize(frame.height());
}

}  // namespace

BENCHMARK(BM_make_one_bar);
BENCHMARK(BM_fold_in_place)->Arg(1'000)->Arg(100'000)->Iterations(pelmo_bench::iterations(200'000));
BENCHMARK(BM_fold_minute_bars_5m)->Arg(1'000)->Arg(100'000)->Iterations(pelmo_bench::iterations(200'000));
