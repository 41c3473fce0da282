/*
 * Checks the conversions that turn text or epoch numbers into a datetime column of int64
 * nanoseconds since 1970 UTC, with NaT for rows that hold no value. Small builders make the input
 * columns; the result goes through values_of to be compared as raw integers, or the call runs
 * inside error_of so that the error's kind and exact message can be compared. The cases cover
 * free-form text read in a time zone, int64 and float64 epochs under a cutting and a rounding
 * rule, and text read by an explicit format.
 */
#include "core/column/to_datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/numeric.h"
#include "core/text.h"

using namespace pelmo::core;
using pelmo::ErrorKind;
using pelmo::PelmoError;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// EXPECT_NE only records a failure and carries on, so the early return is what keeps a column of
// another dtype from being read through a null pointer.
RowVec<std::int64_t> values_of(const Column& c) {
  const auto* d = c.get_if<DatetimeCol>();
  EXPECT_NE(d, nullptr);
  if (!d) return {};
  return {d->values.begin(), d->values.end()};
}

// Runs f and returns the error's kind and message ("" when nothing is thrown).
template <class F>
std::pair<ErrorKind, std::string> error_of(F&& f) {
  try {
    f();
  } catch (const PelmoError& e) {
    return {e.kind(), e.message()};
  }
  // A call that does not throw yields Syntax, a kind none of these tests want, so a missing error
  // fails their kind checks.
  return {ErrorKind::Syntax, ""};
}

// Empty flags mean every row is present. The validity is built before the values are moved out,
// because it needs v.size().
Column str_col(std::vector<std::string> v, RowVec<std::uint8_t> valid = {}) {
  Validity val = valid.empty() ? Validity() : Validity::from_valid_iter(v.size(), valid);
  return Column::str_with(std::move(v), std::move(val));
}

Column i64_col(RowVec<std::int64_t> v, RowVec<std::uint8_t> valid = {}) {
  Validity val = valid.empty() ? Validity() : Validity::from_valid_iter(v.size(), valid);
  return Column::i64_with(std::move(v), std::move(val));
}

}  // namespace

