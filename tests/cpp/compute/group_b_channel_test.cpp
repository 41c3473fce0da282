#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "compute/indicators/group_b.h"
#include "compute/indicators/volatility.h"
#include "composite_test_util.h"
#include "indicator_test_util.h"
#include "price_test_util.h"
#include "state_form_util.h"
#include "state_test_util.h"

namespace gb = pelmo::compute::indicators::group_b;
namespace tu = pelmo::testutil;
using pelmo::core::RowVec;
using tu::kNaN;
using tu::same_bits;
using Vec = RowVec<double>;
using namespace composite_test;

namespace {

struct Bars {
  Vec open, high, low, close;
};
Bars bars(std::size_t n, std::uint64_t seed = 3) {
  const auto b = price_test::random_bars(n, seed);
  return {b.open, b.high, b.low, b.close};
}

// High and low one above and below each close.
Bars around(const Vec& close) {
  Bars b{close, close, close, close};
  for (std::size_t i = 0; i < close.size(); ++i) {
    b.high[i] = close[i] + 1;
    b.low[i] = close[i] - 1;
  }
  return b;
}

}  // namespace

// ---- hand-computed values --------------------------------------------------------

TEST(GroupBChannel, SupertrendPeriodAndMultiplierByHand) {
  // True range 2 until the jump (21 there); ATR over 2 is 2, then
  // 0.5 * 2 + 0.5 * 21 = 11.5. With multiplier 3 the bands start at 10 +/- 6;
  // the jump closes above the upper band: the direction turns up and the line
  // shows the lower band, kept at 4 because the new basic band is lower.
  const Bars b = around(Vec{10, 10, 10, 10, 10, 30});
  EXPECT_TRUE(same_bits(gb::supertrend(b.high, b.low, b.close, 3.0, 2, false), Vec{kNaN, kNaN, 16, 16, 16, 4}));
  EXPECT_TRUE(same_bits(gb::supertrend(b.high, b.low, b.close, 3.0, 2, true), Vec{kNaN, kNaN, -1, -1, -1, 1}));
  // Its state: two true ranges taken, the ATR, the direction, both bands
  // and the last close.
  const auto st = gb::supertrend_with_full_state(b.high, b.low, b.close, 3.0, 2, false).state;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, (Vec{2, 11.5, 1, 16, 4, 30}));
  // Period 10 on 10 bars: nothing; on 11 bars bar 10 shows the upper band.
  const Bars c = around(Vec(11, 50.0));
  EXPECT_TRUE(all_nan(gb::supertrend(pre(c.high, 10), pre(c.low, 10), pre(c.close, 10), 3.0, 10, false)));
  const auto eleven = gb::supertrend(c.high, c.low, c.close, 3.0, 10, false);
  EXPECT_EQ(tu::first_value(eleven), 10u);
  EXPECT_EQ(eleven[10], 56.0);
  EXPECT_EQ(gb::supertrend(c.high, c.low, c.close, 3.0, 10, true)[10], -1.0);
}

TEST(GroupBChannel, SupertrendStartsAtTheFirstBarWithAnAtr) {
  // Bar 2 has no true range, so the ATR over 2 starts a bar late: bar 2
  // reads missing in both modes, and the trend starts at bar 3, down, on the
  // upper band 10 + 3 * 2.
  Bars b = around(Vec{10, 10, 10, 10, 10, 10});
  b.high[2] = b.low[2] = kNaN;
  EXPECT_TRUE(same_bits(gb::supertrend(b.high, b.low, b.close, 3.0, 2, true), Vec{kNaN, kNaN, kNaN, -1, -1, -1}));
  EXPECT_TRUE(same_bits(gb::supertrend(b.high, b.low, b.close, 3.0, 2, false), Vec{kNaN, kNaN, kNaN, 16, 16, 16}));
}

