/*
 * Checks how time zones are parsed and named, and how they convert between UTC nanoseconds and
 * wall-clock readings. Most tests run a table of cases against a Tz, with expected instants built
 * by a separate calendar library. The TzCache tests then demand the same answers from a cache that
 * serves many lookups in a row, and one long run compares both with the C library. Named zones are
 * looked up in the time zone database, so the tests need that data at run time. Instants are
 * signed 64-bit nanoseconds since 1970, while the helpers and tables work in seconds and scale by
 * kNs.
 */
#include "core/tz.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "core/error.h"

using pelmo::ErrorKind;
using pelmo::PelmoError;
using pelmo::core::CivilParts;
using pelmo::core::Tz;
using pelmo::core::TzCache;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;
// Read as UTC nanoseconds, the two limits fall on 2262-04-11 23:47:16 and 1677-09-21 00:12:43, the
// dates that the range cases below circle around.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Independent reference: seconds of a UTC date and time through date/date.h.
std::int64_t utc_secs(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  // The day count is widened to 64 bits before the multiplication, since the seconds of years such
  // as 2262 do not fit 32 bits.
  const auto days = date::sys_days{date::year{y} / date::month{mo} / date::day{d}}.time_since_epoch().count();
  return std::int64_t{days} * 86400 + h * 3600 + mi * 60 + s;
}

// Returns the refusal's message, or a marker that no expected message equals, so a text that is
// wrongly accepted shows up as a plain mismatch. The error kind is checked on the way.
std::string parse_error(const std::string& text) {
  try {
    Tz::parse(text);
  } catch (const PelmoError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    return e.message();
  }
  return "<accepted>";
}

// A zone absent from the database is recorded as a failure, and the caller goes on with UTC
// instead of reading an empty optional. EXPECT is used because ASSERT cannot return from a
// function that yields a value.
Tz named(const char* name) {
  auto z = Tz::named(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(Tz::utc());
}

}  // namespace

// The word utc is matched in any letter case, but Z only as a capital. A zero offset in these
// spellings yields Tz::utc() itself, which differs from Tz::fixed(0).
TEST(TzParse, UtcSpellings) {
  // The escaped bytes are an ideographic space and a no-break space, so trimming has to know
  // Unicode white space and not just ASCII.
  for (const char* t : {"UTC", "utc", "Utc", "uTC", "Z", " \tutc \n", "\xe3\x80\x80UTC\xc2\xa0", "+00:00", "-0000",
                        "+0", "-00", "+0:0", "+-0:-0"})
    EXPECT_EQ(Tz::parse(t), Tz::utc()) << t;
}

// The leading sign applies to the whole offset, and hours and minutes may carry signs of their
// own. "+05:-30" is 5 * 3600 - 30 * 60 = 16200, and "-+5" is -18000. Without a colon, four digits
// are read as two for hours and two for minutes.
TEST(TzParse, Offsets) {
  struct Case {
    const char* text;
    std::int32_t secs;
  };
  const Case cases[] = {
      {"+5", 18000},     {"+05", 18000},     {"+0500", 18000},  {"+05:00", 18000}, {"+5:0", 18000},
      {"-05:30", -19800}, {"-0530", -19800}, {"+5:7", 18420},   {"+-5", -18000},  {"+05:-30", 16200},
      {"+23:59", 86340}, {"-23:59", -86340}, {" +08:00 ", 28800}, {"+08:+30", 30600}, {"-+5", -18000},
  };
  for (const auto& c : cases) EXPECT_EQ(Tz::parse(c.text), Tz::fixed(c.secs)) << c.text;
}

