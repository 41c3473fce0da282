// Moment statistics over float64 values and their filters.
#include "core/stats.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "test_util.h"

using namespace pelmo::core;

using namespace testutil;

namespace {

using V = RowVec<double>;

// Bit-for-bit equality (NaN equal to NaN).
void expect_same(double got, double want, const char* what) {
  // The bit pattern tells 0.0 from -0.0, which == would not, so a wanted 0.0 refuses a negative
  // zero. For NaN only NaN-ness is checked, since its sign and payload bits may vary.
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  else
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << what << ": " << got;
}

}  // namespace

TEST(Stats, Filters) {
  // Rows 1 and 2 drop out because one side is NaN, and the fifth x has no partner. Infinity is not
  // missing, so (4, inf) stays.
  const auto p = stats::pairs(V{1, kNaN, 3, 4, 5}, V{2, 5, kNaN, kInf});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::make_pair(1.0, 2.0));
  EXPECT_EQ(p[1], std::make_pair(4.0, kInf));
  EXPECT_EQ(stats::non_nan(V{kNaN, -kInf, 2}), (V{-kInf, 2}));
  EXPECT_TRUE(stats::pairs(V{}, V{1}).empty());
  EXPECT_TRUE(stats::non_nan(V{}).empty());
}

TEST(Stats, CovAndCorr) {
  struct Case {
    const char* what;
    V x, y;
    double cov, corr;
  };
  // The divisor is n - 1: "linear" sums its products to 4.5 + 0.5 + 0.5 + 4.5 = 10, and 10 / 3 is
  // the value wanted. Without spread cov is still 0, but corr would divide by zero and gives NaN.
  const Case cases[] = {
      {"linear", {1, 2, 3, 4}, {2, 4, 6, 8}, 3.3333333333333335, 1.0},
      {"one pair", {1, kNaN, 3}, {2, 5, kNaN}, kNaN, kNaN},
      {"no spread", {1, 1, 1}, {1, 2, 3}, 0.0, kNaN},
      {"reversed", {1, 2, 3}, {3, 2, 1}, -1.0, -1.0},
      {"cut to shorter", {1, 2, 3, 100, -100}, {1, 2, 4}, 1.5, 0.98198050606196585},
      {"empty", {}, {}, kNaN, kNaN},
      {"infinite", {1, kInf, 3}, {1, 2, 3}, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    expect_same(stats::cov(c.x, c.y), c.cov, c.what);
    expect_same(stats::corr(c.x, c.y), c.corr, c.what);
  }
  // Clamped: never past -1 or 1 after rounding.
  for (int k = 1; k < 50; ++k) {
    V x, y;
    for (int i = 0; i < k + 2; ++i) {
      x.push_back(0.1 * i + 0.7);
      y.push_back(-3.3 * (0.1 * i + 0.7));
    }
    const double r = stats::corr(x, y);
    EXPECT_GE(r, -1.0);
    EXPECT_LE(stats::corr(x, x), 1.0);
  }
}

TEST(Stats, SkewAndKurt) {
  struct Case {
    const char* what;
    V x;
    double skew, kurt;
  };
  // Skew needs three present values and kurt four, else NaN; flat input gives 0 for both once
  // there are enough. For "five" the mean is 4, the squared deviations sum to 50 and the cubed
  // ones to 180.
  const Case cases[] = {
      {"symmetric", {1, 2, 3}, 0.0, kNaN},
      {"skewed", {1, 2, 10}, 1.6523167403329906, kNaN},
      {"flat", {5, 5, 5}, 0.0, kNaN},
      {"two present", {1, kNaN, 2}, kNaN, kNaN},
      {"four", {1, 2, 3, 4}, 0.0, -1.1999999999999993},
      {"five", {1, 2, 3, 4, 10}, (std::sqrt(4.0) * 5.0 / 3.0) * (180.0 / std::pow(50.0, 1.5)), 3.1519999999999992},
      {"flat four", {7, 7, 7, 7}, 0.0, 0.0},
      {"empty", {}, kNaN, kNaN},
      {"infinite", {1, 2, kInf, 4}, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    expect_same(stats::skew(c.x), c.skew, c.what);
    expect_same(stats::kurt(c.x), c.kurt, c.what);
  }
}
