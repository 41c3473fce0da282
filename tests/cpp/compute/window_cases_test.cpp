// Hand-checked cases of the window kernels: gates, degenerate windows, the
// documented tie and interpolation rules, infinities entering and leaving.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "compute/window.h"

namespace w = pelmo::compute::window;

namespace {

// In inputs this marks a missing row; in expected results it marks a row that has no value, for
// instance because too few values were present.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// Passed as the window length, this makes every window start at row 0, so values enter but none
// leave.
constexpr std::uint64_t Exp = w::kExpanding;

using Vec = pelmo::core::RowVec<double>;
using Kernel = std::function<Vec(const Vec&)>;

// NaN matches NaN; zeros (with their sign) and infinities match exactly;
// other values within a few units of rounding of the hand-derived value.
bool matches(double a, double b) {
  // NaN compares unequal even to itself, so it has to be settled before the numeric checks below.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Bits are compared because == would accept -0.0 for 0.0, which the mode cases depend on telling
  // apart. Infinities need it too: Inf - Inf is NaN, so the tolerance test below would reject two
  // equal infinities.
  if (b == 0.0 || std::isinf(b)) return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  // The tolerance is relative to the wanted value: for 0.5 it allows a difference of 5e-15. An
  // infinite result against a finite expectation fails here, since the difference is infinite.
  return std::fabs(a - b) <= 1e-14 * std::fabs(b);
}

// One table row. The kernel closes over its window, gate and other parameters, so kernels with
// different signatures can share a table; `want` holds one value per input row.
struct Case {
  const char* name;
  Kernel kernel;
  Vec input;
  Vec want;
};

void run(const Case& c) {
  const Vec got = c.kernel(c.input);
  // The size is checked first because the loop indexes both vectors by the result's length. A
  // fatal failure returns from this helper only, so the caller's loop goes on to the next case.
  ASSERT_EQ(got.size(), c.want.size()) << c.name;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(matches(got[i], c.want[i])) << c.name << " row " << i << ": got " << got[i] << " want "
                                              << c.want[i];
}

}  // namespace

// The second argument is the window length and the third is the number of present values a window
// needs. With {1, NaN, 3, 4} and length 3, the last window holds 3 and 4: it gives 7 when one or
// two values are required and NaN when three are. In the overflow case 2^1023 + 2^1023 exceeds the
// double range and reads Inf, yet the next window must return 2^1023, which subtracting from an
// infinite running sum cannot give.
TEST(WindowCases, RunningSums) {
  const Case cases[] = {
      {"sum mp1", [](const Vec& v) { return w::sum(v, 3, 1); }, {1, NaN, 3, 4}, {1, 1, 4, 7}},
      {"sum mp2", [](const Vec& v) { return w::sum(v, 3, 2); }, {1, NaN, 3, 4}, {NaN, NaN, 4, 7}},
      {"sum mp3", [](const Vec& v) { return w::sum(v, 3, 3); }, {1, NaN, 3, 4}, {NaN, NaN, NaN, NaN}},
      {"sum mp0 is 1", [](const Vec& v) { return w::sum(v, 2, 0); }, {NaN, NaN, 2, NaN, NaN}, {NaN, NaN, 2, 2, NaN}},
      {"expanding sum", [](const Vec& v) { return w::sum(v, Exp, 1); }, {1, 2, NaN, 4}, {1, 3, 3, 7}},
      {"mean", [](const Vec& v) { return w::mean(v, 2, 1); }, {1, 3, NaN, 6}, {1, 2, 3, 6}},
      // An infinity makes the window infinite and stops doing so once it has
      // left; both signs at once give NaN.
      {"inf leaves sum", [](const Vec& v) { return w::sum(v, 2, 1); }, {1, Inf, 2, 3, 4}, {1, Inf, Inf, 5, 7}},
      {"inf leaves mean", [](const Vec& v) { return w::mean(v, 2, 1); }, {1, -Inf, 2, 3, 4}, {1, -Inf, -Inf, 2.5, 3.5}},
      {"both infinities", [](const Vec& v) { return w::sum(v, 2, 1); }, {Inf, -Inf, 1, 2}, {Inf, NaN, -Inf, 3}},
      // Finite values whose running sum overflows recover once they leave.
      {"overflow recovers", [](const Vec& v) { return w::sum(v, 2, 1); }, {0x1p1023, 0x1p1023, NaN, 1, 2},
       {0x1p1023, Inf, 0x1p1023, 1, 3}},
      {"window 0", [](const Vec& v) { return w::mean(v, 0, 0); }, {1, 2}, {NaN, NaN}},
      {"empty", [](const Vec& v) { return w::sum(v, 3, 1); }, {}, {}},
  };
  for (const Case& c : cases) run(c);
}

