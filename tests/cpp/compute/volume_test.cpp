#include "compute/indicators/volume.h"

#include <gtest/gtest.h>

#include <cmath>

#include "price_test_util.h"
#include "state_form_util.h"

using namespace price_test;
namespace volume = pelmo::compute::indicators::volume;

namespace {

// Straightforward money flow of one bar.
double ref_flow(const Bars& b, std::size_t i) {
  const double hl = b.high[i] - b.low[i];
  if (!(hl > 0)) return 0.0;
  return ((b.close[i] - b.low[i]) - (b.high[i] - b.close[i])) / hl * b.volume[i];
}

// Bars with leading missing rows, a range of zero, a missing close and a
// missing volume after the start, so every rule of the flow is met.
Bars awkward_bars() {
  Bars b = random_bars(60, 7);
  b.blank(0);
  b.blank(1);
  b.high[10] = b.low[10] = b.close[10];  // zero range: adds nothing
  b.high[12] = NaN;                      // missing range: adds nothing
  b.close[40] = NaN;                     // positive range, missing close: NaN from here on
  return b;
}

}  // namespace

TEST(Volume, AdIsRunningSumOfFlows) {
  const Bars b = awkward_bars();
  const auto got = volume::ad(b.high, b.low, b.close, b.volume);
  ASSERT_EQ(got.size(), b.size());
  double s = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    s += ref_flow(b, i);
    if (i < 40) {
      EXPECT_EQ(bits(got[i]), bits(s)) << i;
    } else {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    }
  }
  EXPECT_EQ(got[1], 0.0);               // missing bars add nothing
  EXPECT_EQ(bits(got[10]), bits(got[9]));  // high = low adds nothing
  EXPECT_EQ(bits(got[12]), bits(got[11]));
}

TEST(Volume, HandComputedValues) {
  // flow = ((c - l) - (h - c)) / (h - l) * v
  const pelmo::core::RowVec<double> h{10, 12, 11, 11}, l{8, 10, 9, 11}, c{9.5, 10, 11, 11}, v{100, 200, 300, 400};
  const pelmo::core::RowVec<double> ad_want{50, 50 - 200, 50 - 200 + 300, 150};
  EXPECT_TRUE(same_bits(volume::ad(h, l, c, v), ad_want));
  // OBV: first volume, then +/- volume by close direction, 0 for equal closes.
  EXPECT_TRUE(same_bits(volume::obv(c, v), pelmo::core::RowVec<double>{100, 100 + 200, 300 + 300, 600}));
  // III: ((2c - h) - l) / (h - l) * v, 0 for a bar without range.
  EXPECT_TRUE(same_bits(volume::iii(h, l, c, v), pelmo::core::RowVec<double>{50, -200, 300, 0}));
}

TEST(Volume, EmptyAndOneBar) {
  const pelmo::core::RowVec<double> none;
  EXPECT_TRUE(volume::ad(none, none, none, none).empty());
  EXPECT_TRUE(volume::obv(none, none).empty());
  EXPECT_TRUE(volume::adosc(none, none, none, none, 3, 10).empty());
  EXPECT_TRUE(volume::iii(none, none, none, none).empty());
  // The states before any bar.
  EXPECT_TRUE(same_bits(*volume::ad_with_state(none, none, none, none).state, pelmo::core::RowVec<double>{0}));
  EXPECT_TRUE(same_bits(*volume::obv_with_state(none, none).state, pelmo::core::RowVec<double>{0, 0, NaN}));
  EXPECT_TRUE(same_bits(*volume::adosc_with_state(none, none, none, none, 3, 10).state,
                        pelmo::core::RowVec<double>{0, 0, 0, 0}));

  const pelmo::core::RowVec<double> c{5}, v{42};
  EXPECT_TRUE(same_bits(volume::obv(c, v), pelmo::core::RowVec<double>{42}));
  EXPECT_EQ(*volume::obv_with_state(c, v).state, (pelmo::core::RowVec<double>{1, 42, 5}));
}

