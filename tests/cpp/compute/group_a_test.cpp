#include "compute/indicators/group_a.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "composite_test_util.h"
#include "indicator_test_util.h"
#include "price_test_util.h"
#include "state_form_util.h"

namespace ga = pelmo::compute::indicators::group_a;
namespace tu = pelmo::testutil;
using pelmo::core::RowVec;
using tu::kNaN;
using tu::same_bits;
using Vec = RowVec<double>;
using namespace composite_test;

namespace {

// A straightforward seeded exponential average (mean of the first p present
// values, then y += alpha (x - y)).
Vec ref_ema(const Vec& x, std::size_t p) {
  Vec out(x.size(), kNaN);
  const double a = 2.0 / (p + 1.0);
  std::size_t cnt = 0;
  double s = 0, y = kNaN;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (cnt < p) {
      if (std::isnan(x[i])) continue;
      s += x[i];
      if (++cnt == p) out[i] = y = s / p;
      continue;
    }
    out[i] = y = y + a * (x[i] - y);
  }
  return out;
}

struct Bars {
  Vec high, low, close, volume;
};
Bars bars(std::size_t n, std::uint64_t seed = 5) {
  const auto b = price_test::random_bars(n, seed);
  return {b.high, b.low, b.close, b.volume};
}

}  // namespace

// ---- edge-case values ---------------------------------------------------------

TEST(GroupA, SmallInputsExactValues) {
  const Vec one{5}, vol1{100};
  EXPECT_TRUE(same_bits(ga::pvt(one, vol1), Vec{0.0}));
  EXPECT_TRUE(same_bits(ga::volume_index(one, vol1, true), Vec{1000.0}));
  EXPECT_TRUE(same_bits(ga::volume_index(one, vol1, false), Vec{1000.0}));

  // Volume rising every bar: the negative index never moves; falling: the positive one.
  const Vec c{10, 11, 9, 12, 8}, rising{1, 2, 3, 4, 5}, falling{5, 4, 3, 2, 1};
  EXPECT_TRUE(same_bits(ga::volume_index(c, rising, true), Vec(5, 1000.0)));
  EXPECT_TRUE(same_bits(ga::volume_index(c, falling, false), Vec(5, 1000.0)));
  // ... and the other index moves on every bar by the relative change.
  const auto pvi = ga::volume_index(c, rising, false);
  double x = 1000;
  for (std::size_t i = 1; i < c.size(); ++i) {
    x = x * ((c[i] - c[i - 1]) / c[i - 1] + 1.0);
    EXPECT_TRUE(same_bits(pvi[i], x)) << i;
  }

  // Force index with n = 2 over closes rising by 1 at volume 1.
  EXPECT_TRUE(same_bits(ga::efi(Vec{1, 2, 3, 4}, Vec{1, 1, 1, 1}, 2), Vec{kNaN, kNaN, 1, 1}));

  // Price volume trend: relative change times volume, summed.
  EXPECT_TRUE(same_bits(ga::pvt(Vec{2, 3, 1.5}, Vec{10, 4, 8}), Vec{0, 0.5 * 4, 0.5 * 4 + (-0.5) * 8}));

  // Psychological line with n = 3 over a rising series.
  const auto p = ga::psy(Vec{1, 2, 3, 4, 5, 6}, 3);
  EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[1]));
  EXPECT_DOUBLE_EQ(p[2], 200.0 / 3.0);
  for (std::size_t i = 3; i < p.size(); ++i) EXPECT_EQ(p[i], 100.0) << i;
}

TEST(GroupA, TsiFlatStretchIsZeroOverZero) {
  struct Case {
    std::size_t r, s;
  };
  const Case cases[] = {{25, 13}, {3, 2}, {1, 1}};
  const Vec flat(60, 42.0);
  for (const Case& k : cases) {
    const auto v = ga::tsi(flat, k.r, k.s);
    // NaN before the first value (no value yet) and after it (0 / 0).
    EXPECT_TRUE(all_nan(v)) << k.r << "," << k.s;
    // Both second averages seeded at 0: [count, average] each.
    const auto st = ga::tsi_with_state(flat, k.r, k.s).state;
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)[2], static_cast<double>(k.s));
    EXPECT_EQ((*st)[3], 0.0);
    EXPECT_EQ((*st)[7], 0.0);
  }
  // The first value is at bar r + s - 1 on complete input.
  const Vec w = tu::walk(80);
  for (const Case& k : cases) EXPECT_EQ(tu::first_value(ga::tsi(w, k.r, k.s)), k.r + k.s - 1) << k.r;
}

