/*
 * Checks the group_b indicators against values worked out independently: small hand-written bars
 * with known answers, and seeded random bars fed through plain loops that follow each formula. The
 * reference loops recompute each window from scratch, so an error carried along in a running sum
 * would show up as a difference. Undefined rows hold NaN in the references too, which makes
 * warm-up length part of the comparison, and tu::first_value often pins it separately. Further
 * tests cover oversized and zero periods, empty or unequal columns, divisions by zero, and
 * continuing from a saved state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "compute/indicators/group_b.h"
#include "composite_test_util.h"
#include "indicator_test_util.h"
#include "price_test_util.h"
#include "state_test_util.h"

namespace gb = pelmo::compute::indicators::group_b;
namespace tu = pelmo::testutil;
using pelmo::core::RowVec;
using tu::kNaN;
using tu::same_bits;
using Vec = RowVec<double>;
using namespace composite_test;

namespace {

// Weighted average with weights 1..p from the first present value on.
Vec ref_wma(const Vec& x, std::size_t p) {
  Vec out(x.size(), kNaN);
  // Leading NaNs are skipped so that a derived column can be averaged: a column starting at row 14
  // with p = 10 gives its first value at 14 + 9 = 23.
  std::size_t f = 0;
  while (f < x.size() && std::isnan(x[f])) ++f;
  for (std::size_t i = f + p - 1; i < x.size(); ++i) {
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) s += (j + 1.0) * x[i + 1 - p + j];
    // The divisor is the sum of the weights. For p = 3 and values 1, 2, 3 the result is (1 + 4 +
    // 9) / 6, about 2.33, with the newest value weighing most.
    out[i] = s / (p * (p + 1) / 2.0);
  }
  return out;
}

price_test::Bars bars(std::size_t n, std::uint64_t seed = 31) { return price_test::random_bars(n, seed); }

}  // namespace

TEST(GroupBLevels, PivotAndCdpLevelsOfOneBar) {
  // H 10, L 8, C 9 shown at the next bar.
  const Vec h{10, 99}, l{8, 1}, c{9, 50};
  struct Case {
    int selector;
    double pivot, cdp;
  };
  // Worked from the first bar: the pivot is (10 + 8 + 9) / 3 = 9, and selector 1 is 2 * 9 - 8 =
  // 10. The CDP is (10 + 8 + 2 * 9) / 4 = 9, and its selector 1 is 9 + (10 - 8) = 11. Selectors
  // without a level of their own must still give a number: 7 for the pivot, as selector 4 does,
  // and 10 for the CDP, as selector 2 does. The second bar is extreme so that using it in its own
  // row would give a visibly different result.
  const Case cases[] = {{0, 9, 9}, {1, 10, 11}, {2, 8, 10}, {3, 11, 8}, {4, 7, 7}, {5, 12, 10}, {6, 6, 10},
                        {7, 7, 10}, {-1, 7, 10}, {1000, 7, 10}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.selector);
    EXPECT_TRUE(same_bits(gb::pivot_points(h, l, c, k.selector), Vec{kNaN, k.pivot}));
    EXPECT_TRUE(same_bits(gb::cdp(h, l, c, k.selector), Vec{kNaN, k.cdp}));
  }
  // A single bar has no previous bar to take levels from, so its only row is NaN.
  EXPECT_TRUE(same_bits(gb::pivot_points(Vec{10}, Vec{8}, Vec{9}, 0), Vec{kNaN}));
  EXPECT_TRUE(same_bits(gb::cdp(Vec{10}, Vec{8}, Vec{9}, 2), Vec{kNaN}));
  EXPECT_TRUE(gb::pivot_points(Vec{}, Vec{}, Vec{}, 0).empty());
  // Short low and close are read as missing past their end.
  EXPECT_TRUE(same_bits(gb::pivot_points(Vec{10, 11, 12}, Vec{8}, Vec{9, 9}, 0), Vec{kNaN, 9, kNaN}));
}

TEST(GroupBLevels, ShiftForward) {
  const Vec x{1, 2, 3, 4};
  struct Case {
    std::size_t n;
    Vec want;
  };
  // The output keeps the input's length, so values shifted past the end are dropped. A shift of 4
  // on four rows is the first that leaves nothing, and kHuge must behave the same.
  const Case cases[] = {{0, {1, 2, 3, 4}},
                        {1, {kNaN, 1, 2, 3}},
                        {3, {kNaN, kNaN, kNaN, 1}},
                        {4, {kNaN, kNaN, kNaN, kNaN}},
                        {kHuge, {kNaN, kNaN, kNaN, kNaN}}};
  for (const Case& k : cases) EXPECT_TRUE(same_bits(gb::shift_forward(x, k.n), k.want)) << k.n;
}

TEST(GroupBLevels, RelativeVigor) {
  // Close equal to open: 0 where defined; the index starts at bar n + 2 and
  // its signal three bars later.
  auto b = bars(40);
  // Passing the close as the open makes the numerator 0. The four-bar filter needs three earlier
  // bars and the sum over 10 needs nine more, hence row 12. The signal applies the filter again
  // and starts at 15.
  const auto zero = gb::relative_vigor(b.close, b.high, b.low, b.close, 10);
  EXPECT_EQ(tu::first_value(zero), 12u);
  for (std::size_t i = 12; i < zero.size(); ++i) EXPECT_EQ(zero[i], 0.0) << i;
  EXPECT_EQ(tu::first_value(gb::relative_vigor_signal(b.close, b.high, b.low, b.close, 10)), 15u);

  const std::size_t len = b.size();
  auto filt = [](const Vec& x) {
    Vec f(x.size(), kNaN);
    for (std::size_t i = 3; i < x.size(); ++i) f[i] = (x[i] + 2 * x[i - 1] + 2 * x[i - 2] + x[i - 3]) / 6;
    return f;
  };
  Vec co(len), hl(len);
  for (std::size_t i = 0; i < len; ++i) {
    co[i] = b.close[i] - b.open[i];
    hl[i] = b.high[i] - b.low[i];
  }
  // Sums can stand in for averages here, because the window length cancels in the ratio. Rows
  // before the first full window stay NaN through the division.
  const Vec num = window_sum(filt(co), 4), den = window_sum(filt(hl), 4);
  Vec want(len);
  for (std::size_t i = 0; i < len; ++i) want[i] = num[i] / den[i];
  expect_near(gb::relative_vigor(b.open, b.high, b.low, b.close, 4), want);
  expect_near(gb::relative_vigor_signal(b.open, b.high, b.low, b.close, 4), filt(want));
}

TEST(GroupBLevels, WindowSumOscillators) {
  const auto b = bars(90);
  const std::size_t len = b.size(), n = 9;
  // rolling_sum is the average times n: NaN for a window holding a missing value.
  Vec gap = b.close;
  // With n = 9 the missing value lies in the windows ending at rows 20 to 28. Row 29 covers 21 to
  // 29 and must be a number again, so the NaN may not linger in a running total.
  gap[20] = kNaN;
  const auto rs = gb::rolling_sum(gap, n);
  expect_near(rs, window_sum(gap, n));
  EXPECT_TRUE(std::isnan(rs[28]));
  EXPECT_FALSE(std::isnan(rs[29]));

  // Volume ratio.
  Vec up(len, kNaN), down(len, kNaN), even(len, kNaN);
  // Row 0 has no previous close and stays NaN, so the first full window ends at row n. On later
  // rows the two classes that do not apply get 0 rather than NaN, which keeps their sums defined.
  for (std::size_t i = 1; i < len; ++i) {
    up[i] = b.close[i] > b.close[i - 1] ? b.volume[i] : 0;
    down[i] = b.close[i] < b.close[i - 1] ? b.volume[i] : 0;
    even[i] = b.close[i] == b.close[i - 1] ? b.volume[i] : 0;
  }
  const Vec su = window_sum(up, n), sd = window_sum(down, n), se = window_sum(even, n);
  Vec vr(len);
  for (std::size_t i = 0; i < len; ++i) vr[i] = (su[i] + se[i] / 2) / (sd[i] + se[i] / 2) * 100;
  expect_near(gb::vr(b.close, b.volume, n), vr);
  // Unchanged closes put all the volume in the even class, which is split equally: (4 * 300 / 2) /
  // (4 * 300 / 2) * 100 = 100.
  const auto flat = gb::vr(Vec(20, 5.0), Vec(20, 300.0), 4);
  EXPECT_EQ(tu::first_value(flat), 4u);
  for (std::size_t i = 4; i < 20; ++i) EXPECT_EQ(flat[i], 100.0) << i;

  // WVAD.
  Vec wv(len);
  for (std::size_t i = 0; i < len; ++i)
    wv[i] = (b.close[i] - b.open[i]) / (b.high[i] - b.low[i]) * b.volume[i];
  expect_near(gb::wvad(b.open, b.high, b.low, b.close, b.volume, n), window_sum(wv, n));

  // Vortex: both sides over the same true-range sum.
  Vec vp(len, kNaN), vm(len, kNaN), tr(len, kNaN);
  // Each term looks back one bar, so the loop starts at 1 and the first ratio appears at row n,
  // not n - 1.
  for (std::size_t i = 1; i < len; ++i) {
    vp[i] = std::fabs(b.high[i] - b.low[i - 1]);
    vm[i] = std::fabs(b.low[i] - b.high[i - 1]);
    tr[i] = std::max({b.high[i] - b.low[i], std::fabs(b.high[i] - b.close[i - 1]),
                      std::fabs(b.low[i] - b.close[i - 1])});
  }
  const Vec sp = window_sum(vp, n), sm = window_sum(vm, n), st = window_sum(tr, n);
  Vec plus(len), minus(len);
  for (std::size_t i = 0; i < len; ++i) {
    plus[i] = sp[i] / st[i];
    minus[i] = sm[i] / st[i];
  }
  const auto gp = gb::vortex(b.high, b.low, b.close, n, true);
  expect_near(gp, plus);
  expect_near(gb::vortex(b.high, b.low, b.close, n, false), minus);
  EXPECT_EQ(tu::first_value(gp), n);

  // BRAR.
  Vec ho(len), ol(len), bu(len, kNaN), bd(len, kNaN);
  for (std::size_t i = 0; i < len; ++i) {
    ho[i] = b.high[i] - b.open[i];
    ol[i] = b.open[i] - b.low[i];
    // AR uses only the bar's own prices and is defined from row 0, so its first window ends at n -
    // 1. BR needs the previous close, so row 0 stays NaN and its line starts one row later.
    if (i == 0) continue;
    bu[i] = std::max(0.0, b.high[i] - b.close[i - 1]);
    bd[i] = std::max(0.0, b.close[i - 1] - b.low[i]);
  }
  const Vec sho = window_sum(ho, n), sol = window_sum(ol, n), sbu = window_sum(bu, n), sbd = window_sum(bd, n);
  Vec ar(len), br(len);
  for (std::size_t i = 0; i < len; ++i) {
    ar[i] = sho[i] / sol[i] * 100;
    br[i] = sbu[i] / sbd[i] * 100;
  }
  expect_near(gb::brar_ar(b.open, b.high, b.low, n), ar);
  expect_near(gb::brar_br(b.high, b.low, b.close, n), br);
  EXPECT_EQ(tu::first_value(gb::brar_ar(b.open, b.high, b.low, n)), n - 1);
  EXPECT_EQ(tu::first_value(gb::brar_br(b.high, b.low, b.close, n)), n);
  // A bar whose high stays below the previous close adds nothing to BR's numerator.
  const Vec h{10, 9, 11}, l{8, 7, 9}, c{9.5, 8, 10};
  // Row 1 gives max(0, 9 - 9.5) = 0 up and 9.5 - 7 = 2.5 down; row 2 gives 11 - 8 = 3 up and
  // max(0, 8 - 9) = 0 down. The result is 3 / 2.5 * 100 = 120.
  const auto brs = gb::brar_br(h, l, c, 2);
  EXPECT_TRUE(same_bits(brs, Vec{kNaN, kNaN, (0.0 + 3.0) / (2.5 + 0.0) * 100.0}));
}

TEST(GroupBLevels, DkxAndCoppock) {
  const auto b = bars(80);
  const std::size_t len = b.size();
  Vec mid(len);
  for (std::size_t i = 0; i < len; ++i) mid[i] = (3 * b.close[i] + b.low[i] + b.open[i] + b.high[i]) / 6;
  const Vec line = ref_wma(mid, 20);
  const auto got = gb::dkx(b.open, b.high, b.low, b.close);
  expect_near(got, line);
  EXPECT_EQ(tu::first_value(got), 19u);
  // The line starts at row 19, so its ten-row mean starts at 19 + 9 = 28.
  Vec ma = window_sum(line, 10);
  for (double& v : ma) v /= 10;
  const auto gm = gb::dkx_ma(b.open, b.high, b.low, b.close, 10);
  expect_near(gm, ma);
  EXPECT_EQ(tu::first_value(gm), 28u);

  // The change needs both look-backs, so rows before the longer one, 14, stay NaN. The weighted
  // average over 10 then starts at row 23.
  Vec r(len, kNaN);
  for (std::size_t i = 14; i < len; ++i)
    r[i] = (b.close[i] / b.close[i - 14] - 1) * 100 + (b.close[i] / b.close[i - 11] - 1) * 100;
  const auto cp = gb::coppock(b.close, 10, 14, 11);
  expect_near(cp, ref_wma(r, 10));
  EXPECT_EQ(tu::first_value(cp), 23u);
  // No test for a zero base.
  EXPECT_TRUE(std::isinf(gb::coppock(Vec{0, 1, 2}, 1, 1, 1)[1]));
}

TEST(GroupBLevels, OversizedPeriodsGiveNoValues) {
  const auto b = bars(30);
  struct Case {
    const char* name;
    Vec v;
  };
  const Case cases[] = {
      {"rvi", gb::relative_vigor(b.open, b.high, b.low, b.close, kHuge)},
      {"rvi signal", gb::relative_vigor_signal(b.open, b.high, b.low, b.close, kHuge)},
      {"vr", gb::vr(b.close, b.volume, kHuge)},
      {"rolling_sum", gb::rolling_sum(b.close, kHuge)},
      {"dkx_ma", gb::dkx_ma(b.open, b.high, b.low, b.close, kHuge)},
      {"wvad", gb::wvad(b.open, b.high, b.low, b.close, b.volume, kHuge)},
      {"vortex", gb::vortex(b.high, b.low, b.close, kHuge, true)},
      {"brar ar", gb::brar_ar(b.open, b.high, b.low, kHuge)},
      {"brar br", gb::brar_br(b.high, b.low, b.close, kHuge)},
      {"coppock w", gb::coppock(b.close, kHuge, 2, 3)},
      {"coppock r", gb::coppock(b.close, 2, kHuge, 3)},
      {"coppock 0", gb::coppock(b.close, 0, 2, 3)},
      {"vr 0", gb::vr(b.close, b.volume, 0)},
      {"dkx short", gb::dkx(b.open, b.high, b.low, b.close)},  // 30 bars: only from 19
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.size(), 30u);
    // dkx takes no period, so it is the one case here with values: its window of 20 fits into the
    // 30 bars.
    if (std::string(c.name) == "dkx short") {
      EXPECT_EQ(tu::first_value(c.v), 19u);
    } else {
      EXPECT_TRUE(all_nan(c.v));
    }
  }
  const Vec none;
  EXPECT_TRUE(gb::vortex(none, none, none, 3, false).empty());
  EXPECT_TRUE(gb::relative_vigor(none, none, none, none, 3).empty());
  EXPECT_TRUE(gb::dkx(none, none, none, none).empty());
  // The columns differ in length on purpose. The result follows the close for wvad and the high
  // for brar_br, even when the other columns hold one value or none.
  EXPECT_EQ(gb::wvad(Vec{1}, Vec{2}, Vec{0.5}, b.close, Vec{3}, 2).size(), 30u);
  EXPECT_EQ(gb::brar_br(b.high, Vec{1}, Vec{}, 2).size(), 30u);
}

// ---- window-extreme levels ---------------------------------------------------

TEST(GroupBLevels, MikeLevels) {
  // Window 2 at bar 1: HH 12, LL 7, TYP (12 + 9 + 10) / 3.
  const Vec h{10, 12}, l{7, 9}, c{8, 10};
  const double t = (12.0 + 9.0 + 10.0) / 3.0;
  struct Case {
    int selector;
    double want;
  };
  // The window gives t = 31 / 3, about 10.33, and a range of 12 - 7 = 5. Selector 2 is 2 * 12 - 7
  // = 17 and selector 5 is 2 * 7 - 12 = 2. Selectors outside 0 to 5 give the same level as
  // selector 4.
  const Case cases[] = {{0, t + (t - 7)}, {1, t + 5},       {2, 17},  {3, t - (12 - t)},
                        {4, t - 5},       {5, 2.0},         {6, t - 5}, {-3, t - 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.selector);
    EXPECT_TRUE(same_bits(gb::mike(h, l, c, 2, k.selector), Vec{kNaN, k.want}));
  }
  // A window longer than the input: all NaN.
  const auto b = bars(10);
  EXPECT_TRUE(all_nan(gb::mike(b.high, b.low, b.close, 11, 0)));
  EXPECT_TRUE(all_nan(gb::mike(b.high, b.low, b.close, kHuge, 4)));
}

TEST(GroupBLevels, IchimokuLines) {
  const auto b = bars(120);
  // The caller must ensure i + 1 >= p, since the start index is unsigned and is not checked. The
  // first rows listed below meet this exactly: for selector 3, row 77 shifted back by 26 is 51,
  // whose window of 52 begins at bar 0.
  auto mid = [&](std::size_t i, std::size_t p) {
    double hh = -1e300, ll = 1e300;
    for (std::size_t j = i + 1 - p; j <= i; ++j) {
      hh = std::max(hh, b.high[j]);
      ll = std::min(ll, b.low[j]);
    }
    return (hh + ll) * 0.5;
  };
  struct Case {
    int selector;
    std::size_t first;
  };
  // A window of p first fills at row p - 1, giving 8 and 25. Selectors 2 and 3 are also moved
  // forward by 26 rows: 25 + 26 = 51 and 51 + 26 = 77. Selector 4 is the close itself, unshifted.
  const Case cases[] = {{0, 8}, {1, 25}, {2, 51}, {3, 77}, {4, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.selector);
    const auto v = gb::ichimoku(b.high, b.low, b.close, 9, 26, 52, k.selector);
    ASSERT_EQ(v.size(), b.size());
    EXPECT_EQ(tu::first_value(v), k.first);
    for (std::size_t i = k.first; i < v.size(); ++i) {
      double want = 0;
      switch (k.selector) {
        case 0: want = mid(i, 9); break;
        case 1: want = mid(i, 26); break;
        case 2: want = (mid(i - 26, 9) + mid(i - 26, 26)) * 0.5; break;
        case 3: want = mid(i - 26, 52); break;
        default: want = b.close[i];
      }
      EXPECT_EQ(v[i], want) << i;
    }
  }
  // Other selectors and oversized periods read nothing out of bounds.
  for (int sel : {5, -1, 1000}) EXPECT_TRUE(all_nan(gb::ichimoku(b.high, b.low, b.close, 9, 26, 52, sel)));
  for (int sel : {0, 1, 2, 3}) {
    EXPECT_TRUE(all_nan(gb::ichimoku(b.high, b.low, b.close, kHuge, kHuge, kHuge, sel))) << sel;
    // Selector 0 depends only on the first period, which is still 9 here, so it would have values.
    // The others use the middle period as a window or as a shift.
    if (sel != 0) {
      EXPECT_TRUE(all_nan(gb::ichimoku(b.high, b.low, b.close, 9, kHuge - 1, 52, sel))) << sel;
    }
  }
  // The window of 52 and the shift of 100 each fit into 120 bars, but together they put the first
  // value at row 51 + 100 = 151, past the end.
  EXPECT_TRUE(all_nan(gb::ichimoku(b.high, b.low, b.close, 9, 100, 52, 3)));
  EXPECT_EQ(gb::ichimoku(b.high, Vec{1}, Vec{2}, 9, 26, 52, 2).size(), b.size());
  // Chikou follows the close's length.
  EXPECT_EQ(gb::ichimoku(b.high, b.low, Vec{1, 2}, 9, 26, 52, 4), (Vec{1, 2}));
}

TEST(GroupBLevels, StochasticMomentumIndex) {
  const auto b = bars(100);
  const std::size_t len = b.size(), n = 10, s = 3;
  Vec d(len, kNaN), r(len, kNaN);
  for (std::size_t i = n - 1; i < len; ++i) {
    double hh = -1e300, ll = 1e300;
    for (std::size_t j = i + 1 - n; j <= i; ++j) {
      hh = std::max(hh, b.high[j]);
      ll = std::min(ll, b.low[j]);
    }
    d[i] = b.close[i] - (hh + ll) / 2;
    r[i] = hh - ll;
  }
  // The seed is the plain mean of the first p present values, stored at row f + p - 1; later rows
  // move towards the input by 2 / (p + 1), which is 0.5 for p = 3. There are no bounds checks, so
  // the column must hold at least p rows from its first present value.
  auto ema = [](const Vec& x, std::size_t p) {
    Vec out(x.size(), kNaN);
    std::size_t f = 0;
    while (std::isnan(x[f])) ++f;
    double y = 0;
    for (std::size_t j = f; j < f + p; ++j) y += x[j];
    out[f + p - 1] = y /= p;
    for (std::size_t j = f + p; j < x.size(); ++j) out[j] = y += 2.0 / (p + 1) * (x[j] - y);
    return out;
  };
  const Vec dd = ema(ema(d, s), s), rr = ema(ema(r, s), s);
  Vec want(len);
  // Halving the range scales the result to 100 when the close sits at the top of its window,
  // because the distance from the midpoint is then exactly half the range.
  for (std::size_t i = 0; i < len; ++i) want[i] = dd[i] / (rr[i] / 2) * 100;
  const auto got = gb::stoch_momentum(b.high, b.low, b.close, n, s);
  expect_near(got, want);
  // The window costs 9 rows and each of the two smoothings 2 more, so the line starts at row 13.
  // The signal over 4 adds another 3 and starts at 16.
  EXPECT_EQ(tu::first_value(got), n - 1 + 2 * (s - 1));
  const auto sig = gb::stoch_momentum_signal(b.high, b.low, b.close, n, s, 4);
  expect_near(sig, ema(want, 4));
  EXPECT_EQ(tu::first_value(sig), n - 1 + 2 * (s - 1) + 3);
  EXPECT_TRUE(all_nan(gb::stoch_momentum(b.high, b.low, b.close, kHuge, 3)));
  EXPECT_TRUE(all_nan(gb::stoch_momentum(b.high, b.low, b.close, 10, kHuge)));
  EXPECT_TRUE(all_nan(gb::stoch_momentum_signal(b.high, b.low, b.close, 10, 3, kHuge)));
}

TEST(GroupBLevels, DivisionsWithoutTestsFollowIeee) {
  const double inf = tu::kInf;
  const Vec flat(40, 5.0), vol(40, 100.0), zero(40, 0.0);
  const Vec up = [] {
    Vec v(40);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 5.0 + static_cast<double>(i);
    return v;
  }();
  struct Case {
    const char* name;
    Vec got;
    std::size_t row;
    double want;  // NaN: any NaN
  };
  // Row 10 lies past every warm-up here, so a NaN must come from 0 / 0 and not from a missing
  // window. In the last BRAR case each high is 1 above the previous close and no low falls below
  // it, so 3 / 0 gives infinity.
  const Case cases[] = {
      {"vr no volume", gb::vr(up, zero, 3), 10, kNaN},
      {"wvad flat range", gb::wvad(flat, flat, flat, flat, vol, 3), 10, kNaN},
      {"vigor flat", gb::relative_vigor(flat, flat, flat, flat, 3), 10, kNaN},
      {"smi flat", gb::stoch_momentum(flat, flat, flat, 3, 2), 10, kNaN},
      {"brar ar open at low", gb::brar_ar(flat, up, flat, 3), 10, inf},
      {"brar br no down", gb::brar_br(up, up, up, 3), 10, inf},
      {"vortex flat", gb::vortex(flat, flat, flat, 3, true), 10, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.row, c.got.size());
    // NaN compares unequal even to itself, so it needs its own branch instead of EXPECT_EQ.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got[c.row])) << c.got[c.row];
    } else {
      EXPECT_EQ(c.got[c.row], c.want);
    }
  }
}


// From the state after any row, the stochastic momentum continues with the
// batch's bits.
TEST(GroupBLevels, StochasticMomentumContinuesAsTheBatch) {
  const auto b = bars(120, 5);
  // The first callback builds a state from the first k rows, and the second continues from row s
  // over the full columns. Both must pass the same 10 and 3, because the saved values belong to
  // those periods.
  tu::expect_state_after_any_row(
      b.high.size(),
      [&](std::size_t k) { return gb::stoch_momentum_with_full_state(pre(b.high, k), pre(b.low, k), pre(b.close, k), 10, 3); },
      [&](std::size_t s, const Vec& st) { return gb::stoch_momentum_resume_full(b.high, b.low, b.close, 10, 3, s, st); });
}
