#pragma once
// Helpers shared by the price-statistics tests: bit-exact comparison of
// float vectors (NaN equal to NaN only by its bits), deterministic bar
// series, and prefixes of inputs for final-state / continuation checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "core/rowvec.h"

namespace price_test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double Inf = std::numeric_limits<double>::infinity();

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Every element equal by its bit pattern; the first difference is reported.
inline ::testing::AssertionResult same_bits(std::span<const double> got, std::span<const double> want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (bits(got[i]) != bits(want[i]))
      return ::testing::AssertionFailure() << "row " << i << ": " << got[i] << " (0x" << std::hex << bits(got[i])
                                           << ") != " << std::dec << want[i] << " (0x" << std::hex
                                           << bits(want[i]) << ")";
  }
  return ::testing::AssertionSuccess();
}

// Equal within a relative tolerance, NaN where the other is NaN.
inline ::testing::AssertionResult near_all(std::span<const double> got, std::span<const double> want,
                                           double rel = 1e-9) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], w = want[i];
    if (std::isnan(g) || std::isnan(w)) {
      if (std::isnan(g) != std::isnan(w))
        return ::testing::AssertionFailure() << "row " << i << ": " << g << " vs " << w;
      continue;
    }
    if (g == w) continue;
    const double tol = rel * std::max({1.0, std::fabs(g), std::fabs(w)});
    if (!(std::fabs(g - w) <= tol))
      return ::testing::AssertionFailure() << "row " << i << ": " << g << " vs " << w;
  }
  return ::testing::AssertionSuccess();
}

inline std::span<const double> prefix(const pelmo::core::RowVec<double>& v, std::size_t k) {
  return std::span<const double>(v).first(k);
}

inline pelmo::core::RowVec<double> tail(const pelmo::core::RowVec<double>& v, std::size_t from) {
  return pelmo::core::RowVec<double>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
}

struct Bars {
  pelmo::core::RowVec<double> open, high, low, close, volume;
  std::size_t size() const { return close.size(); }
  // Sets every field of the row missing.
  void blank(std::size_t row) { open[row] = high[row] = low[row] = close[row] = volume[row] = NaN; }
};

// A random walk of bars with high >= max(open, close) and low <= min(...).
inline Bars random_bars(std::size_t n, std::uint64_t seed, double start = 100.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.8), vol(100.0, 5000.0);
  Bars b;
  double last = start;
  for (std::size_t i = 0; i < n; ++i) {
    const double o = last, c = std::max(1.0, last + step(gen));
    b.open.push_back(o);
    b.close.push_back(c);
    b.high.push_back(std::max(o, c) + wick(gen));
    b.low.push_back(std::min(o, c) - wick(gen));
    b.volume.push_back(std::round(vol(gen)));
    last = c;
  }
  return b;
}

inline pelmo::core::RowVec<double> random_walk(std::size_t n, std::uint64_t seed, double start = 100.0) {
  return random_bars(n, seed, start).close;
}

// First row with a non-NaN value, or the length.
inline std::size_t first_value(std::span<const double> v) {
  std::size_t i = 0;
  while (i < v.size() && std::isnan(v[i])) ++i;
  return i;
}

}  // namespace price_test