TEST(GroupBChannel, KeltnerAndWidthByHand) {
  // EMA over 2 of the close, ATR over 4 (true range 2, then 4 at the last
  // bar), multiplier 3: EMA 12 and ATR 0.75 * 2 + 0.25 * 4 = 2.5 at bar 5.
  const Bars b = around(Vec{10, 10, 10, 10, 10, 13});
  EXPECT_TRUE(same_bits(gb::keltner_band(b.close, b.high, b.low, 3.0, 2, 4, true),
                        Vec{kNaN, kNaN, kNaN, kNaN, 16, 19.5}));
  EXPECT_TRUE(same_bits(gb::keltner_band(b.close, b.high, b.low, 3.0, 2, 4, false),
                        Vec{kNaN, kNaN, kNaN, kNaN, 4, 4.5}));
  EXPECT_TRUE(same_bits(gb::kcw(b.close, b.high, b.low, 3.0, 2, 4), Vec{kNaN, kNaN, kNaN, kNaN, 1.2, 1.25}));
  EXPECT_EQ(*gb::keltner_band_with_state(b.close, b.high, b.low, 3.0, 2, 4, true).state, (Vec{2, 12, 4, 2.5}));
  // The width is NaN where the EMA is exactly 0.
  const Bars z = around(Vec{0, 0, 0, 0});
  EXPECT_TRUE(all_nan(gb::kcw(z.close, z.high, z.low, 2.0, 1, 1)));
}

TEST(GroupBChannel, KeltnerBandsSpanTwiceTheAtr) {
  const Bars b = bars(150);
  const double m = 2.5;
  const auto up = gb::keltner_band(b.close, b.high, b.low, m, 20, 10, true);
  const auto lo = gb::keltner_band(b.close, b.high, b.low, m, 20, 10, false);
  const auto atr = pelmo::compute::indicators::volatility::atr(b.high, b.low, b.close, 10);
  EXPECT_EQ(tu::first_value(up), 19u);
  for (std::size_t i = 19; i < up.size(); ++i) EXPECT_NEAR(up[i] - lo[i], 2 * m * atr[i], 1e-9) << i;
}

TEST(GroupBChannel, SqueezeOnByHand) {
  // Closes alternating 10, 12: deviation over 3 bars sqrt(8/9), average true
  // range 3 from bar 3. Bollinger 2 and Keltner 0.5: Bollinger wider, off;
  // the multipliers swapped: on.
  const Bars b = around(Vec{10, 12, 10, 12, 10, 12});
  EXPECT_TRUE(same_bits(gb::ttm_squeeze_on(b.high, b.low, b.close, 2.0, 0.5, 3), Vec{kNaN, kNaN, kNaN, 0, 0, 0}));
  EXPECT_TRUE(same_bits(gb::ttm_squeeze_on(b.high, b.low, b.close, 0.5, 2.0, 3), Vec{kNaN, kNaN, kNaN, 1, 1, 1}));
  // With complete input the first value is at bar n.
  const Bars r = bars(80);
  const auto on = gb::ttm_squeeze_on(r.high, r.low, r.close, 2.0, 1.5, 20);
  EXPECT_EQ(tu::first_value(on), 20u);
  for (std::size_t i = 20; i < on.size(); ++i) EXPECT_TRUE(on[i] == 0.0 || on[i] == 1.0) << i;
}

TEST(GroupBChannel, AsiAndWadByHand) {
  // Bar 1: A 2, B 0.5, D 2.5 (A < D, A > B: R = D); R' 2.5; N 1.5; K 2.
  const Vec o{10, 10}, h{11, 12}, l{9, 9.5}, c{10, 11};
  EXPECT_TRUE(same_bits(gb::asi(o, h, l, c, 3.0), Vec{0, (1.5 / 2.5) * 50.0 * (2.0 / 3.0)}));
  EXPECT_TRUE(same_bits(gb::asi(pre(o, 1), pre(h, 1), pre(l, 1), pre(c, 1), 3.0), Vec{0}));
  // R = A - B/2 when A is the largest; R = B - A/2 when B is.
  const Vec o2{10, 10, 10}, h2{11, 14, 10.5}, l2{9, 13, 6}, c2{10, 13.5, 7};
  const auto a2 = gb::asi(o2, h2, l2, c2, 2.0);
  const double si1 = ((0.5 * 3.5 + 3.5) / (4.0 - 0.5 * 3.0)) * 50.0 * (4.0 / 2.0);
  const double r2 = 7.5 - 0.5 * 3.0, n2 = (0.5 * -3.0 + (7.0 - 13.5)) + 0.25 * 3.5;
  const double si2 = (n2 / (0.25 * 3.5 + r2)) * 50.0 * (7.5 / 2.0);
  EXPECT_TRUE(same_bits(a2, Vec{0, si1, si1 + si2}));

  EXPECT_TRUE(same_bits(gb::wad(Vec{11, 12, 11, 11}, Vec{9, 9.5, 10, 10}, Vec{10, 11, 10.5, 10.5}),
                        Vec{0, 1.5, 1.0, 1.0}));
  EXPECT_TRUE(same_bits(gb::wad(Vec{11}, Vec{9}, Vec{10}), Vec{0}));
  const Bars f = around(Vec(20, 7.0));
  EXPECT_TRUE(same_bits(gb::wad(f.high, f.low, f.close), Vec(20, 0.0)));
  // A missing low or high falls back on the previous close.
  EXPECT_TRUE(same_bits(gb::wad(Vec{11, kNaN, 12}, Vec{9, kNaN, 8}, Vec{10, 11, 10}), Vec{0, 1, -1}));
}