TEST(GroupA, MassIndexAtFortyAndFortyOneBars) {
  const auto hl = tu::high_low(41);
  const auto v40 = ga::mass_index(pre(hl.high, 40), pre(hl.low, 40), 25);
  EXPECT_EQ(v40.size(), 40u);
  EXPECT_TRUE(all_nan(v40));

  const auto r = ga::mass_index_with_state(hl.high, hl.low, 25);
  EXPECT_EQ(tu::first_value(r.values), 40u);
  ASSERT_TRUE(r.state.has_value());
  ASSERT_EQ(r.state->size(), ga::kMassIndexStateLen + 25);
  // The average's blocks of 25 start at the first bar, so bar 41 is 16 into
  // one; the bars seen are counted to 24. Both averages are seeded (the
  // first at bar 9, the second at bar 17), and the ratios of bars 17 to 41,
  // the batch's last window, follow by block position: bar 41's (the last)
  // at 15, bar 17's at 16.
  EXPECT_EQ((*r.state)[4], 16.0);
  EXPECT_EQ((*r.state)[5], 24.0);
  EXPECT_EQ((*r.state)[0], 9.0);
  EXPECT_EQ((*r.state)[2], 9.0);
  const double* ratios = r.state->data() + ga::kMassIndexStateLen;
  for (std::size_t j = 0; j < 25; ++j) EXPECT_TRUE(std::isfinite(ratios[j])) << j;
  EXPECT_EQ(ratios[15], (*r.state)[1] / (*r.state)[3]);
  // Over 40 bars, bar 16's ratio (before the double average is seeded) is
  // NaN at its position 15, and bar 17's is the first.
  const auto r40 = ga::mass_index_with_state(pre(hl.high, 40), pre(hl.low, 40), 25);
  EXPECT_TRUE(std::isnan((*r40.state)[ga::kMassIndexStateLen + 15]));
  EXPECT_TRUE(std::isfinite((*r40.state)[ga::kMassIndexStateLen + 16]));
}

TEST(GroupA, KstNeedsFortyFiveBars) {
  const Vec w = tu::walk(60);
  EXPECT_TRUE(all_nan(ga::kst(pre(w, 44))));
  EXPECT_EQ(tu::first_value(ga::kst(w)), 44u);
  // Against the formula written out.
  auto roc = [&](std::size_t i, std::size_t p) { return (w[i] / w[i - p] - 1.0) * 100.0; };
  auto sma = [&](std::size_t i, std::size_t n, std::size_t p) {
    double s = 0;
    for (std::size_t j = i + 1 - n; j <= i; ++j) s += roc(j, p);
    return s / n;
  };
  const auto got = ga::kst(w);
  for (std::size_t i = 44; i < w.size(); ++i) {
    const double want = 2 * sma(i, 10, 15) + sma(i, 10, 10) + 3 * sma(i, 10, 20) + 4 * sma(i, 15, 30);
    EXPECT_NEAR(got[i], want, 1e-9 * std::fabs(want)) << i;
  }
}

// ---- against independent formulas ---------------------------------------------