TEST(Volume, ObvMissingCloseLeavesItUnchangedForTwoBars) {
  const pelmo::core::RowVec<double> c{1, 2, NaN, 3, 2}, v{10, 20, 30, 40, 50};
  const auto got = volume::obv(c, v);
  EXPECT_TRUE(same_bits(got, pelmo::core::RowVec<double>{10, 30, 30, 30, -20}));
  // A missing volume makes OBV NaN even for an unchanged close.
  const pelmo::core::RowVec<double> c2{1, 1, 2}, v2{10, NaN, 5};
  const auto got2 = volume::obv(c2, v2);
  EXPECT_TRUE(std::isnan(got2[1]));
  EXPECT_TRUE(std::isnan(got2[2]));
}

TEST(Volume, AdoscWarmUpAndValues) {
  const Bars b = random_bars(50, 11);
  struct Case {
    std::size_t fast, slow, first;
  };
  const Case cases[] = {{3, 10, 9}, {10, 3, 9}, {5, 5, 4}, {1, 1, 0}, {1, 2, 1}};
  for (const Case& k : cases) {
    const auto got = volume::adosc(b.high, b.low, b.close, b.volume, k.fast, k.slow);
    EXPECT_EQ(first_value(got), k.first) << k.fast << "," << k.slow;
    // Straightforward exponential averages of the AD line, started at its first value.
    const double kf = 2.0 / (k.fast + 1.0), ks = 2.0 / (k.slow + 1.0);
    double ad = ref_flow(b, 0), f = ad, s = ad;
    pelmo::core::RowVec<double> want(b.size(), NaN);
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) {
        ad += ref_flow(b, i);
        f += kf * (ad - f);
        s += ks * (ad - s);
      }
      if (i >= k.first) want[i] = f - s;
    }
    EXPECT_TRUE(near_all(got, want, 1e-9)) << k.fast << "," << k.slow;
    if (k.fast == k.slow) {
      for (std::size_t i = k.first; i < got.size(); ++i) EXPECT_EQ(got[i], 0.0);
    }
  }
}

TEST(Volume, AdoscUsesFusedSteps) {
  // The averages move by one fused multiply-add each: check a few bars by
  // repeating exactly that arithmetic.
  const Bars b = random_bars(12, 3);
  const auto got = volume::adosc(b.high, b.low, b.close, b.volume, 2, 4);
  const double kf = 2.0 / (2 + 1.0), ks = 2.0 / (4 + 1.0);
  double ad = ref_flow(b, 0), f = ad, s = ad;
  for (std::size_t i = 1; i < b.size(); ++i) {
    ad = ad + ref_flow(b, i);
    f = std::fma(ad - f, kf, f);
    s = std::fma(ad - s, ks, s);
    if (i >= 3) {
      EXPECT_EQ(bits(got[i]), bits(f - s)) << i;
    }
  }
}

TEST(Volume, StateFormsAgreeFromAnyRow) {
  using state_form::expect_forms_agree;
  Bars obv_bars = random_bars(60, 5);
  obv_bars.close[0] = obv_bars.close[1] = NaN;  // leading missing closes with volumes
  obv_bars.close[20] = NaN;                      // leaves OBV unchanged for two bars
  obv_bars.volume[45] = NaN;                     // NaN from here on
  Bars late = random_bars(40, 9);
  for (std::size_t i = 0; i < 15; ++i) late.blank(i);
  for (const Bars& b : {awkward_bars(), obv_bars, late, random_bars(3, 2)}) {
    const std::size_t n = b.size();
    const auto P = [](const pelmo::core::RowVec<double>& v, std::size_t k) { return prefix(v, k); };
    expect_forms_agree(
        n, [&](std::size_t k) { return volume::ad_with_state(P(b.high, k), P(b.low, k), P(b.close, k), P(b.volume, k)); },
        [&](std::size_t k, std::span<const double> st) {
          return volume::ad_resume(b.high, b.low, b.close, b.volume, k, st);
        },
        [&](std::size_t i, std::span<double> st) {
          return volume::ad_step_in_place(b.high, b.low, b.close, b.volume, i, st);
        });
    expect_forms_agree(
        n, [&](std::size_t k) { return volume::obv_with_state(P(b.close, k), P(b.volume, k)); },
        [&](std::size_t k, std::span<const double> st) { return volume::obv_resume(b.close, b.volume, k, st); },
        [&](std::size_t i, std::span<double> st) { return volume::obv_step_in_place(b.close, b.volume, i, st); });
    struct Periods {
      std::size_t fast, slow;
    };
    for (const Periods q : {Periods{3, 10}, Periods{1, 1}, Periods{1, 2}, Periods{12, 4}}) {
      SCOPED_TRACE("adosc " + std::to_string(q.fast) + "," + std::to_string(q.slow));
      expect_forms_agree(
          n,
          [&](std::size_t k) {
            return volume::adosc_with_state(P(b.high, k), P(b.low, k), P(b.close, k), P(b.volume, k), q.fast, q.slow);
          },
          [&](std::size_t k, std::span<const double> st) {
            return volume::adosc_resume(b.high, b.low, b.close, b.volume, q.fast, q.slow, k, st);
          },
          [&](std::size_t i, std::span<double> st) {
            return volume::adosc_step_in_place(b.high, b.low, b.close, b.volume, q.fast, q.slow, i, st);
          });
    }
  }
}