// ---- continuation -------------------------------------------------------------

namespace {

struct Resumable {
  const char* name;
  std::size_t first_state;  // bars before the first cut
  std::function<Vec(const Bars&, std::size_t)> batch;
  std::function<std::optional<Vec>(const Bars&, std::size_t)> final_at;
  std::function<std::optional<pelmo::compute::ResumeResult>(const Bars&, std::size_t, const Vec&)> resume;
  std::function<std::optional<double>(const Bars&, std::size_t, const Vec&)> one;
};

std::vector<Resumable> resumables(bool direction) {
  auto P = [](const Vec& v, std::size_t k) { return pre(v, k); };
  return {
      {"supertrend", 11,
       [=](const Bars& b, std::size_t k) { return gb::supertrend(P(b.high, k), P(b.low, k), P(b.close, k), 3.0, 10, direction); },
       [=](const Bars& b, std::size_t k) {
         return gb::supertrend_with_full_state(P(b.high, k), P(b.low, k), P(b.close, k), 3.0, 10, direction).state;
       },
       [=](const Bars& b, std::size_t s, const Vec& st) {
         return gb::supertrend_resume_full(b.high, b.low, b.close, 3.0, 10, direction, s, st);
       },
       [=](const Bars& b, std::size_t i, const Vec& st) {
         Vec own = st;
         return gb::supertrend_step_full(b.high, b.low, b.close, 3.0, 10, direction, i, own);
       }},
  };
}

void check_resumable(const Resumable& r, const Bars& b) {
  SCOPED_TRACE(r.name);
  const std::size_t n = b.close.size();
  const Vec batch = r.batch(b, n);
  std::size_t first_state = r.first_state;
  while (first_state <= n && !r.final_at(b, first_state)) ++first_state;
  ASSERT_LT(first_state, n);
  const auto ks = tu::cut_points(first_state - 1, n);
  tu::expect_resume_matches_batch(
      batch, ks, [&](std::size_t k) { return r.final_at(b, k); },
      [&](std::size_t k, const Vec& st) { return r.resume(b, k, st); });
  if (r.one)
    tu::expect_one_bar_matches_batch(
        batch, ks, [&](std::size_t k) { return r.final_at(b, k); },
        [&](std::size_t k, const Vec& st) { return r.one(b, k, st); });
}

}  // namespace

TEST(GroupBChannel, ContinuationEqualsBatch) {
  // A trending stretch, so the supertrend changes direction several times.
  const Bars b = bars(300, 17);
  for (bool flag : {false, true})
    for (const Resumable& r : resumables(flag)) check_resumable(r, b);
}

TEST(GroupBChannel, ContinuationAfterMissingValuesInTheSeed) {
  // Missing closes inside the seeds, and a bar without a true range inside
  // the ATR seed (the ATR starts a bar later).
  Bars closes = bars(200, 21);
  closes.close[0] = kNaN;
  closes.close[4] = kNaN;
  Bars ranges = bars(200, 23);
  ranges.high[6] = ranges.low[6] = kNaN;
  for (const Bars* b : {&closes, &ranges})
    for (bool flag : {false, true})
      for (const Resumable& r : resumables(flag))
        if (std::string(r.name) == "supertrend") check_resumable(r, *b);
}