TEST(GroupA, ValuesAgainstStraightforwardFormulas) {
  const Bars b = bars(120);
  const std::size_t len = b.close.size();
  Vec raw(len, kNaN), chg(len, kNaN), achg(len, kNaN);
  for (std::size_t i = 1; i < len; ++i) {
    raw[i] = (b.close[i] - b.close[i - 1]) * b.volume[i];
    chg[i] = b.close[i] - b.close[i - 1];
    achg[i] = std::fabs(chg[i]);
  }
  expect_near(ga::efi(b.close, b.volume, 13), ref_ema(raw, 13));

  const Vec e2 = ref_ema(ref_ema(chg, 7), 4), a2 = ref_ema(ref_ema(achg, 7), 4);
  Vec tsi(len);
  for (std::size_t i = 0; i < len; ++i) tsi[i] = 100 * e2[i] / a2[i];
  expect_near(ga::tsi(b.close, 7, 4), tsi);

  Vec range(len);
  for (std::size_t i = 0; i < len; ++i) range[i] = b.high[i] - b.low[i];
  const Vec m1 = ref_ema(range, 9), m2 = ref_ema(m1, 9);
  Vec ratio(len);
  for (std::size_t i = 0; i < len; ++i) ratio[i] = m1[i] / m2[i];
  expect_near(ga::mass_index(b.high, b.low, 25), window_sum(ratio, 25));

  Vec mfv(len);
  for (std::size_t i = 0; i < len; ++i)
    mfv[i] = ((b.close[i] - b.low[i]) - (b.high[i] - b.close[i])) / (b.high[i] - b.low[i]) * b.volume[i];
  const Vec smf = window_sum(mfv, 20), sv = window_sum(b.volume, 20);
  Vec cmf(len);
  for (std::size_t i = 0; i < len; ++i) cmf[i] = smf[i] / sv[i];
  expect_near(ga::cmf(b.high, b.low, b.close, b.volume, 20), cmf);

  // Ease of movement.
  Vec emv_raw(len, kNaN);
  for (std::size_t i = 1; i < len; ++i) {
    const double dm = (b.high[i] + b.low[i]) / 2 - (b.high[i - 1] + b.low[i - 1]) / 2;
    emv_raw[i] = dm / (b.volume[i] / 1e8 / (b.high[i] - b.low[i]));
  }
  Vec emv = window_sum(emv_raw, 14);
  for (double& v : emv) v /= 14;
  expect_near(ga::emv(b.high, b.low, b.volume, 14), emv);
}

TEST(GroupA, DetrendedPriceOscillatorWarmUp) {
  const Vec w = tu::walk(40);
  struct Case {
    std::size_t n, first;
  };
  // First value at max(n/2 + 1, n - 1).
  const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {10, 9}, {21, 20}};
  for (const Case& k : cases) {
    const auto got = ga::dpo(w, k.n);
    EXPECT_EQ(tu::first_value(got), k.first) << k.n;
    const std::size_t h = k.n / 2;
    for (std::size_t i = k.first; i < w.size(); ++i) {
      double s = 0;
      for (std::size_t j = i + 1 - k.n; j <= i; ++j) s += w[j];
      EXPECT_NEAR(got[i], w[i - h - 1] - s / k.n, 1e-9) << k.n << " row " << i;
    }
  }
}

// ---- state forms ----------------------------------------------------------------

namespace {

// Bar sets for the state forms: plain, a missing close and volume inside
// the seeds, a close that starts late, an infinite high, a run of missing
// lows, and bars too few to fill a window.
std::vector<Bars> spoiled_bars() {
  std::vector<Bars> out;
  const Bars b = bars(90, 13);
  out.push_back(b);
  Bars seeds = b;
  seeds.close[0] = kNaN;
  seeds.volume[4] = kNaN;
  seeds.close[9] = kNaN;
  seeds.high[3] = kNaN;
  seeds.low[5] = kNaN;
  out.push_back(seeds);
  Bars late = b;
  for (std::size_t i = 0; i < 30; ++i) late.close[i] = late.volume[i] = late.high[i] = kNaN;
  out.push_back(late);
  Bars inf = b;
  inf.high[40] = tu::kInf;
  inf.close[60] = -tu::kInf;
  out.push_back(inf);
  Bars run = b;
  for (std::size_t i = 50; i < 75; ++i) run.low[i] = kNaN;
  out.push_back(run);
  out.push_back(bars(7, 3));
  return out;
}

}  // namespace

