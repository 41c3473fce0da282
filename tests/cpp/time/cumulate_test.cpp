/*
 * Checks one-shot resampling. cumulate_mode decides from the source and target frames whether to
 * copy, aggregate or refuse, and cumulate returns the new bars together with a state. That state
 * keeps the last period's raw rows, the aggregators and the target frame, so that later bars can
 * be folded into a period that is still open.
 */
#include "time/cumulate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "bars_test_util.h"

using pelmo::PelmoError;
using pelmo::core::Column;
using pelmo::core::ComputedMeta;
using pelmo::core::DataFrame;
using pelmo::core::Index;
using pelmo::core::RowVec;
using pelmo::core::Tz;
using pelmo::time::AggSpec;
using pelmo::time::Agg;
using pelmo::time::cumulate;
using pelmo::time::cumulate_mode;
using pelmo::time::CumulateMode;
using pelmo::time::TimeFrame;
using pelmo::time::testing::kMin;
using pelmo::time::testing::label_at;
using pelmo::time::testing::tf;

namespace {

constexpr std::int64_t k0930 = 1'704'792'600'000'000'000;  // 2024-01-09 09:30 UTC

// Fixes the start of the shared helper, so row i stands i minutes after 09:30.
DataFrame minute_bars(std::size_t n) { return pelmo::time::testing::minute_bars(k0930, n); }
double cell(const DataFrame& f, std::string_view name, std::size_t row) { return f.column(name).get_f64(row); }

}  // namespace

TEST(CumulateMode, SourceAgainstTarget) {
  struct Case {
    std::optional<std::string_view> source;
    std::string_view target;
    std::optional<CumulateMode> mode;  // none: refused
  };
  // An unknown source is aggregated, equal frames are copied, and otherwise the target must be a
  // whole multiple. 3d into 1w fails because 7 is not divisible by 3, and 1w into 1M because
  // months do not begin on week boundaries.
  const Case cases[] = {
      {std::nullopt, "1s", CumulateMode::Aggregate}, {std::nullopt, "1y", CumulateMode::Aggregate},
      {"5m", "5m", CumulateMode::Copy},              {"1w", "1w", CumulateMode::Copy},
      {"5m", "15m", CumulateMode::Aggregate},        {"1M", "1y", CumulateMode::Aggregate},
      {"1d", "1w", CumulateMode::Aggregate},         {"5m", "3m", std::nullopt},
      {"15m", "5m", std::nullopt},                   {"3d", "1w", std::nullopt},
      {"1w", "1M", std::nullopt},                    {"1y", "1d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source.value_or("none")) + " -> " + std::string(c.target));
    const std::optional<TimeFrame> source = c.source ? std::optional(tf(*c.source)) : std::nullopt;
    if (c.mode) {
      EXPECT_EQ(cumulate_mode(source, tf(c.target)), *c.mode);
      continue;
    }
    // The expected text dereferences the source, so a refused case must name one.
    try {
      cumulate_mode(source, tf(c.target));
      ADD_FAILURE() << "accepted";
    } catch (const PelmoError& e) {
      EXPECT_EQ(e.kind(), pelmo::ErrorKind::Value);
      EXPECT_EQ(e.text(), "cannot cumulate " + std::string(*c.source) + " -> " + std::string(c.target) +
                              ": the target is not a whole multiple of the source frame");
    }
  }
}

TEST(Cumulate, MinutesIntoFiveMinuteBarsKeepTheLastPeriodOpen) {
  const DataFrame rows = minute_bars(15);  // 09:30 .. 09:44
  const auto out = cumulate(rows, AggSpec::ohlcv(), tf("5m"));
  ASSERT_EQ(out.frame.height(), 3u);
  ASSERT_EQ(out.frame.names(), rows.names());
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    // Bar r covers rows 5r to 5r + 4, so its high is 101 + 5r + 4. Its volume is 10 times the sum
    // of 5r + 1 to 5r + 5; for r = 1 that is 10 * (6 + 7 + 8 + 9 + 10) = 400.
    EXPECT_EQ(label_at(out.frame, r), k0930 + static_cast<std::int64_t>(5 * r) * kMin);
    EXPECT_EQ(cell(out.frame, "open", r), 100.0 + 5 * r);
    EXPECT_EQ(cell(out.frame, "high", r), 105.0 + 5 * r);
    EXPECT_EQ(cell(out.frame, "low", r), 99.0 + 5 * r);
    EXPECT_EQ(cell(out.frame, "close", r), 104.5 + 5 * r);
    EXPECT_EQ(cell(out.frame, "volume", r), 10.0 * (5 * 5 * r + 15));
  }
  // The raw rows of the open 09:40 period are the base of later folds.
  EXPECT_FALSE(out.state.forming_key.has_value());
  ASSERT_TRUE(out.state.base.has_value());
  ASSERT_EQ(out.state.base->height(), 5u);
  // The base starts at input row 10, so its row 4 is input row 14, with close 100.5 + 14 = 114.5.
  EXPECT_EQ(label_at(*out.state.base, 0), k0930 + 10 * kMin);
  EXPECT_EQ(cell(*out.state.base, "close", 4), 114.5);
  EXPECT_EQ(out.state.tf, tf("5m"));
  EXPECT_EQ(out.state.aggs.agg_for("volume"), Agg::Sum);
  // The input is not changed.
  EXPECT_EQ(rows.height(), 15u);
}