// From the state after any bar, none included: missing closes inside the
// average's seed, closes that start late, a bar without a true range inside
// the ATR's seed, a first bar without a high, an infinite close.
TEST(GroupBChannel, KeltnerStateAfterAnyBarContinuesWithTheBatchsBits) {
  std::vector<Bars> cases(5, bars(50, 4));
  cases[1].close[0] = cases[1].close[4] = kNaN;
  for (std::size_t i = 0; i < 40; ++i) cases[2].close[i] = kNaN;
  cases[3].high[6] = cases[3].low[6] = kNaN;
  cases[3].high[0] = kNaN;
  cases[4].close[30] = std::numeric_limits<double>::infinity();
  struct Periods {
    std::size_t ema, atr;
  };
  for (const Bars& b : cases)
    for (const Periods p : {Periods{20, 10}, Periods{1, 1}, Periods{3, 7}})
      for (const bool upper : {true, false}) {
        SCOPED_TRACE(std::to_string(p.ema) + "," + std::to_string(p.atr));
        tu::expect_state_after_any_row(
            b.close.size(),
            [&](std::size_t k) {
              return gb::keltner_band_with_state(pre(b.close, k), pre(b.high, k), pre(b.low, k), 2.0, p.ema, p.atr, upper);
            },
            [&](std::size_t s, const Vec& st) {
              return gb::keltner_band_resume(b.close, b.high, b.low, 2.0, p.ema, p.atr, upper, s, st);
            },
            [&](std::size_t i, std::span<double> st) {
              return gb::keltner_band_step_in_place(b.close, b.high, b.low, 2.0, p.ema, p.atr, upper, i, st);
            });
      }
  // Before the first bar, the ATR has taken nothing, not even bar 0.
  const Bars b = cases[0];
  EXPECT_TRUE(same_bits(*gb::keltner_band_with_state(pre(b.close, 0), pre(b.high, 0), pre(b.low, 0), 2.0, 3, 3, true).state,
                        Vec{0, 0, -1, 0}));
  EXPECT_TRUE(same_bits(*gb::keltner_band_with_state(pre(b.close, 1), pre(b.high, 1), pre(b.low, 1), 2.0, 3, 3, true).state,
                        Vec{1, b.close[0], 0, 0}));
}

TEST(GroupBChannel, SupertrendContinuesAcrossABadBar) {
  // A bar with every price missing, an infinite close or high (the ATR is
  // missing or infinite from there on), and a bar without a high (its band
  // is missing for one bar): every form reads what the batch reads.
  const double inf = std::numeric_limits<double>::infinity();
  const Bars base = bars(200, 29);
  Bars gone = base, inf_close = base, inf_high = base, no_high = base;
  gone.open[60] = gone.high[60] = gone.low[60] = gone.close[60] = kNaN;
  inf_close.close[60] = inf;
  inf_high.high[60] = inf;
  no_high.high[60] = kNaN;
  for (const Bars* b : {&gone, &inf_close, &inf_high, &no_high})
    for (bool flag : {false, true})
      for (const Resumable& r : resumables(flag))
        if (std::string(r.name) == "supertrend") check_resumable(r, *b);
}

TEST(GroupBChannel, StartZeroShortStatesAndStartsPastTheEnd) {
  const Bars b = bars(60);
  const Vec st2{100, 1.5};
  // A state that is not the Keltner channel's, or one past bar 0 at start 0
  // (its true range would read the bar before).
  struct Bad {
    std::size_t start;
    Vec state;
  };
  const Bad bad[] = {{30, st2}, {0, {1, 2, 0, 0}}, {30, {21, 2, 0, 0}}, {30, {1, 2, -1, 3}}, {30, {1, 2, 0.5, 0}}};
  for (const Bad& c : bad)
    EXPECT_FALSE(gb::keltner_band_resume(b.close, b.high, b.low, 2.0, 20, 10, true, c.start, c.state));
  EXPECT_FALSE(gb::keltner_band_resume(b.close, b.high, b.low, 2.0, 20, 10, true, 61, Vec{0, 0, -1, 0}));
  const auto at_end = gb::keltner_band_resume(b.close, b.high, b.low, 2.0, 20, 10, true, 60, Vec{20, 3, 10, 1});
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE(at_end->values.empty());
  EXPECT_EQ(at_end->state, (Vec{20, 3, 10, 1}));
  // ASI and WAD: a state of another size or a flag neither 0 nor 1 gives
  // none; a start at the end, no values and the state.
  EXPECT_FALSE(gb::asi_resume(b.open, b.high, b.low, b.close, 3.0, 30, Vec{1, 2}));
  EXPECT_FALSE(gb::asi_resume(b.open, b.high, b.low, b.close, 3.0, 30, Vec{0.5, 2, 3, 4}));
  EXPECT_FALSE(gb::asi_resume(b.open, b.high, b.low, b.close, 3.0, 61, Vec{1, 2, 3, 4}));
  EXPECT_FALSE(gb::wad_resume(b.high, b.low, b.close, 30, Vec{1}));
  const auto wad_end = gb::wad_resume(b.high, b.low, b.close, 60, st2);
  ASSERT_TRUE(wad_end.has_value());
  EXPECT_TRUE(wad_end->values.empty());
  EXPECT_EQ(wad_end->state, st2);
  Vec own = st2;
  EXPECT_FALSE(gb::wad_step_in_place(b.high, b.low, b.close, 60, own));
}

