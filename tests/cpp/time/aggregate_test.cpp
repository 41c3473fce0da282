/*
 * Checks how timed rows become period bars. aggregate_period collapses one run of rows into a
 * single bar, with an AggSpec choosing the rule for each column by name and the label set to the
 * period's start in the index's zone. Cumulator takes rows in batches, splits them at period
 * boundaries, and holds finished bars apart from the raw rows of the period still open; its frame
 * joins the two. The broad test near the end splits the rows by period key and uses
 * aggregate_period as the reference for Cumulator, so a change to labels or rules must keep both
 * in step.
 */
#include "time/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "time/tf_state.h"
#include "bars_test_util.h"

using pelmo::PelmoError;
using pelmo::core::Column;
using pelmo::core::DataFrame;
using pelmo::core::Index;
using pelmo::core::RowVec;
using pelmo::core::Tz;
using pelmo::time::Agg;
using pelmo::time::aggregate_period;
using pelmo::time::AggSpec;
using pelmo::time::Cumulator;
using pelmo::time::TimeFrame;
using namespace pelmo::time::testing;

namespace {

// The result is dereferenced unchecked, so the arguments must form a real date and time. UTC has
// no skipped or repeated hours, which leaves each valid wall time with exactly one instant.
std::int64_t utc(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return *Tz::utc().wall_to_utc_ns(y, mo, d, h, mi, s);
}

// NaN compares unequal even to itself, so expectations on it go through std::isnan rather than
// EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message is compared whole, which makes the wording part of what callers may rely on.
// ADD_FAILURE lets the test carry on to later cases, and an exception of another type is not
// caught here but ends the test.
template <class Fn>
void expect_error(Fn&& fn, pelmo::ErrorKind kind, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.text(), text);
  }
}

}  // namespace

// Lookup is case-sensitive. "Close" matches none of the five entries and falls back to the default
// aggregator, while "close" has an entry of its own.
TEST(AggSpec, DefaultsAndExactNames) {
  const AggSpec s = AggSpec::ohlcv();
  EXPECT_EQ(s.overrides.size(), 5u);
  EXPECT_EQ(s.agg_for("open"), Agg::First);
  EXPECT_EQ(s.agg_for("high"), Agg::Max);
  EXPECT_EQ(s.agg_for("low"), Agg::Min);
  EXPECT_EQ(s.agg_for("close"), Agg::Last);
  EXPECT_EQ(s.agg_for("volume"), Agg::Sum);
  EXPECT_EQ(s.agg_for("Close"), Agg::Last);  // through the default
  // Changing the default in the copy moves "Close" from Last to First but leaves "close" at Last,
  // because an override wins over the default.
  AggSpec t = s;
  t.default_agg = Agg::First;
  EXPECT_EQ(t.agg_for("Close"), Agg::First);
  EXPECT_EQ(t.agg_for("close"), Agg::Last);
  EXPECT_EQ(pelmo::time::agg_from_name("sum"), Agg::Sum);
  // An unknown name gives an empty optional instead of an error, and a capital letter is enough to
  // make a name unknown.
  EXPECT_FALSE(pelmo::time::agg_from_name("First").has_value());
}

// Rows stand at 09:31 to 09:34, yet the label is 09:30: it is the period's start, not the first
// row's time. High is 101 + 3 = 104, close is 100.5 + 3 = 103.5 and volume is 10 + 20 + 30 + 40 =
// 100.
TEST(AggregatePeriod, OhlcvDefaultsAndLabel) {
  const DataFrame rows = minute_bars(utc(2024, 1, 2, 9, 31), 4);
  const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf("5m"));
  ASSERT_EQ(bar.height(), 1u);
  EXPECT_EQ(label_at(bar, 0), utc(2024, 1, 2, 9, 30));
  EXPECT_EQ(bar.column("open").get_f64(0), 100.0);
  EXPECT_EQ(bar.column("high").get_f64(0), 104.0);
  EXPECT_EQ(bar.column("low").get_f64(0), 99.0);
  EXPECT_EQ(bar.column("close").get_f64(0), 103.5);
  EXPECT_EQ(bar.column("volume").get_f64(0), 100.0);
  EXPECT_EQ(*bar.index().tz(), Tz::utc());
}

