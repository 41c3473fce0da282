#include "compute/indicators/volume.h"

#include <gtest/gtest.h>

#include <cmath>

#include "price_test_util.h"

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

std::vector<std::size_t> splits(std::size_t n) { return {1, 2, 3, 5, 9, 10, 11, 13, 20, 21, 22, 39, 40, 41, n - 1, n}; }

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
  EXPECT_FALSE(volume::ad_final_state(none, none, none, none));
  EXPECT_FALSE(volume::obv_final_state(none, none));
  EXPECT_FALSE(volume::adosc_final_state(none, none, none, none, 3, 10));

  const pelmo::core::RowVec<double> c{5}, v{42};
  EXPECT_TRUE(same_bits(volume::obv(c, v), pelmo::core::RowVec<double>{42}));
  EXPECT_EQ(*volume::obv_final_state(c, v), (pelmo::core::RowVec<double>{42, 5}));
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

TEST(Volume, AdResumeMatchesBatch) {
  const Bars b = awkward_bars();
  const auto batch = volume::ad(b.high, b.low, b.close, b.volume);
  // start 0 from [0] is the batch itself.
  const pelmo::core::RowVec<double> zero{0.0};
  const auto [all, all_state] = volume::ad_resume(b.high, b.low, b.close, b.volume, 0, zero);
  EXPECT_TRUE(same_bits(all, batch));
  for (std::size_t k : splits(b.size())) {
    auto st = volume::ad_final_state(prefix(b.high, k), prefix(b.low, k), prefix(b.close, k),
                                     prefix(b.volume, k));
    ASSERT_TRUE(st) << k;
    EXPECT_TRUE(same_bits(*st, pelmo::core::RowVec<double>{batch[k - 1]})) << k;
    const auto [vals, state] = volume::ad_resume(b.high, b.low, b.close, b.volume, k, *st);
    EXPECT_TRUE(same_bits(vals, tail(batch, k))) << k;
    EXPECT_TRUE(same_bits(state, pelmo::core::RowVec<double>{batch.back()})) << k;
    const auto one = volume::ad_resume_one(b.high, b.low, b.close, b.volume, k, *st);
    if (k < b.size()) {
      ASSERT_TRUE(one);
      EXPECT_EQ(bits(*one), bits(batch[k])) << k;
    } else {
      EXPECT_FALSE(one);
    }
  }
  EXPECT_TRUE(volume::ad_resume_one(b.high, b.low, b.close, b.volume, 0, zero));
  EXPECT_FALSE(volume::ad_resume_one(b.high, b.low, b.close, b.volume, 3, {}));
}

TEST(Volume, ObvResumeMatchesBatch) {
  Bars b = random_bars(60, 5);
  b.close[0] = b.close[1] = NaN;  // leading missing closes with volumes
  b.close[20] = NaN;              // leaves OBV unchanged for two bars
  b.volume[45] = NaN;             // NaN from here on
  const auto batch = volume::obv(b.close, b.volume);
  for (std::size_t k : splits(b.size())) {
    auto st = volume::obv_final_state(prefix(b.close, k), prefix(b.volume, k));
    ASSERT_TRUE(st) << k;
    ASSERT_EQ(st->size(), 2u);
    EXPECT_EQ(bits((*st)[0]), bits(batch[k - 1]));
    EXPECT_EQ(bits((*st)[1]), bits(b.close[k - 1]));
    const auto [vals, state] = volume::obv_resume(b.close, b.volume, k, *st);
    EXPECT_TRUE(same_bits(vals, tail(batch, k))) << k;
    EXPECT_TRUE(same_bits(state, pelmo::core::RowVec<double>{batch.back(), b.close.back()})) << k;
    const auto one = volume::obv_resume_one(b.close, b.volume, k, *st);
    if (k < b.size()) {
      ASSERT_TRUE(one);
      EXPECT_EQ(bits(*one), bits(batch[k])) << k;
    } else {
      EXPECT_FALSE(one);
    }
  }
  const pelmo::core::RowVec<double> st{1, 2};
  EXPECT_FALSE(volume::obv_resume_one(b.close, b.volume, 0, st));
  EXPECT_FALSE(volume::obv_resume_one(b.close, b.volume, 3, pelmo::core::RowVec<double>{1}));
  // start 0 is accepted and compares bar 0 with the saved close.
  const pelmo::core::RowVec<double> c{3, 4}, v{10, 20}, saved{100, 2};
  const auto [vals, state] = volume::obv_resume(c, v, 0, saved);
  EXPECT_TRUE(same_bits(vals, pelmo::core::RowVec<double>{110, 130}));
  EXPECT_TRUE(same_bits(state, pelmo::core::RowVec<double>{130, 4}));
}

TEST(Volume, AdoscResumeMatchesBatch) {
  const Bars b = awkward_bars();
  const std::size_t fast = 3, slow = 10;
  const auto batch = volume::adosc(b.high, b.low, b.close, b.volume, fast, slow);
  for (std::size_t k : splits(b.size())) {
    auto st = volume::adosc_final_state(prefix(b.high, k), prefix(b.low, k), prefix(b.close, k),
                                        prefix(b.volume, k), fast, slow);
    ASSERT_TRUE(st) << k;
    ASSERT_EQ(st->size(), 3u);
    const auto [vals, state] = volume::adosc_resume(b.high, b.low, b.close, b.volume, fast, slow, k, *st);
    ASSERT_EQ(vals.size(), b.size() - k);
    // Inside the warm-up too: a column continued from a short frame holds
    // NaN where the batch does.
    for (std::size_t i = k; i < b.size(); ++i) EXPECT_EQ(bits(vals[i - k]), bits(batch[i])) << k << " row " << i;
    // The one-row step gives the same, row by row from the same state.
    pelmo::core::RowVec<double> stepped(st->begin(), st->end());
    for (std::size_t i = k; i < b.size(); ++i) {
      const auto one = volume::adosc_step_in_place(b.high, b.low, b.close, b.volume, fast, slow, i, stepped);
      ASSERT_TRUE(one);
      EXPECT_EQ(bits(*one), bits(batch[i])) << k << " row " << i;
    }
    const auto full = volume::adosc_final_state(b.high, b.low, b.close, b.volume, fast, slow);
    EXPECT_TRUE(same_bits(state, *full)) << k;
  }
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
  const auto [vals, state] = volume::ad_resume(h, l, c, v, 7, pelmo::core::RowVec<double>{});
  EXPECT_TRUE(vals.empty());
  EXPECT_EQ(state.size(), 1u);
}
