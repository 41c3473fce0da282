#pragma once
// Helpers for indicator tests: bitwise comparison of float vectors (NaN equal
// to NaN only through identical bits) and deterministic price-like inputs.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <vector>

namespace pelmo::testutil {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Same bits, except that any NaN matches any NaN when `any_nan` is set.
inline ::testing::AssertionResult same_bits(std::span<const double> got, const std::vector<double>& want,
                                            bool any_nan = false) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool eq = bits(got[i]) == bits(want[i]) || (any_nan && std::isnan(got[i]) && std::isnan(want[i]));
    if (!eq) {
      std::ostringstream os;
      os.precision(17);
      os << "row " << i << ": got " << got[i] << " (0x" << std::hex << bits(got[i]) << std::dec << ") want "
         << want[i] << " (0x" << std::hex << bits(want[i]) << ")";
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(double got, double want) {
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(17);
  os << "got " << got << " (0x" << std::hex << bits(got) << std::dec << ") want " << want << " (0x" << std::hex
     << bits(want) << ")";
  return ::testing::AssertionFailure() << os.str();
}

// The tail of a vector from row k on.
inline std::vector<double> tail(const std::vector<double>& v, std::size_t k) {
  return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
}

// A random walk around 100 with non-integer steps, so sums round.
inline std::vector<double> walk(std::size_t n, std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.3);
  std::vector<double> v(n);
  double x = 100.0;
  for (auto& e : v) {
    x += step(rng);
    e = x;
  }
  return v;
}

// High and low around a walk of closes.
struct HighLow {
  std::vector<double> high, low;
};
inline HighLow high_low(std::size_t n, std::uint64_t seed = 11) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> spread(0.05, 2.0);
  const std::vector<double> c = walk(n, seed + 1);
  HighLow r{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.high[i] = c[i] + spread(rng);
    r.low[i] = c[i] - spread(rng);
  }
  return r;
}

// Input variants for resume checks: plain, with leading NaNs, with a NaN
// placed after the warm-up.
inline std::vector<double> with_leading_nans(std::vector<double> v, std::size_t k) {
  for (std::size_t i = 0; i < k && i < v.size(); ++i) v[i] = kNaN;
  return v;
}
inline std::vector<double> with_nan_at(std::vector<double> v, std::size_t row) {
  if (row < v.size()) v[row] = kNaN;
  return v;
}

}  // namespace pelmo::testutil
