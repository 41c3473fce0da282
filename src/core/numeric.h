#pragma once
// Numeric conversions whose edge cases the system defines (and C++ leaves
// undefined): saturating float-to-integer, the canonical missing floats.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pelmo::core {

inline constexpr double kNaN64 = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000ULL});
inline constexpr float kNaN32 = std::bit_cast<float>(std::uint32_t{0x7fc00000U});

// 2^63 as a double: the first value past the int64 range.
inline constexpr double kTwo63 = 9223372036854775808.0;

// Whether x is a whole number in [0, 2^64), its value in `out` if so: how a
// saved count or position is read back. Below 2^63 a truncation and back
// tells it, which costs less than floor; every float from 2^63 up is whole.
inline bool whole_u64(double x, std::uint64_t& out) noexcept {
  if (x >= 0.0 && x < kTwo63) {
    const auto n = static_cast<std::int64_t>(x);
    if (static_cast<double>(n) != x) return false;
    out = static_cast<std::uint64_t>(n);
    return true;
  }
  if (!(x >= kTwo63 && x < 2.0 * kTwo63)) return false;
  out = static_cast<std::uint64_t>(x);
  return true;
}

// Truncates toward zero, saturating at the int64 bounds; NaN gives 0.
inline std::int64_t saturating_f64_to_i64(double x) noexcept {
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Truncates toward zero, saturating at the int32 bounds; NaN gives 0.
inline std::int32_t saturating_f64_to_i32(double x) noexcept {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// The halfway point of two order statistics a <= b: (a + b) * 0.5, except
// that where the sum overflows for two finite values (both of one sign)
// a + (b - a) * 0.5, which cannot.
inline double midpoint(double a, double b) noexcept {
  const double m = (a + b) * 0.5;
  if (std::isfinite(m) || !std::isfinite(a) || !std::isfinite(b)) return m;
  return a + (b - a) * 0.5;
}

// a + f * (b - a), the point f (0 <= f <= 1) of the way from a to b, except
// that where b - a overflows for two finite values (of opposite signs) the
// weighted sum (1 - f) * a + f * b, which cannot.
inline double interpolate(double a, double b, double f) noexcept {
  const double r = a + f * (b - a);
  if (std::isfinite(r) || !std::isfinite(a) || !std::isfinite(b)) return r;
  return (1.0 - f) * a + f * b;
}

}  // namespace pelmo::core
