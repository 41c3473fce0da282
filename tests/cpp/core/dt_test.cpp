// Datetime accessor kernels: UTC fields, predicates, names, rounding (against
// the scalar rounding shared with Timestamp), strftime refusals and the ISO
// calendar.
#include "core/column/dt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/text.h"

#include "test_util.h"

using namespace testutil;
namespace dtm = pelmo::core::datetime;

namespace {

constexpr std::int64_t kSec = 1'000'000'000;
// One minute in nanoseconds, used as a rounding step; the lowest 64-bit value is kI64Min.
constexpr std::int64_t kMinNs = 60 * kSec;
constexpr std::int64_t kHourNs = 3600 * kSec;
constexpr std::int64_t kDayNs = 86400 * kSec;

// Seconds are summed before scaling to nanoseconds. Midnight of 1677-09-21 alone would overflow
// when scaled, but with an hour added the sum fits, so the cases on that date pass a later time.
std::int64_t at(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
                std::int64_t s = 0, std::int64_t ns = 0) {
  return (dtm::days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s) * kSec + ns;
}

RowVec<std::int64_t> i64s(const Column& c) {
  const auto* col = c.get_if<I64Col>();
  EXPECT_NE(col, nullptr);
  // EXPECT_NE records the failure but does not stop, so the null pointer must be caught here; the
  // caller then gets an empty vector.
  if (col == nullptr) return {};
  return RowVec<std::int64_t>(col->values.begin(), col->values.end());
}

RowVec<std::int64_t> instants_of(const Column& c) {
  const auto s = dt::instants(c);
  return RowVec<std::int64_t>(s.begin(), s.end());
}

}  // namespace

// year, month, day, hour, minute, second, microsecond, nanosecond, weekday,
// dayofyear, quarter, days_in_month of one instant.
TEST(DtFields, UtcReadingOfEdgeInstants) {
  struct Case {
    std::int64_t ns;
    std::int64_t want[12];
  };
  // Microsecond holds the whole fraction in microseconds and Nanosecond only the three digits
  // below it: 145224193 ns splits into 145224 and 193. Weekdays count from Monday as 0, so
  // 1970-01-01, a Thursday, is 3. An instant of -1 belongs to the last second of 1969. 1900 and
  // 2100 have 28 days in February, 2000 has 29.
  const Case cases[] = {
      {-1, {1969, 12, 31, 23, 59, 59, 999999, 999, 2, 365, 4, 31}},
      {-1000, {1969, 12, 31, 23, 59, 59, 999999, 0, 2, 365, 4, 31}},
      {0, {1970, 1, 1, 0, 0, 0, 0, 0, 3, 1, 1, 31}},
      {at(2000, 2, 29, 0, 0, 0, 1), {2000, 2, 29, 0, 0, 0, 0, 1, 1, 60, 1, 29}},
      {at(1900, 2, 10, 5), {1900, 2, 10, 5, 0, 0, 0, 0, 5, 41, 1, 28}},
      {at(2100, 2, 28, 23, 59, 59), {2100, 2, 28, 23, 59, 59, 0, 0, 6, 59, 1, 28}},
      {at(2024, 12, 31, 12), {2024, 12, 31, 12, 0, 0, 0, 0, 1, 366, 4, 31}},
      {kI64Min + 1, {1677, 9, 21, 0, 12, 43, 145224, 193, 1, 264, 3, 30}},
      {kI64Max, {2262, 4, 11, 23, 47, 16, 854775, 807, 4, 101, 2, 30}},
  };
  RowVec<std::int64_t> all;
  for (const Case& c : cases) all.push_back(c.ns);
  const Column col = Column::datetime(all);
  // Picks the expected column and moves on by one with each check, so the calls below must keep
  // the order of want.
  std::size_t f = 0;
  const auto check = [&](auto field) {
    const Column out = dt::map_i64(col, field);
    // Without a NaT in the input the result carries no validity bitmap at all.
    EXPECT_TRUE(out.validity()->is_absent());
    const auto got = i64s(out);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want[f]) << "field " << f << " row " << i;
    ++f;
  };
  namespace fl = dt::fields;
  check(fl::Year{});
  check(fl::Month{});
  check(fl::Day{});
  check(fl::Hour{});
  check(fl::Minute{});
  check(fl::Second{});
  check(fl::Microsecond{});
  check(fl::Nanosecond{});
  check(fl::Weekday{});
  check(fl::DayOfYear{});
  check(fl::Quarter{});
  check(fl::DaysInMonth{});
}

