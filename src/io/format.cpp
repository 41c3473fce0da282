/*
 * Turns column cells, index labels and one-row frames into text for display and for files. A
 * column enters through `data_cells`, which picks a path by dtype. Float columns are first scanned
 * for one decimals count and then formatted with it, unless a parsed `FloatFormat` takes over.
 * Integer, bool and string cells depend only on their own validity, and datetime cells first
 * settle on dates or full times. The scan works on pairs of doubles and turns to decimal text only
 * where float arithmetic cannot decide. Apart from constants nothing is shared between calls, so
 * the order of calls does not matter.
 */
#include "io/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "core/datetime.h"
#include "core/error.h"
#include "core/overloaded.h"

namespace pelmo::io::format {

namespace {

constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

// The text of a value that has no digits, or nothing for a finite value.
std::optional<std::string_view> non_finite_text(double v) noexcept {
  // The formatters ask here before `std::to_chars`, which would spell NaN in lower case and could
  // give it a sign. The views point at literals, so they outlive the call.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? std::string_view("-inf") : std::string_view("inf");
  return std::nullopt;
}

// "e+03" as "e3" and "e-04" as "e-4".
std::string plain_exponent(std::string_view text) {
  // The text must hold an 'e'; `fmt_scientific` ensures it by returning early for NaN and
  // infinities.
  const std::size_t e = text.find('e');
  std::string out(text.substr(0, e));
  out += 'e';
  std::size_t i = e + 1;
  if (text[i] == '-') out += '-';
  // A plus is dropped and a minus was already copied. The zero loop stops before the last digit,
  // so "1e+00" becomes "1e0" and not "1e".
  if (text[i] == '-' || text[i] == '+') ++i;
  while (i + 1 < text.size() && text[i] == '0') ++i;
  out.append(text.substr(i));
  return out;
}

// The sign space of a number cell: one space unless the value is negative.
std::string sign_spaced(std::string text, bool negative) {
  if (!negative) text.insert(text.begin(), ' ');
  return text;
}

// `decimals` counts only when no format is given. NaN is replaced by the callers before it gets
// here.
std::string float_cell(double v, std::size_t decimals, const std::optional<FloatFormat>& ff) {
  std::string text = ff ? fmt_f64_with(*ff, v) : fmt_fixed(v, decimals);
  return sign_spaced(std::move(text), v < 0);
}

std::string date_text(std::int64_t ns) {
  // Floor division keeps instants before 1970 on their own day: -1 ns belongs to day -1, where
  // truncation would give day 0.
  const core::datetime::YearMonthDay ymd = core::datetime::civil_from_days(core::datetime::floor_div(ns, kNsPerDay));
  char buf[48];
  // The minus is written apart from the padded year because "%04lld" counts the sign in its width:
  // year -5 gives "-0005" this way, "-005" otherwise.
  const int n = ymd.year < 0 ? std::snprintf(buf, sizeof buf, "-%04lld-%02lld-%02lld", -static_cast<long long>(ymd.year),
                                             static_cast<long long>(ymd.month), static_cast<long long>(ymd.day))
                             : std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(ymd.year),
                                             static_cast<long long>(ymd.month), static_cast<long long>(ymd.day));
  return std::string(buf, static_cast<std::size_t>(n));
}

template <class T>
std::vector<std::string> float_cells(std::span<const T> values, std::span<const std::size_t> rows,
                                     std::string_view na_rep, const std::optional<FloatFormat>& ff) {
  // The scan covers the whole column, not just `rows`, so a shown cell can carry zeros that a
  // hidden row calls for. A given format makes the scan needless.
  const std::size_t decimals = ff ? 0 : float_decimals(values);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) {
    // Widening a float is exact but exposes its error: 0.1f becomes about 0.1000000015. The scan
    // still finds one decimal, since it looks at six decimals only.
    const double v = static_cast<double>(values[r]);
    out.push_back(std::isnan(v) ? std::string(na_rep) : float_cell(v, decimals, ff));
  }
  return out;
}

// For columns that mark missing cells in `validity`; floats use NaN and datetimes NaT instead.
// `text` is called for valid rows only and supplies any leading space itself, so `na_rep` goes out
// unpadded.
template <class Col, class Text>
std::vector<std::string> valid_cells(const Col& c, std::span<const std::size_t> rows, std::string_view na_rep,
                                     Text&& text) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) {
    if (!c.validity.is_valid(r))
      out.emplace_back(na_rep);
    else if constexpr (std::is_same_v<Col, core::StrCol>)
      out.push_back(text(c.values.get(r)));
    else
      out.push_back(text(c.values[r]));
  }
  return out;
}