// The first of the two rows at t0 is dropped before any rule is applied. First therefore gives 2
// rather than 1, and the sum is 6 + 7 = 13 rather than 18.
TEST(AggregatePeriod, RepeatedTimestampKeepsOnlyTheLaterRow) {
  const std::int64_t t0 = utc(2024, 1, 2, 9, 30);
  DataFrame rows({"open", "x"}, {Column::f64({1.0, 2.0, 3.0}), Column::f64({5.0, 6.0, 7.0})},
                 Index::datetime({t0, t0, t0 + kMin}, Tz::utc()));
  AggSpec s = AggSpec::ohlcv();
  // Without this override the column would take the default Last and give 7 whether or not the
  // repeated row was dropped.
  s.overrides["x"] = Agg::Sum;
  const DataFrame bar = aggregate_period(rows, s, tf("5m"));
  EXPECT_EQ(bar.column("open").get_f64(0), 2.0);
  EXPECT_EQ(bar.column("x").get_f64(0), 13.0);
}

// Max and Min pass over NaN, but a float Sum carries it through: 1, NaN, 2 gives NaN. Integer sums
// instead skip missing cells, so the two kinds of column treat a gap in volume differently.
TEST(AggregatePeriod, MissingValues) {
  const std::int64_t t0 = utc(2024, 1, 2);
  const std::int64_t nat = pelmo::core::NaT;
  // A 1 in present marks a cell that holds a value. The numbers behind the missing cells (9 for
  // the max, -9 for the min, 100 for the sum) would change the result if they were read.
  auto i64 = [](RowVec<std::int64_t> v, std::vector<std::uint8_t> present) {
    return Column::i64_with(std::move(v), pelmo::core::Validity::from_valid_iter(present.size(), present));
  };
  DataFrame rows({"high", "low", "volume", "fsum", "imax", "imin", "isum", "inone", "dmax", "dnone"},
                 {Column::f64({kNaN, kNaN, kNaN}), Column::f64({kNaN, 2.0, kNaN}), Column::f64({1.0, kNaN, 2.0}),
                  Column::f64({1.0, 2.0, 3.0}), i64({9, 5, 3}, {0, 1, 1}), i64({-9, 5, 3}, {0, 1, 1}),
                  i64({100, 5, 3}, {0, 1, 1}), i64({1, 2, 3}, {0, 0, 0}), Column::datetime({nat, 5, 3}),
                  Column::datetime({nat, nat, nat})},
                 Index::datetime({t0, t0 + kMin, t0 + 2 * kMin}, Tz::utc()));
  AggSpec s = AggSpec::ohlcv();
  // insert leaves existing keys alone, so the five standard entries keep their rules beside these
  // new ones.
  s.overrides.insert({{"fsum", Agg::Sum}, {"imax", Agg::Max}, {"imin", Agg::Min}, {"isum", Agg::Sum},
                      {"inone", Agg::Sum}, {"dmax", Agg::Max}, {"dnone", Agg::Min}});
  const DataFrame bar = aggregate_period(rows, s, tf("1d"));
  // No present value: missing, never an infinity.
  EXPECT_TRUE(std::isnan(bar.column("high").get_f64(0)));
  EXPECT_EQ(bar.column("low").get_f64(0), 2.0);
  EXPECT_TRUE(std::isnan(bar.column("volume").get_f64(0)));
  EXPECT_EQ(bar.column("fsum").get_f64(0), 6.0);
  EXPECT_EQ(bar.column("imax").get_i64(0), 5);
  EXPECT_EQ(bar.column("imin").get_i64(0), 3);
  // 5 + 3 = 8, and one present value is enough to make the result present. With no present value,
  // as in "inone", the sum is missing rather than 0.
  EXPECT_EQ(bar.column("isum").get_i64(0), 8);
  EXPECT_TRUE(bar.column("isum").is_valid(0));
  EXPECT_FALSE(bar.column("inone").is_valid(0));
  // NaT counts as missing in a datetime column, so the max is taken over 5 and 3; a column of
  // nothing but NaT gives NaT.
  EXPECT_EQ(bar.column("dmax").get_i64(0), 5);
  EXPECT_EQ(bar.column("dnone").get_i64(0), nat);
}

