/*
 * Tests the moving averages in four ways: against hand-worked numbers, against slow reference
 * loops, against their own results on shifted input, and against runs that stop and resume. The
 * reference loops compare within a tolerance because they add in a different order, while
 * same_bits is used where both sides must agree exactly. EMA and SMMA also return a state of two
 * numbers, and the resume test cuts the input at a row, takes the state there and continues over
 * the full column. Several tests place missing values to separate averages that recover after a
 * gap from those that stay NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"
#include "state_test_util.h"

namespace ma = pelmo::compute::indicators::ma;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;

namespace {

// Sums each window afresh, so no rounding error carries from row to row. The oldest value has
// weight 1 and the newest weight p: for p = 3, row 2 is (1 * x[0] + 2 * x[1] + 3 * x[2]) / 6. A p
// longer than x leaves the whole column NaN.
pelmo::core::RowVec<double> naive_wma(const pelmo::core::RowVec<double>& x, std::size_t p) {
  pelmo::core::RowVec<double> out(x.size(), kNaN);
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) s += static_cast<double>(j + 1) * x[i + 1 - p + j];
    // The divisor is the sum of the weights 1 to p.
    out[i] = s / (p * (p + 1) / 2.0);
  }
  return out;
}

// NaN rows must match as NaN, since a NaN on either side would fail a plain near comparison. A
// size mismatch ends only this helper, and the calling test goes on.
void expect_near_vec(const pelmo::core::RowVec<double>& got, const pelmo::core::RowVec<double>& want, double tol = 1e-9) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " got " << got[i];
    } else {
      // The tolerance is relative above magnitude 1 and absolute below it: at 1e-9, an expected
      // 200 may differ by 2e-7, an expected 0.01 by 1e-9.
      EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << "row " << i;
    }
  }
}

}  // namespace

TEST(Ema, SmallExampleAndSeedSkipsMissing) {
  // The seed is the mean of the first three values, 2. The factor is 2 / (3 + 1) = 0.5, so the
  // next rows are 2 + 0.5 * (4 - 2) = 3 and 3 + 0.5 * (5 - 3) = 4.
  EXPECT_TRUE(same_bits(ma::ema(pelmo::core::RowVec<double>{1, 2, 3, 4, 5}, 3), {kNaN, kNaN, 2, 3, 4}));
  const pelmo::core::RowVec<double> x = {kNaN, 2, kNaN, 4, 6, 8};
  const auto e = ma::ema(x, 3);
  // The gaps at rows 0 and 2 don't count towards the seed: 2, 4 and 6 fill it at row 4 with mean
  // 4, then 8 gives 4 + 0.5 * (8 - 4) = 6.
  EXPECT_TRUE(same_bits(e, {kNaN, kNaN, kNaN, kNaN, 4, 6}));
  // Once seeded, the state holds the period as its count and the last average as its value.
  EXPECT_TRUE(same_bits(*ma::ema_with_state(x, 3).state, {3, e.back()}));
  // A missing value after the seed: NaN for good, and a NaN-valued state.
  const auto late = ma::ema(pelmo::core::RowVec<double>{1, 2, 3, kNaN, 5}, 2);
  EXPECT_TRUE(std::isnan(late[3]) && std::isnan(late[4]));
  EXPECT_TRUE(std::isnan((*ma::ema_with_state(pelmo::core::RowVec<double>{1, 2, 3, kNaN, 5}, 2).state)[1]));
  // Short of the seed: the present values taken and their sum.
  EXPECT_TRUE(same_bits(*ma::ema_with_state(pelmo::core::RowVec<double>{}, 2).state, {0, 0}));
  // Four values are present, one short of the period 5, so the second number is still their sum, 2
  // + 4 + 6 + 8 = 20.
  EXPECT_TRUE(same_bits(*ma::smma_with_state(x, 5).state, {4, 20}));
}

TEST(EmaSmma, StateAfterAnyRowContinuesWithTheBatchsBits) {
  auto inputs = resume_inputs(walk(50), 35);
  inputs.push_back(with_leading_nans(walk(50), 40));  // starts late
  inputs.push_back(with_two_nans(walk(50), 30));
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 2u, 14u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      // A view of the first n rows, so the state is built without sight of later ones.
      const auto head = [&](std::size_t n) { return std::span<const double>(x).first(n); };
      using St = pelmo::core::RowVec<double>;
      EXPECT_TRUE(same_bits(ma::ema_with_state(x, p).values, ma::ema(x, p)));
      EXPECT_TRUE(same_bits(ma::smma_with_state(x, p).values, ma::smma(x, p)));
      // The first callback gives the state after n rows, the second continues over the full column
      // from row s with that state.
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return ma::ema_with_state(head(n), p); },
          [&](std::size_t s, const St& st) { return ma::ema_continue(x, p, s, st); });
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return ma::smma_with_state(head(n), p); },
          [&](std::size_t s, const St& st) { return ma::smma_continue(x, p, s, st); });
    }
  }
  // Inside the seed: the values taken and their sum.
  EXPECT_TRUE(same_bits(*ma::ema_with_state(pelmo::core::RowVec<double>{kNaN, 2, 5}, 3).state, {2, 7}));
  // A count of 4 exceeds both the period 3 and the two rows before the start, so the state is
  // refused.
  EXPECT_FALSE(ma::ema_continue(walk(5), 3, 2, pelmo::core::RowVec<double>{4, 7}).has_value());
  // Here the state is readable, but row 6 lies beyond the five rows of input.
  EXPECT_FALSE(ma::smma_continue(walk(5), 3, 6, pelmo::core::RowVec<double>{0, 0}).has_value());
}

TEST(Wma, WeightsAndFirstPresentRule) {
  EXPECT_TRUE(same_bits(ma::wma(pelmo::core::RowVec<double>{1, 2, 3}, 3), {kNaN, kNaN, 14.0 / 6.0}));
  // Period 0, like a period longer than the input, gives a NaN column of the input's length
  // instead of an empty result.
  EXPECT_TRUE(same_bits(ma::wma(pelmo::core::RowVec<double>{1, 2, 3}, 0), {kNaN, kNaN, kNaN}));
  EXPECT_TRUE(same_bits(ma::wma(pelmo::core::RowVec<double>{1, 2, 3}, 4), {kNaN, kNaN, kNaN}));
  const auto x = walk(80);
  expect_near_vec(ma::wma(x, 9), naive_wma(x, 9));
  auto lead = with_leading_nans(pelmo::core::RowVec<double>(2, 0.0), 2);
  lead.insert(lead.end(), x.begin(), x.end());
  // With two missing rows in front, the results after them must equal those of x alone bit for
  // bit, so the calculation has to begin at the first present value.
  const auto shifted = ma::wma(lead, 9);
  EXPECT_TRUE(same_bits(tail(shifted, 2), ma::wma(x, 9)));
  // A missing value after the first row propagates to every later row.
  const auto holed = ma::wma(with_nan_at(x, 30), 5);
  EXPECT_FALSE(std::isnan(holed[29]));
  // Runs to the end on purpose: the window of 5 has left row 30 behind by row 35, yet the NaN must
  // remain.
  for (std::size_t i = 30; i < holed.size(); ++i) EXPECT_TRUE(std::isnan(holed[i])) << i;
}

TEST(Hma, ComposesWeightedAverages) {
  const auto x = walk(100);
  // Period 1 hands the input back unchanged, gap included.
  EXPECT_TRUE(same_bits(ma::hma(with_nan_at(x, 4), 1), with_nan_at(x, 4)));
  EXPECT_TRUE(ma::hma(pelmo::core::RowVec<double>{}, 3).empty());
  struct Case {
    std::size_t p, s;  // s: the rounded square root
  };
  // The cases sit on both sides of the rounding: the root of 6 is 2.45 and gives 2, that of 7 is
  // 2.65 and gives 3. Odd periods also exercise the halving, as 7 / 2 is 3.
  const Case cases[] = {{2, 1}, {4, 2}, {6, 2}, {7, 3}, {12, 3}, {13, 4}, {20, 4}};
  for (const auto& c : cases) {
    const auto h = naive_wma(x, c.p / 2), w = naive_wma(x, c.p);
    pelmo::core::RowVec<double> r(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) r[i] = 2 * h[i] - w[i];
    pelmo::core::RowVec<double> want(x.size(), kNaN);
    // r has its first value at row p - 1, and the last average needs s of them. For p = 7 and s =
    // 3 that is row 8, which reads r[6] to r[8].
    for (std::size_t i = c.p + c.s - 2; i < x.size(); ++i) {
      double s = 0;
      for (std::size_t j = 0; j < c.s; ++j) s += (j + 1.0) * r[i + 1 - c.s + j];
      want[i] = s / (c.s * (c.s + 1) / 2.0);
    }
    const auto got = ma::hma(x, c.p);
    EXPECT_EQ(first_value(got), c.p + c.s - 2) << c.p;
    expect_near_vec(got, want);
  }
}

TEST(Alma, GaussianWeights) {
  const auto x = walk(60);
  EXPECT_TRUE(same_bits(ma::alma(x, 1, 0.85, 6.0), x));
  const std::size_t p = 9;
  const double off = 0.85, sigma = 6.0;
  // For p = 9 the peak is at 0.85 * 8 = 6.8 with width 9 / 6 = 1.5, so index 7, next to the newest
  // value, weighs most.
  const double m = off * (p - 1), s = p / sigma;
  pelmo::core::RowVec<double> w(p);
  double W = 0;
  for (std::size_t j = 0; j < p; ++j) W += w[j] = std::exp(-(j - m) * (j - m) / (2 * s * s));
  pelmo::core::RowVec<double> want(x.size(), kNaN);
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    double acc = 0;
    for (std::size_t j = 0; j < p; ++j) acc += w[j] / W * x[i + 1 - p + j];
    want[i] = acc;
  }
  expect_near_vec(ma::alma(x, p, off, sigma), want, 1e-12);
  // A missing value blanks only the windows holding it.
  const auto holed = ma::alma(with_nan_at(x, 20), p, off, sigma);
  // Rows 20 to 28 have row 20 in their window of 9; row 29 starts at row 21 and has a value again.
  EXPECT_TRUE(std::isnan(holed[20]) && std::isnan(holed[28]));
  EXPECT_FALSE(std::isnan(holed[19]) || std::isnan(holed[29]));
  EXPECT_TRUE(same_bits(ma::alma(x, 61, off, sigma), pelmo::core::RowVec<double>(60, kNaN)));
}

// Each window's sum is its own, whatever rows are formed beside it: over the
// input and over the same input less its first k rows, the windows both
// hold are the same bits (the rows then lie otherwise among those formed
// together).
TEST(Alma, EachWindowTheSameBitsWhateverRowsAreFormedBesideIt) {
  const auto x = walk(90);
  for (const std::size_t p : {2u, 3u, 9u, 14u}) {
    const auto whole = ma::alma(x, p, 0.85, 6.0);
    for (std::size_t k = 1; k <= 7; ++k) {
      const auto part = ma::alma(std::span(x).subspan(k), p, 0.85, 6.0);
      // Row i of the shortened input is row i + k of x: for p = 9 and k = 3, row 8 here and row 11
      // of whole both cover x[3] to x[11].
      for (std::size_t i = p - 1; i < part.size(); ++i)
        ASSERT_TRUE(same_bits(part[i], whole[i + k])) << p << " less " << k << " at " << i;
    }
  }
}

TEST(Swma, FixedWeights) {
  EXPECT_TRUE(same_bits(ma::swma(pelmo::core::RowVec<double>{1, 2, 3}), {kNaN, kNaN, kNaN}));
  EXPECT_TRUE(ma::swma(pelmo::core::RowVec<double>{}).empty());
  const pelmo::core::RowVec<double> x = {6, 12, 18, 24, 30};
  // The weights are 1, 2, 2, 1 over 6, giving 90 / 6 = 15 and 126 / 6 = 21.
  EXPECT_TRUE(same_bits(ma::swma(x), {kNaN, kNaN, kNaN, (6 + 24 + 36 + 24) / 6.0, (12 + 36 + 48 + 30) / 6.0}));
}

TEST(Vwma, VolumeWeightsAndDegenerateVolume) {
  const pelmo::core::RowVec<double> c = {10, 20, 30, 40, 50, 60};
  const pelmo::core::RowVec<double> v = {1, 3, 0, 0, 2, kNaN};
  // Row 3 has volumes 0 and 0 in its window, so there is nothing to divide by and the result is
  // NaN.
  EXPECT_TRUE(same_bits(ma::vwma(c, v, 2), {kNaN, 70.0 / 4, 60.0 / 3, kNaN, 100.0 / 2, kNaN}));
  // A missing volume propagates through the running sums for good.
  const pelmo::core::RowVec<double> v2 = {1, kNaN, 1, 1, 1, 1};
  const auto r = ma::vwma(c, v2, 2);
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_TRUE(std::isnan(r[i])) << i;
  // A shorter volume column is read only over its own length.
  EXPECT_TRUE(same_bits(ma::vwma(c, pelmo::core::RowVec<double>{1, 1, 1}, 2), {kNaN, 15, 25, kNaN, kNaN, kNaN}));
}

TEST(Bbi, MeanOfFourAverages) {
  const auto x = walk(60);
  const auto b = ma::bbi(x, 3, 6, 12, 24);
  // The longest window, 24, decides the first row.
  EXPECT_EQ(first_value(b), 23u);
  const auto s1 = k::sma(x, 3), s2 = k::sma(x, 6), s3 = k::sma(x, 12), s4 = k::sma(x, 24);
  for (std::size_t i = 23; i < x.size(); ++i)
    EXPECT_TRUE(same_bits(b[i], (((s1[i] + s2[i]) + s3[i]) + s4[i]) / 4)) << i;
}
