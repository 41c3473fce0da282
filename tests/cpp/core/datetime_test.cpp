/*
 * Checks calendar arithmetic, text parsing, text formatting and strftime patterns for instants
 * held as 64-bit nanoseconds since 1970-01-01 UTC. Expected values come from hand-written tables,
 * from the date library through utc_secs and utc_ns, or from the C library, so the tested code is
 * not its own judge. Formatting and parsing are also run against each other: a text made from an
 * instant is parsed back and compared with it. The lowest 64-bit value is NaT and not an instant,
 * so the usable range starts one nanosecond above it. The tests share no changing state and can
 * run in any order.
 */
#include "core/datetime.h"

#include <date/date.h>
#include <date/iso_week.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/dtype.h"

namespace dt = pelmo::core::datetime;
using pelmo::core::CivilParts;
using pelmo::core::NaT;
using pelmo::core::Tz;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;
// Last representable instant, 2262-04-11 23:47:16.854775807 UTC; one more nanosecond would
// overflow.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Independent reference through date/date.h.
std::int64_t utc_secs(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  const auto days = date::sys_days{date::year{y} / date::month{mo} / date::day{d}}.time_since_epoch().count();
  // The day count is widened before the multiplication: 24856 days times 86400 already exceeds a
  // 32-bit int, and the tables here reach the year 2262.
  return std::int64_t{days} * 86400 + h * 3600 + mi * 60 + s;
}
// frac is a count of nanoseconds, not a decimal fraction: .25 seconds is passed as 250'000'000.
// The result fits only for dates from late 1677 to early 2262, so cases outside that span expect
// nullopt instead of calling this.
std::int64_t utc_ns(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t frac = 0) {
  return utc_secs(y, mo, d, h, mi, s) * kNs + frac;
}

// A zone name that cannot be found becomes UTC, so a missing zone shows up as a wrong instant in
// the comparison and not as access to an empty optional. London at 12:00 in July, for example,
// would give 12:00 UTC where 11:00 is expected.
Tz named(const char* name) { return Tz::named(name).value_or(Tz::utc()); }

}  // namespace

// Walks about 410 years to either side of 1970, which takes in leap years, the century years that
// are not leap and the leap year 2000. Each day number goes to a civil date and back, so the two
// conversions are held to be inverses as well as to match the reference.
TEST(Calendar, MatchesReferenceDates) {
  for (std::int64_t days = -150000; days <= 150000; days += 7) {
    const date::year_month_day ref{date::sys_days{date::days{days}}};
    const auto ymd = dt::civil_from_days(days);
    ASSERT_EQ(ymd.year, int(ref.year()));
    ASSERT_EQ(ymd.month, unsigned(ref.month()));
    ASSERT_EQ(ymd.day, unsigned(ref.day()));
    ASSERT_EQ(dt::days_from_civil(ymd.year, ymd.month, ymd.day), days);
    const date::weekday wd{date::sys_days{date::days{days}}};
    // The two weekday numberings differ on Sunday: it is 0 in the first and 7 in the ISO one,
    // while Monday is 1 in both.
    ASSERT_EQ(dt::weekday_sun0(days), wd.c_encoding());
    ASSERT_EQ(dt::iso_weekday(days), wd.iso_encoding());
  }
  // 2024 is divisible by 4 and has a 29 February; 2100 is divisible by 100 but not by 400 and has
  // none. With the leap day, 31 December 2024 is day 366.
  EXPECT_TRUE(dt::is_valid_date(2024, 2, 29));
  EXPECT_FALSE(dt::is_valid_date(2023, 2, 29));
  EXPECT_FALSE(dt::is_valid_date(2100, 2, 29));
  EXPECT_EQ(dt::day_of_year(2024, 12, 31), 366);
  EXPECT_EQ(dt::quarter(10), 4);
}

