/*
 * Checks the rolling and seeded kernels against plain reference loops and small hand-worked
 * series. The references rescan each window from scratch, so they carry no rounding or NaN from
 * one row to the next. Most results are compared by bits, and a tolerance is used where the kernel
 * may add in another order. Many tests repeat the call through a strided view, which must give the
 * contiguous result. The seeded kernels are also run in two pieces, with the state passed from the
 * first call to the second, to show that a split at any row changes nothing.
 */
#include "compute/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "indicator_test_util.h"

namespace k = pelmo::compute::kernels;
using pelmo::testutil::bits;
using pelmo::testutil::kInf;
using pelmo::testutil::kNaN;
using pelmo::testutil::same_bits;
using pelmo::testutil::walk;

namespace {

// Plain window mean (summed afresh per window), NaN when a row is missing.
pelmo::core::RowVec<double> naive_sma(const pelmo::core::RowVec<double>& x, std::size_t p) {
  // Starting from NaN leaves the first p - 1 rows blank, and the whole result when p exceeds the
  // length, since the loop then never runs.
  pelmo::core::RowVec<double> out(x.size(), kNaN);
  if (p == 0) return out;
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    double s = 0.0;
    bool ok = true;
    // The first row is i + 1 - p rather than i - p + 1: the indices are unsigned, and this order
    // does not wrap at i = p - 1.
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
      ok = ok && !std::isnan(x[j]);
      s += x[j];
    }
    if (ok) out[i] = s / static_cast<double>(p);
  }
  return out;
}

// Plain window extreme ignoring missing rows.
pelmo::core::RowVec<double> naive_extreme(const pelmo::core::RowVec<double>& x, std::size_t p, bool is_max) {
  pelmo::core::RowVec<double> out(x.size(), kNaN);
  if (p == 0) return out;
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    bool any = false;
    double m = 0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
      if (std::isnan(x[j])) continue;
      // A tie goes to the later row, which shows only in the sign of zero: the maximum of {0.0,
      // -0.0} is -0.0. The flag lets the first present value replace the placeholder 0, which
      // would otherwise beat an all-negative window's maximum.
      if (!any || (is_max ? x[j] >= m : x[j] <= m)) m = x[j];
      any = true;
    }
    if (any) out[i] = m;
  }
  return out;
}

// The tolerance is relative above 1 and absolute below: with the default, a wanted 500 allows
// 5e-10 and a wanted 0.01 allows 1e-12. Infinities must match exactly, while a NaN matches any
// NaN. A size mismatch ends this helper but not the test that called it.
void expect_close(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, double rel = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]) || std::isinf(want[i])) {
      EXPECT_TRUE(same_bits(got[i], want[i]) || (std::isnan(got[i]) && std::isnan(want[i]))) << "row " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << "row " << i;
    }
  }
}

// Every other element of a buffer twice as long: a non-contiguous view.
struct Strided {
  // The odd slots keep the filler -12345, so {1, 2} is stored as 1, -12345, 2, -12345 and a kernel
  // that ignored the stride would give visibly wrong values.
  pelmo::core::RowVec<double> buf;
  explicit Strided(const pelmo::core::RowVec<double>& x) : buf(2 * x.size(), -12345.0) {
    for (std::size_t i = 0; i < x.size(); ++i) buf[2 * i] = x[i];
  }
  // The view points into buf, so the Strided object must outlive it, and n may not exceed the
  // length of the series it was built from.
  k::StridedView view(std::size_t n) const { return {buf.data(), n, 2}; }
};

}  // namespace