TEST(DtFields, NaTIsMissingWithZeroStored) {
  const Column col = Column::datetime({NaT, at(2024, 5, 6, 7), NaT});
  const Column hour = dt::map_i64(col, dt::fields::Hour{});
  // The value under a missing row is fixed at 0, not left over from the row before.
  EXPECT_EQ(i64s(hour), (RowVec<std::int64_t>{0, 7, 0}));
  EXPECT_EQ(hour.null_count(), 2u);
  EXPECT_TRUE(hour.is_valid(1));
  // Validity across word boundaries: every 7th of 200 rows is NaT.
  RowVec<std::int64_t> v(200);
  // The pattern of 7 does not divide the word size, so missing rows fall on different bit
  // positions from word to word; the last row, 199, is one of them.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 7 == 3 ? NaT : static_cast<std::int64_t>(i) * kDayNs;
  const Column y = dt::map_i64(Column::datetime(v), dt::fields::Year{});
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(y.is_valid(i), i % 7 != 3) << i;
  const Column all_nat = dt::map_i64(Column::datetime({NaT, NaT}), dt::fields::Day{});
  EXPECT_EQ(all_nat.null_count(), 2u);
  const Column empty = dt::map_i64(Column::datetime({}), dt::fields::Day{});
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_TRUE(empty.validity()->is_absent());
  // Plain integers are not read as instants: the kernel raises a Type error.
  EXPECT_EQ(caught([] { dt::map_i64(Column::i64({1}), dt::fields::Day{}); }).kind, ErrorKind::Type);
}

// Dates are kept from one element to the next while the day stays; every
// change of day (back and forth, across NaT) is still seen.
TEST(DtFields, RepeatedAndAlternatingDays) {
  const RowVec<std::int64_t> v = {at(2024, 2, 29, 1), at(2024, 2, 29, 23), NaT,         at(2024, 2, 29, 5),
                                  at(1999, 12, 31),   at(2024, 2, 29, 2),  at(2024, 3, 1), -1, 0, -1};
  const Column col = Column::datetime(v);
  const auto day = i64s(dt::map_i64(col, dt::fields::Day{}));
  const auto doy = i64s(dt::map_i64(col, dt::fields::DayOfYear{}));
  // After NaT the same day must come back as 29, not as the 0 stored for the missing row. The last
  // three instants switch between 1969 and 1970 by a single nanosecond, so the date must change
  // each time.
  EXPECT_EQ(day, (RowVec<std::int64_t>{29, 29, 0, 29, 31, 29, 1, 31, 1, 31}));
  EXPECT_EQ(doy, (RowVec<std::int64_t>{60, 60, 0, 60, 365, 60, 61, 365, 1, 365}));
  const auto iso = dt::isocalendar(col);
  // Week numbers can belong to a neighbouring year: 1969-12-31 is a Wednesday in week 1 of 1970,
  // while 1999-12-31 is in week 52.
  EXPECT_EQ(i64s(iso[1]), (RowVec<std::int64_t>{9, 9, 0, 9, 52, 9, 9, 1, 1, 1}));
  // Kept in a variable because names refers to the values inside it; a temporary column would be
  // gone before names is used.
  const Column month = dt::month_names(col);
  const auto& names = month.get_if<StrCol>()->values;
  EXPECT_EQ(names.get(4), "December");
  EXPECT_EQ(names.get(6), "March");
  const Column leap_col = dt::predicate(col, dt::Predicate::LeapYear);
  const auto& leap = leap_col.get_if<BoolCol>()->values;
  EXPECT_EQ(RowVec<std::uint8_t>(leap.begin(), leap.end()), (RowVec<std::uint8_t>{1, 1, 0, 1, 0, 1, 1, 0, 0, 0}));
}