TEST(GroupA, StateFormsAgreeFromAnyRow) {
  using state_form::expect_forms_agree;
  for (const Bars& b : spoiled_bars()) {
    const std::size_t n = b.close.size();
    const auto P = [](const Vec& v, std::size_t k) { return pre(v, k); };
    for (const std::size_t p : {1, 2, 13}) {
      SCOPED_TRACE("efi " + std::to_string(p) + " over " + std::to_string(n));
      expect_forms_agree(
          n, [&](std::size_t k) { return ga::efi_with_state(P(b.close, k), P(b.volume, k), p); },
          [&](std::size_t k, std::span<const double> st) { return ga::efi_resume(b.close, b.volume, p, k, st); },
          [&](std::size_t i, std::span<double> st) { return ga::efi_step_in_place(b.close, b.volume, p, i, st); });
    }
    expect_forms_agree(
        n, [&](std::size_t k) { return ga::pvt_with_state(P(b.close, k), P(b.volume, k)); },
        [&](std::size_t k, std::span<const double> st) { return ga::pvt_resume(b.close, b.volume, k, st); },
        [&](std::size_t i, std::span<double> st) { return ga::pvt_step_in_place(b.close, b.volume, i, st); });
    for (const bool negative : {true, false}) {
      expect_forms_agree(
          n, [&](std::size_t k) { return ga::volume_index_with_state(P(b.close, k), P(b.volume, k), negative); },
          [&](std::size_t k, std::span<const double> st) {
            return ga::volume_index_resume(b.close, b.volume, k, st, negative);
          },
          [&](std::size_t i, std::span<double> st) {
            return ga::volume_index_step_in_place(b.close, b.volume, negative, i, st);
          });
    }
    struct Pair {
      std::size_t r, s;
    };
    for (const Pair t : {Pair{1, 1}, Pair{2, 3}, Pair{25, 13}}) {
      SCOPED_TRACE("tsi " + std::to_string(t.r) + "," + std::to_string(t.s));
      expect_forms_agree(
          n, [&](std::size_t k) { return ga::tsi_with_state(P(b.close, k), t.r, t.s); },
          [&](std::size_t k, std::span<const double> st) { return ga::tsi_resume(b.close, t.r, t.s, k, st); },
          [&](std::size_t i, std::span<double> st) { return ga::tsi_step_in_place(b.close, t.r, t.s, i, st); });
    }
    for (const std::size_t p : {1, 2, 7, 25}) {
      SCOPED_TRACE("mass_index " + std::to_string(p));
      expect_forms_agree(
          n, [&](std::size_t k) { return ga::mass_index_with_state(P(b.high, k), P(b.low, k), p); },
          [&](std::size_t k, std::span<const double> st) { return ga::mass_index_resume(b.high, b.low, p, k, st); },
          [&](std::size_t i, std::span<double> st) { return ga::mass_index_step_in_place(b.high, b.low, p, i, st); });
    }
  }
}

// Past the period whose ratios the state carries, the state keeps the
// averages at the window's start and a step forms the ratios again: the same
// bits as the batch on both sides of the cap.
TEST(GroupA, MassIndexContinuesOnEitherSideOfTheCarriedCap) {
  for (const std::size_t n : {ga::kMassCarriedCap + 1, ga::kMassCarriedCap + 2}) {
    SCOPED_TRACE(n);
    const std::size_t len = n + 40;
    Vec high(len), low(len);
    for (std::size_t i = 0; i < len; ++i) {
      low[i] = 100.0 + std::sin(0.01 * static_cast<double>(i));
      high[i] = low[i] + 0.5 + 0.3 * static_cast<double>(i % 7);
    }
    const auto batch = ga::mass_index_with_state(high, low, n);
    EXPECT_EQ(batch.state->size(), ga::mass_index_state_len(n));
    EXPECT_EQ(ga::mass_index_state_len(n), n <= ga::kMassCarriedCap + 1 ? ga::kMassIndexStateLen + n
                                                                          : ga::kMassIndexStateLen);
    // The double average is seeded at bar 17, the first window of ratios ends
    // n - 1 bars later.
    EXPECT_EQ(tu::first_value(batch.values), n + 15);
    for (const std::size_t k : {n - 3, n - 1, n + 15, n + 17}) {
      SCOPED_TRACE(k);
      const auto st = *ga::mass_index_with_state(pre(high, k), pre(low, k), n).state;
      const auto r = ga::mass_index_resume(high, low, n, k, st);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(same_bits(r->values, Vec(batch.values.begin() + static_cast<std::ptrdiff_t>(k), batch.values.end())));
      EXPECT_TRUE(same_bits(r->state, *batch.state));
      Vec stepped = st;
      const auto one = ga::mass_index_step_in_place(high, low, n, k, stepped);
      ASSERT_TRUE(one.has_value());
      EXPECT_TRUE(same_bits(*one, batch.values[k]));
      EXPECT_TRUE(same_bits(stepped, *ga::mass_index_with_state(pre(high, k + 1), pre(low, k + 1), n).state));
    }
  }
}