TEST(GroupBChannel, AsiAndWadStateFormsAgreeFromAnyRow) {
  Bars missing = bars(60, 5);
  missing.close[0] = kNaN;
  missing.open[7] = kNaN;
  missing.high[20] = missing.low[20] = kNaN;
  missing.close[40] = tu::kInf;
  Bars late = bars(30, 6);
  for (std::size_t i = 0; i < 10; ++i) late.open[i] = late.close[i] = kNaN;
  for (const Bars& b : {bars(50, 4), missing, late, bars(2, 7)}) {
    const std::size_t n = b.close.size();
    const auto P = [](const Vec& v, std::size_t k) { return pre(v, k); };
    state_form::expect_forms_agree(
        n, [&](std::size_t k) { return gb::asi_with_state(P(b.open, k), P(b.high, k), P(b.low, k), P(b.close, k), 3.0); },
        [&](std::size_t k, std::span<const double> st) {
          return gb::asi_resume(b.open, b.high, b.low, b.close, 3.0, k, st);
        },
        [&](std::size_t i, std::span<double> st) {
          return gb::asi_step_in_place(b.open, b.high, b.low, b.close, 3.0, i, st);
        });
    state_form::expect_forms_agree(
        n, [&](std::size_t k) { return gb::wad_with_state(P(b.high, k), P(b.low, k), P(b.close, k)); },
        [&](std::size_t k, std::span<const double> st) { return gb::wad_resume(b.high, b.low, b.close, k, st); },
        [&](std::size_t i, std::span<double> st) { return gb::wad_step_in_place(b.high, b.low, b.close, i, st); });
  }
}