TEST(DtPredicates, UtcDates) {
  struct Case {
    std::int64_t ns;
    std::uint8_t want[7];  // month start/end, quarter start/end, year start/end, leap year
  };
  // The time of day has no influence: 30 June at 23:59:59 is still a month end and a quarter end.
  // 28 February ends the month in 2023 but not in 2024, and 1900 is not a leap year.
  const Case cases[] = {
      {at(2024, 2, 28, 12), {0, 0, 0, 0, 0, 0, 1}},  {at(2024, 2, 29), {0, 1, 0, 0, 0, 0, 1}},
      {at(2023, 2, 28), {0, 1, 0, 0, 0, 0, 0}},      {at(2024, 6, 30, 23, 59, 59), {0, 1, 0, 1, 0, 0, 1}},
      {at(2024, 7, 1), {1, 0, 1, 0, 0, 0, 1}},       {at(1900, 1, 1), {1, 0, 1, 0, 1, 0, 0}},
      {at(2000, 12, 31, 5), {0, 1, 0, 1, 0, 1, 1}},  {at(2024, 5, 1), {1, 0, 0, 0, 0, 0, 1}},
      {-1, {0, 1, 0, 1, 0, 1, 0}},
  };
  // Listed in the order of the flags in want, since p indexes both.
  const dt::Predicate preds[] = {dt::Predicate::MonthStart, dt::Predicate::MonthEnd, dt::Predicate::QuarterStart,
                                 dt::Predicate::QuarterEnd, dt::Predicate::YearStart, dt::Predicate::YearEnd,
                                 dt::Predicate::LeapYear};
  RowVec<std::int64_t> all;
  for (const Case& c : cases) all.push_back(c.ns);
  // NaT goes last, so its row is std::size(cases); it must read as 0 and also be marked missing.
  all.push_back(NaT);
  for (std::size_t p = 0; p < 7; ++p) {
    const Column out = dt::predicate(Column::datetime(all), preds[p]);
    const auto& vals = out.get_if<BoolCol>()->values;
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(vals[i], cases[i].want[p]) << p << " row " << i;
    EXPECT_EQ(vals[std::size(cases)], 0);
    EXPECT_FALSE(out.is_valid(std::size(cases)));
  }
}

TEST(DtNames, EnglishNamesAndMissing) {
  // The NaT row holds an empty text, so validity has to be asked to tell it from a real one. The
  // last date is the earliest in the range.
  const Column col = Column::datetime({0, at(2024, 12, 29), NaT, at(1677, 9, 21, 1)});
  const Column days = dt::day_names(col);
  const Column months = dt::month_names(col);
  const auto& d = days.get_if<StrCol>()->values;
  const auto& m = months.get_if<StrCol>()->values;
  EXPECT_EQ(d.get(0), "Thursday");
  EXPECT_EQ(d.get(1), "Sunday");
  EXPECT_EQ(d.get(2), "");
  EXPECT_EQ(d.get(3), "Tuesday");
  EXPECT_EQ(m.get(0), "January");
  EXPECT_EQ(m.get(1), "December");
  EXPECT_EQ(m.get(3), "September");
  EXPECT_FALSE(days.is_valid(2));
  EXPECT_FALSE(months.is_valid(2));
  EXPECT_EQ(days.null_count(), 1u);
}

// The column rounding is the scalar rounding with no offset, element by
// element, overflow included, over random instants of the whole range and
// steps of every unit.
TEST(DtRound, EqualsScalarRoundingEverywhere) {
  // A fixed seed makes the same instants and steps in each run, so a failure can be repeated.
  std::mt19937_64 rng(44);
  // The large steps, from 2^62 up to kI64Max, leave few multiples in range, so additions and
  // doublings inside the rounding come close to overflow.
  std::vector<std::int64_t> steps = {1,       2,        3,          7,           1000,         999'983,
                                     kSec,    kMinNs,   15 * kMinNs, kHourNs,    kDayNs,       2 * kDayNs,
                                     7 * kDayNs, std::int64_t{1} << 30, std::int64_t{1} << 62,
                                     (std::int64_t{1} << 62) + 1, kI64Max, kI64Max - 1, 3 * (kI64Max / 4)};
  // Shifting by 1 to 62 bits spreads the steps over many magnitudes and clears the sign bit;
  // adding 1 keeps a step from being zero, by which nothing can be divided.
  for (int k = 0; k < 12; ++k) steps.push_back(static_cast<std::int64_t>(rng() >> (1 + rng() % 62)) + 1);
  for (const std::int64_t step : steps) {
    RowVec<std::int64_t> v;
    for (int i = 0; i < 200; ++i) {
      // A quarter of the values falls in each region: the full range, 100 days around 1970, and
      // 4096 ns at either end, where purely random values would hardly ever land.
      switch (i % 4) {
        case 0: v.push_back(static_cast<std::int64_t>(rng())); break;                       // anywhere
        case 1: v.push_back(static_cast<std::int64_t>(rng() % (200 * kDayNs)) - 100 * kDayNs); break;
        case 2: v.push_back(kI64Min + 1 + static_cast<std::int64_t>(rng() % 4096)); break;  // lowest
        default: v.push_back(kI64Max - static_cast<std::int64_t>(rng() % 4096)); break;     // highest
      }
      // A random draw may hit the value of NaT, which passes through rounding unchanged and so has
      // no scalar result to compare with.
      if (v.back() == NaT) v.back() = 0;
    }
    // Exact multiples and halves around the epoch.
    for (std::int64_t m = -3; m <= 3; ++m) {
      std::int64_t x = 0;
      // The builtin returns true when the product does not fit, so multiples outside the range are
      // left out.
      if (!__builtin_mul_overflow(m, step, &x) && x != NaT) v.push_back(x);
      // Adds half a step to land on a tie when step is even, and just below the middle when it is
      // odd.
      if (!__builtin_mul_overflow(m, step, &x) && !__builtin_add_overflow(x, step / 2, &x) && x != NaT) v.push_back(x);
    }
    for (const auto how : {dtm::Rounding::Floor, dtm::Rounding::Ceil, dtm::Rounding::Round}) {
      // One element at a time, so each element's overflow is seen on its own.
      for (const std::int64_t x : v) {
        const auto want = dtm::round_to(x, 0, step, how);
        // NaT rides along to show that it is kept as NaT beside an element that rounds.
        const auto got = dt::round(Column::datetime({x, NaT}), step, how);
        // Success is compared before the value, since neither optional may be dereferenced when
        // rounding fails.
        ASSERT_EQ(got.has_value(), want.has_value()) << x << " step " << step << " how " << static_cast<int>(how);
        if (want) {
          ASSERT_EQ(instants_of(*got), (RowVec<std::int64_t>{*want, NaT})) << x << " step " << step;
        }
      }
    }
  }
}