// Hours must stay within 23 and minutes within 59 in either direction, and zone names are matched
// by exact case. The message quotes the text after trimming, with quotes, backslashes and control
// characters escaped.
TEST(TzParse, RefusedTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"z", "unknown timezone \"z\""},
      {"+24", "unknown timezone \"+24\""},
      {"+23:60", "unknown timezone \"+23:60\""},
      {"+123", "unknown timezone \"+123\""},
      {"+", "unknown timezone \"+\""},
      {"+05:30:00", "unknown timezone \"+05:30:00\""},
      {"+5:", "unknown timezone \"+5:\""},
      {"+:30", "unknown timezone \"+:30\""},
      {"+ 5", "unknown timezone \"+ 5\""},
      {"+012345", "unknown timezone \"+012345\""},
      // Fields beyond a day in the negative direction, and fields that
      // overflow 32 bits, are not offsets either.
      {"+-999999:00", "unknown timezone \"+-999999:00\""},
      {"+-24", "unknown timezone \"+-24\""},
      {"+00:-60", "unknown timezone \"+00:-60\""},
      {"+-2147483648:00", "unknown timezone \"+-2147483648:00\""},
      {"+99999999999:00", "unknown timezone \"+99999999999:00\""},
      {"europe/london", "unknown timezone \"europe/london\""},
      {"  Mars/Base\t", "unknown timezone \"Mars/Base\""},
      {"Bad\"Zone\\\x01", "unknown timezone \"Bad\\\"Zone\\\\\\u{1}\""},
      // Texts that would name files, not zones.
      {"../etc/passwd", "unknown timezone \"../etc/passwd\""},
      {"posix/Europe/London", "unknown timezone \"posix/Europe/London\""},
      {"right/UTC", "unknown timezone \"right/UTC\""},
      {"localtime", "unknown timezone \"localtime\""},
      {"/usr/share/zoneinfo/UTC", "unknown timezone \"/usr/share/zoneinfo/UTC\""},
      {"zone.tab", "unknown timezone \"zone.tab\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;

  // A text of nothing but white space, here including an em space, is empty once trimmed and gets
  // this message instead of the unknown-zone one.
  const std::string empty =
      "empty timezone \xe2\x80\x94 pass an IANA name, an offset like \"+08:00\", or \"UTC\"";
  EXPECT_EQ(parse_error(""), empty);
  EXPECT_EQ(parse_error(" \t\xe2\x80\x83 "), empty);
}

// Equality of named zones goes by name and not by rules: the two New York names give the same
// summer offset and still compare unequal. Likewise Etc/UTC stays a named zone and does not turn
// into Tz::utc().
TEST(TzParse, NamedZonesKeepTheirOwnNames) {
  const Tz london = Tz::parse("Europe/London");
  ASSERT_NE(london.named_if(), nullptr);
  EXPECT_EQ(london.name(), "Europe/London");

  const Tz etc_utc = Tz::parse("Etc/UTC");
  EXPECT_NE(etc_utc, Tz::utc());
  EXPECT_EQ(etc_utc.name(), "Etc/UTC");

  const Tz alias = Tz::parse("US/Eastern");
  const Tz canonical = Tz::parse("America/New_York");
  EXPECT_EQ(alias.name(), "US/Eastern");
  EXPECT_EQ(canonical.name(), "America/New_York");
  EXPECT_NE(alias, canonical);
  EXPECT_EQ(alias, Tz::parse(" US/Eastern "));
  const std::int64_t summer = utc_secs(2024, 7, 1) * kNs;
  EXPECT_EQ(alias.offset_secs_at(summer), canonical.offset_secs_at(summer));
  EXPECT_EQ(Tz::parse("GMT").name(), "GMT");
}

