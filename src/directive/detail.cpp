/*
 * Reads number texts and candlestick table entries for the directive code, holding no state
 * between calls. A decimal goes through from_chars first, and the text is scanned by hand only
 * when the result does not fit a double. An unsigned integer is checked digit by digit before it
 * is parsed, and a pattern name is looked up and cut down to three fields.
 */
#include "directive/detail.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "compute/indicators/candles.h"

namespace pelmo::directive::detail {

double decimal_value(std::string_view text) noexcept {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc::result_out_of_range) return v;
  // Out of range leaves v untouched: tell overflow from underflow by the
  // decimal order of the first significant digit.
  bool neg = !text.empty() && text[0] == '-';
  std::size_t i = neg ? 1 : 0;
  std::int64_t order = 0;  // power of ten of the first significant digit
  bool seen_point = false, found = false;
  std::int64_t int_digits = 0, lead_frac_zeros = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (!seen_point) {
      if (found || c != '0') {
        found = true;
        ++int_digits;
      }
    } else if (!found) {
      if (c == '0') {
        ++lead_frac_zeros;
      } else {
        found = true;
      }
    }
  }
  // A significant digit before the point decides: 123.4 has order 2. Otherwise the zeros after the
  // point count, so 0.00123 has order -3.
  order = int_digits > 0 ? int_digits - 1 : -(lead_frac_zeros + 1);
  std::int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    // The guard keeps exp below ten billion, so a long exponent cannot overflow it, while the loop
    // still consumes its digits.
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    if (eneg) exp = -exp;
  }
  // For 1e400 the sum is 0 + 400, giving infinity; for 1e-400 it is -400, giving zero.
  double mag = order + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

bool read_unsigned(std::string_view text, std::uint64_t& out) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  // The digits may still exceed 64 bits, which from_chars reports through ec.
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace pelmo::directive::detail

namespace pelmo::directive::detail {

std::optional<PatternInfo> pattern_info(std::string_view name) noexcept {
  namespace candles = compute::indicators::candles;
  auto def = candles::candle_pattern(name);
  if (!def) return std::nullopt;
  PatternInfo info{false, 0.0, def->lookback};
  if (const auto* pen = std::get_if<candles::WithPenetration>(&def->kind)) {
    info.has_penetration = true;
    info.default_penetration = pen->default_penetration;
  }
  return info;
}

}  // namespace pelmo::directive::detail