TEST(Volume, StatesThatDoNotFitGiveNone) {
  const Bars b = random_bars(20, 4);
  pelmo::core::RowVec<double> adosc_seen{11, 0, 0, 0};  // more bars than its warm-up counts
  EXPECT_FALSE(volume::adosc_resume(b.high, b.low, b.close, b.volume, 3, 10, 5, adosc_seen));
  EXPECT_FALSE(volume::adosc_step_in_place(b.high, b.low, b.close, b.volume, 3, 10, 5, adosc_seen));
  EXPECT_FALSE(volume::obv_resume(b.close, b.volume, 3, pelmo::core::RowVec<double>{2, 0, 1}));
  EXPECT_FALSE(volume::obv_resume(b.close, b.volume, 3, pelmo::core::RowVec<double>{1, 2}));
  EXPECT_FALSE(volume::ad_resume(b.high, b.low, b.close, b.volume, 3, pelmo::core::RowVec<double>{}));
  EXPECT_FALSE(volume::ad_resume(b.high, b.low, b.close, b.volume, 21, pelmo::core::RowVec<double>{0}));
}

TEST(Volume, IiiGuardAndMissing) {
  const pelmo::core::RowVec<double> h{2, 1, NaN, 3, 1}, l{1, 1, 0, 1, 2}, c{2, 1, 1, NaN, 1}, v{10, 10, 10, 10, 10};
  const auto got = volume::iii(h, l, c, v);
  EXPECT_EQ(got[0], 10.0);
  EXPECT_EQ(got[1], 0.0);  // zero range
  EXPECT_TRUE(std::isnan(got[2]));  // missing range
  EXPECT_TRUE(std::isnan(got[3]));  // missing close with a range
  EXPECT_EQ(got[4], 0.0);  // negative range
}

TEST(Volume, IiiAtEveryUnit) {
  // A bar without range reads 0 at every unit of the prices; a range of a
  // thousandth of the prices is a range (its intensity independent of the
  // unit), however small in absolute terms.
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    const pelmo::core::RowVec<double> h{3 * k, 2 * k, 2 * k}, l{3 * k, k, 1.999 * k}, c{3 * k, 1.75 * k, 1.99975 * k},
        v{10, 10, 10};
    const auto got = volume::iii(h, l, c, v);
    EXPECT_EQ(got[0], 0.0);
    EXPECT_NEAR(got[1], 5.0, 1e-12);
    EXPECT_NEAR(got[2], 5.0, 1e-8);
  }
}

TEST(Volume, ShortInputsReadAsMissing) {
  // Callers pass equal lengths; a shorter volume must not be read out of bounds.
  const pelmo::core::RowVec<double> h{2, 3, 4}, l{1, 1, 1}, c{2, 2, 2}, v{10};
  const auto ad = volume::ad(h, l, c, v);
  ASSERT_EQ(ad.size(), 3u);
  EXPECT_TRUE(std::isnan(ad[1]));
  EXPECT_EQ(volume::obv(c, v).size(), 3u);
  EXPECT_EQ(volume::iii(h, l, c, v).size(), 3u);
  // The one-row steps read no row past an input's end.
  pelmo::core::RowVec<double> st{0.0};
  EXPECT_FALSE(volume::ad_step_in_place(h, l, c, v, 1, st));
}