// For var, std and sem the last argument is ddof, subtracted from the count in the divisor, so a
// count not above ddof gives NaN. For var over {1, 2, 4} the mean is 7/3, the squared deviations
// add to 14/3, and dividing by 3 - 1 gives 7/3. Skew and kurt expect the bias-corrected forms: {0,
// 0, 0, 4} has second moment 3 and fourth moment 21, so excess 21/9 - 3 = -2/3, corrected to 3/2 *
// (5 * -2/3 + 6) = 4. Equal values make both 0/0, hence NaN.
TEST(WindowCases, Moments) {
  const Case cases[] = {
      {"var one value ddof1", [](const Vec& v) { return w::var(v, 3, 1, 1); }, {5}, {NaN}},
      {"var one value ddof0", [](const Vec& v) { return w::var(v, 3, 1, 0); }, {5}, {0.0}},
      {"std ddof0", [](const Vec& v) { return w::std(v, 3, 1, 0); }, {5, NaN, 7}, {0.0, 0.0, 1.0}},
      {"sem ddof1", [](const Vec& v) { return w::sem(v, 2, 1, 1); }, {5, 7}, {NaN, 1.0}},
      {"var ddof above count", [](const Vec& v) { return w::var(v, Exp, 1, 5); }, {1, 2, 3}, {NaN, NaN, NaN}},
      {"var", [](const Vec& v) { return w::var(v, 3, 2, 1); }, {1, 2, 4, 8}, {NaN, 0.5, 7.0 / 3.0, 28.0 / 3.0}},
      {"var of equal values after spread", [](const Vec& v) { return w::var(v, 2, 2, 1); },
       {1e15, -3e14, 0.1, 0.1, 0.1}, {NaN, 8.45e29, 4.500000000000003e28, 0.0, 0.0}},
      {"var with infinity", [](const Vec& v) { return w::var(v, 2, 1, 0); }, {1, Inf, 2, 3}, {0.0, NaN, NaN, 0.25}},
      {"skew 3 equal", [](const Vec& v) { return w::skew(v, 3, 1); }, {2, 2, 2}, {NaN, NaN, NaN}},
      {"kurt 4 equal", [](const Vec& v) { return w::kurt(v, 4, 1); }, {2, 2, 2, 2}, {NaN, NaN, NaN, NaN}},
      {"skew", [](const Vec& v) { return w::skew(v, 3, 3); }, {0, 0, 3}, {NaN, NaN, std::sqrt(6.0) / 1.0 * 2.0 / std::pow(2.0, 1.5)}},
      {"dev", [](const Vec& v) { return w::dev(v, 3, 1); }, {1, NaN, 3, 5, 9}, {0.0, 0.0, 1.0, 1.0, 20.0 / 9.0}},
      {"dev with infinity", [](const Vec& v) { return w::dev(v, 2, 1); }, {1, Inf, 2, 4}, {0.0, NaN, NaN, 1.0}},
      // Three times 0.1 summed and divided by 3 is not 0.1: a window of equal
      // values still has no spread.
      {"var of 0.1s", [](const Vec& v) { return w::var(v, 3, 3, 1); }, {0.1, 0.1, 0.1, 0.1}, {NaN, NaN, 0.0, 0.0}},
      {"dev of 0.1s", [](const Vec& v) { return w::dev(v, Exp, 1); }, {0.1, 0.1, 0.1}, {0.0, 0.0, 0.0}},
      {"skew of 0.1s", [](const Vec& v) { return w::skew(v, 3, 1); }, {0.1, 0.1, 0.1, 0.1}, {NaN, NaN, NaN, NaN}},
      {"kurt of 0.1s", [](const Vec& v) { return w::kurt(v, Exp, 1); }, {0.1, 0.1, 0.1, 0.1, 0.1}, {NaN, NaN, NaN, NaN, NaN}},
      {"kurt", [](const Vec& v) { return w::kurt(v, 4, 4); }, {0, 0, 0, 4}, {NaN, NaN, NaN, 4.0}},
  };
  for (const Case& c : cases) run(c);
}

