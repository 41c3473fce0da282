/*
 * Turns nanosecond instants into calendar fields and text, and reads text back into instants, with
 * NaT standing for a missing one. Free-form text goes through one reader, read_ns, which tries a
 * fixed layout first, then forms carrying their own offset, then looser dates and times of day.
 * Pattern work has two halves: compile_strftime turns a pattern into a list of items, by which
 * append_strftime writes and parse_with_pattern reads. A TzCache, an NsWriter or a compiled
 * pattern can be kept across many values, while the one-shot functions build theirs on each call.
 * Text that does not read gives an empty optional.
 */
#include "core/datetime.h"

#include <chrono>
#include <cstring>

#include "core/dtype.h"
#include "core/text.h"

namespace pelmo::core::datetime {

// ---- calendar ---------------------------------------------------------------

IsoWeekDate iso_calendar(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  return iso_calendar_days(days_from_civil(year, month, day));
}

IsoWeekDate iso_calendar_days(std::int64_t days) noexcept {
  const std::int64_t wd = iso_weekday(days);
  // The Thursday of the date's Monday-based week decides the ISO year.
  const std::int64_t thursday = days - wd + 4;
  const std::int64_t iso_year = civil_from_days(thursday).year;
  // Counts whole weeks from 1 January to that Thursday. For Friday 2021-01-01, wd is 5 and the
  // Thursday is 2020-12-31, so the ISO year is 2020; the Thursday lies 365 days after 2020-01-01,
  // and 365 / 7 + 1 gives week 53.
  const std::int64_t week = (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  return {iso_year, week, wd};
}

CivilParts civil_parts_tz(std::int64_t ns, const Tz& zone) { return zone.civil_parts(ns); }

// Rounds on the local clock: the offset is added before the multiple is found and taken off again
// after, so a step of one day lands on local midnight. The step must be positive, as it is a
// divisor and the bound for the distances below.
std::optional<std::int64_t> round_to(std::int64_t instant, std::int64_t offset_ns, std::int64_t step,
                                     Rounding how) noexcept {
  // Each step is checked: leaving the range, or landing on NaT, is no result.
  std::int64_t local = 0, multiple = 0, floor = 0;
  if (__builtin_add_overflow(instant, offset_ns, &local) || local == NaT) return std::nullopt;
  if (__builtin_mul_overflow(floor_div(local, step), step, &multiple)) return std::nullopt;
  if (__builtin_sub_overflow(multiple, offset_ns, &floor) || floor == NaT) return std::nullopt;
  // An instant already on a multiple is returned as it is; without this test Ceil would move it a
  // full step on.
  if (how == Rounding::Floor || floor == instant) return floor;
  // 0 <= below < step, so neither side of the comparison overflows.
  const std::int64_t below = instant - floor;
  const std::int64_t above = step - below;
  // A tie goes to the even quotient. With offset 0 and step 10, 15 has floor 10 and quotient 1, so
  // it goes up to 20, while 25 has floor 20 and quotient 2 and stays at 20. The test is != 0
  // because the remainder of a negative odd quotient is -1.
  const bool up = how == Rounding::Ceil || below > above || (below == above && (floor / step) % 2 != 0);
  if (!up) return floor;
  std::int64_t r = 0;
  if (__builtin_add_overflow(floor, step, &r) || r == NaT) return std::nullopt;
  return r;
}

// ---- reading text -----------------------------------------------------------

namespace {

// The unread part of a text as the half-open range from p to e; it borrows the characters, so the
// text must outlive it. Readers move p as they match, and some leave it moved when they fail, so a
// caller gives up or starts a new cursor after a failure.
struct Cursor {
  const char* p;
  const char* e;
  bool at_end() const noexcept { return p == e; }
  bool eat(char c) noexcept {
    if (p != e && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the Unicode white-space character at the cursor, 0 if none.
std::size_t ws_len(const Cursor& c) noexcept {
  if (c.at_end()) return 0;
  const unsigned char b = static_cast<unsigned char>(*c.p);
  // ASCII is settled here without decoding: the space and the codes from tab to carriage return.
  // Only longer sequences reach the UTF-8 decoder.
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0d)) ? 1 : 0;
  std::size_t len = 0;
  const std::string_view rest(c.p, static_cast<std::size_t>(c.e - c.p));
  const char32_t cp = decode_utf8(rest, 0, len);
  return is_unicode_white_space(cp) ? len : 0;
}

// Ends at the end of the text as well, since ws_len gives 0 there.
void skip_ws(Cursor& c) noexcept {
  while (std::size_t n = ws_len(c)) c.p += n;
}

// A number field of 1..max_digits digits, white space before it skipped.
inline bool read_num(Cursor& c, int max_digits, std::uint32_t& out) noexcept {
  // The digit test comes first so that the usual field, which starts with a digit, skips the
  // white-space check.
  if (c.at_end() || !is_digit(*c.p)) skip_ws(c);
  std::uint32_t v = 0;
  int n = 0;
  // Stops at max_digits and leaves further digits unread: "123" with a limit of 2 gives 12 and
  // leaves "3", which the caller's separator check then refuses.
  while (n < max_digits && !c.at_end() && is_digit(*c.p)) {
    v = v * 10 + static_cast<std::uint32_t>(*c.p - '0');
    ++c.p;
    ++n;
  }
  out = v;
  return n > 0;
}

// A year: up to four digits, or a sign followed by digits.
bool read_year(Cursor& c, std::int32_t& out) noexcept {
  skip_ws(c);
  bool neg = false;
  int max_digits = 4;
  // A sign lifts the limit from four digits to nine, the longest run that is sure to fit an int32
  // (999999999 is below 2^31).
  if (!c.at_end() && (*c.p == '+' || *c.p == '-')) {
    neg = *c.p == '-';
    ++c.p;
    max_digits = 9;  // any longer year lies far outside the nanosecond range
    const char* q = c.p;
    std::int64_t v = 0;
    while (q != c.e && is_digit(*q)) {
      // A tenth digit refuses the whole year rather than leaving the rest for the next field.
      if (q - c.p >= max_digits) return false;
      v = v * 10 + (*q - '0');
      ++q;
    }
    if (q == c.p) return false;
    c.p = q;
    out = static_cast<std::int32_t>(neg ? -v : v);
    return true;
  }
  std::uint32_t v = 0;
  if (!read_num(c, max_digits, v)) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// 1..9 fraction digits as nanoseconds; further digits are read and dropped.
inline bool read_fraction_digits(Cursor& c, std::int64_t& ns) noexcept {
  ns = 0;
  int n = 0;
  while (!c.at_end() && is_digit(*c.p)) {
    // Digits past the ninth are consumed but not added, so the value is cut and not rounded:
    // "1234567899" gives 123456789.
    if (n < 9) ns = ns * 10 + (*c.p - '0');
    ++n;
    ++c.p;
  }
  if (n == 0) return false;
  // Scales a short fraction up to nanoseconds: "25" has n = 2 and is multiplied by ten seven
  // times, giving 250000000.
  for (int k = n; k < 9; ++k) ns *= 10;
  return true;
}

// An optional fraction: a dot and one or more digits, the first nine read.
inline bool read_fraction(Cursor& c, std::int64_t& ns) noexcept {
  ns = 0;
  // No dot is a success with a fraction of 0, while a dot without a digit after it fails.
  if (c.at_end() || *c.p != '.') return true;
  ++c.p;
  return read_fraction_digits(c, ns);
}

// Takes exactly two digits, giving 0 to 99, and leaves the cursor in place on failure. Whether the
// value suits an hour or a month is for the caller to check.
bool two_digits(Cursor& c, std::uint32_t& out) noexcept {
  if (c.e - c.p < 2 || !is_digit(c.p[0]) || !is_digit(c.p[1])) return false;
  out = static_cast<std::uint32_t>((c.p[0] - '0') * 10 + (c.p[1] - '0'));
  c.p += 2;
  return true;
}

// A numeric offset "+hh:mm" or "+hhmm"; seconds east of UTC.
bool read_offset(Cursor& c, bool colon_required, std::int64_t& secs) noexcept {
  if (c.at_end() || (*c.p != '+' && *c.p != '-')) return false;
  const bool neg = *c.p == '-';
  ++c.p;
  std::uint32_t h = 0, m = 0;
  if (!two_digits(c, h)) return false;
  // The colon is consumed before the flag is looked at, so "+hh:mm" is accepted in both modes and
  // "+hhmm" only when no colon is required.
  if (!c.eat(':') && colon_required) return false;
  if (!two_digits(c, m)) return false;
  if (h > 23 || m > 59) return false;
  // For "-05:30" this is -(5 * 3600 + 30 * 60) = -19800. The limits of 23 hours and 59 minutes
  // keep the result within a day, so the later casts to int32 lose nothing.
  secs = (neg ? -1 : 1) * (std::int64_t{h} * 3600 + std::int64_t{m} * 60);
  return true;
}

// The instant of a date-time with its own offset, if it lies in range.
std::optional<std::int64_t> absolute_ns(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h,
                                        std::uint32_t mi, std::uint32_t s, std::int64_t frac,
                                        std::int64_t offset) noexcept {
  if (!is_valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The fields are on the text's own clock, so the offset is subtracted to reach UTC: 12:00 at
  // +02:00 is 43200 - 7200 = 36000 seconds, which is 10:00 UTC.
  const std::int64_t secs = days_from_civil(y, mo, d) * kSecsPerDay + std::int64_t{h} * 3600 +
                            std::int64_t{mi} * 60 + std::int64_t{s} - offset;
  return ns_of_secs(secs, frac);
}

// RFC 3339: YYYY-MM-DD, T / t / space, hh:mm:ss, optional fraction, then Z, z
// or a numeric offset with a colon. Sets `matched` when the text has the form.
std::optional<std::int64_t> read_rfc3339(std::string_view t, bool& matched, std::int64_t& offset) noexcept {
  matched = false;
  // Cheap refusal first: the form ends in "Z", "z" or ":mm" of an offset.
  if (t.size() < 20) return std::nullopt;
  // Twenty characters is the shortest text of this form, as in "2024-01-01T00:00:00Z", so after
  // the length test the look at the third character from the end stays in bounds.
  const char last = t.back();
  if (last != 'Z' && last != 'z' && t[t.size() - 3] != ':') return std::nullopt;
  Cursor c{t.data(), t.data() + t.size()};
  std::uint32_t y1, y2, mo, d, h, mi, s;
  if (!two_digits(c, y1) || !two_digits(c, y2) || !c.eat('-') || !two_digits(c, mo) || !c.eat('-') ||
      !two_digits(c, d))
    return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  if (!two_digits(c, h) || !c.eat(':') || !two_digits(c, mi) || !c.eat(':') || !two_digits(c, s))
    return std::nullopt;
  std::int64_t frac = 0;
  if (!read_fraction(c, frac)) return std::nullopt;
  std::int64_t off = 0;
  if (!(c.eat('Z') || c.eat('z'))) {
    if (!read_offset(c, true, off)) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  // Set before the date is checked, so a text such as "2024-02-30T00:00:00Z" counts as matched yet
  // has no instant. The caller uses this to stop instead of trying other forms.
  matched = true;
  offset = off;
  return absolute_ns(static_cast<std::int32_t>(y1 * 100 + y2), mo, d, h, mi, s, frac, off);
}

// Reads the fields as wall time in the zone. Nothing is range-checked here; the result of
// wall_to_utc_ns decides whether the fields make an instant.
std::optional<std::int64_t> wall_plus(TzCache& zone, std::int32_t y, std::uint32_t mo, std::uint32_t d,
                                      std::uint32_t h, std::uint32_t mi, std::uint32_t s, std::int64_t frac) {
  return zone.wall_to_utc_ns(y, mo, d, h, mi, s, frac);
}

// "%H:%M:%S" or "%H:%M" on today's date in the zone.
std::optional<std::int64_t> read_time_of_day(std::string_view t, TzCache& zone) {
  Cursor c{t.data(), t.data() + t.size()};
  std::uint32_t h, mi, s = 0;
  if (!read_num(c, 2, h) || !c.eat(':') || !read_num(c, 2, mi)) return std::nullopt;
  // Seconds may be left out, but when anything follows the minutes it must be a colon and seconds
  // that end the text.
  if (!c.at_end()) {
    if (!c.eat(':') || !read_num(c, 2, s) || !c.at_end()) return std::nullopt;
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now < 0) return std::nullopt;
  // Today is the date in the zone, not in UTC: at 23:30 UTC in a zone two hours east, "08:00"
  // belongs to the following UTC date. The result depends on the system clock, so the same text
  // reads differently on another day.
  const CivilParts today = zone.civil_parts(now);
  return zone.wall_to_utc_ns(static_cast<std::int32_t>(today.year), static_cast<std::uint32_t>(today.month),
                             static_cast<std::uint32_t>(today.day), h, mi, s);
}

}  // namespace

// Builds a zone cache for this one text; to read many texts, keep a TzCache and call the other
// overload.
std::optional<std::int64_t> parse_ns_in_tz(std::string_view text, const Tz& zone) {
  TzCache cache(zone);
  return parse_ns_in_tz(text, cache);
}

namespace {

// The most common layout, "YYYY-MM-DD HH:MM:SS" (or with "T"), with an
// optional fraction of one to nine digits and nothing else: its fields read
// at once, as the general reading below reads them. False for any other text.
bool read_plain_iso(std::string_view t, std::int32_t& y, std::uint32_t (&f)[5], std::int64_t& frac) noexcept {
  const std::size_t n = t.size();
  // The length is checked before the fixed positions below are touched. Nineteen characters carry
  // no fraction, and 21 to 29 are a dot with one to nine digits; 20 would be a dot alone and is
  // refused.
  if (n != 19 && (n < 21 || n > 29 || t[19] != '.')) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  if (p[4] != '-' || p[7] != '-' || (p[10] != ' ' && p[10] != 'T') || p[13] != ':' || p[16] != ':') return false;
  unsigned bad = 0;
  const auto digit = [&](int k) {
    // A character below '0' wraps to a large unsigned value, so the single test v > 9 catches
    // non-digits on both sides. Failures collect in `bad` and are tested once after all fields are
    // read.
    const unsigned v = static_cast<unsigned>(p[k]) - '0';
    bad |= static_cast<unsigned>(v > 9);
    return v;
  };
  y = static_cast<std::int32_t>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
  f[0] = digit(5) * 10 + digit(6);
  f[1] = digit(8) * 10 + digit(9);
  f[2] = digit(11) * 10 + digit(12);
  f[3] = digit(14) * 10 + digit(15);
  f[4] = digit(17) * 10 + digit(18);
  // By now y and f hold values even when a character was no digit, so the caller must ignore them
  // on false.
  if (bad != 0) return false;
  frac = 0;
  if (n > 19) {
    for (std::size_t k = 20; k < n; ++k) {
      const unsigned v = static_cast<unsigned>(p[k]) - '0';
      if (v > 9) return false;
      frac = frac * 10 + v;
    }
    // n - 20 is the number of fraction digits. For ".5", n is 21, so k runs from 1 to 8 and 5
    // becomes 500000000.
    for (std::size_t k = n - 20; k < 9; ++k) frac *= 10;
  }
  return true;
}

// The one reading of datetime text; `offset` receives the offset written in
// the text when it is one of the offset forms.
std::optional<std::int64_t> read_ns(std::string_view text, TzCache& zone, std::optional<std::int32_t>& offset) {
  const std::string_view t = trim_ws(text);
  if (t.empty()) return std::nullopt;
  {
    std::int32_t y;
    std::uint32_t f[5];
    std::int64_t frac;
    // A text in this layout is settled here, even when its fields make no valid time. `offset`
    // stays empty, because the zone was used and not an offset in the text.
    if (read_plain_iso(t, y, f, frac)) return wall_plus(zone, y, f[0], f[1], f[2], f[3], f[4], frac);
  }

  // Texts with their own offset come first; out of range they read as nothing,
  // since no later form accepts an offset.
  bool rfc = false;
  std::int64_t rfc_off = 0;
  // The condition is the form flag and not the result, so a matched text without an instant ends
  // the reading here.
  if (auto r = read_rfc3339(t, rfc, rfc_off); rfc) {
    if (r) offset = static_cast<std::int32_t>(rfc_off);
    return r;
  }

  // The strftime-style forms share their leading fields; read them once.
  Cursor c{t.data(), t.data() + t.size()};
  std::int32_t y;
  std::uint32_t mo, d, h, mi, s;
  // A time of day also arrives here: in "12:30" the year reader takes 12 and stops at the colon,
  // which is no date separator. read_time_of_day then starts again from the beginning of the text.
  if (!read_year(c, y) || c.at_end() || (*c.p != '-' && *c.p != '/')) return read_time_of_day(t, zone);
  // The first separator is kept and must be repeated, so "2024-01/02" is refused.
  const char sep = *c.p++;
  if (!read_num(c, 2, mo) || !c.eat(sep) || !read_num(c, 2, d)) return std::nullopt;
  // A date alone means midnight of that day on the zone's clock.
  if (c.at_end()) return zone.wall_to_utc_ns(y, mo, d, 0, 0, 0);

  // Date and time separated by white space, or by "T" in the dashed forms.
  if (!(sep == '-' && c.eat('T'))) {
    // At least one white-space character is required here; any more are skipped by read_num before
    // the hour.
    const std::size_t n = ws_len(c);
    if (n == 0) return std::nullopt;
    c.p += n;
  }
  if (!read_num(c, 2, h) || !c.eat(':') || !read_num(c, 2, mi)) return std::nullopt;
  if (c.at_end()) return zone.wall_to_utc_ns(y, mo, d, h, mi, 0);
  if (!c.eat(':') || !read_num(c, 2, s)) return std::nullopt;
  std::int64_t frac = 0;
  if (!read_fraction(c, frac)) return std::nullopt;
  // Without an offset after the seconds the fields are wall time in the zone; past this line an
  // offset must follow and the zone no longer matters.
  if (c.at_end()) return wall_plus(zone, y, mo, d, h, mi, s, frac);
  if (sep != '-') return std::nullopt;
  skip_ws(c);
  std::int64_t off = 0;
  // This is where an offset without a colon is read, or one set apart by white space, as in
  // "2024-01-02 03:04:05 +0530"; read_rfc3339 refuses both.
  if (!read_offset(c, false, off) || !c.at_end()) return std::nullopt;
  auto r = absolute_ns(y, mo, d, h, mi, s, frac, off);
  if (r) offset = static_cast<std::int32_t>(off);
  return r;
}

}  // namespace

// An offset written in the text has already been applied to the instant; only the report of it is
// dropped.
std::optional<std::int64_t> parse_ns_in_tz(std::string_view text, TzCache& zone) {
  std::optional<std::int32_t> offset;
  return read_ns(text, zone, offset);
}

// Tells a well-formed date that int64 nanoseconds cannot hold from text that is no date. Ask it
// only about text that parse_ns_in_tz has refused: the years 1677 and 2262 lie partly within the
// range, and for them a readable text gives true whether or not it fits.
bool reads_outside_ns_range(std::string_view text, const Tz& zone) {
  const std::string_view t = trim_ws(text);
  Cursor c{t.data(), t.data() + t.size()};
  std::int32_t y;
  if (!read_year(c, y) || c.at_end() || (*c.p != '-' && *c.p != '/')) return false;
  if (y > 1677 && y < 2262) return false;
  // The same text in a year of the range with the same calendar reads: only
  // the year put it out.
  std::string probe = is_leap_year(y) ? "2000" : "2001";
  // The cursor stands on the separator after the year, so "9999-02-28 12:00" becomes "2001-02-28
  // 12:00". The leap-year choice keeps 29 February valid exactly when it was valid in the original
  // year.
  probe.append(c.p, c.e);
  return parse_ns_in_tz(probe, zone).has_value();
}

InstantWithOffset parse_ns_offset_in_tz(std::string_view text, const Tz& zone) {
  TzCache cache(zone);
  InstantWithOffset out;
  // offset_secs is filled only when the text carries an offset and gives an instant; for text read
  // in the zone it is left untouched.
  out.ns = read_ns(text, cache, out.offset_secs);
  return out;
}



// ---- writing text -----------------------------------------------------------

namespace {

// Needs v from 0 to 99; other values would give characters that are not digits. Returns the
// position after the two digits.
inline char* put2(char* p, std::int64_t v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// At least `width` digits, zero-padded; a minus sign in front of negatives.
char* put_padded(char* p, std::int64_t v, int width) noexcept {
  // Negating in unsigned arithmetic keeps the lowest int64 defined, whose positive counterpart
  // does not fit an int64.
  std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (v < 0) *p++ = '-';
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a != 0);
  // The width counts digits and leaves out the sign, so -5 at width 4 becomes "-0005".
  for (int k = n; k < width; ++k) *p++ = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

char* put_civil(char* p, const CivilParts& c) noexcept {
  p = put_padded(p, c.year, 4);
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = ' ';
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  return put2(p, c.second);
}

// The fraction of a second: nothing, or three, six or nine digits as needed.
char* put_fraction(char* p, std::int64_t f) noexcept {
  // Takes a fraction from 0 to 999999999 and picks the shortest group that loses nothing:
  // 500000000 gives ".500", 1500000 gives ".001500" and 1500 gives ".000001500".
  if (f == 0) return p;
  *p++ = '.';
  if (f % 1'000'000 == 0) return put_padded(p, f / 1'000'000, 3);
  if (f % 1'000 == 0) return put_padded(p, f / 1'000, 6);
  return put_padded(p, f, 9);
}

std::int64_t ns_fraction(std::int64_t ns) noexcept {
  // The remainder of a negative instant is negative, so a second is added to match the floored
  // seconds used elsewhere: -1 gives 999999999.
  const std::int64_t r = ns % kNsPerSec;
  return r < 0 ? r + kNsPerSec : r;
}

CivilParts civil_of_utc(std::int64_t ns) noexcept {
  // Flooring, not truncation, keeps instants before 1970 right: for ns = -1 both t and day are -1,
  // and sec is -1 + 86400 = 86399, which is 23:59:59 on 1969-12-31.
  const std::int64_t t = floor_div(ns, kNsPerSec);
  const std::int64_t day = floor_div(t, kSecsPerDay);
  const std::int64_t sec = t - day * kSecsPerDay;
  const auto ymd = civil_from_days(day);
  return {ymd.year, ymd.month, ymd.day, sec / 3600, (sec / 60) % 60, sec % 60};
}

std::size_t write_nat(char* buf) noexcept {
  std::memcpy(buf, "NaT", 3);
  return 3;
}

}  // namespace

// Writes without a terminating zero and returns the length. The buffer's size is not checked; the
// callers here provide kMaxNsTextLen bytes.
std::size_t write_ns(char* buf, std::int64_t ns) noexcept {
  if (ns == NaT) return write_nat(buf);
  char* p = put_civil(buf, civil_of_utc(ns));
  p = put_fraction(p, ns_fraction(ns));
  return static_cast<std::size_t>(p - buf);
}

void append_ns(std::string& out, std::int64_t ns) {
  char buf[kMaxNsTextLen];
  out.append(buf, write_ns(buf, ns));
}

std::string format_ns(std::int64_t ns) {
  char buf[kMaxNsTextLen];
  return std::string(buf, write_ns(buf, ns));
}

// Writes instants at one fixed offset and keeps the text of the last local date, so a run of
// instants on the same day formats the date once. Each change of day rewrites the members, so one
// writer must not be used from two threads at the same time.
std::size_t NsWriter::write(char* buf, std::int64_t ns) noexcept {
  if (ns == NaT) return write_nat(buf);
  const std::int64_t t = floor_div(ns, kNsPerSec) + offset_;
  const std::int64_t day = floor_div(t, kSecsPerDay);
  if (day != day_) {
    const auto ymd = civil_from_days(day);
    char* p = put_padded(date_, ymd.year, 4);
    *p++ = '-';
    p = put2(p, ymd.month);
    *p++ = '-';
    p = put2(p, ymd.day);
    *p++ = ' ';
    // The length is stored because the year can take more than four characters; with four it is
    // 11, counting the space after the date.
    date_len_ = static_cast<std::size_t>(p - date_);
    day_ = day;
  }
  std::memcpy(buf, date_, 16);  // one fixed-size copy; the time overwrites what is past the date
  const std::int64_t sec = t - day * kSecsPerDay;
  char* p = put2(buf + date_len_, sec / 3600);
  *p++ = ':';
  p = put2(p, sec / 60 % 60);
  *p++ = ':';
  p = put2(p, sec % 60);
  // The fraction comes from the unshifted instant, which is right because the offset is in whole
  // seconds.
  p = put_fraction(p, ns_fraction(ns));
  return static_cast<std::size_t>(p - buf);
}

// Asks the zone for each instant, so the offset may differ between calls, where NsWriter applies
// one offset throughout.
std::size_t write_ns_tz(char* buf, std::int64_t ns, TzCache& zone) {
  if (ns == NaT) return write_nat(buf);
  char* p = put_civil(buf, zone.civil_parts(ns));
  p = put_fraction(p, ns_fraction(ns));
  return static_cast<std::size_t>(p - buf);
}

void append_ns_tz(std::string& out, std::int64_t ns, TzCache& zone) {
  char buf[kMaxNsTextLen];
  out.append(buf, write_ns_tz(buf, ns, zone));
}

std::string format_ns_tz(std::int64_t ns, const Tz& zone) {
  TzCache cache(zone);
  char buf[kMaxNsTextLen];
  return std::string(buf, write_ns_tz(buf, ns, cache));
}

// ---- strftime ---------------------------------------------------------------

namespace {

// Directive codes beyond the plain letters.
enum : char {
  // These codes share the `spec` field with the plain directive letters; values this small cannot
  // equal a letter.
  kDotF = 1,   // %.f
  kDot3F = 2,  // %.3f
  kDot6F = 3,  // %.6f
  kDot9F = 4,  // %.9f
  kF3 = 5,     // %3f
  kF6 = 6,     // %6f
  kF9 = 7,     // %9f
  kColonZ = 8,   // %:z
  kColon2Z = 9,  // %::z
  kColon3Z = 10, // %:::z
  kHashZ = 11,   // %#z
};

constexpr const char* kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Sunday to fit weekday_sun0, while kDayNames is indexed from Monday.
constexpr const char* kDayAbbr[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Default width and padding of a numeric directive; width 0 means the letter
// is not numeric.
struct NumSpec {
  int width;
  char pad;
};
// Serves three places: a width other than 0 tells the compiler that a letter is numeric, the
// writer pads to that width, and the reader takes it as the most digits of a field. 'Y', 'y', 's'
// and 'f' are read by rules of their own.
constexpr NumSpec numeric_spec(char c) noexcept {
  switch (c) {
    case 'Y':
    case 'G':
      return {4, '0'};
    case 'C':
    case 'y':
    case 'g':
    case 'm':
    case 'd':
    case 'U':
    case 'W':
    case 'V':
    case 'H':
    case 'I':
    case 'M':
    case 'S':
      return {2, '0'};
    case 'e':
    case 'k':
    case 'l':
      return {2, ' '};
    case 'q':
    case 'w':
    case 'u':
    case 's':
      return {1, '0'};
    case 'j':
      return {3, '0'};
    case 'f':
      return {9, '0'};
    default:
      return {0, 0};
  }
}

// Collects the items of a pattern. The characters of all literals go into one string, and each
// literal item holds only its start and length there.
struct Compiler {
  StrftimePattern out;

  void literal(std::string_view s) {
    if (s.empty()) return;
    auto& items = out.items;
    // A literal that continues the previous one extends it, so "a%%b", which arrives as "a", "%"
    // and "b", ends as the single item "a%b".
    if (!items.empty() && items.back().kind == StrftimeItem::Kind::Literal &&
        items.back().lit_begin + items.back().lit_len == out.text.size()) {
      items.back().lit_len += static_cast<std::uint32_t>(s.size());
    } else {
      StrftimeItem it;
      it.kind = StrftimeItem::Kind::Literal;
      it.lit_begin = static_cast<std::uint32_t>(out.text.size());
      it.lit_len = static_cast<std::uint32_t>(s.size());
      items.push_back(it);
    }
    out.text.append(s);
  }
  // A pad of 0 means that the pattern gave none and the directive's default applies.
  void numeric(char spec, char pad = 0) {
    StrftimeItem it;
    it.kind = StrftimeItem::Kind::Numeric;
    it.spec = spec;
    it.pad = pad;
    out.items.push_back(it);
  }
  void text(char spec) {
    StrftimeItem it;
    it.kind = StrftimeItem::Kind::Text;
    it.spec = spec;
    out.items.push_back(it);
  }
  // A composite directive: a pattern of plain items (always valid).
  void expand(std::string_view pattern);
  // One directive starting after '%'; false when it is invalid.
  bool directive(std::string_view p, std::size_t& i);
};

// On entry i is just past the '%'; on success it is past the directive. On failure i may have
// moved, so the result must then be given up. A '%' that ends the pattern is refused by the first
// test.
bool Compiler::directive(std::string_view p, std::size_t& i) {
  if (i >= p.size()) return false;
  char pad = 0;
  if (p[i] == '-' || p[i] == '_' || p[i] == '0') {
    pad = p[i++];
    if (i >= p.size()) return false;
  }
  const char c = p[i++];
  // Numeric letters are taken before the switch, which is therefore left with text, composite and
  // literal directives.
  if (numeric_spec(c).width != 0) {
    numeric(c, pad);
    return true;
  }
  if (pad != 0) return false;  // padding only before numeric directives
  auto next_is = [&](char want) {
    if (i < p.size() && p[i] == want) {
      ++i;
      return true;
    }
    return false;
  };
  switch (c) {
    case 'b':
    case 'h':
      // Both letters are stored as 'b', so the writer and the reader need only one case.
      text('b');
      return true;
    case 'B':
    case 'a':
    case 'A':
    case 'p':
    case 'P':
    case 'Z':
    case 'z':
      text(c);
      return true;
    case 'D':
    case 'x':
      expand("%m/%d/%y");
      return true;
    case 'F':
      expand("%Y-%m-%d");
      return true;
    case 'v':
      expand("%e-%b-%Y");
      return true;
    case 'R':
      expand("%H:%M");
      return true;
    case 'T':
    case 'X':
      expand("%H:%M:%S");
      return true;
    case 'r':
      expand("%I:%M:%S %p");
      return true;
    case 'c':
      expand("%a %b %e %H:%M:%S %Y");
      return true;
    case '+':
      expand("%Y-%m-%dT%H:%M:%S%.f%:z");
      return true;
    case 't':
      literal("\t");
      return true;
    case 'n':
      literal("\n");
      return true;
    case '%':
      literal("%");
      return true;
    case ':': {
      // One colon was consumed before the switch. For "%::z" the loop takes one more and the code
      // is kColon2Z; a fourth colon stays unread and fails the test for 'z'.
      int colons = 1;
      while (colons < 3 && next_is(':')) ++colons;
      if (!next_is('z')) return false;
      text(colons == 1 ? kColonZ : colons == 2 ? kColon2Z : kColon3Z);
      return true;
    }
    case '#':
      if (!next_is('z')) return false;
      text(kHashZ);
      return true;
    case '.':
      if (next_is('f')) {
        text(kDotF);
        return true;
      }
      for (auto [digit, code] : {std::pair{'3', kDot3F}, std::pair{'6', kDot6F}, std::pair{'9', kDot9F}})
        if (next_is(digit)) {
          // The digit has already been consumed, so anything but 'f' after it makes the directive
          // invalid, with no other reading tried.
          if (!next_is('f')) return false;
          text(code);
          return true;
        }
      return false;
    case '3':
    case '6':
    case '9':
      if (!next_is('f')) return false;
      text(c == '3' ? kF3 : c == '6' ? kF6 : kF9);
      return true;
    default:
      return false;
  }
}

// Feeds the fixed patterns from directive() back through it. None of them contains another
// composite, so the recursion ends after one level.
void Compiler::expand(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      literal(pattern.substr(i, 1));
      ++i;
      continue;
    }
    ++i;
    directive(pattern, i);
  }
}

// Appends v padded to `width` by `pad` ('-' none, '_' spaces, '0' zeros).
void append_num(std::string& out, std::int64_t v, int width, char pad) {
  char buf[24];
  char* p = buf;
  std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a != 0);
  const int len = n + (v < 0 ? 1 : 0);
  // The sign counts toward the width here, unlike in put_padded: -5 at width 4 with zeros becomes
  // "-005".
  const int fill = pad == '-' ? 0 : (width > len ? width - len : 0);
  // Spaces go before the minus sign and zeros after it. The function expects a real space for
  // space padding; append_strftime turns '_' into one before the call.
  if (pad == ' ') out.append(static_cast<std::size_t>(fill), ' ');
  if (v < 0) *p++ = '-';
  if (pad == '0')
    for (int k = 0; k < fill; ++k) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void append_offset(std::string& out, std::int64_t off, bool colon, bool with_minutes, bool with_seconds,
                   bool minutes_if_nonzero) {
  out += off < 0 ? '-' : '+';
  const std::int64_t a = off < 0 ? -off : off;
  char buf[2];
  // The remainder keeps the hours within the two digits that put2 can write.
  put2(buf, a / 3600 % 100);
  out.append(buf, 2);
  const std::int64_t m = (a % 3600) / 60, s = a % 60;
  // minutes_if_nonzero serves %#z: an offset of 18000 gives "+05", and 19800 gives "+0530".
  if (with_minutes || (minutes_if_nonzero && m != 0)) {
    if (colon) out += ':';
    put2(buf, m);
    out.append(buf, 2);
  }
  if (with_seconds) {
    out += ':';
    put2(buf, s);
    out.append(buf, 2);
  }
}

}  // namespace

// Cuts the pattern at each '%' and gives no pattern at all once a directive is invalid. lit_start
// marks the first character not yet passed on: in "a%Hb" the "a" is stored at the '%', the
// directive moves i to 3, and the "b" is stored after the loop.
std::optional<StrftimePattern> compile_strftime(std::string_view pattern) {
  Compiler c;
  std::size_t lit_start = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      ++i;
      continue;
    }
    c.literal(pattern.substr(lit_start, i - lit_start));
    ++i;
    if (!c.directive(pattern, i)) return std::nullopt;
    lit_start = i;
  }
  c.literal(pattern.substr(lit_start));
  return std::move(c.out);
}

// Looks only for directives that print a zone or an offset. A pattern without them still gives
// different text in different zones, since its hour and date are local.
bool has_zone_items(const StrftimePattern& pattern) noexcept {
  for (const StrftimeItem& it : pattern.items) {
    if (it.kind != StrftimeItem::Kind::Text) continue;
    switch (it.spec) {
      case 'Z':
      case 'z':
      case kColonZ:
      case kColon2Z:
      case kColon3Z:
      case kHashZ:
        return true;
      default:
        break;
    }
  }
  return false;
}

void append_strftime(std::string& out, const StrftimePattern& pattern, std::int64_t ns, TzCache& zone) {
  // A missing instant ignores the pattern and gives the bare word.
  if (ns == NaT) {
    out += "NaT";
    return;
  }
  // The fields are worked out once, before the items are walked, and from whole seconds. The zone
  // is asked with the UTC second, and the day and time are then taken from the shifted one.
  const std::int64_t utc_sec = floor_div(ns, kNsPerSec);
  const std::int64_t offset = zone.offset_at_sec(utc_sec);
  const std::int64_t local = utc_sec + offset;
  const std::int64_t days = floor_div(local, kSecsPerDay);
  const std::int64_t sod = local - days * kSecsPerDay;
  const YearMonthDay ymd = civil_from_days(days);
  const std::int64_t hour = sod / 3600, minute = (sod / 60) % 60, second = sod % 60;
  const std::int64_t wday = weekday_sun0(days);
  const std::int64_t yday0 = days - days_from_civil(ymd.year, 1, 1);
  const bool naive = zone.tz().is_naive();

  for (const StrftimeItem& it : pattern.items) {
    switch (it.kind) {
      case StrftimeItem::Kind::Literal:
        out.append(pattern.text, it.lit_begin, it.lit_len);
        break;
      case StrftimeItem::Kind::Numeric: {
        const NumSpec spec = numeric_spec(it.spec);
        std::int64_t v = 0;
        switch (it.spec) {
          case 'Y': v = ymd.year; break;
          // Flooring keeps 100 * C + y equal to the year for negative years too: -1 gives -1 and
          // 99.
          case 'C': v = floor_div(ymd.year, 100); break;
          case 'y': v = floor_mod(ymd.year, 100); break;
          case 'q': v = quarter(ymd.month); break;
          case 'm': v = ymd.month; break;
          case 'd':
          case 'e': v = ymd.day; break;
          case 'w': v = wday; break;
          case 'u': v = iso_weekday(days); break;
          // Weeks start on Sunday, and days before the year's first Sunday are week 0. Monday
          // 2024-01-01 has yday0 0 and wday 1, giving 6 / 7 = 0; Sunday the 7th gives 13 / 7 = 1.
          case 'U': v = (yday0 + 7 - wday) / 7; break;
          // The same count for weeks starting on Monday: (wday + 6) % 7 numbers Monday as 0, so
          // Monday 2024-01-01 gives 7 / 7 = 1.
          case 'W': v = (yday0 + 7 - (wday + 6) % 7) / 7; break;
          case 'G':
          case 'g':
          case 'V': {
            const auto iso = iso_calendar(static_cast<std::int32_t>(ymd.year), static_cast<std::uint32_t>(ymd.month),
                                          static_cast<std::uint32_t>(ymd.day));
            v = it.spec == 'G' ? iso.year : it.spec == 'g' ? floor_mod(iso.year, 100) : iso.week;
            break;
          }
          case 'j': v = yday0 + 1; break;
          case 'H':
          case 'k': v = hour; break;
          case 'I':
          // Hours 0 and 12 both show as 12, and 13 shows as 1.
          case 'l': v = hour % 12 == 0 ? 12 : hour % 12; break;
          case 'M': v = minute; break;
          case 'S': v = second; break;
          case 'f': v = 0; break;  // the reading carries whole seconds only
          case 's': v = local; break;
          default: break;
        }
        // A pad written in the pattern wins over the directive's default.
        append_num(out, v, spec.width, it.pad != 0 ? (it.pad == '_' ? ' ' : it.pad) : spec.pad);
        break;
      }
      case StrftimeItem::Kind::Text:
        switch (it.spec) {
          case 'b': out += kMonthAbbr[ymd.month - 1]; break;
          case 'B': out += kMonthNames[ymd.month - 1]; break;
          case 'a': out += kDayAbbr[wday]; break;
          // Moves Sunday from 0 to 6 and Monday from 1 to 0, the order of kDayNames.
          case 'A': out += kDayNames[(wday + 6) % 7]; break;
          case 'p': out += hour < 12 ? "AM" : "PM"; break;
          case 'P': out += hour < 12 ? "am" : "pm"; break;
          case kDotF: break;  // no fraction in the reading
          case kDot3F: out += ".000"; break;
          case kDot6F: out += ".000000"; break;
          case kDot9F: out += ".000000000"; break;
          case kF3: out += "000"; break;
          case kF6: out += "000000"; break;
          case kF9: out += "000000000"; break;
          case 'Z':
            if (zone.tz().is_utc()) {
              out += "UTC";
            } else {
              out += zone.abbrev_at_sec(utc_sec);
            }
            break;
          case 'z':
            // A naive zone has no offset to print, so this and the other offset directives add
            // nothing.
            if (!naive) append_offset(out, offset, false, true, false, false);
            break;
          case kColonZ:
            if (!naive) append_offset(out, offset, true, true, false, false);
            break;
          case kColon2Z:
            if (!naive) append_offset(out, offset, true, true, true, false);
            break;
          case kColon3Z:
            if (!naive) append_offset(out, offset, true, false, false, false);
            break;
          case kHashZ:
            if (!naive) append_offset(out, offset, false, false, false, true);
            break;
          default: break;
        }
        break;
    }
  }
}

// Compiles the pattern and builds a zone cache on each call; for many values, compile once and use
// append_strftime. NaT is answered before compiling, so an invalid pattern goes unreported for it.
std::optional<std::string> strftime(std::int64_t ns, const Tz& zone, std::string_view pattern) {
  if (ns == NaT) return std::string("NaT");
  auto compiled = compile_strftime(pattern);
  if (!compiled) return std::nullopt;
  TzCache cache(zone);
  std::string out;
  append_strftime(out, *compiled, ns, cache);
  return out;
}

// ---- reading by a pattern ---------------------------------------------------

namespace {

// Fields read so far; absent ones are -1 (the year has its own flag).
struct Fields {
  // The year needs a flag because -1 can be a real year.
  bool has_year = false;
  std::int64_t year = 0;
  std::int64_t month = -1, day = -1, yday = -1;
  std::int64_t hour = -1, hour12 = -1, minute = -1, second = -1;
  std::int64_t frac = 0;  // nanoseconds
  int pm = -1;            // 0 AM, 1 PM
  std::int64_t offset = 0;
  bool has_timestamp = false;
  std::int64_t timestamp = 0;
};

inline bool ascii_lower_eq(char a, char b) noexcept {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

// Consumes `word` ignoring ASCII letter case.
bool eat_word_nocase(Cursor& c, std::string_view word) noexcept {
  // The cursor moves only when the whole word matches, which lets read_name try one name after
  // another from the same place.
  if (static_cast<std::size_t>(c.e - c.p) < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (!ascii_lower_eq(c.p[k], word[k])) return false;
  c.p += word.size();
  return true;
}

// A full name or its three-letter abbreviation; the position in `names`.
int read_name(Cursor& c, const char* const* names, int count) noexcept {
  // Full names are tried before abbreviations; otherwise "March" would match as "Mar" and leave
  // "ch" to break the next item.
  for (int k = 0; k < count; ++k)
    if (eat_word_nocase(c, names[k])) return k;
  for (int k = 0; k < count; ++k)
    if (eat_word_nocase(c, std::string_view(names[k], 3))) return k;
  return -1;
}

// Exactly the digits found, 1..max_digits of them, no white space skipped.
inline bool read_digits(Cursor& c, int max_digits, std::int64_t& out) noexcept {
  // The limits passed here go up to 18 digits, which keeps the value below 10^18 and within an
  // int64.
  std::int64_t v = 0;
  int n = 0;
  while (n < max_digits && !c.at_end() && is_digit(*c.p)) {
    v = v * 10 + (*c.p - '0');
    ++c.p;
    ++n;
  }
  out = v;
  return n > 0;
}


// "Z", or a sign, two hour digits and optional minutes and seconds, each
// optionally after a colon; seconds east of UTC.
bool read_any_offset(Cursor& c, std::int64_t& secs) noexcept {
  if (c.eat('Z') || c.eat('z')) {
    secs = 0;
    return true;
  }
  if (c.at_end() || (*c.p != '+' && *c.p != '-')) return false;
  const bool neg = *c.p == '-';
  ++c.p;
  std::uint32_t h = 0, m = 0, s = 0;
  if (!two_digits(c, h)) return false;
  auto optional_part = [&](std::uint32_t& out) {
    const char* save = c.p;
    c.eat(':');
    if (!two_digits(c, out)) {
      // Puts back a colon that no digits follow, since it may belong to a literal of the pattern:
      // after "+05:ab" the cursor stands on the colon again.
      c.p = save;
      return false;
    }
    return true;
  };
  // Seconds are looked for only after minutes were found.
  if (optional_part(m)) optional_part(s);
  if (h > 23 || m > 59 || s > 59) return false;
  const std::int64_t v = std::int64_t{h} * 3600 + std::int64_t{m} * 60 + s;
  secs = neg ? -v : v;
  return true;
}

bool is_ascii_space(char ch) noexcept { return ch == ' ' || (ch >= 0x09 && ch <= 0x0d); }

// A literal of the pattern; its white-space runs match one or more
// white-space characters of the text.
bool match_literal(Cursor& c, std::string_view lit) noexcept {
  for (std::size_t k = 0; k < lit.size();) {
    // White space in the pattern is recognised in ASCII only, while the text may hold Unicode
    // white space for it. Other characters must match byte for byte, including letter case.
    if (is_ascii_space(lit[k])) {
      while (k < lit.size() && is_ascii_space(lit[k])) ++k;
      if (ws_len(c) == 0) return false;
      skip_ws(c);
      continue;
    }
    if (!c.eat(lit[k])) return false;
    ++k;
  }
  return true;
}

bool read_numeric_item(Cursor& c, const StrftimeItem& it, Fields& f) noexcept {
  const char spec = it.spec;
  // read_digits does not skip spaces, so fields padded with them, by '_' or by default for 'e',
  // 'k' and 'l', have them removed first; " 5" then reads as 5.
  const bool space_padded = it.pad == '_' || (it.pad == 0 && (spec == 'e' || spec == 'k' || spec == 'l'));
  if (space_padded)
    while (!c.at_end() && *c.p == ' ') ++c.p;
  std::int64_t v = 0;
  switch (spec) {
    case 'Y': {
      bool neg = false;
      if (!c.at_end() && (*c.p == '+' || *c.p == '-')) neg = *c.p++ == '-';
      if (!read_digits(c, 4, v)) return false;
      f.has_year = true;
      f.year = neg ? -v : v;
      return true;
    }
    case 'y':
      if (!read_digits(c, 2, v)) return false;
      f.has_year = true;
      // Two-digit years split at 69: 68 becomes 2068 and 69 becomes 1969.
      f.year = v < 69 ? 2000 + v : 1900 + v;
      return true;
    case 'f':
      return read_fraction_digits(c, f.frac);
    case 's': {
      bool neg = false;
      if (!c.at_end() && (*c.p == '+' || *c.p == '-')) neg = *c.p++ == '-';
      if (!read_digits(c, 18, v)) return false;
      f.has_timestamp = true;
      f.timestamp = neg ? -v : v;
      return true;
    }
    default:
      break;
  }
  const int width = numeric_spec(spec).width;
  // The width as an upper limit is what separates fields that touch: "20240131" read by "%Y%m%d"
  // gives 2024, 1 and 31. Fewer digits are accepted too.
  if (!read_digits(c, width, v)) return false;
  switch (spec) {
    case 'm': f.month = v; break;
    case 'd':
    case 'e': f.day = v; break;
    case 'j': f.yday = v; break;
    case 'H':
    case 'k': f.hour = v; break;
    case 'I':
    case 'l': f.hour12 = v; break;
    case 'M': f.minute = v; break;
    case 'S': f.second = v; break;
    default: break;  // read, but no part of the instant (week numbers, century, ...)
  }
  return true;
}

bool read_text_item(Cursor& c, const StrftimeItem& it, Fields& f) noexcept {
  switch (it.spec) {
    case 'b':
    case 'B': {
      // Both directives accept the full name and the abbreviation.
      const int m = read_name(c, kMonthNames, 12);
      if (m < 0) return false;
      f.month = m + 1;
      return true;
    }
    case 'a':
    case 'A':
      // The weekday must be a known name but is not stored, so it is not compared with the date.
      return read_name(c, kDayNames, 7) >= 0;
    case 'p':
    case 'P':
      if (eat_word_nocase(c, "am")) {
        f.pm = 0;
      } else if (eat_word_nocase(c, "pm")) {
        f.pm = 1;
      } else {
        return false;
      }
      return true;
    case 'Z':
      // Only names for offset zero are accepted; other zone abbreviations fail the reading.
      if (eat_word_nocase(c, "utc") || eat_word_nocase(c, "gmt") || eat_word_nocase(c, "z")) {
        f.offset = 0;
        return true;
      }
      return false;
    case 'z':
    case kColonZ:
    case kColon2Z:
    case kColon3Z:
    case kHashZ:
      // The five offset directives read alike: any of them accepts every spelling read_any_offset
      // knows, whatever its own written form.
      return read_any_offset(c, f.offset);
    case kDotF:
    case kDot3F:
    case kDot6F:
    case kDot9F:
      if (!c.eat('.')) return true;  // the fraction is optional
      // The digit count of the directive is not enforced, so "%.3f" also reads ".123456".
      return read_fraction_digits(c, f.frac);
    case kF3:
    case kF6:
    case kF9:
      return read_fraction_digits(c, f.frac);
    default:
      return false;
  }
}

std::optional<std::int64_t> resolve(const Fields& f) noexcept {
  // A timestamp decides the instant alone, together with the fraction; date, time and offset
  // fields read beside it are ignored.
  if (f.has_timestamp) {
    auto r = ns_of_secs(f.timestamp, f.frac);
    if (!r || *r == NaT) return std::nullopt;
    return r;
  }
  if (!f.has_year) return std::nullopt;
  std::int64_t days;
  // Month and day come before the day of the year, which is ignored when both are present.
  if (f.month >= 0 && f.day >= 0) {
    if (!is_valid_date(f.year, f.month, f.day)) return std::nullopt;
    days = days_from_civil(f.year, f.month, f.day);
  } else if (f.yday >= 0) {
    if (f.yday < 1 || f.yday > (is_leap_year(f.year) ? 366 : 365)) return std::nullopt;
    // The day of the year counts from 1, so day 60 of 2024 is 1 January plus 59 days, which is 29
    // February.
    days = days_from_civil(f.year, 1, 1) + f.yday - 1;
  } else {
    return std::nullopt;
  }
  std::int64_t hour = f.hour < 0 ? 0 : f.hour;
  if (f.hour12 >= 0) {
    if (f.hour12 < 1 || f.hour12 > 12) return std::nullopt;
    // The remainder turns 12 into 0, so 12 AM is hour 0 and 12 PM is hour 12. Without AM or PM the
    // morning is taken, and a 24-hour field read as well is overridden.
    hour = f.hour12 % 12 + (f.pm == 1 ? 12 : 0);
  } else if (f.pm >= 0 && f.hour >= 0) {
    // AM / PM beside a 24-hour field must agree with it.
    if ((f.hour >= 12) != (f.pm == 1)) return std::nullopt;
  }
  const std::int64_t minute = f.minute < 0 ? 0 : f.minute;
  const std::int64_t second = f.second < 0 ? 0 : f.second;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The offset is 0 unless the text gave one, so a text without an offset reads as UTC. Missing
  // time fields were set to 0 above, which makes a date alone midnight.
  const std::int64_t secs = days * kSecsPerDay + hour * 3600 + minute * 60 + second - f.offset;
  auto r = ns_of_secs(secs, f.frac);
  // NaT is a valid int64 but stands for a missing instant, so landing on it counts as no result.
  if (!r || *r == NaT) return std::nullopt;
  return r;
}

}  // namespace

// Walks the items in order over one cursor and stops at the first that does not match. A field
// read twice keeps its last value, and the text is not trimmed, so white space at its ends must be
// matched by the pattern.
std::optional<std::int64_t> parse_with_pattern(std::string_view text, const StrftimePattern& pattern) noexcept {
  Cursor c{text.data(), text.data() + text.size()};
  Fields f;
  for (const StrftimeItem& it : pattern.items) {
    bool ok = false;
    switch (it.kind) {
      case StrftimeItem::Kind::Literal:
        ok = match_literal(c, std::string_view(pattern.text).substr(it.lit_begin, it.lit_len));
        break;
      case StrftimeItem::Kind::Numeric:
        ok = read_numeric_item(c, it, f);
        break;
      case StrftimeItem::Kind::Text:
        ok = read_text_item(c, it, f);
        break;
    }
    if (!ok) return std::nullopt;
  }
  // Text left over after the last item refuses the whole reading.
  if (!c.at_end()) return std::nullopt;
  return resolve(f);
}

}  // namespace pelmo::core::datetime
