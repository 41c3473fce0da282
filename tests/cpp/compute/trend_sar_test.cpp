#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "indicator_test_util.h"

namespace sar = pelmo::compute::indicators::sar;
using namespace pelmo::testutil;
using St = pelmo::core::RowVec<double>;

namespace {

// Long for three bars, reversal to short at bar 3, reversal to long at bar 5.
const pelmo::core::RowVec<double> kHigh = {10, 11, 12, 11.5, 11, 11.9, 12.5};
const pelmo::core::RowVec<double> kLow = {9, 10, 10.5, 9, 8.5, 11, 11.8};

pelmo::core::RowVec<double> negate_short(pelmo::core::RowVec<double> v, const std::vector<bool>& is_short) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (is_short[i]) v[i] = -v[i];
  return v;
}

}  // namespace

TEST(Sar, HandTracedBars) {
  const double a = 0.02;
  const double sar2 = 9.0 + a * (11.0 - 9.0);  // after bar 1: EP 11, factor 0.02
  // Bar 3: low 9 <= SAR: the short opens at max(EP, prev high, high) = 12 and its SAR stays
  // max(12 + 0.02 * (9 - 12), 12, 11.5) = 12. Bar 4 pays 12; EP 8.5, factor 0.04.
  // Bar 5: high 11.9 >= SAR: back to long at min(EP, prev low, low) = 8.5.
  const auto out = sar::sar(kHigh, kLow, 0.02, 0.2);
  EXPECT_TRUE(same_bits(std::span(out).first(6), {kNaN, 9, sar2, 12, 12, 8.5}));
  // Bar 6 continues the long from the SAR set at the reversal.
  const double sar6 = std::min({8.5 + a * (11.9 - 8.5), 8.5, 11.0});
  EXPECT_TRUE(same_bits(out[6], sar6));
}

TEST(Sar, StartingDirectionAndSizes) {
  EXPECT_TRUE(same_bits(sar::sar(pelmo::core::RowVec<double>{10, 11}, pelmo::core::RowVec<double>{9, 10}, 0.02, 0.2), {kNaN, 9}));
  // Down move 1 beats up move 0.5: short from SAR 10 and EP 8; bar 1's high 10.5 reverses it
  // at once to min(EP, low) = 8.
  EXPECT_TRUE(same_bits(sar::sar(pelmo::core::RowVec<double>{10, 10.5}, pelmo::core::RowVec<double>{9, 8}, 0.02, 0.2), {kNaN, 8}));
  // The state: the recursion running, then short, its factor, EP, SAR and the last high and low.
  const auto st = sar::sar_with_full_state(pelmo::core::RowVec<double>{10, 9.9}, pelmo::core::RowVec<double>{9, 8}, 0.02, 0.2).state;
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(same_bits(*st, {1.0, 0.0, 0.02, 8.0, std::max(10.0 + 0.02 * (8.0 - 10.0), 9.9), 9.9, 8.0}));
  EXPECT_TRUE(sar::sar(pelmo::core::RowVec<double>{}, pelmo::core::RowVec<double>{}, 0.02, 0.2).empty());
  EXPECT_TRUE(same_bits(sar::sar(pelmo::core::RowVec<double>{1}, pelmo::core::RowVec<double>{0}, 0.02, 0.2), {kNaN}));
  // One bar: the recursion waits for the second.
  EXPECT_EQ((*sar::sar_with_full_state(pelmo::core::RowVec<double>{1}, pelmo::core::RowVec<double>{0}, 0.02, 0.2).state)[0], 0.0);
  // An acceleration above the maximum is reduced to it.
  const auto hl = high_low(80);
  EXPECT_TRUE(same_bits(sar::sar(hl.high, hl.low, 0.5, 0.1), sar::sar(hl.high, hl.low, 0.1, 0.1)));
  // Unequal lengths: computed over the common rows only.
  const auto short_low = pelmo::core::RowVec<double>(hl.low.begin(), hl.low.begin() + 40);
  const auto r = sar::sar(hl.high, short_low, 0.02, 0.2);
  EXPECT_EQ(r.size(), hl.high.size());
  EXPECT_TRUE(same_bits(std::span(r).first(40), sar::sar(std::span(hl.high).first(40), short_low, 0.02, 0.2)));
}

