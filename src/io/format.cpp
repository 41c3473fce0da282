#include "io/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "core/datetime.h"
#include "core/overloaded.h"

namespace pelmo::io::format {

namespace {

constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text of a value that has no digits, or nothing for a finite value.
std::optional<std::string_view> non_finite_text(double v) noexcept {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? std::string_view("-inf") : std::string_view("inf");
  return std::nullopt;
}

// "e+03" as "e3" and "e-04" as "e-4".
std::string plain_exponent(std::string_view text) {
  const std::size_t e = text.find('e');
  std::string out(text.substr(0, e));
  out += 'e';
  std::size_t i = e + 1;
  if (text[i] == '-') out += '-';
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

std::string float_cell(double v, std::size_t decimals, const std::optional<FloatFormat>& ff) {
  std::string text = ff ? fmt_f64_with(*ff, v) : fmt_fixed(v, decimals);
  return sign_spaced(std::move(text), v < 0);
}

std::string date_text(std::int64_t ns) {
  const core::datetime::YearMonthDay ymd = core::datetime::civil_from_days(core::datetime::floor_div(ns, kNsPerDay));
  char buf[48];
  const int n = ymd.year < 0 ? std::snprintf(buf, sizeof buf, "-%04lld-%02lld-%02lld", -static_cast<long long>(ymd.year),
                                             static_cast<long long>(ymd.month), static_cast<long long>(ymd.day))
                             : std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(ymd.year),
                                             static_cast<long long>(ymd.month), static_cast<long long>(ymd.day));
  return std::string(buf, static_cast<std::size_t>(n));
}

template <class T>
std::vector<std::string> float_cells(std::span<const T> values, std::span<const std::size_t> rows,
                                     std::string_view na_rep, const std::optional<FloatFormat>& ff) {
  std::vector<double> wide(values.begin(), values.end());
  const std::size_t decimals = ff ? 0 : float_decimals(wide);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) {
    const double v = wide[r];
    out.push_back(std::isnan(v) ? std::string(na_rep) : float_cell(v, decimals, ff));
  }
  return out;
}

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
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return sign_spaced(std::string(buf, end), v < 0);
}

}  // namespace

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

std::size_t float_decimals(std::span<const double> values) {
  std::size_t best = 1;
  char buf[400];
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr;
    std::size_t digits = 6;
    while (digits > 0 && end[-static_cast<std::ptrdiff_t>(7 - digits)] == '0') --digits;
    best = std::max(best, digits);
    if (best == 6) break;
  }
  return best;
}

std::string fmt_fixed(double value, std::size_t decimals) {
  if (auto t = non_finite_text(value)) return std::string(*t);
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
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string fmt_scientific(double value, std::optional<std::size_t> decimals) {
  if (auto t = non_finite_text(value)) return std::string(*t);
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
      if (format.precision) return fmt_fixed(value, *format.precision);
      const double a = std::fabs(value);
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
  return std::visit(core::overloaded{[&](const core::RangeLabels&) { return std::to_string(position); },
                               [&](const core::IntLabels& l) { return std::to_string(l.labels[position]); },
                               [&](const core::DatetimeLabels& l) { return core::datetime::format_ns_tz(l.labels[position], l.tz); },
                               [&](const core::StrLabels& l) { return std::string(l.labels.get(position)); }},
                    index.kind().data());
}

std::string vertical_body(std::span<const std::string> labels, std::span<const std::string> values) {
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
  const bool all_f64 = std::all_of(columns.begin(), columns.end(),
                                   [](const core::Column& c) { return c.get_if<core::F64Col>() != nullptr; });
  if (all_f64) {
    std::vector<double> cells;
    cells.reserve(columns.size());
    for (const auto& c : columns) cells.push_back(c.get_if<core::F64Col>()->values[0]);
    const std::size_t decimals = float_decimals(cells);
    for (double v : cells) values.push_back(std::isnan(v) ? std::string("<NA>") : float_cell(v, decimals, std::nullopt));
  } else {
    const std::size_t first = 0;
    for (const auto& c : columns) values.push_back(std::move(data_cells(c, {&first, 1}, "<NA>", std::nullopt)[0]));
  }
  const auto& names = row.names();
  std::string out = vertical_body(std::span<const std::string>(names.data(), names.size()), values);
  if (footer) {
    out += "\nName: ";
    if (row.index().len() > 0) out += index_label_csv(row.index(), 0);
  }
  return out;
}

}  // namespace pelmo::io::format
