#pragma once
// The one reading of datetime text and the one text form of instants, plus
// the proleptic Gregorian calendar arithmetic behind them.
//
// Instants are signed 64-bit nanoseconds since 1970-01-01T00:00:00 UTC; the
// smallest value is NaT.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tz.h"

namespace pelmo::core::datetime {

inline constexpr std::int64_t kNsPerSec = 1'000'000'000;
inline constexpr std::int64_t kSecsPerDay = 86'400;

// ---- calendar ---------------------------------------------------------------

struct YearMonthDay {
  std::int64_t year;
  std::int64_t month;  // 1-12
  std::int64_t day;    // 1-31
  friend bool operator==(const YearMonthDay&, const YearMonthDay&) = default;
};

struct IsoWeekDate {
  std::int64_t year;     // ISO week-numbering year
  std::int64_t week;     // 1-53
  std::int64_t weekday;  // 1 Monday .. 7 Sunday
  friend bool operator==(const IsoWeekDate&, const IsoWeekDate&) = default;
};

constexpr bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::int64_t days_in_month(std::int64_t y, std::int64_t m) noexcept {
  constexpr std::int64_t d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;  // no such month: no days
  return m == 2 && is_leap_year(y) ? 29 : d[m - 1];
}

// Days from 1970-01-01 to the date (valid month 1-12; any day count).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date `days` days after 1970-01-01.
constexpr YearMonthDay civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Floor division and its non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// The remainder is taken directly: floor_div(a, b) * b can leave the 64-bit
// range near its ends (the first partial second of the nanosecond range).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// The instant of whole seconds plus a fraction in [0, 1e9) nanoseconds, or
// nothing outside the range of instants (the smallest 64-bit value is NaT).
// The second that holds the first instant lies partly below the range, so
// seconds and fraction are combined without first forming the whole second in
// nanoseconds.
constexpr std::optional<std::int64_t> ns_of_secs(std::int64_t secs, std::int64_t frac) noexcept {
  if (secs < 0 && frac > 0) {
    ++secs;
    frac -= kNsPerSec;
  }
  std::int64_t ns;
  if (__builtin_mul_overflow(secs, kNsPerSec, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, frac, &ns) || ns == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return ns;
}

// Weekday of a day count: 0 Sunday .. 6 Saturday.
constexpr std::int64_t weekday_sun0(std::int64_t days) noexcept { return floor_mod(days + 4, 7); }
// ISO weekday of a day count: 1 Monday .. 7 Sunday.
constexpr std::int64_t iso_weekday(std::int64_t days) noexcept { return floor_mod(days + 3, 7) + 1; }
// Day of the year, 1-366.
constexpr std::int64_t day_of_year(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  return days_from_civil(y, m, d) - days_from_civil(y, 1, 1) + 1;
}
constexpr std::int64_t quarter(std::int64_t m) noexcept { return (m - 1) / 3 + 1; }

// True for a real date of the proleptic Gregorian calendar.
constexpr bool is_valid_date(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// ISO 8601 week date of a valid calendar date.
IsoWeekDate iso_calendar(std::int32_t year, std::uint32_t month, std::uint32_t day);
// The same for the date `days` days after 1970-01-01.
IsoWeekDate iso_calendar_days(std::int64_t days) noexcept;

// English names, Monday first and January first.
inline constexpr const char* kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                             "Friday", "Saturday", "Sunday"};
inline constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};

// The reading of an instant (not NaT) on the UTC scale, every division
// floored: whole seconds, the nanosecond within the second, the day number
// (1970-01-01 is day 0) and the second within the day.
struct UtcReading {
  std::int64_t sec;   // floor(ns / 10^9)
  std::int64_t frac;  // 0 .. 10^9 - 1
  std::int64_t day;   // floor(sec / 86400)
  std::int64_t sod;   // 0 .. 86399
};
constexpr UtcReading read_utc(std::int64_t ns) noexcept {
  // Quotient and remainder by truncation, then moved down: no product that
  // could pass the 64-bit range near its ends.
  std::int64_t sec = ns / kNsPerSec, frac = ns % kNsPerSec;
  if (frac < 0) {
    --sec;
    frac += kNsPerSec;
  }
  std::int64_t day = sec / kSecsPerDay, sod = sec % kSecsPerDay;
  if (sod < 0) {
    --day;
    sod += kSecsPerDay;
  }
  return {sec, frac, day, sod};
}

// ---- rounding to a step -----------------------------------------------------

enum class Rounding : std::uint8_t { Floor, Ceil, Round };

// The instant moved to a multiple of `step` (> 0) nanoseconds on a clock
// `offset_ns` ahead of UTC: down (Floor), up unless already on one (Ceil), or
// to the nearer, an exact half to the even multiple (Round). Nothing when the
// shifted instant, the multiple below it or the result leaves the 64-bit
// range or lands on NaT.
std::optional<std::int64_t> round_to(std::int64_t instant, std::int64_t offset_ns, std::int64_t step,
                                     Rounding how) noexcept;

// The wall-clock fields of an instant in a zone (UTC for Naive and Utc).
CivilParts civil_parts_tz(std::int64_t ns, const Tz& zone);

// ---- reading text -----------------------------------------------------------

// Reads date and time text (trimmed of Unicode white space) in a zone: texts
// with an offset name one instant whatever the zone, wall-clock texts are
// placed in the zone, a date alone is its midnight, a time of day alone is
// taken on today's date in the zone (from the system clock). Nothing when the
// text matches no accepted form or names no single instant in range.
std::optional<std::int64_t> parse_ns_in_tz(std::string_view text, const Tz& zone);
// The same, reusing a zone cache across the rows of a column.
std::optional<std::int64_t> parse_ns_in_tz(std::string_view text, TzCache& zone);

// Whether a text that parse_ns_in_tz refuses has an accepted form and a valid
// date, and only its instant lies outside the nanosecond range (1677-09-21 to
// 2262-04-11).
bool reads_outside_ns_range(std::string_view text, const Tz& zone);

// The same reading, also giving the offset written in the text when it has
// one of the offset forms (RFC 3339, or a date, a time with seconds and a
// "+hh:mm" / "+hhmm" offset); "Z" is offset 0.
struct InstantWithOffset {
  std::optional<std::int64_t> ns;
  std::optional<std::int32_t> offset_secs;
};
InstantWithOffset parse_ns_offset_in_tz(std::string_view text, const Tz& zone);

// ---- writing text -----------------------------------------------------------

// Longest text of format_ns / format_ns_tz.
inline constexpr std::size_t kMaxNsTextLen = 40;

// "YYYY-MM-DD HH:MM:SS" plus ".fff", ".ffffff" or ".fffffffff" as the
// fraction needs; "NaT" for NaT. Instants before the epoch floor their
// seconds, so -1 ns is "1969-12-31 23:59:59.999999999".
std::string format_ns(std::int64_t ns);
// Writes the same text into buf (at least kMaxNsTextLen bytes); the length.
std::size_t write_ns(char* buf, std::int64_t ns) noexcept;
void append_ns(std::string& out, std::int64_t ns);

// Writes as write_ns does the wall time of instants at a fixed offset from
// UTC (0: UTC and naive readings), keeping the date text of the last day it
// wrote: a run of instants within one day formats only their times of day.
class NsWriter {
 public:
  explicit NsWriter(std::int32_t offset_secs = 0) noexcept : offset_(offset_secs) {}
  // Into buf (at least kMaxNsTextLen bytes); the length.
  std::size_t write(char* buf, std::int64_t ns) noexcept;

