#pragma once
// Helpers shared by the directive modules.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelmo::directive::detail {

// The value of a decimal text already checked against a grammar: an optional
// "-", digits with at most one ".", an optional exponent. A magnitude beyond
// the largest double reads as infinity, one below the smallest as zero (both
// keep the sign).
double decimal_value(std::string_view text) noexcept;

// Reads digits (with an optional leading "+") as an unsigned 64-bit value;
// false for any other text or a value that does not fit.
bool read_unsigned(std::string_view text, std::uint64_t& out) noexcept;

// What the directive engine reads of a candlestick pattern's table entry.
struct PatternInfo {
  bool has_penetration;
  double default_penetration;
  std::uint64_t lookback;
};
// The entry of a pattern name (exact bytes); none for any other text.
std::optional<PatternInfo> pattern_info(std::string_view name) noexcept;

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace pelmo::directive::detail