// A fixed offset prints as sign, hours and minutes, with odd seconds dropped towards zero: 18459
// is 5 h 7 min 39 s and prints +05:07, and -30 keeps its sign as -00:00. Hours take more than two
// digits when needed. The int32 minimum is included because its magnitude does not fit in 32 bits.
TEST(TzName, Texts) {
  struct Case {
    Tz tz;
    const char* name;
  };
  const Case cases[] = {
      {Tz::naive(), "naive"},
      {Tz::utc(), "UTC"},
      {Tz::fixed(28800), "+08:00"},
      {Tz::fixed(-19800), "-05:30"},
      {Tz::fixed(-30), "-00:00"},
      {Tz::fixed(0), "+00:00"},
      {Tz::fixed(18459), "+05:07"},
      {Tz::fixed(360000), "+100:00"},
      {Tz::fixed(std::numeric_limits<std::int32_t>::min()), "-596523:14"},
      {Tz::fixed(std::numeric_limits<std::int32_t>::max()), "+596523:14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tz.name(), c.name);
  EXPECT_EQ(Tz(), Tz::naive());
  EXPECT_NE(Tz::naive(), Tz::utc());
  EXPECT_NE(Tz::fixed(0), Tz::utc());
}

// Offsets are seconds east of UTC, so New York is negative. The new offset holds from the exact
// nanosecond of the transition, and one nanosecond earlier still has the old one.
TEST(TzOffset, NamedZoneFollowsDaylightSaving) {
  const Tz ny = named("America/New_York");
  EXPECT_EQ(ny.offset_secs_at(utc_secs(2024, 1, 15) * kNs), -18000);
  EXPECT_EQ(ny.offset_secs_at(utc_secs(2024, 7, 15) * kNs), -14400);
  // Spring forward 2024-03-10 at 07:00 UTC.
  const std::int64_t t = utc_secs(2024, 3, 10, 7) * kNs;
  EXPECT_EQ(ny.offset_secs_at(t - 1), -18000);
  EXPECT_EQ(ny.offset_secs_at(t), -14400);
  // Before the epoch the second is floored: 1969-04-27 07:00 UTC began DST,
  // and one nanosecond earlier still belongs to the second before it.
  const std::int64_t t69 = utc_secs(1969, 4, 27, 7) * kNs;
  // Plain integer division truncates towards zero, which for this negative instant would give the
  // transition second itself and so the wrong offset, -14400.
  EXPECT_EQ(ny.offset_secs_at(t69 - 1), -18000);
  EXPECT_EQ(ny.offset_secs_at(t69), -14400);
  EXPECT_EQ(Tz::fixed(-3600).offset_secs_at(0), -3600);
  EXPECT_EQ(Tz::naive().offset_secs_at(123), 0);
}

// The instant is floored to whole seconds and the zone's offset is then added. With offset -1 and
// 999'999'999 ns the second is 0, and adding -1 gives 23:59:59 on the last day of 1969.
TEST(TzCivil, Parts) {
  struct Case {
    Tz tz;
    std::int64_t ns;
    CivilParts parts;
  };
  const Case cases[] = {
      {Tz::utc(), -1, {1969, 12, 31, 23, 59, 59}},
      {Tz::naive(), 0, {1970, 1, 1, 0, 0, 0}},
      {Tz::fixed(28800), 0, {1970, 1, 1, 8, 0, 0}},
      {Tz::fixed(-1), 999'999'999, {1969, 12, 31, 23, 59, 59}},
      {Tz::utc(), kMax, {2262, 4, 11, 23, 47, 16}},
      {Tz::utc(), kMin, {1677, 9, 21, 0, 12, 43}},
      {named("America/New_York"), utc_secs(2024, 7, 1, 3, 4, 5) * kNs + 7, {2024, 6, 30, 23, 4, 5}},
      {named("Asia/Kolkata"), utc_secs(2024, 12, 31, 20, 0, 0) * kNs, {2025, 1, 1, 1, 30, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tz.civil_parts(c.ns), c.parts) << c.tz.name() << " " << c.ns;
}

// Adding an offset to an instant at either end of the range would overflow if done in 64-bit
// nanoseconds. The loop asks only that the calls return and give a plausible month and second.
// Kiritimati, at +14 h, and Etc/GMT+12, which lies 12 h behind UTC, stretch the named zones both
// ways.
TEST(TzCivil, ExtremesDoNotFail) {
  for (const Tz& tz : {Tz::fixed(std::numeric_limits<std::int32_t>::max()),
                       Tz::fixed(std::numeric_limits<std::int32_t>::min()), named("America/New_York"),
                       named("Pacific/Kiritimati"), named("Etc/GMT+12")}) {
    for (std::int64_t ns : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, kMax}) {
      const CivilParts p = tz.civil_parts(ns);
      EXPECT_GE(p.month, 1);
      EXPECT_LE(p.second, 59);
      (void)tz.offset_secs_at(ns);
    }
  }
}

// The result is the wall reading minus the offset. It is empty when a field is out of range, the
// date does not exist, the reading occurs twice or not at all in the zone, or the instant does not
// fit 64-bit nanoseconds.
TEST(TzWall, ToUtc) {
  const Tz ny = named("America/New_York");
  struct Case {
    Tz tz;
    int y;
    unsigned mo, d, h, mi, s;
    std::optional<std::int64_t> secs;  // UTC seconds of the result
  };
  // For +08:00, 03:04:05 becomes 19:04:05 on the day before. At the lower limit 00:12:43 is
  // refused although civil_parts shows it for kMin: kMin lies a fraction of a second after that
  // full second. At the upper limit, 23:00 with offset -3600 would be midnight UTC, past the end,
  // while offset 3600 gives 22:00, which fits.
  const Case cases[] = {
      {Tz::utc(), 2024, 2, 29, 12, 0, 0, utc_secs(2024, 2, 29, 12)},
      {Tz::utc(), 2023, 2, 29, 0, 0, 0, std::nullopt},
      {Tz::utc(), 2000, 2, 29, 0, 0, 0, utc_secs(2000, 2, 29)},
      {Tz::utc(), 1900, 2, 29, 0, 0, 0, std::nullopt},
      {Tz::utc(), 2024, 1, 1, 0, 0, 60, std::nullopt},
      {Tz::utc(), 2024, 1, 1, 24, 0, 0, std::nullopt},
      {Tz::utc(), 2024, 1, 1, 0, 60, 0, std::nullopt},
      {Tz::utc(), 2024, 0, 1, 0, 0, 0, std::nullopt},
      {Tz::utc(), 2024, 13, 1, 0, 0, 0, std::nullopt},
      {Tz::utc(), 2024, 4, 31, 0, 0, 0, std::nullopt},
      {Tz::utc(), 2024, 4, 0, 0, 0, 0, std::nullopt},
      {Tz::naive(), 2024, 1, 2, 3, 4, 5, utc_secs(2024, 1, 2, 3, 4, 5)},
      {Tz::fixed(28800), 2024, 1, 2, 3, 4, 5, utc_secs(2024, 1, 1, 19, 4, 5)},
      {Tz::fixed(-19800), 2024, 1, 2, 3, 4, 5, utc_secs(2024, 1, 2, 8, 34, 5)},
      // The spring gap and the autumn overlap have no single instant.
      {ny, 2024, 3, 10, 2, 30, 0, std::nullopt},
      {ny, 2024, 11, 3, 1, 30, 0, std::nullopt},
      {ny, 2024, 3, 10, 3, 30, 0, utc_secs(2024, 3, 10, 7, 30)},
      {ny, 2024, 3, 10, 1, 59, 59, utc_secs(2024, 3, 10, 6, 59, 59)},
      {ny, 2024, 11, 3, 2, 0, 0, utc_secs(2024, 11, 3, 7)},
      {ny, 2024, 11, 3, 0, 59, 59, utc_secs(2024, 11, 3, 4, 59, 59)},
      {Tz::fixed(-18000), 2024, 3, 10, 2, 30, 0, utc_secs(2024, 3, 10, 7, 30)},
      {Tz::utc(), 2024, 11, 3, 1, 30, 0, utc_secs(2024, 11, 3, 1, 30)},
      // Readings must fit the nanosecond range.
      {Tz::utc(), 2262, 4, 11, 23, 47, 16, utc_secs(2262, 4, 11, 23, 47, 16)},
      {Tz::utc(), 2262, 4, 11, 23, 47, 17, std::nullopt},
      {Tz::utc(), 1677, 9, 21, 0, 12, 44, utc_secs(1677, 9, 21, 0, 12, 44)},
      {Tz::utc(), 1677, 9, 21, 0, 12, 43, std::nullopt},
      {Tz::utc(), std::numeric_limits<std::int32_t>::max(), 12, 31, 23, 59, 59, std::nullopt},
      {Tz::utc(), std::numeric_limits<std::int32_t>::min(), 1, 1, 0, 0, 0, std::nullopt},
      // A fixed offset near the ends of the range: checked, never wrapped.
      {Tz::fixed(-3600), 2262, 4, 11, 23, 0, 0, std::nullopt},
      {Tz::fixed(3600), 2262, 4, 11, 23, 0, 0, utc_secs(2262, 4, 11, 22)},
      {Tz::fixed(3600), 1677, 9, 21, 1, 0, 0, std::nullopt},
      {Tz::fixed(-3600), 1677, 9, 21, 1, 0, 0, utc_secs(1677, 9, 21, 2)},
      {Tz::fixed(std::numeric_limits<std::int32_t>::min()), 2200, 1, 1, 0, 0, 0, std::nullopt},
      {Tz::fixed(std::numeric_limits<std::int32_t>::max()), 1700, 1, 1, 0, 0, 0, std::nullopt},
      {named("America/Los_Angeles"), 2262, 4, 11, 20, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.tz.wall_to_utc_ns(c.y, c.mo, c.d, c.h, c.mi, c.s);
    std::optional<std::int64_t> want;
    // Scaled only when a result is expected, so a refusal is compared as an empty optional and not
    // as zero.
    if (c.secs) want = *c.secs * kNs;
    EXPECT_EQ(r, want) << c.tz.name() << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":"
                       << c.s;
  }
}

// The cached path must agree with the database at every reading, including
// around each transition, when one cache serves a long run of rows.
TEST(TzCache, AgreesWithUncachedLookups) {
  // The zones cover awkward changes: Lord Howe moves its clocks by only half an hour, Sao Paulo
  // changed at midnight, and Apia skipped a whole day at the end of 2011, inside the first range.
  for (const char* name : {"America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kolkata",
                           "America/Sao_Paulo", "Pacific/Apia"}) {
    const Tz tz = named(name);
    // One cache lives through both ranges, so whatever earlier rows left in it must not spoil
    // later answers, even after the jump of more than twenty years between them.
    TzCache cache(tz);
    // Also across the last transition the zone files list (2037), where the
    // zone's rule for later years takes over.
    for (auto [start, end] : {std::pair{utc_secs(2010, 1, 1), utc_secs(2012, 7, 1)},
                              std::pair{utc_secs(2036, 7, 1), utc_secs(2039, 1, 1)}})
    for (std::int64_t local = start; local < end; local += 1800) {
      // Division and remainder give the right day and time of day only because local is never
      // negative here; readings before 1970 would need flooring.
      const auto days = local / 86400, sod = local % 86400;
      const auto ymd = date::year_month_day{date::sys_days{date::days{days}}};
      const auto y = static_cast<std::int32_t>(int(ymd.year()));
      const auto mo = unsigned(ymd.month()), d = unsigned(ymd.day());
      const auto h = static_cast<std::uint32_t>(sod / 3600), mi = static_cast<std::uint32_t>(sod / 60 % 60);
      // Both sides return an optional, so the two paths must also agree on which readings in a gap
      // or overlap are refused.
      ASSERT_EQ(cache.wall_to_utc_ns(y, mo, d, h, mi, 0), tz.wall_to_utc_ns(y, mo, d, h, mi, 0))
          << name << " " << local;
      // The same number now serves as a UTC instant, one nanosecond before the half hour, which
      // probes the last moment before a transition that falls on it.
      const std::int64_t ns = local * kNs - 1;
      ASSERT_EQ(cache.offset_secs_at(ns), tz.offset_secs_at(ns)) << name << " " << local;
      ASSERT_EQ(cache.civil_parts(ns), tz.civil_parts(ns)) << name << " " << local;
    }
  }
}

// Daylight saving goes on after the last transition that zone files list
// (2037 in most builds), up to the end of the nanosecond range.
TEST(TzNamed, RulesHoldAfterTheListedTransitions) {
  const Tz ny = named("America/New_York");
  struct OffsetCase {
    const char* zone;
    std::int64_t secs;  // UTC
    std::int32_t offset;
  };
  const OffsetCase offsets[] = {
      {"America/New_York", utc_secs(2040, 1, 15), -18000},
      {"America/New_York", utc_secs(2040, 7, 1, 12), -14400},
      // 2040 daylight saving starts on Sunday 11 March at 07:00 UTC.
      {"America/New_York", utc_secs(2040, 3, 11, 7) - 1, -18000},
      {"America/New_York", utc_secs(2040, 3, 11, 7), -14400},
      {"America/New_York", utc_secs(2262, 4, 1), -14400},
      {"US/Eastern", utc_secs(2150, 8, 1), -14400},
      {"Europe/London", utc_secs(2100, 7, 1), 3600},
      {"Europe/London", utc_secs(2100, 12, 1), 0},
      {"Australia/Sydney", utc_secs(2100, 1, 15), 39600},
      {"Australia/Sydney", utc_secs(2100, 7, 15), 36000},
      // Negative daylight saving: winter is the saving time.
      {"Europe/Dublin", utc_secs(2050, 1, 15), 0},
      {"Europe/Dublin", utc_secs(2050, 7, 15), 3600},
      {"Australia/Lord_Howe", utc_secs(2050, 1, 15), 39600},
      {"Australia/Lord_Howe", utc_secs(2050, 7, 15), 37800},
      {"Asia/Tokyo", utc_secs(2200, 7, 1), 32400},
  };
  // Tz takes nanoseconds and the cache takes seconds, so the same instant goes in unscaled on the
  // second check. A new cache per row means that nothing is left over from the row before.
  for (const auto& c : offsets) {
    const Tz tz = named(c.zone);
    EXPECT_EQ(tz.offset_secs_at(c.secs * kNs), c.offset) << c.zone << " " << c.secs;
    TzCache cache(tz);
    EXPECT_EQ(cache.offset_at_sec(c.secs), c.offset) << c.zone << " " << c.secs;
  }
  // The UTC reading of kMax is 23:47:16, and April is daylight time, four hours behind.
  EXPECT_EQ(ny.civil_parts(kMax), (CivilParts{2262, 4, 11, 19, 47, 16}));

  // The spring gap and autumn overlap of later years give nothing.
  EXPECT_EQ(ny.wall_to_utc_ns(2040, 3, 11, 2, 30, 0), std::nullopt);
  // On this date 01:30 happens twice. Two lines down, 02:00 is past the overlap and has one
  // meaning: five hours behind UTC, hence 07:00.
  EXPECT_EQ(ny.wall_to_utc_ns(2040, 11, 4, 1, 30, 0), std::nullopt);
  EXPECT_EQ(ny.wall_to_utc_ns(2040, 7, 1, 12, 0, 0), utc_secs(2040, 7, 1, 16) * kNs);
  EXPECT_EQ(ny.wall_to_utc_ns(2040, 11, 4, 2, 0, 0), utc_secs(2040, 11, 4, 7) * kNs);
  EXPECT_EQ(named("Europe/Dublin").wall_to_utc_ns(2050, 3, 27, 1, 30, 0), std::nullopt);
  EXPECT_EQ(named("Europe/Dublin").wall_to_utc_ns(2050, 10, 30, 1, 30, 0), std::nullopt);
  EXPECT_EQ(named("Europe/Dublin").wall_to_utc_ns(2050, 7, 15, 12, 0, 0), utc_secs(2050, 7, 15, 11) * kNs);

  // The lookups run from 2040 back to 1990, so the cache must also serve instants earlier than
  // those it has just seen.
  TzCache cache(ny);
  EXPECT_EQ(cache.abbrev_at_sec(utc_secs(2040, 7, 1)), "EDT");
  EXPECT_EQ(cache.abbrev_at_sec(utc_secs(2040, 12, 1)), "EST");
  EXPECT_EQ(cache.abbrev_at_sec(utc_secs(1990, 7, 1)), "EDT");
}

// Offsets against the C library's reading of the same zone files, which
// applies each file's rule for later years, from 2030 to the end of the
// nanosecond range.
TEST(TzNamed, OffsetsMatchTheCLibrary) {
  const char* old = std::getenv("TZ");
  // The text is copied at once, because setenv may change or free the storage that getenv points
  // to.
  const std::string saved = old ? old : "";
  for (const char* name : {"America/New_York", "Europe/Dublin", "Australia/Lord_Howe", "America/Santiago",
                           "Asia/Tehran", "Africa/Casablanca", "Pacific/Chatham", "America/Godthab"}) {
    const Tz tz = named(name);
    TzCache cache(tz);
    // The leading colon makes glibc read the rest as the name of a zone file and not as a rule
    // written out in the variable.
    ASSERT_EQ(setenv("TZ", (std::string(":") + name).c_str(), 1), 0);
    // localtime_r is not bound to notice a changed TZ, so the new zone is loaded explicitly before
    // the loop.
    tzset();
    // The step of 26437 seconds is no divisor of a day, so the samples drift through different
    // times of day. The bound keeps s * kNs within 64 bits.
    for (std::int64_t s = utc_secs(2030, 1, 1); s < kMax / kNs; s += 7 * 3600 + 1237) {
      const std::time_t t = static_cast<std::time_t>(s);
      std::tm tm{};
      ASSERT_NE(localtime_r(&t, &tm), nullptr);
      ASSERT_EQ(tz.offset_secs_at(s * kNs), tm.tm_gmtoff) << name << " " << s;
      ASSERT_EQ(cache.offset_at_sec(s), tm.tm_gmtoff) << name << " " << s;
    }
  }
  // Only the null test of old matters here, not the text it pointed to. A variable that was not
  // set before is removed, since an empty TZ has a meaning of its own.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// These arguments are seconds, far outside what nanoseconds can hold. Near kMin and kMax even
// applying the offset could overflow, while 2^61 survives that step and has to be caught by the
// range. For offset_at_sec it is enough that the call returns.
TEST(TzCache, ExtremeReadingsGiveNothing) {
  for (const char* name : {"America/New_York", "Europe/London", "Asia/Kolkata"}) {
    TzCache cache(named(name));
    for (std::int64_t local : {kMin, kMin + 1, kMax, kMax - 1, std::int64_t{1} << 61, -(std::int64_t{1} << 61)})
      EXPECT_EQ(cache.local_sec_to_utc_sec(local), std::nullopt) << name << " " << local;
    for (std::int64_t utc : {kMin, kMax}) (void)cache.offset_at_sec(utc);
  }
}