std::string int_cell(std::int64_t v) {
  // The longest int64 text is 20 characters, sign included.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return sign_spaced(std::string(buf, end), v < 0);
}

// The decimals (0 to 6) of a finite value's six-decimal text, from the text.
std::size_t exact_decimals(double v) {
  char buf[400];  // 309 integer digits, a sign, a point and six decimals at most
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr;
  // Trailing zeros are counted off from the end: "2.500000" loses five and gives 1. The loop ends
  // at 0 digits, before it could reach the point.
  std::size_t digits = 6;
  while (digits > 0 && end[-static_cast<std::ptrdiff_t>(7 - digits)] == '0') --digits;
  return digits;
}

// Adding and taking away 2^52 rounds a non-negative double below 2^51 to an
// integer, ties to even, without a library call.
constexpr double kRoundShift = 0x1p52;
// Below 2^48 the product |v| * 1e6 is within 2^-6 of the exact one, so a
// product at most 0.46875 from its nearest integer rounds, exactly, to it.
constexpr double kFastLimit = 0x1p48;
// The sum 0.46875 + 2^-6 is 0.484375, still below one half, so the product's error cannot push the
// value across a rounding boundary.
constexpr double kFastSlack = 0.46875;
// Indexed by 6 minus the decimals allowed: with one decimal allowed, the millionths must be a
// multiple of 1e5.
constexpr double kPow10[7] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};

// The decimals (0 to 6) of one finite value; NaN and infinities give 0.
std::size_t value_decimals(double v) {
  if (!std::isfinite(v)) return 0;
  const double x = std::fabs(v) * 1e6;
  const double y = (x + kRoundShift) - kRoundShift;
  // Written as negated "less than" tests. A value such as 0.0000005, whose product lies near a
  // half, or one from about 2.8e8 up, is decided from its text.
  if (!(x < kFastLimit) || !(std::fabs(x - y) < kFastSlack)) return exact_decimals(v);
  // Only the fraction's six digits matter: 3.25 gives y = 3250000 and millionths 250000, and
  // stripping four zeros leaves 2 decimals.
  auto millionths = static_cast<std::int64_t>(y) % 1'000'000;
  // Without this return the loop below would never end, as 0 % 10 stays 0.
  if (millionths == 0) return 0;
  std::size_t digits = 6;
  while (millionths % 10 == 0) {
    millionths /= 10;
    --digits;
  }
  return digits;
}

// Two lanes of doubles and of their 64-bit compare masks (GCC vector
// extensions: one SSE2 register).
using V2d = double __attribute__((vector_size(16)));
using V2i = std::int64_t __attribute__((vector_size(16)));

// Zero where both values are decided by their product with 1e6 and need no
// more decimals than `step` allows (their millionths a multiple of `step`).
// NaN and infinities are not decided.
inline V2i unsettled(V2d v, double step, double inv_step) {
  // Clearing the sign bit gives the absolute value in both lanes at once.
  const V2i magnitude = std::bit_cast<V2i>(v) & INT64_MAX;
  const V2d x = std::bit_cast<V2d>(magnitude) * 1e6;
  const V2d y = (x + kRoundShift) - kRoundShift;
  const V2d dev = x - y;
  // `inv_step` is inexact, so the quotient is rounded and multiplied back. With step 1e5, 0.5 has
  // y = 500000 and returns to it through 5; 0.25 has y = 250000, and neither 2 nor 3 times 1e5
  // restores it.
  const V2d whole = (y * inv_step + kRoundShift) - kRoundShift;
  // Comparisons with NaN are false, so the inverted mask marks it unsettled; an infinity fails the
  // limit test.
  return ~((x < kFastLimit) & (dev < kFastSlack) & (dev > -kFastSlack) & (whole * step == y));
}

// Whether every value of the block is settled in the sense above.
template <class T>
bool block_settled(const T* p, std::size_t n, double step, double inv_step) {
  V2i bad = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) bad |= unsettled(V2d{static_cast<double>(p[i]), static_cast<double>(p[i + 1])}, step, inv_step);
  // An odd last value is paired with 0.0, which is settled for every step and cannot alter the
  // result.
  if (i < n) bad |= unsettled(V2d{static_cast<double>(p[i]), 0.0}, step, inv_step);
  return (bad[0] | bad[1]) == 0;
}