TEST(Sma, SizesAndSmallValues) {
  struct Case {
    pelmo::core::RowVec<double> x;
    std::size_t p;
    pelmo::core::RowVec<double> want;
  };
  // Period 0 and a period longer than the series give all NaN, never an empty result. A NaN blanks
  // just the windows that hold it: with p = 2, a gap at row 2 blanks rows 2 and 3, and row 4 is (4
  // + 5) / 2 = 4.5 again.
  const Case cases[] = {
      {{}, 3, {}},
      {{1, 2}, 3, {kNaN, kNaN}},
      {{1, 2, 3}, 0, {kNaN, kNaN, kNaN}},
      {{1, 2, 3}, 3, {kNaN, kNaN, 2}},
      {{1, 2, 3, 4}, 1, {1, 2, 3, 4}},
      {{1, 2, 3, 4, 5}, 2, {kNaN, 1.5, 2.5, 3.5, 4.5}},
      {{kNaN, kNaN, 2, 4, 6}, 2, {kNaN, kNaN, kNaN, 3, 5}},
      {{1, 2, kNaN, 4, 5, 6}, 2, {kNaN, 1.5, kNaN, kNaN, 4.5, 5.5}},
      {{kNaN, kNaN, kNaN}, 1, {kNaN, kNaN, kNaN}},
      {{kNaN, 1, 2}, 3, {kNaN, kNaN, kNaN}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(k::sma(c.x, c.p), c.want)) << "p=" << c.p << " n=" << c.x.size();
    Strided s(c.x);
    EXPECT_TRUE(same_bits(k::sma(s.view(c.x.size()), c.p), c.want)) << "strided p=" << c.p;
  }
}

TEST(Sma, MatchesWindowMeansAndBothPassesAgree) {
  const auto x = walk(500);
  // 499 and 500 leave two windows and one window in the 500 rows.
  for (std::size_t p : {1u, 2u, 5u, 20u, 499u, 500u}) {
    const auto got = k::sma(x, p);
    expect_close(got, naive_sma(x, p));
    // The counting pass (taken by strided input) performs the same operations.
    Strided s(x);
    EXPECT_TRUE(same_bits(k::sma(s.view(x.size()), p), got)) << "p=" << p;
  }
}

// Leading missing rows blank the windows that hold them and leave the
// blocks at the first row: the values are the plain series' (up to the
// rounding of other blocks), and a lead of whole blocks gives its bits.
TEST(Sma, LeadingNansShiftTheResult) {
  const auto x = walk(200);
  for (std::size_t p : {1u, 7u, 30u}) {
    // A lead of 2p rows is a whole number of blocks, so the bits must match. A lead of 3 rows is
    // compared by bits only for p = 1 and within tolerance for 7 and 30.
    for (std::size_t n : {std::size_t{3}, 2 * p}) {
      pelmo::core::RowVec<double> lead(n, kNaN);
      lead.insert(lead.end(), x.begin(), x.end());
      const auto plain = k::sma(x, p);
      const auto shifted = k::sma(lead, p);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(std::isnan(shifted[i])) << i;
      const auto tail = pelmo::testutil::tail(shifted, n);
      expect_close(tail, plain);
      if (n % p == 0) EXPECT_TRUE(same_bits(tail, plain)) << "p=" << p;
    }
  }
}

TEST(Sma, MissingAfterFirstRowBlanksItsWindowsOnly) {
  auto x = walk(100);
  const std::size_t p = 10, kRow = 40;
  x[kRow] = kNaN;
  const auto got = k::sma(x, p);
  const auto want = naive_sma(x, p);
  // Rows 40 to 49 have the gap in their window; row 50 covers rows 41 to 50 and must have a value
  // again.
  for (std::size_t i = kRow; i < kRow + p; ++i) EXPECT_TRUE(std::isnan(got[i])) << i;
  EXPECT_FALSE(std::isnan(got[kRow + p]));
  expect_close(got, want);
}