TEST(DtRound, BoundariesAndOverflow) {
  using R = dtm::Rounding;
  struct Case {
    std::int64_t x, step;
    R how;
    std::optional<std::int64_t> want;
  };
  // Ties go to the even multiple: half an hour rounds to 0, an hour and a half to 2 hours.
  // Multiples are counted from 1970-01-01, so a 7-day floor lands on Thursdays. kI64Min is a
  // multiple of 2^30 and also NaT, so the floor of kI64Min + 1 has no result, and its ceiling is
  // refused as well. kI64Max is odd, so kI64Max / 2 lies just under the middle and rounds to 0.
  const Case cases[] = {
      {-1, kSec, R::Floor, -kSec},
      {-1, kSec, R::Ceil, 0},
      {kHourNs / 2, kHourNs, R::Round, 0},
      {3 * kHourNs / 2, kHourNs, R::Round, 2 * kHourNs},
      {kHourNs / 2 + 1, kHourNs, R::Round, kHourNs},
      {kHourNs, kHourNs, R::Ceil, kHourNs},
      {at(1970, 1, 2, 12), 2 * kDayNs, R::Floor, 0},
      {at(1970, 1, 3, 12), 2 * kDayNs, R::Floor, at(1970, 1, 3)},
      {at(1970, 1, 9, 5), 7 * kDayNs, R::Floor, at(1970, 1, 8)},  // a Thursday
      // Below the smallest instant, or onto NaT: no result.
      {at(1677, 9, 21, 5), kDayNs, R::Floor, std::nullopt},
      {kI64Min + 1, std::int64_t{1} << 30, R::Floor, std::nullopt},
      {kI64Min + 1, std::int64_t{1} << 30, R::Ceil, std::nullopt},
      {kI64Min + (std::int64_t{1} << 30), std::int64_t{1} << 30, R::Floor, kI64Min + (std::int64_t{1} << 30)},
      // Past the largest.
      {kI64Max, kDayNs, R::Ceil, std::nullopt},
      {kI64Max, kDayNs, R::Round, std::nullopt},
      {kI64Max, kDayNs, R::Floor, at(2262, 4, 11)},
      {kI64Max - 1, kI64Max, R::Round, kI64Max},
      {kI64Max / 2, kI64Max, R::Round, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " step " + std::to_string(c.step));
    EXPECT_EQ(dtm::round_to(c.x, 0, c.step, c.how), c.want);
    const auto col = dt::round(Column::datetime({c.x}), c.step, c.how);
    ASSERT_EQ(col.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(instants_of(*col)[0], *c.want);
    }
  }
  // One failing element fails the whole column; NaT alone never does.
  EXPECT_FALSE(dt::round(Column::datetime({0, NaT, kI64Max}), kDayNs, R::Ceil).has_value());
  // NaT takes part in no arithmetic, so a step cannot make it overflow.
  EXPECT_EQ(instants_of(*dt::round(Column::datetime({NaT, NaT}), kDayNs, R::Ceil)), (RowVec<std::int64_t>{NaT, NaT}));
  EXPECT_EQ(dt::round(Column::datetime({}), 3, R::Round)->len(), 0u);
}