TEST(SarExt, DefaultsMatchSarWithSign) {
  const auto hl = high_low(300);
  const auto plain = sar::sar(hl.high, hl.low, 0.02, 0.2);
  const auto ext = sar::sarext(hl.high, hl.low, sar::SarExtParams{});
  std::vector<bool> is_short(plain.size());
  bool any_short = false;
  for (std::size_t i = 1; i < plain.size(); ++i) any_short |= is_short[i] = ext[i] < 0;
  EXPECT_TRUE(any_short);
  EXPECT_TRUE(same_bits(negate_short(plain, is_short), ext));
  const auto ext_small = sar::sarext(kHigh, kLow, {});
  EXPECT_TRUE(same_bits(std::span(ext_small).first(6), {kNaN, 9, 9.0 + 0.02 * 2.0, -12, -12, 8.5}));
}

TEST(SarExt, StartValueAndOffset) {
  // Bars that would start short on their own.
  const pelmo::core::RowVec<double> h = {10, 10.5, 10.4, 10.3}, l = {9, 8, 8.2, 8.1};
  sar::SarExtParams p;
  p.start_value = 5;
  auto out = sar::sarext(h, l, p);
  EXPECT_TRUE(same_bits(out[1], 5.0));
  auto st = sar::sarext_with_full_state(std::span(h).first(2), std::span(l).first(2), p).state;
  EXPECT_EQ((*st)[1], 1.0);
  p.start_value = -5;
  const pelmo::core::RowVec<double> h2 = {10, 4.8}, l2 = {4, 4.5};
  EXPECT_TRUE(same_bits(sar::sarext(h2, l2, p), {kNaN, -5.0}));
  st = sar::sarext_with_full_state(h2, l2, p).state;
  EXPECT_EQ((*st)[1], 0.0);
  EXPECT_TRUE(same_bits((*st)[5], std::max(5.0 + 0.02 * (4.5 - 5.0), 4.8)));

  // Offset on reversal: the exit value moves by v * offset and the new SAR follows from it.
  sar::SarExtParams q;
  q.offset_on_reverse = 0.1;
  const auto o = sar::sarext(kHigh, kLow, q);
  const double v_short = 12 + 12 * 0.1;
  EXPECT_TRUE(same_bits(o[3], -v_short));
  const double sar_after = std::max({v_short + (9.0 - v_short) * 0.02, 12.0, 11.5});
  EXPECT_TRUE(same_bits((*sar::sarext_with_full_state(std::span(kHigh).first(4), std::span(kLow).first(4), q).state)[5],
                        sar_after));
  EXPECT_TRUE(same_bits(o[4], -sar_after));
}

TEST(Sar, ContinuationAndOneBarGiveTheBatchsBits) {
  auto hl = high_low(200);
  for (int variant = 0; variant < 3; ++variant) {
    if (variant == 1) hl.high[90] = hl.low[120] = kNaN;  // missing values are not special
    // Leading missing bars: the start and the early states hold NaN (EP, SAR).
    if (variant == 2) hl.high[0] = hl.low[0] = hl.high[1] = hl.low[1] = hl.high[2] = kNaN;
    const auto ks = cut_points(1, hl.high.size());
    const auto b = sar::sar(hl.high, hl.low, 0.02, 0.2);
    const auto fin = [&](std::size_t n) {
      return sar::sar_with_full_state(std::span(hl.high).first(n), std::span(hl.low).first(n), 0.02, 0.2).state;
    };
    const auto one = [&](std::size_t i, const St& st) {
      St own = st;
      return sar::sar_step_full(hl.high, hl.low, 0.02, 0.2, i, own);
    };
    expect_resume_matches_batch(b, ks, fin, [&](std::size_t s, const St& st) {
      return sar::sar_resume_full(hl.high, hl.low, 0.02, 0.2, s, st);
    });
    expect_one_bar_matches_batch(b, ks, fin, one);
    for (std::size_t k = 2; k < 40; ++k) {  // every row of the early part, reversals included
      ASSERT_TRUE(same_bits(*one(k, *fin(k)), b[k])) << k;
    }
    sar::SarExtParams p;
    p.offset_on_reverse = 0.05;
    p.long_step = 0.03;
    p.short_init = 0.01;
    p.short_max = 0.15;
    const auto be = sar::sarext(hl.high, hl.low, p);
    const auto efin = [&](std::size_t n) {
      return sar::sarext_with_full_state(std::span(hl.high).first(n), std::span(hl.low).first(n), p).state;
    };
    expect_resume_matches_batch(be, ks, efin, [&](std::size_t s, const St& st) {
      return sar::sarext_resume_full(hl.high, hl.low, p, s, st);
    });
    expect_one_bar_matches_batch(be, ks, efin, [&](std::size_t i, const St& st) {
      St own = st;
      return sar::sarext_step_full(hl.high, hl.low, p, i, own);
    });
  }
}