TEST(GroupA, MassIndexWindowSumRoundsLikeTheBatch) {
  // Ranges whose ratios are far from 1 in changing directions, so every
  // window sum rounds; continue one bar at a time through the whole input.
  const std::size_t len = 400, n = 7;
  Vec high(len), low(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double r = (i % 13 == 0) ? 1e3 : 0.1 + 0.37 * static_cast<double>(i % 5) + 1e-7 * static_cast<double>(i);
    low[i] = 50.0 + 0.01 * static_cast<double>(i);
    high[i] = low[i] + r;
  }
  const auto batch = ga::mass_index_with_state(high, low, n);
  auto st = *ga::mass_index_with_state(pre(high, 0), pre(low, 0), n).state;
  auto stepped = st;
  for (std::size_t i = 0; i < len; ++i) {
    const auto r = ga::mass_index_resume(pre(high, i + 1), pre(low, i + 1), n, i, st);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(same_bits(r->values[0], batch.values[i])) << i;
    const auto one = ga::mass_index_step_in_place(high, low, n, i, stepped);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(same_bits(*one, batch.values[i])) << i;
    st = r->state;
  }
  EXPECT_TRUE(same_bits(st, *batch.state));
  EXPECT_TRUE(same_bits(stepped, *batch.state));
}

// ---- states that do not fit and oversized periods --------------------------------

TEST(GroupA, StatesThatDoNotFitGiveNone) {
  const Bars b = bars(50);
  const auto efi = *ga::efi_with_state(pre(b.close, 20), pre(b.volume, 20), 13).state;
  const auto tsi = *ga::tsi_with_state(pre(b.close, 20), 25, 13).state;
  const auto mass = *ga::mass_index_with_state(pre(b.high, 40), pre(b.low, 40), 25).state;
  Vec bad_count = efi;
  bad_count[0] = 14.0;  // more than the period taken into the seed
  Vec half = efi;
  half[0] = 2.5;
  Vec mass_early = mass;
  mass_early[5] = 10.0;  // a window not yet full, but its phase is another count
  Vec mass_step = mass, efi_step = efi;
  struct Case {
    const char* name;
    bool none;
  };
  const Case cases[] = {
      {"efi short", !ga::efi_resume(b.close, b.volume, 13, 20, Vec{1.0}).has_value()},
      {"efi count", !ga::efi_resume(b.close, b.volume, 13, 20, bad_count).has_value()},
      {"efi fraction", !ga::efi_resume(b.close, b.volume, 13, 20, half).has_value()},
      {"efi past end", !ga::efi_resume(b.close, b.volume, 13, 51, efi).has_value()},
      {"pvt flag", !ga::pvt_resume(b.close, b.volume, 10, Vec{0.5, 0.0, 1.0}).has_value()},
      {"vi short", !ga::volume_index_resume(b.close, b.volume, 10, Vec{1, 2}, true).has_value()},
      {"tsi short", !ga::tsi_resume(b.close, 25, 13, 10, Vec{1, 2, 3, 4, 5}).has_value()},
      {"tsi other periods", !ga::tsi_resume(b.close, 2, 2, 20, tsi).has_value()},
      {"mass short", !ga::mass_index_resume(b.high, b.low, 25, 10, Vec(27, 1.0)).has_value()},
      {"mass phase", !ga::mass_index_resume(b.high, b.low, 25, 40, mass_early).has_value()},
      {"mass rows before", !ga::mass_index_resume(pre(b.high, 30), pre(b.low, 30), 25, 10, mass).has_value()},
      {"mass zero", !ga::mass_index_resume(b.high, b.low, 0, 10, mass).has_value()},
      {"mass step rows before", !ga::mass_index_step_in_place(b.high, b.low, 25, 10, mass_step).has_value()},
      {"efi step past volume", !ga::efi_step_in_place(b.close, pre(b.volume, 30), 13, 40, efi_step).has_value()},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.none) << c.name;
  // A start at the end keeps the state as given.
  const auto at_end = ga::volume_index_resume(b.close, b.volume, 50, Vec{1, 2, 3}, false);
  ASSERT_TRUE(at_end.has_value());
  EXPECT_TRUE(at_end->values.empty());
  EXPECT_EQ(at_end->state, (Vec{1, 2, 3}));
}