// A quantile sits at position q * (count - 1) among the sorted present values. For "nearest" at
// 0.5, two values give position 0.5, which goes to 0, and four give 1.5, which goes to 2: ties
// pick the even index. The two flags of rank are ascending order and division by the count, so 1
// in {5, 5, 1} reads 1/3. Zeros of either sign count as two distinct values in nunique, and mode
// must return a zero that is still in the window.
TEST(WindowCases, OrderStatistics) {
  const Case cases[] = {
      {"median even", [](const Vec& v) { return w::median(v, 4, 1); }, {4, 1, 3, 2}, {4, 2.5, 3, 2.5}},
      {"median infinities", [](const Vec& v) { return w::median(v, 3, 1); }, {Inf, 1, Inf, -Inf}, {Inf, Inf, Inf, 1}},
      {"nearest tie to even low", [](const Vec& v) { return w::quantile(v, Exp, 2, "nearest", 0.5); }, {2, 1}, {NaN, 1}},
      {"nearest tie to even high", [](const Vec& v) { return w::quantile(v, Exp, 4, "nearest", 0.5); },
       {4, 3, 2, 1}, {NaN, NaN, NaN, 3}},
      {"lower", [](const Vec& v) { return w::quantile(v, Exp, 1, "lower", 0.5); }, {1, 2}, {1, 1}},
      {"higher", [](const Vec& v) { return w::quantile(v, Exp, 1, "higher", 0.5); }, {1, 2}, {1, 2}},
      {"midpoint", [](const Vec& v) { return w::quantile(v, Exp, 1, "midpoint", 0.3); }, {1, 2}, {1, 1.5}},
      {"linear", [](const Vec& v) { return w::quantile(v, Exp, 1, "linear", 0.25); }, {1, 2, 3}, {1, 1.25, 1.5}},
      {"q above 1 clamps", [](const Vec& v) { return w::quantile(v, 2, 1, "linear", 7.0); }, {1, 2, 0}, {1, 2, 2}},
      {"q NaN", [](const Vec& v) { return w::quantile(v, 2, 1, "linear", NaN); }, {1, 2}, {NaN, NaN}},
      {"rank expanding", [](const Vec& v) { return w::rank(v, Exp, 1, "average", true, false); }, {1, 2, 2}, {1, 2, 2.5}},
      {"rank NaN row", [](const Vec& v) { return w::rank(v, 3, 1, "average", true, false); }, {1, 2, NaN}, {1, 2, NaN}},
      {"rank desc min", [](const Vec& v) { return w::rank(v, Exp, 1, "min", false, false); }, {2, 2, 1, 3}, {1, 1, 3, 1}},
      {"rank pct max", [](const Vec& v) { return w::rank(v, 3, 2, "max", true, true); }, {5, 5, 1, 9}, {NaN, 1, 1.0 / 3, 1}},
      {"mode distinct is smallest", [](const Vec& v) { return w::mode(v, 3, 1); }, {3, 1, 2, 0}, {3, 1, 1, 0}},
      {"mode most frequent", [](const Vec& v) { return w::mode(v, 4, 1); }, {5, 7, 7, 5, 7}, {5, 5, 7, 5, 7}},
      {"mode zero of the window", [](const Vec& v) { return w::mode(v, 2, 1); }, {-0.0, 0.0, 0.0}, {-0.0, -0.0, 0.0}},
      {"nunique zeros", [](const Vec& v) { return w::nunique(v, Exp, 1); }, {0.0, -0.0, 0.0}, {1, 2, 2}},
      {"nunique gate", [](const Vec& v) { return w::nunique(v, 2, 2); }, {1, NaN, 1, 1}, {NaN, NaN, NaN, 1}},
      {"expanding max", [](const Vec& v) { return w::extremum(v, Exp, 1, false); }, {NaN, 2, 1, 5, NaN, 3}, {NaN, 2, 2, 5, 5, 5}},
      {"expanding min", [](const Vec& v) { return w::extremum(v, Exp, 1, true); }, {3, NaN, 4, -1}, {3, 3, 3, -1}},
      {"rolling max leaves", [](const Vec& v) { return w::extremum(v, 2, 1, false); }, {9, 1, 2, NaN, NaN}, {9, 9, 2, 2, NaN}},
      {"median window 0", [](const Vec& v) { return w::median(v, 0, 0); }, {1, 2}, {NaN, NaN}},
  };
  for (const Case& c : cases) run(c);
}