// First and Last pick a row, not a present value. The first "open" is missing, so the bar's cell
// is missing although the second row holds 2. "symbol" has no override and takes the last text,
// "b".
TEST(AggregatePeriod, FirstAndLastKeepTextAndMissingCells) {
  const std::int64_t t0 = utc(2024, 1, 2);
  DataFrame rows({"symbol", "open"},
                 {Column::str_with({"a", "b"}, pelmo::core::Validity()),
                  Column::i64_with({1, 2}, pelmo::core::Validity::from_valid_iter(2, std::vector<std::uint8_t>{0, 1}))},
                 Index::datetime({t0, t0 + kMin}, Tz::utc()));
  const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf("1h"));
  EXPECT_TRUE(bar.column("symbol").equals(Column::str_with({"b"}, pelmo::core::Validity())));
  EXPECT_FALSE(bar.column("open").is_valid(0));
}

TEST(AggregatePeriod, Errors) {
  const std::int64_t t0 = utc(2024, 1, 2);
  struct Case {
    Column col;
    const char* name;
    const char* text;
  };
  // The column's name selects the aggregator and its dtype decides whether that aggregator is
  // allowed, so each pair here reaches a different refusal under the standard table.
  const Case cases[] = {
      {Column::i32({1, 2}), "volume", "cannot sum a int32 column"},
      {Column::f32({1.0f, 2.0f}), "high", "cannot max a float32 column"},
      {Column::bool_({1, 0}), "low", "cannot min a bool column"},
      {Column::str_with({"a", "b"}, pelmo::core::Validity()), "volume", "cannot sum a str column"},
  };
  for (const auto& c : cases) {
    DataFrame rows({c.name}, {c.col}, Index::datetime({t0, t0 + kMin}, Tz::utc()));
    expect_error([&] { aggregate_period(rows, AggSpec::ohlcv(), tf("1h")); }, pelmo::ErrorKind::Type, c.text);
  }
  // A frame built without an index argument has no datetime index. Last over float64 is a valid
  // pairing, so the index is the one thing left to refuse, and the error kind is Value rather than
  // Type.
  DataFrame ranged({"close"}, {Column::f64({1.0})});
  expect_error([&] { aggregate_period(ranged, AggSpec::ohlcv(), tf("1h")); }, pelmo::ErrorKind::Value,
               "cumulation period must have a DatetimeIndex");
}

TEST(AggregatePeriod, PeriodStartsInANamedZone) {
  const Tz ny = *Tz::named("America/New_York");
  // A repeated wall time would be ambiguous here, which is why the 1h case below is built from
  // 00:30 plus elapsed minutes instead of from 01:00 directly.
  auto local = [&](int y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    return *ny.wall_to_utc_ns(y, mo, d, h, mi, 0);
  };
  struct Case {
    const char* tf;
    std::int64_t at;
    std::int64_t start;
  };
  // Starts are found on the wall clock, not by elapsed time. The 4h row at 03:30 belongs to the
  // period from 00:00, only two and a half real hours earlier because 02:00 was skipped. In the 1h
  // case, 00:30 plus 90 minutes is the second 01:00, and the expected start is the first one, an
  // hour before.
  const Case cases[] = {
      {"1d", local(2024, 3, 10, 23, 30), local(2024, 3, 10, 0, 0)},
      {"1w", local(2024, 3, 10, 23, 30), local(2024, 3, 4, 0, 0)},  // Sunday into its Monday
      {"1M", local(2024, 3, 10, 23, 30), local(2024, 3, 1, 0, 0)},
      {"1y", local(2024, 3, 10, 23, 30), local(2024, 1, 1, 0, 0)},
      {"4h", local(2024, 3, 10, 3, 30), local(2024, 3, 10, 0, 0)},
      // The repeated 01:00 hour starts at its first pass.
      {"1h", local(2024, 11, 3, 0, 30) + 90 * kMin, local(2024, 11, 3, 0, 30) + 30 * kMin},
      // 02:00 is skipped: the period of 00:00-03:59 ... a 2h period at 02:00 starts at 03:00.
      {"2h", local(2024, 3, 10, 3, 30), local(2024, 3, 10, 3, 0)},
  };
  for (const auto& c : cases) {
    DataFrame rows({"close"}, {Column::f64({1.0})}, Index::datetime({c.at}, ny));
    const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf(c.tf));
    EXPECT_EQ(label_at(bar, 0), c.start) << c.tf;
    // The bar keeps the zone of its input, which later grouping by local day depends on.
    EXPECT_EQ(*bar.index().tz(), ny);
  }
}