TEST(GroupA, UnequalInputsReadMissingPastTheirEnd) {
  const Bars b = bars(40);
  const auto short_vol = pre(b.volume, 30);
  const auto got = ga::pvt(b.close, short_vol);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_TRUE(same_bits(pre(got, 30), ga::pvt(pre(b.close, 30), short_vol)));
  EXPECT_TRUE(std::isnan(got[30]) && std::isnan(got[39]));
  EXPECT_EQ(ga::efi(b.close, short_vol, 3).size(), 40u);
  EXPECT_EQ(ga::mass_index(b.high, pre(b.low, 10), 3).size(), 40u);
  EXPECT_EQ(ga::cmf(pre(b.high, 5), b.low, b.close, pre(b.volume, 7), 3).size(), 40u);
  EXPECT_EQ(ga::emv(b.high, pre(b.low, 3), pre(b.volume, 2), 3).size(), 40u);
  const auto r = ga::efi_resume(b.close, short_vol, 3, 20, *ga::efi_with_state(pre(b.close, 20), short_vol, 3).state);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values.size(), 20u);
  EXPECT_TRUE(std::isnan(r->values.back()));
}

TEST(GroupA, OversizedPeriodsGiveNoValues) {
  const Bars b = bars(50);
  struct Case {
    const char* name;
    Vec v;
  };
  const Case cases[] = {
      {"efi", ga::efi(b.close, b.volume, kHuge)},
      {"tsi r", ga::tsi(b.close, kHuge, 2)},
      {"tsi s", ga::tsi(b.close, 2, kHuge)},
      {"mass", ga::mass_index(b.high, b.low, kHuge)},
      {"mass n + k", ga::mass_index(b.high, b.low, kHuge - 10)},
      {"cmf", ga::cmf(b.high, b.low, b.close, b.volume, kHuge)},
      {"dpo", ga::dpo(b.close, kHuge)},
      {"dpo half", ga::dpo(b.close, kHuge / 2)},
      {"emv", ga::emv(b.high, b.low, b.volume, kHuge)},
      {"psy", ga::psy(b.close, kHuge)},
      {"efi 0", ga::efi(b.close, b.volume, 0)},
      {"tsi 0", ga::tsi(b.close, 0, 3)},
      {"mass 0", ga::mass_index(b.high, b.low, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.size(), 50u);
    EXPECT_TRUE(all_nan(c.v));
  }
  // Their states hold counts and phases, never the rows of a window (the
  // mass index carries its ratios only up to a period of 65,537): they
  // are small whatever the period, and continue.
  for (const std::size_t p : {kHuge, kHuge - 10, std::size_t{1} << 40}) {
    const auto st = ga::mass_index_with_state(pre(b.high, 20), pre(b.low, 20), p).state;
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->size(), ga::kMassIndexStateLen);
    const auto r = ga::mass_index_resume(b.high, b.low, p, 20, *st);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(all_nan(r->values));
    Vec own = *st;
    EXPECT_TRUE(ga::mass_index_step_in_place(b.high, b.low, p, 20, own).has_value());
  }
  const Vec none;
  EXPECT_TRUE(ga::kst(none).empty());
  EXPECT_TRUE(same_bits(*ga::pvt_with_state(none, none).state, Vec{0.0, 0.0, kNaN}));
  EXPECT_TRUE(ga::volume_index_with_state(none, none, true).values.empty());
}

// ---- choppiness and Connors RSI ---------------------------------------------------

#include "compute/indicators/oscillators.h"

namespace osc = pelmo::compute::indicators::oscillators;