TEST(ToDatetimeTz, ReadsTextsSkippingMissingAndBlankRows) {
  // The row holding "ignored" is flagged missing, so its unreadable text must not raise an error.
  // The blank rows are present but still become NaT.
  const Column c = str_col({" 2024-01-02 ", "   ", "ignored", "2024-01-02T03:04:05Z", "", "1970-01-01 00:00:01.5"},
                           {1, 1, 0, 1, 1, 1});
  // 2024-01-02 is 19724 days after 1970-01-01.
  const std::int64_t day = 19724 * 86400 * kNs;
  const auto got = values_of(to_datetime_tz(c, Tz::utc()));
  EXPECT_EQ(got, (RowVec<std::int64_t>{day, NaT, NaT, day + (3 * 3600 + 4 * 60 + 5) * kNs, NaT, 1'500'000'000}));
  EXPECT_EQ(c.len(), 6u);  // source untouched

  // Wall readings follow the zone, texts with an offset do not.
  const auto in8 = values_of(to_datetime_tz(c, Tz::fixed(28800)));
  // Midnight at UTC+8 is 16:00 UTC on the day before, hence eight hours less. The row ending in Z
  // keeps its instant.
  EXPECT_EQ(in8[0], day - 8 * 3600 * kNs);
  EXPECT_EQ(in8[3], got[3]);

  // These readings straddle both daylight-saving changes of 2024, so the offset has to be looked
  // up per row.
  const Tz ny = Tz::parse("America/New_York");
  const auto many = values_of(to_datetime_tz(
      str_col({"2024-03-09 12:00", "2024-03-10 01:00", "2024-03-10 03:00", "2024-07-01", "2024-11-03 03:00"}), ny));
  const std::int64_t h = 3600 * kNs;
  const std::int64_t mar9 = 19791 * 86400 * kNs;
  // On 10 March 01:00 is still UTC-5 (06:00 UTC) and 03:00 is already UTC-4 (07:00 UTC): two hours
  // apart on the wall, one in time. July is UTC-4, and 3 November at 03:00 is back at UTC-5.
  EXPECT_EQ(many, (RowVec<std::int64_t>{mar9 + 17 * h, mar9 + 24 * h + 6 * h, mar9 + 24 * h + 7 * h,
                                             19905 * 86400 * kNs + 4 * h, 20030 * 86400 * kNs + 8 * h}));
}

TEST(ToDatetimeTz, RefusesTheFirstUnreadableTextAsStored) {
  const Column c = str_col({"2024-01-02", " nope\t", "also bad"});
  auto [kind, msg] = error_of([&] { to_datetime_tz(c, Tz::utc()); });
  EXPECT_EQ(kind, ErrorKind::Value);
  // The message quotes the stored text, outer blanks included and the tab escaped, though blanks
  // around a readable text are accepted. Row 1 is named, not the later bad row.
  EXPECT_EQ(msg, "could not parse datetime \" nope\\t\"");

  // Clocks in New York jump from 02:00 to 03:00 that day, so 02:30 never happened and is refused
  // like unreadable text.
  auto [k2, m2] = error_of([&] { to_datetime_tz(str_col({"2024-03-10 02:30"}), Tz::parse("America/New_York")); });
  EXPECT_EQ(k2, ErrorKind::Value);
  EXPECT_EQ(m2, "could not parse datetime \"2024-03-10 02:30\"");
}

TEST(ToDatetimeTz, DatetimeIsSharedOtherDtypesRefused) {
  const Column d = Column::datetime({0, NaT, 5});
  // Datetime values are already instants, so the one-hour zone must not shift them and the result
  // can share the input's storage.
  const Column r = to_datetime_tz(d, Tz::fixed(3600));
  EXPECT_TRUE(r.equals(d));
  EXPECT_TRUE(r.get_if<DatetimeCol>()->values.shares_storage_with(d.get_if<DatetimeCol>()->values));

  struct Case {
    Column col;
    const char* name;
  };
  // The empty float64 and int64 columns are refused too: the dtype decides, not the rows.
  const Case cases[] = {
      {Column::f64({}), "float64"}, {Column::f32({1}), "float32"}, {Column::bool_({1}), "bool"},
      {Column::i64({}), "int64"},   {Column::i32({1}), "int32"},
  };
  for (const auto& c : cases) {
    auto [kind, msg] = error_of([&] { to_datetime_tz(c.col, Tz::utc()); });
    EXPECT_EQ(kind, ErrorKind::Type);
    EXPECT_EQ(msg, std::string("cannot parse a ") + c.name + " column as datetime");
  }
}

TEST(EpochToDatetime, Int64Units) {
  struct Case {
    const char* unit;
    std::int64_t factor;
  };
  const Case cases[] = {{"s", kNs}, {"ms", 1'000'000}, {"us", 1'000}, {"ns", 1}};
  for (const auto& c : cases) {
    // The last row is missing, so its 7 is not scaled but becomes NaT. Integers have no fraction,
    // so both rules must agree.
    const Column col = i64_col({0, 1, -3, 7}, {1, 1, 1, 0});
    const RowVec<std::int64_t> want{0, c.factor, -3 * c.factor, NaT};
    EXPECT_EQ(values_of(epoch_to_datetime(col, c.unit)), want) << c.unit;
    EXPECT_EQ(values_of(epoch_to_datetime_rounded(col, c.unit)), want) << c.unit;
  }
  // A present int64 equal to the NaT marker comes out as NaT with unit "ns".
  EXPECT_EQ(values_of(epoch_to_datetime(Column::i64({NaT}), "ns")), RowVec<std::int64_t>{NaT});

  // The largest value that fits after scaling converts, one more is refused.
  const std::int64_t top = kMax / kNs;
  EXPECT_EQ(values_of(epoch_to_datetime(Column::i64({top, -top}), "s")),
            (RowVec<std::int64_t>{top * kNs, -top * kNs}));
  auto [kind, msg] = error_of([&] { epoch_to_datetime(Column::i64({0, top + 1}), "s"); });
  EXPECT_EQ(kind, ErrorKind::Value);
  EXPECT_EQ(msg, "could not convert epoch with unit \"s\": unknown unit or value out of nanosecond range");
}

TEST(EpochToDatetime, UnknownUnitsOnlyMatterWhenAValueConverts) {
  // Units match exactly: another case, a longer name or stray white space makes them unknown.
  for (const char* unit : {"S", "sec", "seconds", " s", "", "NS", "m\n"}) {
    auto [kind, msg] = error_of([&] { epoch_to_datetime(Column::i64({1}), unit); });
    EXPECT_EQ(kind, ErrorKind::Value);
    EXPECT_EQ(msg, "could not convert epoch with unit " + debug_quote(unit) +
                       ": unknown unit or value out of nanosecond range");
    auto [k2, m2] = error_of([&] { epoch_to_datetime_rounded(Column::f64({1.0}), unit); });
    EXPECT_EQ(m2, msg);
    // Nothing to convert: every row is NaT whatever the unit.
    EXPECT_EQ(values_of(epoch_to_datetime(i64_col({5, 6}, {0, 0}), unit)), (RowVec<std::int64_t>{NaT, NaT}));
    EXPECT_EQ(values_of(epoch_to_datetime_rounded(Column::f64({kNaN64}), unit)), RowVec<std::int64_t>{NaT});
    EXPECT_TRUE(values_of(epoch_to_datetime(Column::i64({}), unit)).empty());
  }
}

TEST(EpochToDatetime, FloatRules) {
  struct Case {
    double v;
    const char* unit;
    std::int64_t cut;
    std::int64_t rounded;
  };
  // Cutting drops the fraction in the given unit before scaling, so 1.9 s becomes 1 s. Rounding
  // scales first and then rounds to the nearest nanosecond, halves away from zero: 1.9 s keeps its
  // 900 ms, 2.5 ns becomes 3 and -1.5 ns becomes -2.
  const Case cases[] = {
      {1.9, "s", kNs, 1'900'000'000},
      {-1.9, "s", -kNs, -1'900'000'000},
      {1.5, "ns", 1, 2},
      {-1.5, "ns", -1, -2},
      {2.5, "ns", 2, 3},
      {0.0015, "ms", 0, 1'500},
      {kNaN64, "s", NaT, NaT},
      {-kTwo63, "ns", NaT, NaT},  // the smallest int64 reads as NaT
      {1e9, "s", 1'000'000'000 * kNs, 1'000'000'000 * kNs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_of(epoch_to_datetime(Column::f64({c.v}), c.unit)), RowVec<std::int64_t>{c.cut}) << c.v;
    EXPECT_EQ(values_of(epoch_to_datetime_rounded(Column::f64({c.v}), c.unit)), RowVec<std::int64_t>{c.rounded})
        << c.v;
  }
  // 2^63 ns: out of range when cut, the largest instant when rounded.
  EXPECT_EQ(values_of(epoch_to_datetime_rounded(Column::f64({kTwo63}), "ns")), RowVec<std::int64_t>{kMax});
  auto refused = [](auto fn, double v, const char* unit) {
    // The good 0.0 in front shows that one bad row refuses the whole column.
    auto [kind, msg] = error_of([&] { fn(Column::f64({0.0, v}), unit); });
    return kind == ErrorKind::Value && !msg.empty();
  };
  auto cut = [](const Column& c, const char* u) { return epoch_to_datetime(c, u); };
  auto rnd = [](const Column& c, const char* u) { return epoch_to_datetime_rounded(c, u); };
  EXPECT_TRUE(refused(cut, kTwo63, "ns"));
  for (const char* unit : {"s", "ms", "us", "ns"}) {
    EXPECT_TRUE(refused(cut, kInf, unit));
    EXPECT_TRUE(refused(cut, -kInf, unit));
    EXPECT_TRUE(refused(rnd, kInf, unit));
    EXPECT_TRUE(refused(rnd, -kInf, unit));
    EXPECT_TRUE(refused(cut, 1e300, unit));
    EXPECT_TRUE(refused(rnd, 1e300, unit));
  }
  // 9.3e9 s is 9.3e18 ns, just past the int64 limit of about 9.22e18.
  EXPECT_TRUE(refused(cut, 9.3e9, "s"));
  EXPECT_TRUE(refused(rnd, 9.3e9, "s"));
  // The allowance that turns 2^63 into the largest instant does not reach this far.
  EXPECT_TRUE(refused(rnd, 1.5 * kTwo63, "ns"));
}

TEST(EpochToDatetime, OtherDtypesRefused) {
  struct Case {
    Column col;
    const char* name;
  };
  // Narrower numeric types are not widened: int32 and float32 are refused along with text, bool
  // and datetime.
  const Case cases[] = {
      {Column::f32({1}), "float32"}, {Column::bool_({}), "bool"},           {Column::i32({1}), "int32"},
      {str_col({"1"}), "str"},       {Column::datetime({0}), "datetime64[ns]"},
  };
  for (const auto& c : cases)
    for (auto rule : {EpochFloatRule::Cut, EpochFloatRule::Round}) {
      auto [kind, msg] = error_of([&] { epoch_to_datetime_with(c.col, "s", rule); });
      EXPECT_EQ(kind, ErrorKind::Type);
      EXPECT_EQ(msg, std::string("cannot read a ") + c.name + " column as an epoch timestamp (need int64 / float64)");
    }
}

namespace {

constexpr std::int64_t kDay = 86400 * kNs;
constexpr std::int64_t kHour = 3600 * kNs;
// 2024-01-01 is day 19723; the wanted values below are offsets from this midnight.
constexpr std::int64_t kJan1st2024 = 19723 * kDay;

}  // namespace

TEST(ToDatetimeFormat, ReadsTextsByTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    std::int64_t want;
  };
  // An offset is subtracted to reach UTC: 10:30+02:00 is 08:30 and 10:30-0130 is 12:00. In the pm
  // case 4 min 5 s make the 245 seconds, and ".25" read by %f is a quarter second, not 25 ns. Day
  // 060 of a leap year is 29 February, 59 days after 1 January.
  const Case cases[] = {
      {"2024-01-01", "%Y-%m-%d", kJan1st2024},  // a date alone is its midnight
      {"2024-01-01 10:30", "%Y-%m-%d %H:%M", kJan1st2024 + 10 * kHour + 30 * 60 * kNs},
      {"2024-01-01 10:30+02:00", "%Y-%m-%d %H:%M%z", kJan1st2024 + 8 * kHour + 30 * 60 * kNs},  // offset applied
      {"2024-01-01 10:30-0130", "%Y-%m-%d %H:%M%z", kJan1st2024 + 12 * kHour},
      {"2024-01-01 10:30Z", "%Y-%m-%d %H:%M%:z", kJan1st2024 + 10 * kHour + 30 * 60 * kNs},
      {"2024-01-01 10 UTC", "%Y-%m-%d %H %Z", kJan1st2024 + 10 * kHour},
      {"20240101103005", "%Y%m%d%H%M%S", kJan1st2024 + 10 * kHour + 30 * 60 * kNs + 5 * kNs},
      {"1/2/2024", "%d/%m/%Y", kJan1st2024 + 31 * kDay},
      {"01.01.24 3:04:05.25 pm", "%d.%m.%y %I:%M:%S.%f %p", kJan1st2024 + 15 * kHour + 245 * kNs + kNs / 4},
      {"12 AM 2024-01-01", "%I %p %Y-%m-%d", kJan1st2024},
      {"2024-01-01 00:00:00.123456789", "%Y-%m-%d %H:%M:%S%.f", kJan1st2024 + 123'456'789},
      {"2024-01-01 00:00:00", "%Y-%m-%d %H:%M:%S%.f", kJan1st2024},
      {"Mon, 1 JANUARY 2024", "%a, %e %B %Y", kJan1st2024},
      {"1 feb 2024", "%d %b %Y", kJan1st2024 + 31 * kDay},
      {"2024 060", "%Y %j", kJan1st2024 + 59 * kDay},
      {"2024-01-01   10:30", "%Y-%m-%d %H:%M", kJan1st2024 + 10 * kHour + 30 * 60 * kNs},  // any white-space run
      {"2024-01-01T10:30:00", "%FT%T", kJan1st2024 + 10 * kHour + 30 * 60 * kNs},
      {"1704067200", "%s", kJan1st2024},
      {"1677-09-21 00:12:44", "%Y-%m-%d %H:%M:%S", -9'223'372'036'000'000'000},
      {"100%", "%s%%", 100 * kNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    EXPECT_EQ(values_of(to_datetime_format(str_col({c.text}), c.format)), RowVec<std::int64_t>{c.want});
  }
}

TEST(ToDatetimeFormat, MissingAndBlankRowsAreNaT) {
  // "junk" sits in a missing row, so it is skipped instead of being refused.
  const Column c = str_col({"2024-01-01", "", "  \t", "junk", "2024-01-02"}, {1, 1, 1, 0, 1});
  EXPECT_EQ(values_of(to_datetime_format(c, "%Y-%m-%d")),
            (RowVec<std::int64_t>{kJan1st2024, NaT, NaT, NaT, kJan1st2024 + kDay}));
  // No row to read: even an invalid format is never looked at.
  EXPECT_EQ(values_of(to_datetime_format(str_col({"", " "}), "%Q")), (RowVec<std::int64_t>{NaT, NaT}));
  EXPECT_EQ(to_datetime_format(str_col({}), "%Y").len(), 0u);
}

TEST(ToDatetimeFormat, RefusesTheFirstRowThatDoesNotMatch) {
  struct Case {
    const char* text;
    const char* format;
  };
  // The range check works on the instant, not the date: midnight of 1677-09-21 is too early, while
  // 00:12:44 on the same day is accepted in the cases above.
  const Case cases[] = {
      {" 2024-01-01", "%Y-%m-%d"},              // the stored text is not trimmed
      {"2024-01-01 ", "%Y-%m-%d"},              // nothing may be left over
      {"2024-01-01 10:30", "%Y-%m-%d"},         // ... not even a time
      {"2024-01", "%Y-%m"},                     // no complete date
      {"10:30", "%H:%M"},                       // a time without a date
      {"2024-02-30", "%Y-%m-%d"},               // no such day
      {"2024-01-01 24:00", "%Y-%m-%d %H:%M"},   // no such hour
      {"2024-01-01 13 PM", "%Y-%m-%d %I %p"},   // a 12-hour clock stops at 12
      {"2024-01-01 13 AM", "%Y-%m-%d %H %p"},   // the clocks disagree
      {"2262-04-12", "%Y-%m-%d"},               // past the largest instant
      {"1677-09-21", "%Y-%m-%d"},               // before the smallest
      {"2024-01-01 00:00+0200", "%Y-%m-%d"},    // offset not in the format
      {"2024-01-01 EST", "%Y-%m-%d %Z"},        // only UTC names are known
      {"2024-01-01", "%Y-%m-%d %Q"},            // an invalid format matches nothing
      {"2024-01-01", "%Y-%m-%d%"},
      {"99999-01-01", "%Y-%m-%d"},
      {"9223372036854775807", "%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    // The second row fails for these formats as well, so the message also proves that the first
    // failing row is the one reported.
    auto [kind, msg] = error_of([&] { to_datetime_format(str_col({c.text, "junk"}), c.format); });
    EXPECT_EQ(kind, ErrorKind::Value);
    EXPECT_EQ(msg, "\"" + std::string(c.text) + "\" does not match format \"" + c.format + "\"");
  }
}

TEST(ToDatetimeFormat, ReportsTheFirstFailingRowAsStored) {
  // "x" is missing and passed over, so the first failure is the third row, whose trailing tab is
  // left over after the date.
  auto [kind, msg] = error_of(
      [&] { to_datetime_format(str_col({"2024-01-01", "x", "2024-01-01\t", "bad"}, {1, 0, 1, 1}), "%Y-%m-%d"); });
  EXPECT_EQ(kind, ErrorKind::Value);
  // The tab appears raw here, whereas to_datetime_tz escapes it in its message.
  EXPECT_EQ(msg, "\"2024-01-01\t\" does not match format \"%Y-%m-%d\"");
}

TEST(ToDatetimeFormat, DatetimeIsSharedOtherDtypesRefused) {
  const Column d = Column::datetime({0, NaT});
  // The format plays no part for a column that is already datetime; the values, NaT included, come
  // back unchanged.
  EXPECT_TRUE(to_datetime_format(d, "%Y").equals(d));
  auto [kind, msg] = error_of([&] { to_datetime_format(i64_col({1}), "%Y"); });
  EXPECT_EQ(kind, ErrorKind::Type);
  EXPECT_EQ(msg, "cannot parse a int64 column as datetime");
}
