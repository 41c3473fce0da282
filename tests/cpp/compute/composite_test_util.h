#pragma once
// Helpers shared by the composite-indicator tests: prefixes, the largest
// period, NaN checks, tolerant comparison and a plain window sum.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/rowvec.h"

namespace composite_test {

using Vec = pelmo::core::RowVec<double>;

inline constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

inline std::span<const double> pre(const Vec& v, std::size_t k) { return std::span<const double>(v).first(k); }

inline bool all_nan(const Vec& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// NaN where `want` is NaN, a value within 1e-9 relative elsewhere.
inline void expect_near(const Vec& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " got " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << "row " << i;
    }
  }
}

// Sum of the last n values, NaN before row n - 1 (and wherever one is NaN).
inline Vec window_sum(const Vec& x, std::size_t n) {
  Vec out(x.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = n - 1; i < x.size(); ++i) {
    double s = 0;
    for (std::size_t j = i + 1 - n; j <= i; ++j) s += x[j];
    out[i] = s;
  }
  return out;
}

}  // namespace composite_test