TEST(GroupA, ChoppinessAgainstItsFormula) {
  const Bars b = bars(80, 41);
  const std::size_t len = b.close.size(), n = 14;
  Vec tr(len, kNaN);
  for (std::size_t i = 1; i < len; ++i)
    tr[i] = std::max({b.high[i] - b.low[i], std::fabs(b.high[i] - b.close[i - 1]),
                      std::fabs(b.low[i] - b.close[i - 1])});
  const Vec st = window_sum(tr, n);
  Vec want(len, kNaN);
  for (std::size_t i = n; i < len; ++i) {
    double hh = -1e300, ll = 1e300;
    for (std::size_t j = i + 1 - n; j <= i; ++j) {
      hh = std::max(hh, b.high[j]);
      ll = std::min(ll, b.low[j]);
    }
    want[i] = std::log10(st[i] / (hh - ll)) * 100 / std::log10(14.0);
  }
  const auto got = ga::chop(b.high, b.low, b.close, n);
  expect_near(got, want);
  EXPECT_EQ(tu::first_value(got), n);
  // log10(1) = 0 below the line: no test, IEEE result.
  const auto one = ga::chop(b.high, b.low, b.close, 1);
  EXPECT_TRUE(std::isinf(one[5]) || std::isnan(one[5]));
  EXPECT_TRUE(all_nan(ga::chop(b.high, b.low, b.close, kHuge)));
  EXPECT_TRUE(all_nan(ga::chop(b.high, b.low, b.close, 0)));
  EXPECT_EQ(ga::chop(pre(b.high, 3), pre(b.low, 70), b.close, 5).size(), len);
}

TEST(GroupA, ConnorsRsi) {
  const Vec w = tu::walk(130, 3);
  // p_rank 100: nothing on 101 bars, only bar 101 on 102 bars.
  EXPECT_TRUE(all_nan(ga::crsi(pre(w, 101), 3, 2, 100)));
  const auto v102 = ga::crsi(pre(w, 102), 3, 2, 100);
  EXPECT_EQ(tu::first_value(v102), 101u);

  // Against the formula: streak and rank written out, the RSI taken as built.
  Vec c = w;
  c[50] = c[49];  // an unchanged close resets the streak
  c[60] = kNaN;   // a missing close resets it too and never counts in the rank
  const std::size_t len = c.size(), pr = 20;
  Vec streak(len, 0.0), g(len, kNaN);
  for (std::size_t i = 1; i < len; ++i) {
    const double s = streak[i - 1];
    if (c[i] > c[i - 1]) {
      streak[i] = s > 0 ? s + 1 : 1;
    } else if (c[i] < c[i - 1]) {
      streak[i] = s < 0 ? s - 1 : -1;
    }
    g[i] = (c[i] / c[i - 1] - 1) * 100;
  }
  EXPECT_EQ(streak[50], 0.0);
  EXPECT_EQ(streak[60], 0.0);
  const Vec r1 = osc::rsi(c, 3), r2 = osc::rsi_with_full_state(streak, 2, osc::RsiZero::Count).values;
  Vec want(len, kNaN);
  for (std::size_t i = pr + 1; i < len; ++i) {
    std::size_t cnt = 0;
    for (std::size_t j = i - pr; j < i; ++j) cnt += g[j] < g[i];
    want[i] = (r1[i] + r2[i] + cnt * 100.0 / pr) / 3;
  }
  expect_near(ga::crsi(c, 3, 2, pr), want);
  EXPECT_TRUE(all_nan(ga::crsi(w, 3, 2, kHuge)));
  EXPECT_TRUE(all_nan(ga::crsi(w, kHuge, kHuge, 5)));
  EXPECT_TRUE(ga::crsi(Vec{}, 3, 2, 100).empty());
}

