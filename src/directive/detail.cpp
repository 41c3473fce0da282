#include "directive/detail.h"

#include <charconv>
#include <cmath>
#include <limits>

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
  order = int_digits > 0 ? int_digits - 1 : -(lead_frac_zeros + 1);
  std::int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    if (eneg) exp = -exp;
  }
  double mag = order + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

bool read_unsigned(std::string_view text, std::uint64_t& out) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace pelmo::directive::detail

namespace pelmo::directive::detail {

// Provisional pattern metadata until the candlestick table is available.
std::optional<PatternInfo> pattern_info(std::string_view name) noexcept {
  struct Row {
    std::string_view name;
    double pen;  // 0: no penetration argument
    std::uint64_t lookback;
  };
  static constexpr Row kRows[] = {
      {"2crows", 0, 12},          {"3blackcrows", 0, 13},      {"3inside", 0, 12},
      {"3linestrike", 0, 8},      {"3outside", 0, 3},          {"3starsinsouth", 0, 12},
      {"3whitesoldiers", 0, 12},  {"advanceblock", 0, 12},     {"belthold", 0, 10},
      {"breakaway", 0, 14},       {"closingmarubozu", 0, 10},  {"concealbabyswall", 0, 13},
      {"counterattack", 0, 11},   {"doji", 0, 10},             {"dojistar", 0, 11},
      {"dragonflydoji", 0, 10},   {"engulfing", 0, 2},         {"gapsidesidewhite", 0, 7},
      {"gravestonedoji", 0, 10},  {"hammer", 0, 11},           {"hangingman", 0, 11},
      {"harami", 0, 11},          {"haramicross", 0, 11},      {"highwave", 0, 10},
      {"hikkake", 0, 5},          {"hikkakemod", 0, 10},       {"homingpigeon", 0, 11},
      {"identical3crows", 0, 12}, {"inneck", 0, 11},           {"invertedhammer", 0, 11},
      {"kicking", 0, 11},         {"kickingbylength", 0, 11},  {"ladderbottom", 0, 14},
      {"longleggeddoji", 0, 10},  {"longline", 0, 10},         {"marubozu", 0, 10},
      {"matchinglow", 0, 6},      {"onneck", 0, 11},           {"piercing", 0, 11},
      {"rickshawman", 0, 10},     {"risefall3methods", 0, 14}, {"separatinglines", 0, 11},
      {"shootingstar", 0, 11},    {"shortline", 0, 10},        {"spinningtop", 0, 10},
      {"stalledpattern", 0, 12},  {"sticksandwich", 0, 7},     {"takuri", 0, 10},
      {"tasukigap", 0, 7},        {"thrusting", 0, 11},        {"tristar", 0, 12},
      {"unique3river", 0, 12},    {"upsidegap2crows", 0, 12},  {"xsidegap3methods", 0, 2},
      {"abandonedbaby", 0.3, 12}, {"darkcloudcover", 0.5, 11}, {"eveningdojistar", 0.3, 12},
      {"eveningstar", 0.3, 12},   {"mathold", 0.5, 14},        {"morningdojistar", 0.3, 12},
      {"morningstar", 0.3, 12},
  };
  static_assert(std::size(kRows) == 61);
  for (const auto& r : kRows)
    if (r.name == name) return PatternInfo{r.pen != 0, r.pen, r.lookback};
  return std::nullopt;
}

}  // namespace pelmo::directive::detail