TEST(Cumulate, OnePeriodOnlyIsTheOpenPeriod) {
  const auto out = cumulate(minute_bars(3), AggSpec::ohlcv(), tf("1d"));
  ASSERT_EQ(out.frame.height(), 1u);
  // The label goes back 570 minutes to midnight, while the base keeps the three rows at their own
  // times.
  EXPECT_EQ(label_at(out.frame, 0), k0930 - (9 * 60 + 30) * kMin);
  ASSERT_TRUE(out.state.base.has_value());
  EXPECT_EQ(out.state.base->height(), 3u);
}

// An indicator over the finer bars is not one over the new bars: cached
// columns are left out of the bars and of the open period's raw rows.
TEST(Cumulate, CachedColumnsAreLeftOut) {
  DataFrame rows = minute_bars(7);
  rows.set_column("ema:3", Column::f64(RowVec<double>(7, 1.25)));
  // This record is what makes the column count as cached; the input must still have it after the
  // call.
  rows.computed_mut()["ema:3"] = ComputedMeta{RowVec<double>(1, 1.25), 2, 7, 0, nullptr};
  AggSpec aggs = AggSpec::ohlcv();
  // Naming the column in the table does not bring it back: being cached outweighs having an
  // aggregator.
  aggs.overrides["ema:3"] = Agg::Max;
  const auto out = cumulate(rows, aggs, tf("5m"));
  EXPECT_TRUE(out.frame.computed().empty());
  EXPECT_EQ(out.frame.names(), minute_bars(1).names());
  ASSERT_TRUE(out.state.base.has_value());
  EXPECT_EQ(out.state.base->names(), minute_bars(1).names());
  EXPECT_TRUE(out.state.base->computed().empty());
  // The second bar covers rows 5 and 6, so it closes on row 6.
  EXPECT_EQ(cell(out.frame, "close", 1), cell(rows, "close", 6));
  EXPECT_TRUE(rows.is_computed("ema:3"));
}

TEST(Cumulate, Refusals) {
  struct Case {
    const char* what;
    DataFrame rows;
    std::string text;
  };
  // The empty frame does have a datetime index, so its row count alone causes the refusal.
  const Case cases[] = {
      {"no rows", minute_bars(0), "cannot cumulate an empty frame: it has no rows to resample (append bars first)"},
      {"range index", DataFrame({"close"}, {Column::f64(RowVec<double>(3, 1.0))}),
       "cumulation target must have a DatetimeIndex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      cumulate(c.rows, AggSpec::ohlcv(), tf("5m"));
      ADD_FAILURE() << "accepted";
    } catch (const PelmoError& e) {
      EXPECT_EQ(e.kind(), pelmo::ErrorKind::Value);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}