TEST(GroupA, ConnorsRsiAtEveryUnit) {
  // A walk with 120 unchanged closes in it, at several units of the prices:
  // the RSI of the closes reads 100 once its losses have decayed against the
  // prices, and the streak's RSI (a count of bars, blind to the unit) once
  // its own have decayed, at the same rows at every unit.
  Vec w = tu::walk(320, 9);
  for (std::size_t i = 100; i < 220; ++i) w[i] = w[99];
  const Vec want = ga::crsi(w, 3, 2, 20);
  EXPECT_EQ(osc::rsi(w, 3)[219], 100.0);
  EXPECT_NE(osc::rsi(w, 3)[110], 100.0);
  for (double k : {1e-12, 1e-8, 1e-4, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    Vec x = w;
    for (double& v : x) v *= k;
    const Vec got = ga::crsi(x, 3, 2, 20);
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(std::fabs(got[i] - want[i]) <= 1e-9 * 100.0 || (std::isnan(got[i]) && std::isnan(want[i]))) << i;
    const auto state_at = [&](std::size_t kk) { return ga::crsi_with_full_state(pre(x, kk), 3, 2, 20).state; };
    tu::expect_resume_matches_batch(got, {30, 130, 200, 300}, state_at, [&](std::size_t kk, const Vec& st) {
      return ga::crsi_resume_full(x, 3, 2, 20, kk, st);
    });
  }
}

// A bar without range (flat or inverted) moves no money, as in the A/D line,
// so one such bar leaves no gap; a missing price or volume still makes the
// running sums missing for good.
TEST(GroupA, CmfBarWithoutRangeMovesNoMoney) {
  const std::size_t n = 5, len = 60;
  Bars b = bars(len);
  for (std::size_t i : {10, 11, 30}) b.high[i] = b.low[i] = b.close[i];
  b.low[45] = b.high[45] + 0.5;
  Vec mfv(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double hl = b.high[i] - b.low[i];
    mfv[i] = hl > 0 ? ((b.close[i] - b.low[i]) - (b.high[i] - b.close[i])) / hl * b.volume[i] : 0.0;
  }
  const Vec smf = window_sum(mfv, n), sv = window_sum(b.volume, n);
  Vec want(len);
  for (std::size_t i = 0; i < len; ++i) want[i] = smf[i] / sv[i];
  const Vec got = ga::cmf(b.high, b.low, b.close, b.volume, n);
  expect_near(got, want);
  for (std::size_t i = n - 1; i < len; ++i) EXPECT_TRUE(std::isfinite(got[i])) << i;
  const Vec flat(30, 5.0), vol(30, 100.0);
  EXPECT_EQ(ga::cmf(flat, flat, flat, vol, 3)[10], 0.0);

  struct Case {
    const char* what;
    Vec Bars::*field;
    std::size_t row;
  };
  const Case cases[] = {
      {"close on a flat bar", &Bars::close, 11},
      {"high", &Bars::high, 20},
      {"low of a flat bar", &Bars::low, 30},
      {"volume on a flat bar", &Bars::volume, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bars gap = b;
    (gap.*c.field)[c.row] = kNaN;
    const Vec g = ga::cmf(gap.high, gap.low, gap.close, gap.volume, n);
    EXPECT_TRUE(same_bits(std::span<const double>(g.data(), c.row), Vec(got.begin(), got.begin() + c.row)));
    for (std::size_t i = c.row; i < len; ++i) EXPECT_TRUE(std::isnan(g[i])) << i;
  }
}

TEST(GroupA, DivisionsWithoutTestsFollowIeee) {
  const double inf = tu::kInf;
  const Vec flat(30, 5.0), vol(30, 100.0);
  struct Case {
    const char* name;
    Vec got;
    std::size_t row;
    double want;  // NaN: any NaN
  };
  const Case cases[] = {
      {"pvt zero base", ga::pvt(Vec{0, 1}, Vec{5, 5}), 1, inf},
      {"pvt 0/0", ga::pvt(Vec{0, 0, 1}, Vec{5, 5, 5}), 2, kNaN},
      {"nvi zero base", ga::volume_index(Vec{0, 1}, Vec{5, 4}, true), 1, inf},
      {"emv flat range", ga::emv(Vec{5, 6, 7, 8}, Vec{5, 6, 7, 8}, Vec{1, 1, 1, 1}, 2), 3, 0.0},
      {"emv no volume", ga::emv(Vec{6, 7, 8}, Vec{5, 6, 7}, Vec{0, 0, 0}, 1), 2, inf},
      {"kst zero base", ga::kst([] {
         Vec c = tu::walk(60);
         c[20] = 0.0;  // the base of R30 at bar 50
         return c;
       }()), 50, inf},
      {"tsi flat", ga::tsi(flat, 2, 2), 20, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.row, c.got.size());
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(c.got[c.row])) << c.got[c.row];
    } else {
      EXPECT_EQ(c.got[c.row], c.want);
    }
  }
}
