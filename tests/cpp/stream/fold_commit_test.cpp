// The commit of cached directive columns at a period's close, with the real
// continuations: closing rows get the batch values bit for bit and the saved
// states advance exactly as the batch's.

#include "stream/fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/tz.h"
#include "directive/exec.h"
#include "directive/exec_resume/initial_state.h"
#include "directive/parser.h"
#include "time/fold.h"

namespace pelmo::stream {
namespace {

constexpr std::int64_t kMinute = 60'000'000'000;
constexpr std::int64_t kStart = 1'704'189'600'000'000'000;  // 2024-01-02 10:00 UTC

core::DataFrame bars(std::int64_t first, std::size_t n, std::int64_t step, double seed) {
  core::RowVec<std::int64_t> ts(n);
  core::RowVec<double> o(n), h(n), l(n), c(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = seed + std::sin(0.7 * static_cast<double>(i) + seed) * 3.0 + 0.1 * static_cast<double>(i);
    ts[i] = first + static_cast<std::int64_t>(i) * step;
    o[i] = x - 0.2;
    h[i] = x + 1.0 + 0.1 * std::cos(static_cast<double>(i));
    l[i] = x - 1.1;
    c[i] = x + 0.3;
    v[i] = 100.0 + static_cast<double>((i * 37) % 11);
  }
  return core::DataFrame({"open", "high", "low", "close", "volume"},
                         {core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                          core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                          core::Column::f64(std::move(v))},
                         core::Index::datetime(std::move(ts), core::Tz::utc()));
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(CommitsFromState, OnlyOneCommandOverItsDefaultInputs) {
  struct Case {
    const char* text;
    bool commits;
  };
  const Case cases[] = {
      {"ema:20", true},          {"macd.signal", true},  {"tr", true},
      {"atr:14@", true},         {"ema:20@high", false}, {"close > ema:50", false},
      {"ema:3 + 1", false},      {"5", false},           {"-ema:3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commits_from_state(*directive::parser::parse(c.text)), c.commits) << c.text;
}

TEST(CommitClosingRow, ContinuedColumnsMatchTheBatchBitForBit) {
  const char* names[] = {"ema:3", "atr:3", "macd.signal", "obv", "sar", "tr", "typprice", "ma:3", "close > ema:5",
                         "(close > open) * ema:4", "wma:3", "cci:3", "high - low"};
  core::DataFrame frame = bars(kStart, 40, 5 * kMinute, 50.0);
  // Cached as a first read leaves them: current, with the state after the last row.
  for (const char* name : names) {
    const auto tree = directive::parser::parse(name);
    frame.set_column(name, directive::exec::execute(frame, *tree));
    core::ComputedMeta meta;
    meta.resume_state = directive::initial_state::initial_state(frame, *tree);
    meta.rows_covered = frame.height();
    meta.stand = frame.height();
    frame.computed_mut()[name] = meta;
  }
  time::TfState tf{std::nullopt, std::nullopt, time::AggSpec::ohlcv(), *time::TimeFrame::from_label("5m")};
  // One-minute bars over six periods, one call each, then a batch of the rest.
  const core::DataFrame feed = bars(kStart + 40 * 5 * kMinute, 33, kMinute, 61.0);
  for (std::size_t i = 0; i < 20; ++i)
    time::fold_append(frame, tf, feed.slice_data(i, i + 1), &continue_cached_column);
  time::fold_append(frame, tf, feed.slice_data(20, 33), &continue_cached_column);
  const std::size_t h = frame.height();
  ASSERT_EQ(h, 47u);  // 40 + 7 periods, the last forming

  // Every closed row against the batch over the closed rows.
  const core::DataFrame closed = frame.select(std::vector<std::string>{"open", "high", "low", "close", "volume"})
                                     .slice_data(0, h - 1);
  for (const char* name : {"ema:3", "atr:3", "macd.signal", "obv", "sar", "tr", "typprice", "ma:3", "close > ema:5",
                           "(close > open) * ema:4", "wma:3", "cci:3"}) {
    SCOPED_TRACE(name);
    const auto tree = directive::parser::parse(name);
    const core::Column want = directive::exec::execute(closed, *tree);
    const core::Column& got = frame.column(name);
    for (std::size_t r = 40; r < h - 1; ++r)
      EXPECT_TRUE(same_bits(got.get_f64(r), want.get_f64(r))) << r << ": " << got.get_f64(r) << " vs " << want.get_f64(r);
    const core::ComputedMeta& meta = frame.computed().at(name);
    EXPECT_EQ(meta.rows_covered, h - 1);
    ASSERT_TRUE(meta.resume_state);
    EXPECT_EQ(*meta.resume_state, *directive::initial_state::initial_state(closed, *tree));
  }
  // Columns without a state (rows of columns alone) are left for a recompute.
  for (const char* name : {"high - low"}) {
    EXPECT_FALSE(frame.computed().at(name).resume_state) << name;
    EXPECT_LT(frame.computed().at(name).rows_covered, h);
  }
}

}  // namespace
}  // namespace pelmo::stream