// The nominal start of the day does not exist on the clock, so the label moves forward to 01:00,
// the first local time that day has.
TEST(AggregatePeriod, SkippedMidnightStartsAtTheFirstQuarterHour) {
  // Sao Paulo skipped 00:00-00:59 on 2018-11-04.
  const Tz sp = *Tz::named("America/Sao_Paulo");
  const std::int64_t noon = *sp.wall_to_utc_ns(2018, 11, 4, 12, 0, 0);
  DataFrame rows({"close"}, {Column::f64({1.0})}, Index::datetime({noon}, sp));
  const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf("1d"));
  EXPECT_EQ(label_at(bar, 0), *sp.wall_to_utc_ns(2018, 11, 4, 1, 0, 0));
}

TEST(AggregatePeriod, SkippedCalendarDayStillGetsALabel) {
  // Apia skipped 2011-12-30 entirely; a 3d period starting that day
  // cannot be reached by quarter-hour steps.
  const Tz apia = *Tz::named("Pacific/Apia");
  const std::int64_t at = *apia.wall_to_utc_ns(2011, 12, 31, 12, 0, 0);
  DataFrame rows({"close"}, {Column::f64({1.0})}, Index::datetime({at}, apia));
  // For these frames the test asks for a label that is not later than the row, without fixing its
  // exact value. The 1d case is pinned separately below, since 31 December has an ordinary
  // midnight.
  for (const char* label : {"3d", "1w", "1d"}) {
    const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf(label));
    EXPECT_LE(label_at(bar, 0), at) << label;
  }
  const DataFrame bar = aggregate_period(rows, AggSpec::ohlcv(), tf("1d"));
  EXPECT_EQ(label_at(bar, 0), *apia.wall_to_utc_ns(2011, 12, 31, 0, 0, 0));
}