TEST(Calendar, IsoWeekDates) {
  struct Case {
    int y;
    unsigned m, d;
    dt::IsoWeekDate want;
  };
  // An ISO week belongs to the year that holds its Thursday, so dates near New Year can take the
  // year before or after. 2021-01-01 is a Friday whose Thursday is 2020-12-31, giving 2020 week 53
  // day 5; 2024-12-30 is a Monday whose Thursday is 2025-01-02, giving 2025 week 1 day 1.
  const Case cases[] = {
      {2021, 1, 1, {2020, 53, 5}}, {2024, 12, 30, {2025, 1, 1}}, {2020, 12, 31, {2020, 53, 4}},
      {2018, 12, 31, {2019, 1, 1}}, {2016, 1, 3, {2015, 53, 7}}, {2024, 1, 1, {2024, 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::iso_calendar(c.y, c.m, c.d), c.want) << c.y << "-" << c.m << "-" << c.d;
  // Steps by single days, from 1887 into 2052, so that both sides of each New Year in the span are
  // compared, where the ISO year and the civil year part.
  for (std::int64_t days = -30000; days <= 30000; ++days) {
    const auto ymd = dt::civil_from_days(days);
    const iso_week::year_weeknum_weekday ref{date::sys_days{date::days{days}}};
    const auto got = dt::iso_calendar(static_cast<std::int32_t>(ymd.year), static_cast<std::uint32_t>(ymd.month),
                                      static_cast<std::uint32_t>(ymd.day));
    ASSERT_EQ(got, (dt::IsoWeekDate{int(ref.year()), unsigned(ref.weeknum()), unsigned(ref.weekday())})) << days;
  }
}

TEST(ParseText, FormsInEveryZone) {
  const Tz fixed8 = Tz::fixed(28800);
  struct Case {
    const char* text;
    Tz tz;
    // Empty when the text must be refused; a refusal is a plain nullopt, with no error raised.
    std::optional<std::int64_t> ns;
  };
  // An offset is subtracted from the reading: 03:04:05+08:00 is 19:04:05 UTC the day before, and
  // 03:04:05.25-05:30 is 08:34:05.25 UTC. Without one, the zone decides: New York skipped 02:30 on
  // 2024-03-10 and had 01:30 twice on 2024-11-03, so both give nothing, yet 02:30:00-05:00 is
  // exact and gives 07:30 UTC. Fraction digits past the ninth are cut, not rounded: .123456789987
  // becomes 123'456'789 ns. Slash dates take neither a T nor an offset.
  const Case cases[] = {
      // With an offset: the same instant whatever the zone.
      {"2024-01-02T03:04:05Z", Tz::utc(), utc_ns(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05Z", fixed8, utc_ns(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02t03:04:05z", named("America/New_York"), utc_ns(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05+08:00", Tz::naive(), utc_ns(2024, 1, 1, 19, 4, 5)},
      {"2024-01-02 03:04:05+08:00", fixed8, utc_ns(2024, 1, 1, 19, 4, 5)},
      {"2024-01-02T03:04:05.25-05:30", Tz::utc(), utc_ns(2024, 1, 2, 8, 34, 5, 250'000'000)},
      {"2024-01-02 03:04:05+0800", Tz::utc(), utc_ns(2024, 1, 1, 19, 4, 5)},
      {"2024-1-2T3:04:05.5-0100", fixed8, utc_ns(2024, 1, 2, 4, 4, 5, 500'000'000)},
      {"2024-1-2 3:4:5+01:00", fixed8, utc_ns(2024, 1, 2, 2, 4, 5)},
      // Wall-clock readings are placed in the zone.
      {"2024-01-02 03:04:05", Tz::utc(), utc_ns(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05", Tz::naive(), utc_ns(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02 03:04:05", fixed8, utc_ns(2024, 1, 1, 19, 4, 5)},
      {"2024-01-02T03:04:05.5", Tz::utc(), utc_ns(2024, 1, 2, 3, 4, 5, 500'000'000)},
      {"2024/01/02 03:04:05.000001", Tz::utc(), utc_ns(2024, 1, 2, 3, 4, 5, 1000)},
      {"2024-01-02 03:04:05.123456789987", Tz::utc(), utc_ns(2024, 1, 2, 3, 4, 5, 123'456'789)},
      {"2024-01-02 03:04", fixed8, utc_ns(2024, 1, 1, 19, 4)},
      {"2024-01-02T03:04", Tz::utc(), utc_ns(2024, 1, 2, 3, 4)},
      {"2024/01/02 03:04", Tz::utc(), utc_ns(2024, 1, 2, 3, 4)},
      {"2024-01-02", Tz::utc(), utc_ns(2024, 1, 2)},
      {"2024-01-02", fixed8, utc_ns(2024, 1, 1, 16)},
      {"2024/01/02", Tz::utc(), utc_ns(2024, 1, 2)},
      {"2024-1-5", Tz::utc(), utc_ns(2024, 1, 5)},
      {" \t2024-01-02\xe2\x80\x83\n", Tz::utc(), utc_ns(2024, 1, 2)},
      {"2024-01-02   03:04", Tz::utc(), utc_ns(2024, 1, 2, 3, 4)},
      {"2024-07-01 12:00", named("Europe/London"), utc_ns(2024, 7, 1, 11)},
      {"2024-03-10 03:30", named("America/New_York"), utc_ns(2024, 3, 10, 7, 30)},
      {"2024-03-10 02:30:00-05:00", named("America/New_York"), utc_ns(2024, 3, 10, 7, 30)},
      {"1969-12-31 23:59:59.999999999", Tz::utc(), -1},
      {"2262-04-11 23:47:16.854775807", Tz::utc(), kMax},
      // Nothing.
      {"2024-03-10 02:30", named("America/New_York"), std::nullopt},
      {"2024-11-03 01:30:00", named("America/New_York"), std::nullopt},
      {"2024-11-03", named("America/Sao_Paulo"), utc_ns(2024, 11, 3, 3)},
      {"2018-11-04", named("America/Sao_Paulo"), std::nullopt},  // midnight skipped
      {"", Tz::utc(), std::nullopt},
      {"   ", Tz::utc(), std::nullopt},
      {"2024-13-01", Tz::utc(), std::nullopt},
      {"2024-02-30", Tz::utc(), std::nullopt},
      {"2024-01-02 24:00", Tz::utc(), std::nullopt},
      {"2024-01-02 03:04:60", Tz::utc(), std::nullopt},
      {"2024-01-02T03:04:60Z", Tz::utc(), std::nullopt},
      {"2024-01-02 03:04:05.", Tz::utc(), std::nullopt},
      {"2024-01-02T03:04:05Zjunk", Tz::utc(), std::nullopt},
      {"2024-01-02T03:04:05+24:00", Tz::utc(), std::nullopt},
      {"2024-01-02T03:04:05 Z", Tz::utc(), std::nullopt},
      {"2024/01/02T03:04", Tz::utc(), std::nullopt},
      {"2024/01/02 03:04:05+08:00", Tz::utc(), std::nullopt},
      {"2024-01/02", Tz::utc(), std::nullopt},
      {"2024-01-02 03", Tz::utc(), std::nullopt},
      {"2024-01-0203:04", Tz::utc(), std::nullopt},
      {"20240-01-02", Tz::utc(), std::nullopt},
      {"2024-001-02", Tz::utc(), std::nullopt},
      {"12:30:00.5", Tz::utc(), std::nullopt},
      {"12:30:00Z", Tz::utc(), std::nullopt},
      {"abc", Tz::utc(), std::nullopt},
      {"2024", Tz::utc(), std::nullopt},
      {"2024-01-02\xe2\x80\x8b", Tz::utc(), std::nullopt},
      // Outside the nanosecond range.
      {"2262-04-11 23:47:16.854775808", Tz::utc(), std::nullopt},
      {"9999-12-31T23:59:59Z", Tz::utc(), std::nullopt},
      {"1677-09-21", Tz::utc(), std::nullopt},
      {"0001-01-01 00:00:00+00:00", fixed8, std::nullopt},
      {"-99999999-01-01", Tz::utc(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::parse_ns_in_tz(c.text, c.tz), c.ns) << c.text << " in " << c.tz.name();
}

// A time of day alone is taken on today's date in the zone; the expected date
// comes from the clock around the call, so a midnight between is tolerated.
TEST(ParseText, TimeOfDayUsesTheClock) {
  // Reads the same system clock in nanoseconds as the unit that civil_parts takes, so the result
  // can be passed on without scaling.
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The offsets +08:00 and -10:00 can put the local date a day after or before the UTC date, so a
  // parser that took today's date from UTC would fail here for part of the day.
  for (const Tz& tz : {Tz::utc(), Tz::fixed(28800), Tz::fixed(-36000), named("Asia/Tokyo")}) {
    struct Case {
      const char* text;
      unsigned h, m, s;
    };
    const Case cases[] = {{"12:30", 12, 30, 0}, {"07:05:09", 7, 5, 9}, {"7:5", 7, 5, 0}, {" 23:59:59 ", 23, 59, 59}};
    for (const auto& c : cases) {
      // The clock is read on both sides of the parse. If local midnight falls between the two
      // reads, before and after hold different dates and the parsed instant must match one of
      // them; otherwise the dates are equal and so are both expectations.
      const CivilParts before = tz.civil_parts(now_ns());
      const auto got = dt::parse_ns_in_tz(c.text, tz);
      const CivilParts after = tz.civil_parts(now_ns());
      // Rebuilds the expected instant from the date of a clock reading and the time of day of the
      // case, using the zone's own wall-clock conversion.
      auto expect_on = [&](const CivilParts& day) {
        return tz.wall_to_utc_ns(static_cast<std::int32_t>(day.year), static_cast<std::uint32_t>(day.month),
                                 static_cast<std::uint32_t>(day.day), c.h, c.m, c.s);
      };
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_TRUE(*got == expect_on(before) || *got == expect_on(after)) << c.text << " in " << tz.name();
    }
  }
  // The limits for hours and minutes hold for a time without a date too: 23 and 59 are the highest
  // accepted.
  EXPECT_EQ(dt::parse_ns_in_tz("24:00", Tz::utc()), std::nullopt);
  EXPECT_EQ(dt::parse_ns_in_tz("12:60", Tz::utc()), std::nullopt);
}

TEST(FormatNs, Texts) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The fraction is printed with 0, 3, 6 or 9 digits, the fewest that lose nothing: 1'500'000'000
  // ends in .500, 1'000'500'000 in .000500, and a single nanosecond needs nine. Negative instants
  // split downwards, so -1 is second -1 plus 999'999'999 ns, printed as 23:59:59.999999999 and not
  // as a negative fraction.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1'500'000'000, "1970-01-01 00:00:01.500"},
      {1'000'500'000, "1970-01-01 00:00:01.000500"},
      {1'000'000'001, "1970-01-01 00:00:01.000000001"},
      {1'250'000, "1970-01-01 00:00:00.001250"},
      {-1, "1969-12-31 23:59:59.999999999"},
      {-1'000'000'000, "1969-12-31 23:59:59"},
      {-500'000'000, "1969-12-31 23:59:59.500"},
      {NaT, "NaT"},
      {kMax, "2262-04-11 23:47:16.854775807"},
      {NaT + 1, "1677-09-21 00:12:43.145224193"},
      {utc_ns(2024, 2, 29, 13, 5, 9, 120'000'000), "2024-02-29 13:05:09.120"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dt::format_ns(c.ns), c.text);
    // The leading x must survive: append_ns adds to what the string already holds and does not
    // replace it.
    std::string out = "x";
    dt::append_ns(out, c.ns);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
}

TEST(FormatNs, InZones) {
  const Tz ny = named("America/New_York");
  struct Case {
    std::int64_t ns;
    Tz tz;
    const char* text;
  };
  // The row with the largest offset adds 2147483647 seconds, about 68 years, to kMax. That clock
  // reading lies past the 64-bit nanosecond range but must still print, in 2330, so the shift
  // cannot be made by adding nanoseconds. NaT takes no offset and keeps its own text.
  const Case cases[] = {
      {0, Tz::fixed(28800), "1970-01-01 08:00:00"},
      {-1, Tz::fixed(28800), "1970-01-01 07:59:59.999999999"},
      {utc_ns(2024, 7, 1, 12, 0, 0, 500'000'000), ny, "2024-07-01 08:00:00.500"},
      {utc_ns(2024, 1, 1, 12), ny, "2024-01-01 07:00:00"},
      {NaT, ny, "NaT"},
      {NaT, Tz::fixed(3600), "NaT"},
      {kMax, Tz::fixed(std::numeric_limits<std::int32_t>::max()), "2330-05-01 03:01:23.854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::format_ns_tz(c.ns, c.tz), c.text) << c.tz.name();
  // A zero offset and the absence of a zone both print the UTC reading with no suffix, so the two
  // must agree with format_ns, at the ends of the range and for NaT as well.
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{-1}, kMax, NaT, NaT + 1, std::int64_t{1'000'500'000}}) {
    EXPECT_EQ(dt::format_ns_tz(ns, Tz::utc()), dt::format_ns(ns));
    EXPECT_EQ(dt::format_ns_tz(ns, Tz::naive()), dt::format_ns(ns));
  }
}

// A writer that keeps the last day's text writes what format_ns_tz writes,
// in runs within a day, across days and back, before 1970 and at the ends
// of the range.
TEST(FormatNs, TheDayKeepingWriterWritesTheSameTexts) {
  // Starts with the hard jumps: across 1970 by one nanosecond, from the top of the range to NaT
  // and to the lowest instant, and over the start of day -1 into day -2. A kept day that was not
  // renewed would show up here at once.
  std::vector<std::int64_t> walk = {0, -1, kMax, NaT, NaT + 1, 1'000'500'000, -86'400 * kNs, -86'400 * kNs - 1};
  // Fixed seed of a xorshift generator, so each run makes the same walk. The seed must not be
  // zero, since shifts and xors of zero stay zero.
  std::uint64_t x = 0x2545f4914f6cdd1dULL;
  std::int64_t ns = utc_ns(1969, 12, 30, 22);
  // Seven steps go forward by about seven hours on average and back by three, a net gain near four
  // hours. Starting at 22:00 on 30 December 1969, the walk crosses 1970 early and covers some four
  // months.
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Mostly forward by up to two hours, now and then back or a NaT.
    ns += static_cast<std::int64_t>(x % (2 * 3600 * kNs)) - (i % 7 == 0 ? 3 * 3600 * kNs : 0);
    // NaT goes into the list but not into ns, so the walk resumes from where it was. The writer
    // therefore meets a NaT in the middle of a day and must still write the right date afterwards.
    walk.push_back(i % 97 == 0 ? NaT : ns);
  }
  for (std::int32_t offset : {0, 28800, -18000, 20700, -86399}) {
    const Tz zone = offset == 0 ? Tz::utc() : Tz::fixed(offset);
    // One writer serves the whole walk for an offset; a new one for each instant would have no
    // earlier day to reuse and would leave the kept text untested.
    dt::NsWriter writer(offset);
    char buf[dt::kMaxNsTextLen];
    // write returns the length of the text, and that call finishes before the string constructor
    // reads buf, so no terminating zero is needed.
    for (std::int64_t t : walk) ASSERT_EQ(std::string(buf, writer.write(buf, t)), dt::format_ns_tz(t, zone)) << t;
  }
}

// Every instant's text reads back as the same instant.
TEST(FormatNs, RoundTripsThroughTheReader) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::int64_t ns = static_cast<std::int64_t>(x);
    // Two of three values are cut to whole microseconds or whole seconds, because random values
    // nearly always need nine digits and would leave the shorter forms out. The remainder has the
    // sign of ns, so the cut moves towards zero and cannot leave the range.
    if (i % 3 == 1) ns -= ns % 1000;
    if (i % 3 == 2) ns -= ns % kNs;
    if (ns == NaT) continue;
    const std::string text = dt::format_ns(ns);
    ASSERT_EQ(dt::parse_ns_in_tz(text, Tz::utc()), ns) << text;
    const Tz ny = named("America/New_York");
    const auto back = dt::parse_ns_in_tz(dt::format_ns_tz(ns, ny), ny);
    // The hour repeated when clocks go back has two instants for one reading, and the text in New
    // York time carries no offset to tell them apart. Such values are skipped; whatever does come
    // back must be exact.
    if (back) {  // overlap readings give nothing
      ASSERT_EQ(*back, ns);
    }
  }
}

TEST(Strftime, Directives) {
  // Tuesday 2024-03-05 14:07:09.123 UTC.
  const std::int64_t ns = utc_ns(2024, 3, 5, 14, 7, 9, 123'000'000);
  // %s is compared with seconds from the date library, so this expectation does not depend on the
  // formatter's own arithmetic.
  const std::string epoch = std::to_string(utc_secs(2024, 3, 5, 14, 7, 9));
  struct Case {
    const char* pattern;
    std::string text;
  };
  // The fraction of the instant is not printed: .123 gives zeros for %f and nothing for %.f. %U
  // and %W count weeks from the first Sunday and the first Monday: with 64 days before this
  // Tuesday, (64 + 7 - 2) / 7 is 9 and (64 + 7 - 1) / 7 is 10. The flag - drops padding, _ pads
  // with spaces and 0 with zeros, so month 3 prints as 03, or as " 3" with _.
  const Case cases[] = {
      {"%Y", "2024"},         {"%C", "20"},          {"%y", "24"},           {"%q", "1"},
      {"%m", "03"},           {"%b", "Mar"},         {"%h", "Mar"},          {"%B", "March"},
      {"%d", "05"},           {"%e", " 5"},          {"%a", "Tue"},          {"%A", "Tuesday"},
      {"%w", "2"},            {"%u", "2"},           {"%U", "09"},           {"%W", "10"},
      {"%G", "2024"},         {"%g", "24"},          {"%V", "10"},           {"%j", "065"},
      {"%H", "14"},           {"%k", "14"},          {"%I", "02"},           {"%l", " 2"},
      {"%p", "PM"},           {"%P", "pm"},          {"%M", "07"},           {"%S", "09"},
      {"%f", "000000000"},    {"%.f", ""},           {"%.3f", ".000"},       {"%.6f", ".000000"},
      {"%.9f", ".000000000"}, {"%3f", "000"},        {"%6f", "000000"},      {"%9f", "000000000"},
      {"%s", epoch},          {"%D", "03/05/24"},    {"%x", "03/05/24"},     {"%F", "2024-03-05"},
      {"%v", " 5-Mar-2024"},  {"%R", "14:07"},       {"%T", "14:07:09"},     {"%X", "14:07:09"},
      {"%r", "02:07:09 PM"},  {"%c", "Tue Mar  5 14:07:09 2024"},           {"%t%n%%", "\t\n%"},
      {"%-d", "5"},           {"%_m", " 3"},         {"%0e", "05"},          {"%-e", "5"},
      {"%-j", "65"},          {"%_j", " 65"},        {"%-I", "2"},           {"%_y", "24"},
      {"%-f", "0"},           {"%_f", "        0"},  {"%_Y", "2024"},        {"%0k", "14"},
      {"%-s", epoch},
      {"at %H:%M on %A, %e %B %Y (week %V)", "at 14:07 on Tuesday,  5 March 2024 (week 10)"},
      {"\xe2\x82\xac%Y\xe2\x82\xac", "\xe2\x82\xac" "2024\xe2\x82\xac"},
      {"", ""},
      {"plain", "plain"},
      {"%+", "2024-03-05T14:07:09+00:00"},
      {"%z %:z %::z %:::z %#z %Z", "+0000 +00:00 +00:00:00 +00 +00 UTC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dt::strftime(ns, Tz::utc(), c.pattern), std::optional<std::string>(c.text)) << c.pattern;
}

TEST(Strftime, ZonesAndNaT) {
  const std::int64_t ns = utc_ns(2024, 1, 15, 20, 30, 0, 5);
  // %s counts the seconds of the local clock reading, not of the UTC instant: at +08:00 the
  // expected number is 28800 higher than the UTC count.
  const std::string local8 = std::to_string(utc_secs(2024, 1, 16, 4, 30, 0));
  struct Case {
    Tz tz;
    const char* pattern;
    std::string text;
  };
  // -19845 seconds is 5 h 30 min 45 s behind UTC; %z and %:z leave out the 45 seconds and %::z
  // shows them. %#z drops zero minutes, giving +08 but -0530. A naive zone prints nothing for its
  // zone items, so only the 20 and the bar remain.
  const Case cases[] = {
      {Tz::fixed(28800), "%Y-%m-%d %H:%M:%S %s", "2024-01-16 04:30:00 " + local8},
      {Tz::fixed(28800), "%z|%:z|%::z|%:::z|%#z|%Z", "+0800|+08:00|+08:00:00|+08|+08|+08:00"},
      {Tz::fixed(-19845), "%z|%:z|%::z|%#z", "-0530|-05:30|-05:30:45|-0530"},
      {named("America/New_York"), "%H %Z %z", "15 EST -0500"},
      {named("America/New_York"), "%+", "2024-01-15T15:30:00-05:00"},
      {Tz::naive(), "%H%z%:z%Z|", "20|"},
      {Tz::naive(), "%s", std::to_string(utc_secs(2024, 1, 15, 20, 30))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dt::strftime(ns, c.tz, c.pattern), std::optional<std::string>(c.text)) << c.pattern;

  EXPECT_EQ(dt::strftime(NaT, Tz::utc(), "%Y-%m-%d"), std::optional<std::string>("NaT"));
  // NaT is answered before the pattern is judged: %Q is refused for an ordinary instant but gives
  // NaT here.
  EXPECT_EQ(dt::strftime(NaT, Tz::utc(), "%Q"), std::optional<std::string>("NaT"));
  // One nanosecond before 1970 belongs to second -1, since seconds are taken by rounding down;
  // cutting towards zero would print 1970-01-01 and 0.
  EXPECT_EQ(dt::strftime(-1, Tz::utc(), "%Y-%m-%d %H:%M:%S %s"),
            std::optional<std::string>("1969-12-31 23:59:59 -1"));
}

// One bad item refuses the whole pattern, even when good items come before it, as in %Y-%m-%.
// Fractions take the widths 3, 6 and 9 and no other, flags do not go with names such as %a or with
// %%, and at most three colons may precede z.
TEST(Strftime, InvalidPatterns) {
  for (const char* p : {"%", "abc%", "%Q", "%E", "%O", "%-a", "%_b", "%0A", "%-%", "%-", "%#Y", "%#", "%.", "%.x",
                        "%.4f", "%.3", "%3", "%3x", "%6", "%9g", "%4f", "%::::z", "%:", "%:x", "%_5", "%-3f",
                        "%-.f", "%\xc3\xa9", "%Y-%m-%"})
    EXPECT_EQ(dt::strftime(0, Tz::utc(), p), std::nullopt) << p;
}

// Week and day numbers against the C library's formatter over whole years.
TEST(Strftime, CalendarFieldsMatchTheCLibrary) {
  const char* pattern = "%a %A %b %B %C %d %e %g %G %j %m %u %U %V %w %W %y %Y";
  const Tz utc = Tz::utc();
  // The pattern is compiled once and used for each day; the check below must come before the
  // optional is dereferenced.
  auto compiled = dt::compile_strftime(pattern);
  ASSERT_TRUE(compiled.has_value());
  pelmo::core::TzCache cache(utc);
  // 41 years are more than the 28-year cycle of weekdays and leap years, so each pairing of first
  // weekday and year length occurs, which is what the week numbers depend on.
  for (std::int64_t days = dt::days_from_civil(1990, 1, 1); days < dt::days_from_civil(2031, 1, 1); ++days) {
    const std::time_t t = static_cast<std::time_t>(days * 86400 + 3 * 3600);
    std::tm tm{};
    // gmtime_r fills tm from UTC, whatever zone the machine is set to. The names from
    // std::strftime are English because a C++ program starts in the "C" locale.
    gmtime_r(&t, &tm);
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    // Must be a fresh string for each day, since append_strftime adds to its end.
    std::string got;
    dt::append_strftime(got, *compiled, static_cast<std::int64_t>(t) * kNs, cache);
    ASSERT_EQ(got, std::string(buf, n)) << days;
  }
}

TEST(ParseText, OffsetOfTheOffsetForms) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> offset;
  };
  // The sign covers hours and minutes together: -0530 is -19800 seconds. Z and +00:00 report 0,
  // which is different from no offset at all, so a caller can tell a UTC text from a plain
  // wall-clock one.
  const Case cases[] = {
      {"2024-01-01 09:30:00+08:00", 8 * 3600},
      {"2024-01-01T09:30:00.5-0530", -(5 * 3600 + 30 * 60)},
      {"2024-01-01 09:30:00 +0800", 8 * 3600},
      {"2024-01-01T09:30:00Z", 0},
      {"2024-01-01T09:30:00+00:00", 0},
      {"2024-01-01 09:30", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01 09:30+08:00", std::nullopt},  // no offset form: no reading at all
  };
  for (const Case& c : cases) {
    auto r = pelmo::core::datetime::parse_ns_offset_in_tz(c.text, pelmo::core::Tz::naive());
    EXPECT_EQ(r.offset_secs, c.offset) << c.text;
    // Both parsers must agree on the instant, and on refusals too, so asking for the offset never
    // changes what a text means.
    EXPECT_EQ(r.ns, pelmo::core::datetime::parse_ns_in_tz(c.text, pelmo::core::Tz::naive())) << c.text;
  }
}

// Floor division and remainder at the ends of the 64-bit range (the
// remainder must not overflow through the quotient).
TEST(Calendar, FloorDivAndModAtTheEnds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t a, b, div, mod;
  };
  // C++ division cuts towards zero, so 7 / -2 is -3, while the floor is -4 and the remainder 7 - 8
  // = -1 takes the divisor's sign. For NaT + 1 the quotient -9223372037 times 1'000'000'000 lies
  // below the 64-bit range, so the remainder 145224193 cannot be found by multiplying back.
  const Case cases[] = {
      {NaT + 1, kNs, -9223372037, 145224193},
      {kMin, kNs, -9223372037, 145224192},
      {kMax, kNs, 9223372036, 854775807},
      {kMin, 1000, kMin / 1000 - 1, 192},
      {-1, kNs, -1, kNs - 1},
      {7, -2, -4, -1},
      {-7, 2, -4, 1},
      {6, 3, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dt::floor_div(c.a, c.b), c.div) << c.a << " " << c.b;
    EXPECT_EQ(dt::floor_mod(c.a, c.b), c.mod) << c.a << " " << c.b;
  }
}

// The first partial second of the range: every instant in it prints a text
// that reads back, in every form that carries a fraction; the smallest value
// (NaT) and the instants before it are refused.
TEST(ParseText, TheFirstPartialSecondReadsBack) {
  // Second -9223372037 begins before the range, and only its part from 145224193 ns on is usable.
  // One nanosecond less would be NaT itself and is refused, although the sum fits in 64 bits.
  EXPECT_EQ(dt::ns_of_secs(-9223372037, 145224193), NaT + 1);
  EXPECT_EQ(dt::ns_of_secs(-9223372037, 145224192), std::nullopt);
  EXPECT_EQ(dt::ns_of_secs(-9223372037, 0), std::nullopt);
  EXPECT_EQ(dt::ns_of_secs(9223372036, 854775807), kMax);
  EXPECT_EQ(dt::ns_of_secs(9223372036, 854775808), std::nullopt);
  const Tz ny = named("America/New_York");
  // NaT + 854775807 is the last nanosecond of that first second, and NaT + 854775808 is 00:12:44
  // exactly, so its text has no fraction. The list covers both sides of that step.
  for (std::int64_t ns : {NaT + 1, NaT + 2, NaT + 854775807, NaT + 854775808, NaT + 999'999'999}) {
    const std::string text = dt::format_ns(ns);
    SCOPED_TRACE(text);
    EXPECT_EQ(dt::parse_ns_in_tz(text, Tz::utc()), ns);
    EXPECT_EQ(dt::parse_ns_in_tz(text, Tz::naive()), ns);
    std::string iso = text;
    // Index 10 is the space after the ten characters of the date; with a T there, the text takes
    // the form that accepts a Z or an offset.
    iso[10] = 'T';
    EXPECT_EQ(dt::parse_ns_in_tz(iso + "Z", ny), ns);
    EXPECT_EQ(dt::parse_ns_in_tz(iso + "+00:00", ny), ns);
    EXPECT_EQ(dt::parse_ns_in_tz(text + " +0000", ny), ns);
    EXPECT_EQ(dt::parse_ns_in_tz(dt::format_ns_tz(ns, Tz::fixed(3600)), Tz::fixed(3600)), ns);
    // %.f must read a fraction of nine digits and also its absence, since the text of the whole
    // second has none.
    const auto pattern = dt::compile_strftime("%Y-%m-%d %H:%M:%S%.f");
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(dt::parse_with_pattern(text, *pattern), ns);
  }
  EXPECT_EQ(dt::format_ns(NaT + 1), "1677-09-21 00:12:43.145224193");
  // The same limit holds when an offset is involved: 01:12:43.145224192+01:00 is the value of NaT
  // once the hour is taken off, so it is refused like the plain text.
  for (const char* text : {"1677-09-21 00:12:43.145224192", "1677-09-21 00:12:43.1", "1677-09-21 00:12:43",
                           "1677-09-21T00:12:43.145224192Z", "1677-09-21 01:12:43.145224192+01:00"})
    EXPECT_EQ(dt::parse_ns_in_tz(text, Tz::utc()), std::nullopt) << text;
}
