#include "compute/indicators/volatility.h"

#include <gtest/gtest.h>

#include <cmath>

#include "price_test_util.h"

using namespace price_test;
namespace vol = pelmo::compute::indicators::volatility;

namespace {

// Largest of the present terms; NaN when none is present.
double ref_tr(double h, double l, double prev_close) {
  double best = NaN;
  for (double t : {h - l, std::fabs(h - prev_close), std::fabs(l - prev_close)})
    if (!std::isnan(t) && (std::isnan(best) || t > best)) best = t;
  return best;
}

// Wilder average written plainly: mean of the first p valid true ranges, then
// (prev * (p - 1) + tr) / p.
pelmo::core::RowVec<double> ref_atr(const Bars& b, std::size_t p) {
  pelmo::core::RowVec<double> out(b.size(), NaN);
  double sum = 0, y = NaN;
  std::size_t seen = 0;
  for (std::size_t i = 1; i < b.size(); ++i) {
    const double t = ref_tr(b.high[i], b.low[i], b.close[i - 1]);
    if (seen < p) {
      if (std::isnan(t)) continue;
      sum += t;
      if (++seen == p) out[i] = y = sum / double(p);
      continue;
    }
    out[i] = y = (y * double(p - 1) + t) / double(p);
  }
  return out;
}

// Two leading blank bars, a bar without high and low inside the seed
// window, and one after the seed (NaN from there on).
Bars awkward_bars(std::size_t missing_after = 40) {
  Bars b = random_bars(60, 17);
  b.blank(0);
  b.blank(1);
  b.high[5] = b.low[5] = NaN;
  b.high[missing_after] = b.low[missing_after] = NaN;
  return b;
}

}  // namespace

TEST(Volatility, TrueRangeTerms) {
  struct Case {
    double h, l, prev_close, want;
  };
  const Case cases[] = {
      {10, 8, 9, 2},     // high - low
      {10, 8, 5, 5},     // gap up: high - previous close
      {10, 8, 14, 6},    // gap down: previous close - low
      {10, 8, NaN, 2},   // missing previous close
      {NaN, 8, 11, 3},   // missing high: low term
      {10, NaN, 4, 6},   // missing low: high term
      {NaN, NaN, 9, NaN},
  };
  for (const Case& c : cases) {
    const pelmo::core::RowVec<double> h{1, c.h}, l{1, c.l}, cl{c.prev_close, 1};
    const auto got = vol::tr(h, l, cl);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::isnan(got[0]));
    EXPECT_TRUE(near_all(pelmo::core::RowVec<double>{got[1]}, pelmo::core::RowVec<double>{c.want})) << c.h << " " << c.l;
  }
  const Bars b = random_bars(50, 2);
  const auto got = vol::tr(b.high, b.low, b.close);
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_EQ(got[i], ref_tr(b.high[i], b.low[i], b.close[i - 1]));
}

TEST(Volatility, AtrMatchesPlainWilder) {
  const Bars b = awkward_bars();
  for (std::size_t p : {1u, 2u, 5u, 14u}) {
    const auto got = vol::atr(b.high, b.low, b.close, p);
    EXPECT_TRUE(near_all(got, ref_atr(b, p), 1e-12)) << p;
  }
  // Without missing bars the first value is at bar `period`.
  const Bars c = random_bars(30, 3);
  EXPECT_EQ(first_value(vol::atr(c.high, c.low, c.close, 14)), 14u);
  // Period 1 reproduces the true range.
  EXPECT_TRUE(same_bits(tail(vol::atr(c.high, c.low, c.close, 1), 1), tail(vol::tr(c.high, c.low, c.close), 1)));
}

TEST(Volatility, AtrStepIsFused) {
  const Bars b = random_bars(40, 8);
  const std::size_t p = 7;
  const auto got = vol::atr(b.high, b.low, b.close, p);
  const auto t = vol::tr(b.high, b.low, b.close);
  const double n = double(p), a = (n + (-1.0)) / n, c = 1.0 / n;
  double y = got[p];
  for (std::size_t i = p + 1; i < b.size(); ++i) {
    y = std::fma(a, y, c * t[i]);
    EXPECT_EQ(bits(got[i]), bits(y)) << i;
  }
}