// With an offset (a zone's clock), multiples are taken on the shifted clock.
TEST(DtRound, ScalarRoundingOnAShiftedClock) {
  const std::int64_t off = -5 * kHourNs;
  // 03:00 UTC on 10 March is 22:00 on 9 March on a clock five hours behind. The floor is that
  // clock's midnight, 05:00 UTC on the 9th, and the ceiling 05:00 UTC on the 10th, which the next
  // check leaves in place as an exact multiple.
  EXPECT_EQ(dtm::round_to(at(2024, 3, 10, 3), off, kDayNs, dtm::Rounding::Floor), at(2024, 3, 9, 5));
  EXPECT_EQ(dtm::round_to(at(2024, 3, 10, 3), off, kDayNs, dtm::Rounding::Ceil), at(2024, 3, 10, 5));
  EXPECT_EQ(dtm::round_to(at(2024, 3, 10, 5), off, kDayNs, dtm::Rounding::Ceil), at(2024, 3, 10, 5));
  // Adding the hour to kI64Max overflows, which gives no result even though the floor would move
  // back in time.
  EXPECT_EQ(dtm::round_to(kI64Max, kHourNs, kSec, dtm::Rounding::Floor), std::nullopt);
}

TEST(DtStrftime, FormatsUtcAndRefusesZoneItems) {
  const Column col = Column::datetime({at(2024, 3, 5, 14, 7, 9, 123), NaT, -1});
  const Column out = dt::strftime(col, "%Y-%m-%d %H:%M:%S %A %B %j");
  const auto& s = out.get_if<StrCol>()->values;
  EXPECT_EQ(s.get(0), "2024-03-05 14:07:09 Tuesday March 065");
  // Unlike the scalar strftime, which writes the text NaT, the column gives a missing row holding
  // an empty text.
  EXPECT_EQ(s.get(1), "");
  EXPECT_FALSE(out.is_valid(1));
  EXPECT_EQ(s.get(2), "1969-12-31 23:59:59 Wednesday December 365");

  // Zone items are valid patterns but have no meaning for a column without a zone, so they raise
  // the same error as patterns that do not compile.
  const char* refused[] = {"%Z", "%z", "%:z", "%::z", "%:::z", "%#z", "%+", "a %Y %z b", "%Q", "%", "%:x"};
  for (const char* fmt : refused) {
    const auto err = caught([&] { dt::strftime(col, fmt); });
    EXPECT_EQ(err.kind, ErrorKind::Value) << fmt;
    EXPECT_EQ(err.text, "invalid strftime format " + debug_quote(fmt)) << fmt;
    // Raised at the first present element only.
    EXPECT_EQ(dt::strftime(Column::datetime({NaT, NaT}), fmt).null_count(), 2u) << fmt;
    EXPECT_EQ(dt::strftime(Column::datetime({}), fmt).len(), 0u) << fmt;
  }
  // The message quotes the pattern with escapes, so a quotation mark or line break in it cannot
  // break up the error text.
  EXPECT_EQ(caught([&] { dt::strftime(col, "\"%z\n"); }).text, "invalid strftime format \"\\\"%z\\n\"");
  // Each pattern here compiles, which the dereference relies on. In z%%z the percent sign is
  // escaped and the z after it is ordinary text, so it holds no zone item.
  for (const char* zone_item : {"%Z", "%z", "%:z", "%::z", "%:::z", "%#z", "%+", "x%zy"})
    EXPECT_TRUE(dtm::has_zone_items(*dtm::compile_strftime(zone_item))) << zone_item;
  for (const char* plain : {"%Y", "%c", "%F %T", "%.3f", "z%%z", ""})
    EXPECT_FALSE(dtm::has_zone_items(*dtm::compile_strftime(plain))) << plain;
}

TEST(DtIsoCalendar, WeekDatesSharingOneValidity) {
  const auto cols = dt::isocalendar(Column::datetime({at(2021, 1, 1, 23), at(2024, 12, 30), NaT, -1}));
  // The ISO year differs from the civil one near New Year: 2021-01-01 falls in 2020, 2024-12-30 in
  // 2025, and the last instant of 1969 in 1970.
  EXPECT_EQ(i64s(cols[0]), (RowVec<std::int64_t>{2020, 2025, 0, 1970}));
  EXPECT_EQ(i64s(cols[1]), (RowVec<std::int64_t>{53, 1, 0, 1}));
  EXPECT_EQ(i64s(cols[2]), (RowVec<std::int64_t>{5, 1, 0, 3}));
  for (const Column& c : cols) EXPECT_FALSE(c.is_valid(2));
  // Sharing is tested on the bitmap itself; equal contents in separate copies would not be enough.
  EXPECT_TRUE(cols[0].validity()->shares_bitmap_with(*cols[2].validity()));
}