// The results must have no rows at all, even though the window length and the gate are larger than
// the input.
TEST(WindowCases, EmptyInputGivesEmptyResult) {
  const Vec none;
  const std::vector<Vec> results = {
      w::sum(none, 3, 1),         w::mean(none, 3, 1),     w::var(none, 3, 1, 1),      w::std(none, 3, 1, 1),
      w::sem(none, 3, 1, 1),      w::dev(none, 3, 1),      w::skew(none, 3, 1),        w::kurt(none, 3, 1),
      w::cov(none, none, 3, 1, 1), w::corr(none, none, 3, 1), w::extremum(none, 3, 1, true), w::median(none, 3, 1),
      w::quantile(none, 3, 1, "linear", 0.5), w::rank(none, 3, 1, "min", true, true), w::mode(none, 3, 1),
      w::nunique(none, 3, 1),     w::ewm_cov(none, none, true, 0.5, false, false, 1)};
  for (const Vec& r : results) EXPECT_TRUE(r.empty());
  // Checked apart from the others because its elements are edge positions, not doubles, so it does
  // not fit in the vector above.
  EXPECT_TRUE(w::edge_positions(std::vector<std::uint8_t>{}, 3, 1, false).empty());
}

TEST(WindowCases, CovAndCorr) {
  const Vec x = {1, 2, 3, 4, 5};
  const Vec constant = {3, 3, 3, 3, 3};
  // A constant side has zero variance, so the correlation is 0/0 and must be NaN in every row,
  // whichever side is constant.
  for (double r : w::corr(constant, x, 3, 1)) EXPECT_TRUE(std::isnan(r));
  for (double r : w::corr(x, constant, Exp, 1)) EXPECT_TRUE(std::isnan(r));
  // Summing 0.1 three times and dividing by 3 does not give back 0.1, so a residue of rounding
  // could pass for variance and yield a finite correlation.
  const Vec tenths = {0.1, 0.1, 0.1, 0.1, 0.1};
  for (double r : w::corr(tenths, x, 3, 1)) EXPECT_TRUE(std::isnan(r));
  // The first row holds a single pair, which with ddof 1 leaves a divisor of zero; NaN is
  // therefore accepted beside 0.
  for (double r : w::cov(tenths, x, 3, 1, 1)) EXPECT_TRUE(std::isnan(r) || r == 0.0);
  const Vec y = {2, NaN, 6, 8, 10};
  // A pair counts only if both sides are present, so row 1 drops out of the means of x as well as
  // of y. Row 2 has means 2 and 4 and products 2 + 2 = 4, divided by 2 - 1.
  const Vec c = w::cov(x, y, 3, 2, 1);
  EXPECT_TRUE(std::isnan(c[0]));
  EXPECT_TRUE(std::isnan(c[1]));
  EXPECT_DOUBLE_EQ(c[2], 4.0);  // pairs (1, 2) and (3, 6)
  EXPECT_DOUBLE_EQ(c[3], 1.0);  // (3, 6), (4, 8)
  EXPECT_DOUBLE_EQ(c[4], 2.0);
  // On the complete pairs y is exactly 2x, so the correlation is 1 although the covariances above
  // differ from row to row.
  const Vec k = w::corr(x, y, 3, 2);
  EXPECT_DOUBLE_EQ(k[2], 1.0);
  EXPECT_DOUBLE_EQ(k[4], 1.0);
  // A shorter second input counts as missing past its end.
  const Vec shorter = {1, 2};
  // The result keeps the length of the first input. Row 1 has pairs (1, 1) and (2, 2) with ddof 0:
  // (0.25 + 0.25) / 2 = 0.25. The window of row 3 covers rows 2 and 3, where no pair is complete.
  const Vec s = w::cov(x, shorter, 2, 1, 0);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[1], 0.25);
  EXPECT_TRUE(std::isnan(s[3]));
}

