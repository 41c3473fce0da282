/*
 * Parses a printf-like float format, `%` with an optional precision and one of e, f or g, into a
 * FloatFormat. parse_ff separates an absent spec, which gives no format, from an unreadable one,
 * which throws; the helpers report failure as an empty optional.
 */
#include "python/scalar/format.h"

#include <string>

#include "core/error.h"

namespace pelmo::python {

namespace {

bool is_kind(char c) noexcept { return c == 'e' || c == 'f' || c == 'g'; }

// The digits of a precision, at most kMaxFloatPrecision.
std::optional<std::size_t> read_precision(std::string_view digits) noexcept {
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
  if (s.size() < 2 || s[0] != '%' || !is_kind(s.back())) return std::nullopt;
  const char kind = s.back();
  if (s[1] != '.') {
    if (s.size() != 2) return std::nullopt;
    return FloatFormat{kind, std::nullopt};
  }
  // "%.12f" has 5 characters, so substr(2, 2) is "12". The length cannot wrap: a two-character
  // spec ends in a kind letter, so its s[1] is not the dot. "%.f" leaves no digits and is refused.
  auto precision = read_precision(s.substr(2, s.size() - 3));
  if (!precision) return std::nullopt;
  return FloatFormat{kind, precision};
}

}  // namespace

std::optional<FloatFormat> parse_ff(std::optional<std::string_view> spec) {
  if (!spec) return std::nullopt;
  if (auto format = read_spec(*spec)) return format;
  throw PelmoError::value("unsupported float_format \"" + std::string(*spec) + "\"");
}

}  // namespace pelmo::python