// Blocks of values are first checked two at a time in float arithmetic;
// only a block holding a value that is not decided that way, or that needs
// more decimals than found so far, is read value by value.
template <class T>
std::size_t decimals_over(std::span<const T> values) {
  constexpr std::size_t kBlock = 512;
  // Starting at 1 makes whole numbers show as "1.0", and an empty or all-NaN column gives 1 as
  // well.
  std::size_t best = 1;
  for (std::size_t start = 0; start < values.size() && best < 6; start += kBlock) {
    const std::size_t end = std::min(values.size(), start + kBlock);
    // Taken anew for each block, because an earlier block may have raised `best`.
    const double step = kPow10[6 - best];
    if (block_settled(values.data() + start, end - start, step, 1.0 / step)) continue;
    for (std::size_t i = start; i < end && best < 6; ++i)
      best = std::max(best, value_decimals(static_cast<double>(values[i])));
  }
  return best;
}

bool is_format_kind(char c) noexcept { return c == 'e' || c == 'f' || c == 'g'; }

// The digits of a precision, at most kMaxFloatPrecision.
std::optional<std::size_t> read_precision(std::string_view digits) noexcept {
  // One plus sign is accepted, so "%.+3f" reads as precision 3; a lone plus leaves no digits and
  // is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxFloatPrecision) return std::nullopt;  // also keeps the product far from overflow
  }
  return value;
}

std::optional<FloatFormat> read_spec(std::string_view s) noexcept {
  if (s.size() < 2 || s[0] != '%' || !is_format_kind(s.back())) return std::nullopt;
  const char kind = s.back();
  if (s[1] != '.') {
    if (s.size() != 2) return std::nullopt;
    return FloatFormat{kind, std::nullopt};
  }
  // The subtraction cannot wrap: a '.' second and a kind letter last mean at least three
  // characters. "%.f" yields an empty precision and is refused.
  auto precision = read_precision(s.substr(2, s.size() - 3));
  if (!precision) return std::nullopt;
  return FloatFormat{kind, precision};
}

}  // namespace

std::optional<FloatFormat> parse_ff(std::optional<std::string_view> spec) {
  // No spec means no format, while an empty string is a spec and throws.
  if (!spec) return std::nullopt;
  if (auto format = read_spec(*spec)) return format;
  throw PelmoError::value("unsupported float_format \"" + std::string(*spec) + "\"");
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts once.
  // Malformed bytes are counted by the same test and raise nothing.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string ljust(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(text);
  return out;
}

std::size_t float_decimals(std::span<const double> values) { return decimals_over(values); }
std::size_t float_decimals(std::span<const float> values) { return decimals_over(values); }

std::string fmt_fixed(double value, std::size_t decimals) {
  if (auto t = non_finite_text(value)) return std::string(*t);
  // The clamp bounds the buffer and keeps the cast to int in range.
  decimals = std::min(decimals, kMaxFloatPrecision);
  // At most 309 integer digits, a sign and a point.
  std::string out(decimals + 320, '\0');
  const auto r = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                               static_cast<int>(decimals));
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
  return out;
}