// Rows run from 09:30 to 09:44. The last period stays open even though all five of its minutes are
// present: nothing later has arrived to close it. finished holds two aggregated bars, whereas
// forming holds five raw rows.
TEST(Cumulator, MinuteBarsIntoFiveMinutes) {
  Cumulator c(AggSpec::ohlcv(), tf("5m"));
  c.append(minute_bars(utc(2024, 1, 2, 9, 30), 15));
  ASSERT_TRUE(c.finished().has_value());
  EXPECT_EQ(c.finished()->height(), 2u);
  ASSERT_TRUE(c.forming().has_value());
  EXPECT_EQ(c.forming()->height(), 5u);
  EXPECT_EQ(label_at(*c.forming(), 0), utc(2024, 1, 2, 9, 40));
  // frame adds the open period as a third bar, aggregated from its raw rows. That bar covers rows
  // 10 to 14, hence open 110 and volumes 110 to 150.
  const DataFrame f = c.frame();
  ASSERT_EQ(f.height(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(label_at(f, i), utc(2024, 1, 2, 9, 30 + 5 * i));
  EXPECT_EQ(f.column("open").get_f64(2), 110.0);
  EXPECT_EQ(f.column("volume").get_f64(2), 110.0 + 120 + 130 + 140 + 150);
}

// Starting at 09:28 puts two rows in the first 15m period, and batches of 7 cut periods at uneven
// places. The open period's rows must be carried from one append to the next for the results to
// agree.
TEST(Cumulator, BatchesMatchOneAppend) {
  const DataFrame all = minute_bars(utc(2024, 1, 2, 9, 28), 40);
  Cumulator one(AggSpec::ohlcv(), tf("15m"));
  one.append(all);
  Cumulator many(AggSpec::ohlcv(), tf("15m"));
  // slice takes a half-open range, and the min trims the last batch to rows 35 to 39.
  for (std::size_t s = 0; s < 40; s += 7) many.append(all.slice(s, std::min<std::size_t>(s + 7, 40)));
  const DataFrame a = one.frame(), b = many.frame();
  ASSERT_EQ(a.height(), b.height());
  EXPECT_TRUE(a.index() == b.index());
  for (std::size_t c = 0; c < a.width(); ++c) EXPECT_TRUE(a.column_at(c).equals(b.column_at(c)));
}

TEST(Cumulator, SpringForwardHourlyIntoDays) {
  const Tz ny = *Tz::named("America/New_York");
  const std::int64_t start = *ny.wall_to_utc_ns(2024, 3, 9, 0, 0, 0);
  RowVec<std::int64_t> ts(72);
  RowVec<double> v(72, 1.0);
  // Steps are real hours, not wall-clock hours, so the 72 rows fill 24 + 23 + 24 = 71 hours and
  // the last one falls on a fourth day. Each row has volume 1, which turns the sum into a row
  // count.
  for (std::size_t i = 0; i < 72; ++i) ts[i] = start + static_cast<std::int64_t>(i) * 60 * kMin;
  DataFrame rows({"volume"}, {Column::f64(std::move(v))}, Index::datetime(std::move(ts), ny));
  Cumulator days(AggSpec::ohlcv(), tf("1d"));
  days.append(rows);
  const DataFrame d = days.frame();
  ASSERT_EQ(d.height(), 4u);  // 9th, 10th (23 hours), 11th, 12th
  EXPECT_EQ(label_at(d, 1), *ny.wall_to_utc_ns(2024, 3, 10, 0, 0, 0));
  EXPECT_EQ(label_at(d, 2), *ny.wall_to_utc_ns(2024, 3, 11, 0, 0, 0));
  EXPECT_EQ(d.column("volume").get_f64(0), 24.0);
  EXPECT_EQ(d.column("volume").get_f64(1), 23.0);
  Cumulator hours(AggSpec::ohlcv(), tf("1h"));
  hours.append(rows);
  // Across the skipped hour, every row still has an hour period of its own.
  EXPECT_EQ(hours.frame().height(), 72u);
}

// The bars of one append equal those of splitting the rows by period key and
// aggregating each run, for every interval, in zones with and without
// daylight saving, across both changes of 2024 and before 1970.
TEST(Cumulator, RunsAreThoseOfThePeriodKeys) {
  // The zones differ in how they stress the boundaries: an offset that is not a whole hour, a
  // daylight saving shift of half an hour in Lord Howe, and a change at midnight in Havana.
  const Tz zones[] = {Tz::utc(), Tz::parse("+05:45"), *Tz::named("America/New_York"),
                      *Tz::named("Australia/Lord_Howe"), *Tz::named("America/Havana")};
  const std::int64_t starts[] = {utc(2024, 3, 8), utc(2024, 10, 31), utc(1969, 12, 20)};
  // Irregular steps from 7 seconds to 2 days, some repeated timestamps.
  const std::int64_t steps_s[] = {0, 7, 53, 60, 61, 299, 301, 900, 1799, 3600, 3601, 7200, 43200, 172800};
  for (const Tz& zone : zones) {
    for (const std::int64_t start : starts) {
      const std::size_t n = 3000;
      RowVec<std::int64_t> ts(n);
      RowVec<double> v(n);
      // The fixed seed makes the sequence the same in each run, so a failure can be reproduced. It
      // must not be zero, since a xorshift generator never leaves zero.
      std::uint64_t x = 88172645463325252ull;
      std::int64_t t = start;
      for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // Every third row gains 0.4 seconds, which puts timestamps off whole seconds. A step of 0
        // on the other rows repeats the previous timestamp.
        t += steps_s[x % std::size(steps_s)] * 1'000'000'000 + (i % 3 == 1 ? 400'000'000 : 0);
        ts[i] = t;
        // Whole numbers this small add up exactly in a double, so sums can be compared with strict
        // equality.
        v[i] = static_cast<double>(i);
      }
      const DataFrame rows({"volume", "close"}, {Column::f64(v), Column::f64(v)}, Index::datetime(ts, zone));
      for (std::uint8_t o = 0; o < TimeFrame::kCount; ++o) {
        const TimeFrame frame = *TimeFrame::from_ordinal(o);
        SCOPED_TRACE(zone.name() + " " + std::to_string(start) + " " + std::string(frame.label()));
        Cumulator c(AggSpec::ohlcv(), frame);
        c.append(rows);
        const DataFrame got = c.frame();
        std::vector<DataFrame> bars;
        std::size_t run = 0;
        // The loop runs one past the last row so that the final run is closed too; the i < n test
        // keeps ts[n] from being read. Equal timestamps have equal keys, so a repeated pair stays
        // within one run.
        for (std::size_t i = 1; i <= n; ++i) {
          if (i < n && frame.unify_tz(ts[i], zone) == frame.unify_tz(ts[i - 1], zone)) continue;
          bars.push_back(aggregate_period(rows.slice(run, i), AggSpec::ohlcv(), frame));
          run = i;
        }
        ASSERT_EQ(got.height(), bars.size());
        for (std::size_t b = 0; b < bars.size(); ++b) {
          ASSERT_EQ(label_at(got, b), label_at(bars[b], 0)) << b;
          ASSERT_EQ(got.column("volume").get_f64(b), bars[b].column("volume").get_f64(0)) << b;
          ASSERT_EQ(got.column("close").get_f64(b), bars[b].column("close").get_f64(0)) << b;
        }
      }
    }
  }
}

TEST(Cumulator, Errors) {
  const std::int64_t t0 = utc(2024, 1, 2);
  const std::int64_t nat = pelmo::core::NaT;
  struct Case {
    DataFrame rows;
    const char* text;
  };
  // Each input breaks one rule. An equal timestamp is not among them: it is accepted elsewhere, so
  // the order check concerns a step backwards.
  const Case cases[] = {
      {minute_bars(t0, 0), "the data frame to be appended is empty"},
      {DataFrame({"close"}, {Column::f64({1.0})}), "cumulation target must have a DatetimeIndex"},
      {DataFrame({"close"}, {Column::f64({1.0, 2.0})}, Index::datetime({t0, nat}, Tz::utc())),
       "cannot cumulate over a DatetimeIndex containing NaT; drop or fill the missing index timestamps first"},
      {DataFrame({"close"}, {Column::f64({1.0, 2.0})}, Index::datetime({t0 + kMin, t0}, Tz::utc())),
       "cannot cumulate over a non-monotonic DatetimeIndex (bars out of order); sort the input by time first"},
  };
  for (const auto& c : cases) {
    Cumulator cu(AggSpec::ohlcv(), tf("5m"));
    expect_error([&] { cu.append(c.rows); }, pelmo::ErrorKind::Value, c.text);
  }
  // An earlier bar arriving after the open period is refused too.
  Cumulator cu(AggSpec::ohlcv(), tf("5m"));
  cu.append(minute_bars(t0 + 10 * kMin, 2));
  // This one-row batch is in order by itself. It is refused because it lies ten minutes before the
  // rows already held, so order is checked across appends as well as within them.
  expect_error([&] { cu.append(minute_bars(t0, 1)); }, pelmo::ErrorKind::Value,
               "cannot cumulate over a non-monotonic DatetimeIndex (bars out of order); sort the input by time first");
  // With nothing appended, frame gives a frame of no rows instead of an error.
  EXPECT_EQ(Cumulator(AggSpec::ohlcv(), tf("5m")).frame().height(), 0u);
}

TEST(TfState, HoldsACopyOfItsTable) {
  pelmo::time::TfState s{std::nullopt, std::nullopt, AggSpec::ohlcv(), tf("5m")};
  pelmo::time::TfState copy = s;
  // Had the copy shared its override table with the original, this write would turn the original's
  // rule for "close" into Max as well.
  copy.aggs.overrides["close"] = Agg::Max;
  EXPECT_EQ(s.aggs.agg_for("close"), Agg::Last);
  EXPECT_FALSE(copy.base.has_value());
}