TEST(Sma, InfinityAffectsOnlyTheWindowsHoldingIt) {
  struct Case {
    pelmo::core::RowVec<double> x;
    std::size_t p;
    pelmo::core::RowVec<double> want;
  };
  // Once infinity enters a running sum, subtracting it again gives NaN, so the finite means after
  // it show that the kernel recovers. In the third case the window holding both signs is NaN, and
  // the next, -inf and 3, is -inf.
  const Case cases[] = {
      {{1, 2, kInf, 3, 4, 5}, 2, {kNaN, 1.5, kInf, kInf, 3.5, 4.5}},
      {{1, 2, -kInf, 3, 4, 5}, 2, {kNaN, 1.5, -kInf, -kInf, 3.5, 4.5}},
      {{1, kInf, -kInf, 3, 4, 5}, 2, {kNaN, kInf, kNaN, -kInf, 3.5, 4.5}},
      // Still inside the last window: no second pass is needed, same values.
      {{1, 2, 3, kInf}, 2, {kNaN, 1.5, 2.5, kInf}},
      {{kNaN, kInf, 2, 4, kNaN, 6, 8}, 2, {kNaN, kNaN, kInf, 3, kNaN, kNaN, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(k::sma(c.x, c.p), c.want, true));
    Strided s(c.x);
    EXPECT_TRUE(same_bits(k::sma(s.view(c.x.size()), c.p), c.want, true));
  }
}

TEST(SmaSeeded, SeedSkipsMissingValuesThenPropagates) {
  // Seed: mean of the first 3 present values (1, 3, 5) written at row 3.
  const pelmo::core::RowVec<double> x = {1, kNaN, 3, 5, 7, kNaN, 9};
  const auto e = k::ema_seeded(x, 3, 0.5);
  // The seed is (1 + 3 + 5) / 3 = 3, and row 4 is 3 + 0.5 * (7 - 3) = 5. The missing row 5 then
  // makes the average NaN for good, so the 9 at row 6 does not bring it back.
  EXPECT_TRUE(same_bits(e, {kNaN, kNaN, kNaN, 3, 5, kNaN, kNaN}));
  EXPECT_TRUE(same_bits(k::wilder(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
}

TEST(SmaSeeded, ExponentialStepIsFused) {
  // y + a*(x - y) with one rounding: 6.05 with the fused step, 6.050000000000001 without.
  const pelmo::core::RowVec<double> x = {1.1, 2.2, 3.3, 4.4, 5.5, 6.6, 7.7};
  const auto e = k::ema_seeded(x, 4, k::ema_alpha(4));
  EXPECT_EQ(e.back(), 6.05);
  // The seed is 11 / 4 = 2.75, then 3.85, 4.95 and 6.05, each step adding 0.4 of a gap of 2.75.
  // Row 5 is expected from the kernel's own row 4, so each check covers one step.
  EXPECT_TRUE(same_bits(e, {kNaN, kNaN, kNaN, 2.75, std::fma(0.4, 5.5 - 2.75, 2.75),
                            std::fma(0.4, 6.6 - e[4], e[4]), 6.05}));
  const auto ex = k::ema_seeded(pelmo::core::RowVec<double>{1, 2, 3, 4, 5}, 3, k::ema_alpha(3));
  EXPECT_TRUE(same_bits(ex, {kNaN, kNaN, 2, 3, 4}));
}

TEST(SmaSeeded, WilderCoefficientsAndIdentity) {
  const auto x = walk(50);
  // With period 1 the old average has weight 0 and the new value weight 1, so the input comes back
  // unchanged.
  EXPECT_TRUE(same_bits(k::wilder(x, 1), x));
  const auto w = k::wilder(x, 14);
  // The weights are 13/14 and 1/14. The first is built with its own division because 1 - b can
  // round differently, and the rows are compared by bits.
  const double a = (14.0 + (-1.0)) / 14.0, b = 1.0 / 14.0;
  double seed = 0.0;
  for (int i = 0; i < 14; ++i) seed += x[i];
  double y = seed / 14.0;
  EXPECT_TRUE(same_bits(w[13], y));
  for (std::size_t i = 14; i < x.size(); ++i) {
    // Only the product a * y is fused; b * x[i] is rounded first. Fusing the other product could
    // change the last bit.
    y = std::fma(a, y, b * x[i]);
    ASSERT_TRUE(same_bits(w[i], y)) << i;
  }
  Strided s(x);
  EXPECT_TRUE(same_bits(k::wilder(s.view(x.size()), 14), w));
  EXPECT_TRUE(same_bits(k::ema_seeded(s.view(x.size()), 9, 0.2), k::ema_seeded(x, 9, 0.2)));
}

TEST(SmaSeeded, StepsMatchTheLibraryFmaBitForBit) {
  // Two different NaNs meet in one step after the seed; every row, NaN bits
  // included, must be what the library's fma gives.
  const auto x = pelmo::testutil::with_two_nans(walk(60), 30);
  const std::size_t p = 9;
  struct Case {
    const char* name;
    pelmo::core::RowVec<double> got;
    // A plain function pointer, so the lambdas cannot capture and the period is passed in as an
    // argument.
    double (*step)(double y, double v, std::size_t p);
  };
  const Case cases[] = {
      {"ema", k::ema_seeded(x, p, k::ema_alpha(p)),
       [](double y, double v, std::size_t q) { return std::fma(2.0 / (q + 1.0), v - y, y); }},
      {"wilder", k::wilder(x, p),
       [](double y, double v, std::size_t q) {
         const double n = static_cast<double>(q);
         return std::fma((n + (-1.0)) / n, y, (1.0 / n) * v);
       }},
  };
  for (const auto& c : cases) {
    pelmo::core::RowVec<double> want(x.size(), kNaN);
    double y = 0.0;
    // The seed sums the first 9 rows without skipping, so the NaNs must lie after them.
    for (std::size_t i = 0; i < p; ++i) y += x[i];
    want[p - 1] = y = y / static_cast<double>(p);
    for (std::size_t i = p; i < x.size(); ++i) want[i] = y = c.step(y, x[i], p);
    EXPECT_TRUE(same_bits(c.got, want)) << c.name;
  }
}

TEST(RollingExtremes, MatchPlainWindowsAndBothMethodsAgree) {
  auto x = walk(300);
  // Ties and both signs of zero decide which row's bits appear.
  for (std::size_t i = 0; i < x.size(); i += 7) x[i] = std::floor(x[i]);
  // The sign of zero alternates along the series, since the step of 11 switches between odd and
  // even rows: row 3 gets -0.0, row 14 gets 0.0.
  for (std::size_t i = 3; i < x.size(); i += 11) x[i] = (i % 2 != 0) ? -0.0 : 0.0;
  for (std::size_t p : {1u, 2u, 3u, 7u, 20u, 64u, 299u, 300u, 301u}) {
    for (bool is_max : {true, false}) {
      const auto want = naive_extreme(x, p, is_max);
      const auto got = is_max ? k::rolling_max(x, p) : k::rolling_min(x, p);
      EXPECT_TRUE(same_bits(got, want)) << "p=" << p << " max=" << is_max;
      const auto block = is_max ? k::rolling_max_block(x, p) : k::rolling_min_block(x, p);
      // Calling both methods by name checks each of them, whichever one rolling_max itself runs.
      const auto queue = is_max ? k::rolling_max_queue(k::StridedView(std::span<const double>(x)), p)
                                  : k::rolling_min_queue(k::StridedView(std::span<const double>(x)), p);
      EXPECT_TRUE(same_bits(block, queue)) << "p=" << p << " max=" << is_max;
    }
  }
}

TEST(RollingExtremes, MissingRowsAreIgnored) {
  const pelmo::core::RowVec<double> x = {kNaN, 3, kNaN, kNaN, kNaN, 1, 2, -kInf, kNaN};
  // A row needs a full window of p rows but only one present value in it: row 2 still reads the 3
  // from row 1, while rows 3 and 4 see nothing but gaps. An infinity counts as a present value, so
  // the last row is -inf.
  EXPECT_TRUE(same_bits(k::rolling_max(x, 2), {kNaN, 3, 3, kNaN, kNaN, 1, 2, 2, -kInf}));
  EXPECT_TRUE(same_bits(k::rolling_min(x, 3), {kNaN, kNaN, 3, 3, kNaN, 1, 1, -kInf, -kInf}));
  EXPECT_TRUE(same_bits(k::rolling_max(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
  EXPECT_TRUE(k::rolling_max(pelmo::core::RowVec<double>{}, 3).empty());
  auto y = walk(120);
  for (std::size_t i = 0; i < y.size(); i += 5) y[i] = kNaN;
  for (std::size_t p : {1u, 4u, 13u}) {
    EXPECT_TRUE(same_bits(k::rolling_max(y, p), naive_extreme(y, p, true)));
    EXPECT_TRUE(same_bits(k::rolling_min(y, p), naive_extreme(y, p, false)));
    Strided s(y);
    EXPECT_TRUE(same_bits(k::rolling_min(s.view(y.size()), p), naive_extreme(y, p, false)));
  }
}

TEST(RollingMeanStd, EqualValuesHaveNoSpread) {
  const pelmo::core::RowVec<double> x = {3, 3, 3, 3, 3};
  const auto r = k::rolling_mean_std(x, 3);
  EXPECT_TRUE(same_bits(r.mean, {kNaN, kNaN, 3, 3, 3}));
  EXPECT_TRUE(same_bits(r.stddev, {kNaN, kNaN, 0, 0, 0}));
  // Equal non-representable values: a tiny rounding residue of either sign gives exactly 0.
  const pelmo::core::RowVec<double> y = {0.1, 0.1, 0.1, 0.1};
  const auto ry = k::rolling_mean_std(y, 3);
  // The square root of a negative residue would be NaN, so an exact 0 here also rules that out.
  for (std::size_t i = 2; i < y.size(); ++i) EXPECT_TRUE(same_bits(ry.stddev[i], 0.0)) << i;
}

TEST(RollingMeanStd, MatchesPopulationFormula) {
  auto x = walk(200);
  const std::size_t p = 12;
  // The gaps add up: variant 2 keeps the two leading NaNs of variant 1 and adds one at row 90.
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 1) x[0] = x[1] = kNaN;
    if (variant == 2) x[90] = kNaN;
    const auto r = k::rolling_mean_std(x, p);
    pelmo::core::RowVec<double> mean(x.size(), kNaN), sd(x.size(), kNaN);
    for (std::size_t i = p - 1; i < x.size(); ++i) {
      double s = 0;
      bool ok = true;
      for (std::size_t j = i + 1 - p; j <= i; ++j) ok = ok && !std::isnan(x[j]), s += x[j];
      if (!ok) continue;
      mean[i] = s / p;
      double v = 0;
      for (std::size_t j = i + 1 - p; j <= i; ++j) v += (x[j] - mean[i]) * (x[j] - mean[i]);
      sd[i] = std::sqrt(v / p);
    }
    expect_close(r.mean, mean);
    // The deviation gets a wider tolerance because the square root enlarges small errors near
    // zero: an error of 1e-14 in the variance can become 1e-7.
    expect_close(r.stddev, sd, 1e-7);
    Strided st(x);
    const auto rs = k::rolling_mean_std(st.view(x.size()), p);
    EXPECT_TRUE(same_bits(rs.mean, r.mean));
    EXPECT_TRUE(same_bits(rs.stddev, r.stddev));
  }
}

TEST(RollingMeanStd, InfinityAffectsOnlyItsWindows) {
  const pelmo::core::RowVec<double> x = {1, 2, kInf, 3, 4, 5, 6};
  const auto r = k::rolling_mean_std(x, 2);
  EXPECT_TRUE(same_bits(r.mean, {kNaN, 1.5, kInf, kInf, 3.5, 4.5, 5.5}));
  // A window with an infinity has an infinite mean but no deviation, since inf - inf is NaN. Row
  // 4, holding 3 and 4, is back to 0.5.
  EXPECT_TRUE(same_bits(r.stddev, {kNaN, 0.5, kNaN, kNaN, 0.5, 0.5, 0.5}, true));
  const pelmo::core::RowVec<double> y = {1, 2, 4, -kInf};
  const auto ry = k::rolling_mean_std(y, 2);
  EXPECT_TRUE(same_bits(ry.mean, {kNaN, 1.5, 3, -kInf}));
  EXPECT_TRUE(same_bits(ry.stddev, {kNaN, 0.5, 1, kNaN}, true));
}

TEST(SeededRows, StateAfterAnyRowContinuesWithTheBatchsBits) {
  // Plain, missing inside and after the seed, starting late, an infinity.
  std::vector<pelmo::core::RowVec<double>> inputs(5, walk(40));
  inputs[1][2] = inputs[1][30] = kNaN;
  for (std::size_t i = 0; i < 25; ++i) inputs[2][i] = kNaN;
  inputs[3][20] = kInf;
  inputs[4] = pelmo::core::RowVec<double>(12, kNaN);
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 4u, 13u}) {
      for (const k::SeededStep step : {k::SeededStep::ema(k::ema_alpha(p)), k::SeededStep::wilder(p)}) {
        SCOPED_TRACE("p=" + std::to_string(p));
        const auto batch = k::sma_seeded(x, p, step);
        // Each split s runs rows 0 to s - 1 and then the rest with the same st, which the first
        // call updates in place. At s = 0 the second call starts from the zero state; at s = size
        // it has no rows to write and must still succeed.
        for (std::size_t s = 0; s <= x.size(); ++s) {
          pelmo::core::RowVec<double> st = {0.0, 0.0}, head(s), rest(x.size() - s);
          ASSERT_TRUE(k::sma_seeded_rows(std::span(x).first(s), p, step, 0, st, head.data()));
          ASSERT_TRUE(k::sma_seeded_rows(x, p, step, s, st, rest.data()));
          EXPECT_TRUE(same_bits(head, pelmo::core::RowVec<double>(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(s))));
          EXPECT_TRUE(same_bits(rest, pelmo::core::RowVec<double>(batch.begin() + static_cast<std::ptrdiff_t>(s), batch.end())));
        }
      }
    }
  }
}

TEST(SeededRows, StateCountsAndSumsUntilTheSeed) {
  const pelmo::core::RowVec<double> x = {kNaN, 2, 4, kNaN, 6, 7};
  const auto step = k::SeededStep::ema(k::ema_alpha(3));
  pelmo::core::RowVec<double> st = {0.0, 0.0}, out(4);
  ASSERT_TRUE(k::sma_seeded_rows(std::span(x).first(4), 3, step, 0, st, out.data()));
  // Before the seed the state is the count and sum of present values, here 2 and 4. The 6 at row 4
  // completes the period, and the state becomes the period and the average, 12 / 3 = 4.
  EXPECT_TRUE(same_bits(st, {2, 6}));
  EXPECT_TRUE(same_bits(out, {kNaN, kNaN, kNaN, kNaN}));
  ASSERT_TRUE(k::sma_seeded_rows(std::span(x).first(5), 3, step, 4, st, out.data()));
  EXPECT_TRUE(same_bits(st, {3, 4}));
  // Output is indexed from the start row, so row 4 lands in out[0].
  EXPECT_TRUE(same_bits(out[0], 4.0));
  // A state that is not one: nothing written.
  const pelmo::core::RowVec<double> bads[] = {{4, 0}, {-1, 0}, {0.5, 0}, {kNaN, 0}, {1}, {1, 2, 3}};
  for (const auto& bad : bads) {
    pelmo::core::RowVec<double> b = bad;
    EXPECT_FALSE(k::sma_seeded_rows(x, 3, step, 2, b, out.data()));
    EXPECT_TRUE(same_bits(b, bad));
  }
  // Start 7 lies past the end of the 6 rows; starting at 6 would be allowed.
  EXPECT_FALSE(k::sma_seeded_rows(x, 3, step, 7, st, out.data()));
  // Period 0 never seeds.
  pelmo::core::RowVec<double> zero = {0.0, 0.0}, o(x.size());
  ASSERT_TRUE(k::sma_seeded_rows(x, 0, step, 0, zero, o.data()));
  EXPECT_TRUE(same_bits(o, pelmo::core::RowVec<double>(x.size(), kNaN)));
}

TEST(Kernels, LargeResultsAreCacheLineAligned) {
  // A result of a few MiB takes the huge-page path of the row allocator.
  const auto x = walk((5u << 20) / 8 + 5, 11);
  for (const auto& r : {k::sma(x, 20), k::wilder(x, 14), k::rolling_max(x, 20)}) {
    ASSERT_EQ(r.size(), x.size());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r.data()) % 64, 0u);
  }
}