std::string fmt_shortest(double value) {
  if (auto t = non_finite_text(value)) return std::string(*t);
  // Enough for the extremes: 309 integer digits at the top, and well under 400 characters for the
  // smallest magnitudes.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string fmt_scientific(double value, std::optional<std::size_t> decimals) {
  if (auto t = non_finite_text(value)) return std::string(*t);
  // The 40 extra bytes hold sign, point and exponent, and also the whole shortest form, which has
  // at most 17 significant digits.
  std::string buf((decimals ? std::min(*decimals, kMaxFloatPrecision) : 0) + 40, '\0');
  const auto r = decimals ? std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific,
                                          static_cast<int>(std::min(*decimals, kMaxFloatPrecision)))
                          : std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  return plain_exponent(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

std::string fmt_f64_with(const FloatFormat& format, double value) {
  switch (format.kind) {
    case 'e':
      return fmt_scientific(value, format.precision);
    case 'g': {
      // A precision here counts digits after the point: "%.3g" writes 1234.5 as "1234.500".
      if (format.precision) return fmt_fixed(value, *format.precision);
      const double a = std::fabs(value);
      // Zero is tested by itself, as it lies below 1e-4 and would come out as "0e0". 1e16 is the
      // first power of ten written with an exponent.
      if (value == 0 || (a >= 1e-4 && a < 1e16)) return fmt_shortest(value);
      return fmt_scientific(value, std::nullopt);
    }
    default:
      return fmt_fixed(value, format.precision.value_or(6));
  }
}

std::vector<std::string> data_cells(const core::Column& column, std::span<const std::size_t> rows,
                                    std::string_view na_rep, const std::optional<FloatFormat>& float_format) {
  return column.visit(core::overloaded{
      [&](const core::F64Col& c) { return float_cells<double>(c.values.view(), rows, na_rep, float_format); },
      [&](const core::F32Col& c) { return float_cells<float>(c.values.view(), rows, na_rep, float_format); },
      [&](const core::BoolCol& c) {
        return valid_cells(c, rows, na_rep, [](std::uint8_t v) { return std::string(v ? " True" : " False"); });
      },
      [&](const core::I64Col& c) { return valid_cells(c, rows, na_rep, [](std::int64_t v) { return int_cell(v); }); },
      [&](const core::I32Col& c) { return valid_cells(c, rows, na_rep, [](std::int32_t v) { return int_cell(v); }); },
      [&](const core::StrCol& c) {
        return valid_cells(c, rows, na_rep, [](std::string_view v) { return " " + std::string(v); });
      },
      [&](const core::DatetimeCol& c) {
        // Unlike float decimals, this choice looks at the shown rows only, so the same cell may
        // read as a date in one selection and as a full time in another. NaT has no time of day
        // and does not count against dates.
        const bool date_only = std::all_of(rows.begin(), rows.end(), [&](std::size_t r) {
          return c.values[r] == core::NaT || core::datetime::floor_mod(c.values[r], kNsPerDay) == 0;
        });
        std::vector<std::string> out;
        out.reserve(rows.size());
        for (std::size_t r : rows) {
          const std::int64_t ns = c.values[r];
          if (ns == core::NaT)
            out.emplace_back(na_rep);
          else
            out.push_back(date_only ? date_text(ns) : core::datetime::format_ns(ns));
        }
        return out;
      }});
}

std::string index_label_csv(const core::Index& index, std::size_t position) {
  // A range label is the position itself; the other kinds look up their stored label, so
  // `position` must be below the index's length.
  return std::visit(core::overloaded{[&](const core::RangeLabels&) { return std::to_string(position); },
                               [&](const core::IntLabels& l) { return std::to_string(l.labels[position]); },
                               [&](const core::DatetimeLabels& l) { return core::datetime::format_ns_tz(l.labels[position], l.tz); },
                               [&](const core::StrLabels& l) { return std::string(l.labels.get(position)); }},
                    index.kind().data());
}

std::string vertical_body(std::span<const std::string> labels, std::span<const std::string> values) {
  // Surplus entries of the longer list are left out of both the widths and the lines.
  const std::size_t n = std::min(labels.size(), values.size());
  std::size_t lw = 0, vw = 0;
  for (std::size_t i = 0; i < n; ++i) {
    lw = std::max(lw, char_count(labels[i]));
    vw = std::max(vw, char_count(values[i]));
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += ljust(labels[i], lw);
    out += "   ";
    out += rjust(values[i], vw);
  }
  return out;
}

std::string render_row(const core::DataFrame& row, bool footer) {
  const auto& columns = row.columns();
  std::vector<std::string> values;
  values.reserve(columns.size());
  // True for a frame without columns too, which then gives an empty listing.
  const bool all_f64 = std::all_of(columns.begin(), columns.end(),
                                   [](const core::Column& c) { return c.get_if<core::F64Col>() != nullptr; });
  if (all_f64) {
    std::vector<double> cells;
    cells.reserve(columns.size());
    // Reads row 0 unchecked, so the frame must have a row.
    for (const auto& c : columns) cells.push_back(c.get_if<core::F64Col>()->values[0]);
    // One count for the whole row lines up the points: 1.5 beside 2.25 is written "1.50".
    const std::size_t decimals = float_decimals(cells);
    for (double v : cells) values.push_back(std::isnan(v) ? std::string("<NA>") : float_cell(v, decimals, std::nullopt));
  } else {
    // A named variable because the span passed below needs an address to point at.
    const std::size_t first = 0;
    for (const auto& c : columns) values.push_back(std::move(data_cells(c, {&first, 1}, "<NA>", std::nullopt)[0]));
  }
  const auto& names = row.names();
  std::string out = vertical_body(std::span<const std::string>(names.data(), names.size()), values);
  if (footer) {
    out += "\nName: ";
    // An empty index leaves the text ending in "Name: ".
    if (row.index().len() > 0) out += index_label_csv(row.index(), 0);
  }
  return out;
}

}  // namespace pelmo::io::format