TEST(WindowCases, EdgePositions) {
  const std::vector<std::uint8_t> mask = {0, 1, 0, 1, 1, 0, 0, 0};
  // `min_periods` counts the set mask entries in the window, and `last` chooses between the last
  // and the first of them.
  struct EdgeCase {
    std::uint64_t window, min_periods;
    bool last;
    pelmo::core::RowVec<w::EdgePosition> want;
  };
  // Each wanted entry is a found flag and an absolute row, not an offset into the window; the row
  // is 0 when nothing is found, as the comparison covers both fields. In the second case row 3
  // sees rows 1 to 3, with 1 and 3 set, so the last is 3; row 6 sees only row 4 set, below the
  // required two.
  const EdgeCase cases[] = {
      {2, 1, false, {{false, 0}, {true, 1}, {true, 1}, {true, 3}, {true, 3}, {true, 4}, {false, 0}, {false, 0}}},
      {3, 2, true, {{false, 0}, {false, 0}, {false, 0}, {true, 3}, {true, 4}, {true, 4}, {false, 0}, {false, 0}}},
      {Exp, 0, false, {{false, 0}, {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 1}, {true, 1}}},
      {0, 0, false, pelmo::core::RowVec<w::EdgePosition>(8, {false, 0})},
  };
  for (const EdgeCase& c : cases) EXPECT_EQ(w::edge_positions(mask, c.window, c.min_periods, c.last), c.want);
}

TEST(WindowCases, EwmCov) {
  const Vec x = {1, NaN, 3, 5};
  const Vec y = {2, 4, 6, 6, 9};
  // One row per pair of the shorter input; the first pair is 0 with bias and
  // NaN without.
  const Vec biased = w::ewm_cov(x, y, true, 0.5, false, true, 1);
  ASSERT_EQ(biased.size(), 4u);
  EXPECT_EQ(biased[0], 0.0);
  EXPECT_EQ(biased[1], 0.0);
  const Vec unbiased = w::ewm_cov(x, y, true, 0.5, false, false, 1);
  EXPECT_TRUE(std::isnan(unbiased[0]));
  EXPECT_TRUE(std::isnan(unbiased[1]));
  // Row 2: weights 0.25 (row 0) and 1: means 2.6 and 5.2; biased covariance
  // (0.25 * (-1.6) * (-3.2) + 1 * 0.4 * 0.8) / 1.25.
  EXPECT_NEAR(biased[2], (0.25 * 1.6 * 3.2 + 0.4 * 0.8) / 1.25, 1e-12);
  // The unbiased form scales by W^2 / (W^2 - sum of squared weights). Here that is 1.5625 /
  // (1.5625 - 1.0625) = 3.125, which turns 1.28 into 4.
  EXPECT_NEAR(unbiased[2], biased[2] * (1.25 * 1.25) / (1.25 * 1.25 - (0.0625 + 1.0)), 1e-12);
  // min_periods counts complete pairs; 0 behaves as 1.
  const Vec gated = w::ewm_cov(x, y, true, 0.5, false, true, 3);
  // Row 2 has seen only two complete pairs, rows 0 and 2; row 3 brings the third and opens the
  // gate.
  EXPECT_TRUE(std::isnan(gated[2]));
  EXPECT_FALSE(std::isnan(gated[3]));
  EXPECT_TRUE(std::isnan(w::ewm_cov(Vec{NaN, 1}, Vec{1, 1}, true, 0.5, false, true, 0)[0]));
}

// Windows far longer than the input cost no more than the input.
TEST(WindowCases, HugeWindowsStayWithinInput) {
  const Vec v = {3, 1, 2};
  // A buffer of 2^62 doubles would need 2^65 bytes, more than a 64-bit size can express, so
  // storage has to be bounded by the input's three rows.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // Equality is exact here: a window that never drops a row must give the same double as the
  // expanding one, not merely a close value.
  EXPECT_EQ(w::var(v, huge, 1, 0)[2], w::var(v, Exp, 1, 0)[2]);
  EXPECT_EQ(w::median(v, huge, 1), (Vec{3, 2, 2}));
  EXPECT_EQ(w::extremum(v, huge, 1, true), (Vec{3, 1, 1}));
  EXPECT_EQ(w::nunique(v, huge, 1), (Vec{1, 2, 3}));
}