TEST(Volatility, ShortInputs) {
  const pelmo::core::RowVec<double> one{5};
  EXPECT_TRUE(same_bits(vol::tr(one, one, one), pelmo::core::RowVec<double>{NaN}));
  EXPECT_EQ(vol::atr(one, one, one, 1).size(), 1u);
  EXPECT_TRUE(std::isnan(vol::atr(one, one, one, 1)[0]));
  const pelmo::core::RowVec<double> none;
  EXPECT_TRUE(vol::tr(none, none, none).empty());
  EXPECT_TRUE(vol::natr(none, none, none, 3).empty());
  // period = number of bars: only period - 1 true ranges exist.
  const Bars b = random_bars(10, 4);
  for (double v : vol::atr(b.high, b.low, b.close, 10)) EXPECT_TRUE(std::isnan(v));
  // A low or close shorter than high reads as missing instead of out of bounds.
  const auto t = vol::tr(b.high, prefix(b.low, 4), prefix(b.close, 2));
  ASSERT_EQ(t.size(), 10u);
  EXPECT_FALSE(std::isnan(t[3]));
  EXPECT_FALSE(std::isnan(vol::tr(b.high, prefix(b.low, 4), prefix(b.close, 2))[3]));
}

TEST(Volatility, AtrContinuationMatchesBatch) {
  for (std::size_t missing_after : {40u, 1000u}) {
    const Bars b = awkward_bars(missing_after < 60 ? missing_after : 59);
    for (std::size_t p : {1u, 3u, 14u}) {
      const auto batch = vol::atr(b.high, b.low, b.close, p);
      const auto nbatch = vol::natr(b.high, b.low, b.close, p);
      const std::size_t f = first_value(batch);
      ASSERT_LT(f, b.size());
      const auto whole = vol::atr_with_full_state(b.high, b.low, b.close, p, false);
      for (std::size_t k : {f + 1, f + 2, std::size_t{40}, std::size_t{41}, b.size() - 1, b.size()}) {
        const auto st = vol::atr_with_full_state(prefix(b.high, k), prefix(b.low, k), prefix(b.close, k), p, false).state;
        ASSERT_TRUE(st) << p << " k " << k;
        // Seeded: the ATR of the last bar.
        EXPECT_EQ(bits((*st)[1]), bits(batch[k - 1])) << p << " k " << k;
        const auto r = vol::atr_resume_full(b.high, b.low, b.close, p, false, k, *st);
        ASSERT_TRUE(r);
        EXPECT_TRUE(same_bits(r->values, tail(batch, k))) << p << " k " << k;
        EXPECT_TRUE(same_bits(r->state, *whole.state)) << p << " k " << k;
        const auto nr = vol::atr_resume_full(b.high, b.low, b.close, p, true, k, *st);
        ASSERT_TRUE(nr);
        EXPECT_TRUE(same_bits(nr->values, tail(nbatch, k))) << p << " k " << k;
        EXPECT_TRUE(same_bits(nr->state, r->state));
        pelmo::core::RowVec<double> own = *st;
        const auto one = vol::atr_step_full(b.high, b.low, b.close, p, false, k, own);
        if (k < b.size()) {
          ASSERT_TRUE(one);
          EXPECT_EQ(bits(*one), bits(batch[k])) << p << " k " << k;
        } else {
          EXPECT_FALSE(one);
        }
      }
    }
  }
}

TEST(Volatility, NatrDividesWithoutGuard) {
  Bars b = random_bars(30, 6);
  b.close[20] = 0.0;
  const auto atr = vol::atr(b.high, b.low, b.close, 5);
  const auto natr = vol::natr(b.high, b.low, b.close, 5);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 20) {
      EXPECT_TRUE(std::isinf(natr[i]));
      continue;
    }
    EXPECT_EQ(bits(natr[i]), bits(atr[i] / b.close[i] * 100.0)) << i;
  }
}

TEST(Volatility, AtrIsTheWilderAverageOfTheTrueRangeBitForBit) {
  // ATR steps over the true ranges without storing them; it must equal the
  // Wilder average of the true-range series exactly.
  namespace k = pelmo::compute::kernels;
  const Bars cases[] = {random_bars(300, 3), awkward_bars(), awkward_bars(10)};
  for (const Bars& b : cases) {
    for (std::size_t p : {1u, 2u, 14u, 299u, 400u}) {
      EXPECT_TRUE(same_bits(vol::atr(b.high, b.low, b.close, p), k::wilder(vol::tr(b.high, b.low, b.close), p))) << p;
    }
  }
  // Shorter low and close inputs read as missing past their ends.
  const Bars b = random_bars(80, 9);
  const std::span<const double> low = std::span(b.low).first(60), close = std::span(b.close).first(50);
  EXPECT_TRUE(same_bits(vol::atr(b.high, low, close, 5), k::wilder(vol::tr(b.high, low, close), 5)));
}