TEST(GroupBChannel, OversizedPeriodsAndEmptyInput) {
  const Bars b = bars(40);
  struct Case {
    const char* name;
    Vec v;
  };
  const Case cases[] = {
      {"supertrend", gb::supertrend(b.high, b.low, b.close, 3.0, kHuge, false)},
      {"supertrend 0", gb::supertrend(b.high, b.low, b.close, 3.0, 0, true)},
      {"keltner ema", gb::keltner_band(b.close, b.high, b.low, 2.0, kHuge, 10, true)},
      {"keltner atr", gb::keltner_band(b.close, b.high, b.low, 2.0, 20, kHuge, false)},
      {"kcw", gb::kcw(b.close, b.high, b.low, 2.0, kHuge, kHuge)},
      {"squeeze on", gb::ttm_squeeze_on(b.high, b.low, b.close, 2.0, 1.5, kHuge)},
      {"squeeze on 0", gb::ttm_squeeze_on(b.high, b.low, b.close, 2.0, 1.5, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.size(), 40u);
    EXPECT_TRUE(all_nan(c.v));
  }
  const Vec none;
  EXPECT_TRUE(gb::asi(none, none, none, none, 3.0).empty());
  EXPECT_TRUE(same_bits(*gb::asi_with_state(none, none, none, none, 3.0).state, Vec{0, 0, kNaN, kNaN}));
  EXPECT_TRUE(same_bits(*gb::wad_with_state(none, none, none).state, Vec{0, kNaN}));
  EXPECT_TRUE(gb::supertrend(none, none, none, 3.0, 10, true).empty());
}

TEST(GroupBChannel, UnequalInputsReadMissingPastTheirEnd) {
  const Bars b = bars(50);
  const auto w = gb::wad(pre(b.high, 20), pre(b.low, 30), b.close);
  ASSERT_EQ(w.size(), 50u);
  EXPECT_TRUE(same_bits(pre(w, 20), gb::wad(pre(b.high, 20), pre(b.low, 20), pre(b.close, 20))));
  EXPECT_EQ(gb::asi(pre(b.open, 3), b.high, pre(b.low, 4), b.close, 3.0).size(), 50u);
  EXPECT_EQ(gb::supertrend(pre(b.high, 5), b.low, b.close, 3.0, 3, false).size(), 50u);
  EXPECT_EQ(gb::keltner_band(b.close, pre(b.high, 5), pre(b.low, 2), 2.0, 3, 3, true).size(), 50u);
  EXPECT_EQ(gb::ttm_squeeze_on(pre(b.high, 5), pre(b.low, 2), b.close, 2.0, 1.5, 3).size(), 50u);
  const auto st = gb::supertrend_with_full_state(pre(b.high, 30), pre(b.low, 30), pre(b.close, 30), 3.0, 5, false).state;
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(gb::supertrend_resume_full(pre(b.high, 35), pre(b.low, 40), b.close, 3.0, 5, false, 30, *st)->values.size(),
            20u);
  Vec own = *st;
  EXPECT_TRUE(gb::supertrend_step_full(pre(b.high, 35), b.low, b.close, 3.0, 5, false, 30, own).has_value());
}

TEST(GroupBChannel, SqueezeMomentumIsRegressionOfTheDistance) {
  const Bars b = bars(120, 8);
  const std::size_t len = b.close.size(), n = 20;
  const auto got = gb::ttm_squeeze_momentum(b.high, b.low, b.close, n);
  EXPECT_EQ(tu::first_value(got), 2 * (n - 1));
  Vec d(len, kNaN);
  for (std::size_t i = n - 1; i < len; ++i) {
    double hh = -1e300, ll = 1e300, m = 0;
    for (std::size_t j = i + 1 - n; j <= i; ++j) {
      hh = std::max(hh, b.high[j]);
      ll = std::min(ll, b.low[j]);
      m += b.close[j];
    }
    d[i] = b.close[i] - ((hh + ll) / 2 + m / n) / 2;
  }
  for (std::size_t i = 2 * (n - 1); i < len; ++i) {
    // Least-squares line over d[i - n + 1 .. i], valued at its last bar.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double y = d[i + 1 - n + j];
      sx += j;
      sy += y;
      sxx += double(j) * j;
      sxy += j * y;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double icpt = (sy - slope * sx) / n;
    EXPECT_NEAR(got[i], icpt + slope * (n - 1.0), 1e-8) << i;
  }
  EXPECT_TRUE(all_nan(gb::ttm_squeeze_momentum(b.high, b.low, b.close, kHuge)));
  EXPECT_TRUE(all_nan(gb::ttm_squeeze_momentum(b.high, b.low, b.close, 0)));
  EXPECT_EQ(gb::ttm_squeeze_momentum(b.high, pre(b.low, 3), pre(b.close, 2), 5).size(), len);
}

TEST(GroupBChannel, SqueezeMomentumKeepsNothingOfATickThatHasLeft) {
  // A bad tick of 1e12 in every field: once the bars that read it (the
  // distance's window, then the line's) have passed, the momentum has the
  // bits of the series without it, at a price level of 10^6 too.
  for (const double level : {100.0, 1e6}) {
    const auto r = price_test::random_bars(4000, 12, level);
    const Bars clean{r.open, r.high, r.low, r.close};
    Bars bad = clean;
    const std::size_t at = 900, n = 20;
    bad.high[at] = bad.low[at] = bad.close[at] = 1e12;
    const auto want = gb::ttm_squeeze_momentum(clean.high, clean.low, clean.close, n);
    const auto got = gb::ttm_squeeze_momentum(bad.high, bad.low, bad.close, n);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i >= at && i < at + 2 * n - 1) continue;
      ASSERT_EQ(tu::bits(got[i]), tu::bits(want[i])) << level << " row " << i;
    }
  }
}

TEST(GroupBChannel, AsiFlatBarsDivideZeroByZero) {
  // Equal prices: R' = 0 and N = 0, so the total turns NaN for good.
  const Vec f(5, 3.0);
  const auto a = gb::asi(f, f, f, f, 3.0);
  EXPECT_EQ(a[0], 0.0);
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_TRUE(std::isnan(a[i])) << i;
  // A zero limit move divides K by 0.
  EXPECT_TRUE(std::isinf(gb::asi(Vec{10, 10}, Vec{11, 12}, Vec{9, 9.5}, Vec{10, 11}, 0.0)[1]));
}

// From the state after any row, the width continues with the batch's bits.
TEST(GroupBChannel, KeltnerWidthContinuesAsTheBatch) {
  const Bars b = bars(120, 9);
  tu::expect_state_after_any_row(
      b.close.size(),
      [&](std::size_t k) {
        return gb::kcw_with_full_state(pre(b.close, k), pre(b.high, k), pre(b.low, k), 1.5, 20, 10);
      },
      [&](std::size_t s, const Vec& st) { return gb::kcw_resume_full(b.close, b.high, b.low, 1.5, 20, 10, s, st); });
}