 private:
  std::int32_t offset_;
  std::int64_t day_ = std::numeric_limits<std::int64_t>::min();
  char date_[24] = {};  // at most 14 bytes used: a year of up to six digits and a sign
  std::size_t date_len_ = 0;
};

// The wall-clock text of an instant in a zone, no offset shown.
std::string format_ns_tz(std::int64_t ns, const Tz& zone);
std::size_t write_ns_tz(char* buf, std::int64_t ns, TzCache& zone);
void append_ns_tz(std::string& out, std::int64_t ns, TzCache& zone);

// ---- strftime ---------------------------------------------------------------

// A checked strftime-style pattern, reusable across many instants.
struct StrftimeItem {
  enum class Kind : std::uint8_t { Literal, Numeric, Text };
  Kind kind = Kind::Literal;
  char spec = 0;   // directive letter (or a code for the multi-letter ones)
  char pad = 0;    // 0 default, '-' none, '_' spaces, '0' zeros
  std::uint32_t lit_begin = 0, lit_len = 0;  // Literal: bytes of the pattern
};
struct StrftimePattern {
  std::string text;
  std::vector<StrftimeItem> items;
};

// Splits a pattern into items; nothing when any item is invalid.
std::optional<StrftimePattern> compile_strftime(std::string_view pattern);
// Whether the pattern writes a zone name or offset (%Z, %z and its forms,
// also inside %+): items a reading without a zone cannot render.
bool has_zone_items(const StrftimePattern& pattern) noexcept;
// Appends the instant's text by a compiled pattern ("NaT" for NaT).
void append_strftime(std::string& out, const StrftimePattern& pattern, std::int64_t ns, TzCache& zone);
// The instant's text by a pattern; nothing for an invalid pattern.
std::optional<std::string> strftime(std::int64_t ns, const Tz& zone, std::string_view pattern);

// Reads a text by a compiled pattern; the whole text must match. Numbers
// take at most their item's width (four digits for %Y), %e, %k and %l allow
// leading spaces, a white-space run of the pattern matches one or more
// white-space characters, names (%b, %B, %a, %A, %p) ignore letter case,
// offsets (%z and its forms, "Z" meaning UTC) are applied, and %Z accepts
// "UTC", "GMT" or "Z". Missing time fields are zero, so a date alone is its
// midnight; a date needs a year with a month and day or a day of the year
// (or %s, which names the instant). Nothing when the text does not match or
// the instant is out of range.
std::optional<std::int64_t> parse_with_pattern(std::string_view text, const StrftimePattern& pattern) noexcept;

}  // namespace pelmo::core::datetime
