#include "compute/indicators/tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "price_test_util.h"
#include "state_form_util.h"

using namespace price_test;
namespace mo = pelmo::compute::indicators::math_ops;
namespace tf = pelmo::compute::indicators::transform;
namespace tl = pelmo::compute::indicators::tools;

namespace {

using Flags = pelmo::core::RowVec<std::uint8_t>;

// The index-of-extreme scan exactly as described: a full rescan whenever the
// kept extreme leaves the window, else one comparison with the new row.
// O(n * period); the reference for the linear implementation.
pelmo::core::RowVec<double> ref_index(const pelmo::core::RowVec<double>& x, std::size_t p, bool max) {
  pelmo::core::RowVec<double> out(x.size(), NaN);
  if (p == 0 || p > x.size()) return out;
  auto strictly = [&](double v, double c) { return max ? v < c : v > c; };
  auto reaches = [&](double v, double c) { return max ? v <= c : v >= c; };
  std::size_t pos = 0;
  double v = NaN;
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    const std::size_t s = i + 1 - p;
    if (i == p - 1 || pos < s) {
      v = x[s];
      pos = s;
      for (std::size_t j = s + 1; j <= i; ++j)
        if (strictly(v, x[j])) {
          pos = j;
          v = x[j];
        }
    } else if (reaches(v, x[i])) {
      pos = i;
      v = x[i];
    }
    out[i] = double(pos);
  }
  return out;
}

// Values with ties, plateaus, runs in both directions and missing values.
pelmo::core::RowVec<double> bumpy(std::size_t n, std::uint64_t seed) {
  auto x = random_walk(n, seed);
  for (double& v : x) v = std::round(v * 2) / 2;  // many ties
  for (std::size_t i = 40; i < 60 && i < n; ++i) x[i] = 200.0 - double(i);  // falling run
  for (std::size_t i = 70; i < 80 && i < n; ++i) x[i] = 50.0;               // plateau
  if (n > 95) x[95] = NaN;
  if (n > 120) x[120] = NaN, x[121] = NaN;
  if (n > 150) x[130] = -0.0, x[131] = 0.0, x[140] = Inf, x[150] = -Inf;
  return x;
}

}  // namespace

TEST(MathOps, SumMatchesWindowSums) {
  const auto x = random_walk(40, 3);
  for (std::size_t p : {1u, 2u, 9u, 40u}) {
    const auto got = mo::sum(x, p);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i + 1 < p) {
        EXPECT_TRUE(std::isnan(got[i]));
        continue;
      }
      double s = 0;
      for (std::size_t k = i + 1 - p; k <= i; ++k) s += x[k];
      EXPECT_NEAR(got[i], s, 1e-9) << p << " row " << i;
    }
  }
  EXPECT_EQ(first_value(mo::sum(x, 40)), 39u);  // period = length: the last row only
  for (double v : mo::sum(x, 41)) EXPECT_TRUE(std::isnan(v));
  for (double v : mo::sum(x, 0)) EXPECT_TRUE(std::isnan(v));
  auto m = x;
  m[10] = NaN;
  const auto got = mo::sum(m, 3);
  for (std::size_t i = 10; i < m.size(); ++i) EXPECT_TRUE(std::isnan(got[i])) << i;
  EXPECT_FALSE(std::isnan(got[9]));
}

TEST(MathOps, SumStateIsItsPhaseAndRowsTaken) {
  const auto x = random_walk(30, 5);
  using V = pelmo::core::RowVec<double>;
  // [position of the next row in its block, rows taken up to the period].
  EXPECT_TRUE(same_bits(*mo::sum_with_state(x, 7).state, V{2.0, 7.0}));
  EXPECT_TRUE(same_bits(*mo::sum_with_state(std::span(x).first(4), 7).state, V{4.0, 4.0}));
  EXPECT_TRUE(same_bits(*mo::sum_with_state(std::span(x).first(0), 7).state, V{0.0, 0.0}));
  // A period far beyond the rows takes no scratch of its size, from the
  // start or from a state.
  const std::size_t huge = std::size_t{1} << 40;
  const auto big = mo::sum_with_state(x, huge);
  for (double v : big.values) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(same_bits(*big.state, V{30.0, 30.0}));
  const auto r = mo::sum_resume(x, huge, 12, V{12.0, 12.0});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(same_bits(r->state, V{30.0, 30.0}));
  // A missing value inside the warm-up ends the series too; the ended state
  // goes on ended.
  auto m = x;
  m[2] = NaN;
  const auto ended = mo::sum_with_state(m, 7);
  for (double v : ended.values) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan((*ended.state)[0]));
  const auto after = mo::sum_resume(x, 7, 20, *ended.state);
  ASSERT_TRUE(after.has_value());
  for (double v : after->values) EXPECT_TRUE(std::isnan(v));
  // States it cannot read: a phase out of its block, a count past the
  // period or unlike the phase inside the first block, the rows before
  // `start` that it would read missing, a wrong length.
  for (const V& bad : {V{7.0, 7.0}, V{1.5, 7.0}, V{-1.0, 7.0}, V{2.0, 8.0}, V{2.0, 3.0}, V{2.0}, V{2.0, 7.0, 0.0}})
    EXPECT_FALSE(mo::sum_resume(x, 7, 20, bad).has_value());
  EXPECT_FALSE(mo::sum_resume(x, 7, 5, V{5.0, 7.0}).has_value());
  EXPECT_FALSE(mo::sum_resume(x, 7, 3, V{4.0, 4.0}).has_value());
  EXPECT_FALSE(mo::sum_resume(x, 7, 31, V{2.0, 7.0}).has_value());
}

TEST(MathOps, IndexOfExtremeTies) {
  const pelmo::core::RowVec<double> x{1, 3, 3};
  EXPECT_TRUE(same_bits(mo::maxindex(x, 3), pelmo::core::RowVec<double>{NaN, NaN, 1.0}));  // rescan: earliest
  EXPECT_TRUE(same_bits(mo::maxindex(x, 2), pelmo::core::RowVec<double>{NaN, 1.0, 2.0}));  // step: latest
  const pelmo::core::RowVec<double> y{3, 1, 1};
  EXPECT_TRUE(same_bits(mo::minindex(y, 3), pelmo::core::RowVec<double>{NaN, NaN, 1.0}));
  EXPECT_TRUE(same_bits(mo::minindex(y, 2), pelmo::core::RowVec<double>{NaN, 1.0, 2.0}));
  // A missing value at the window's start stays the extreme of the rescan.
  const pelmo::core::RowVec<double> z{NaN, 5, 7, 1};
  EXPECT_TRUE(same_bits(mo::maxindex(z, 3), pelmo::core::RowVec<double>{NaN, NaN, 0.0, 2.0}));
  for (double v : mo::maxindex(x, 0)) EXPECT_TRUE(std::isnan(v));
  for (double v : mo::minindex(x, 4)) EXPECT_TRUE(std::isnan(v));
}

TEST(MathOps, IndexOfExtremeMatchesPlainScan) {
  std::vector<pelmo::core::RowVec<double>> inputs;
  for (std::uint64_t seed : {1u, 2u, 3u}) inputs.push_back(bumpy(200, seed));
  // Mostly missing, so that windows start with, or consist only of, NaN.
  auto holes = random_walk(200, 4);
  for (std::size_t i = 0; i < holes.size(); ++i)
    if ((i * 7) % 10 < 6) holes[i] = NaN;
  inputs.push_back(holes);
  for (std::size_t v = 0; v < inputs.size(); ++v) {
    const auto& x = inputs[v];
    for (std::size_t p : {1u, 2u, 3u, 4u, 5u, 7u, 14u, 30u, 64u, 199u, 200u}) {
      EXPECT_TRUE(same_bits(mo::maxindex(x, p), ref_index(x, p, true))) << v << " p " << p;
      EXPECT_TRUE(same_bits(mo::minindex(x, p), ref_index(x, p, false))) << v << " p " << p;
    }
  }
}

TEST(MathOps, IndexOfExtremeStateFormsAgreeFromAnyRow) {
  auto holes = bumpy(200, 10);
  for (std::size_t i = 0; i < holes.size(); ++i)
    if ((i * 3) % 5 < 2) holes[i] = NaN;
  auto late = bumpy(120, 11);
  for (std::size_t i = 0; i < 30; ++i) late[i] = NaN;
  for (const auto& x : {bumpy(200, 9), holes, late, bumpy(3, 12)}) {
    for (bool max : {true, false}) {
      auto with_state = max ? mo::maxindex_with_state : mo::minindex_with_state;
      auto resume = max ? mo::maxindex_resume : mo::minindex_resume;
      auto step = max ? mo::maxindex_step_in_place : mo::minindex_step_in_place;
      for (std::size_t p : {1u, 2u, 3u, 14u}) {
        SCOPED_TRACE(std::string(max ? "max" : "min") + " p " + std::to_string(p));
        state_form::expect_forms_agree(
            x.size(), [&](std::size_t k) { return with_state(prefix(x, k), p); },
            [&](std::size_t k, std::span<const double> st) { return resume(x, p, k, 0, st); },
            [&](std::size_t i, std::span<double> st) { return step(x, p, i, 0, st); });
      }
    }
  }
}

TEST(MathOps, IndexOfExtremeResumeAfterRowsCut) {
  // Rows 0..4 of the original input were cut: the offsets the state keeps
  // need no rebasing, and the positions given keep counting from the
  // original first row.
  const auto orig = bumpy(60, 4);
  const std::size_t p = 6, cut = 5;
  const auto batch = mo::maxindex(orig, p);
  const pelmo::core::RowVec<double> now(orig.begin() + cut, orig.end());
  for (std::size_t k : {std::size_t{12}, std::size_t{20}, std::size_t{41}, std::size_t{60}}) {
    const auto st = mo::maxindex_with_state(prefix(orig, k), p).state;
    ASSERT_TRUE(st);
    const auto r = mo::maxindex_resume(now, p, k - cut, cut, *st);
    ASSERT_TRUE(r);
    EXPECT_TRUE(same_bits(r->values, tail(batch, k))) << k;
    EXPECT_TRUE(same_bits(r->state, *mo::maxindex_with_state(orig, p).state)) << k;
    // The one-row step as well.
    pelmo::core::RowVec<double> own = *st;
    for (std::size_t i = k; i < orig.size(); ++i) {
      const auto v = mo::maxindex_step_in_place(now, p, i - cut, cut, own);
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(bits(*v), bits(batch[i])) << i;
    }
  }
  // The kept extreme 9 two rows back (row 7 of the rows now held, 12 of the
  // original), windows of 4: it stays the extreme for the next two rows.
  const pelmo::core::RowVec<double> y{1, 1, 1, 1, 1, 1, 1, 9, 1, 1, 2};
  const pelmo::core::RowVec<double> state{3, 2};
  const auto r = mo::maxindex_resume(y, 4, 9, 5, state);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(r->values, pelmo::core::RowVec<double>{12, 12}));
  EXPECT_TRUE(same_bits(r->state, pelmo::core::RowVec<double>{3, 4}));
  // No row to process: the state comes back as it was.
  const auto none = mo::maxindex_resume(y, 4, 11, 5, r->state);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->values.empty());
  EXPECT_TRUE(same_bits(none->state, r->state));
}

TEST(MathOps, IndexOfExtremeResumeWhenExtremeWasCut) {
  // Original input: the maximum 100 sits at row 2; rows 0..3 are then cut.
  // Current rows: 5 4 5.5 2 | 1 (appended). Window of period 5 at current row 4
  // covers current rows 0..4: the maximum is current row 2 = original row 6.
  // The kept extreme (6 at original row 3) has left the window: the window
  // is scanned afresh from the rows held.
  const pelmo::core::RowVec<double> orig{1, 2, 100, 6, 5, 4, 5.5, 2, 1};
  const std::size_t p = 5, cut = 4;
  const auto st = mo::maxindex_with_state(prefix(orig, 8), p).state;
  ASSERT_TRUE(st);
  EXPECT_TRUE(same_bits(*st, pelmo::core::RowVec<double>{4.0, 5.0}));  // 5 rows back: leaving
  const pelmo::core::RowVec<double> now(orig.begin() + cut, orig.end());
  const auto r = mo::maxindex_resume(now, p, 4, cut, *st);
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(r->values, tail(mo::maxindex(orig, p), 8)));
  EXPECT_EQ(r->values[0], 6.0);
  EXPECT_TRUE(same_bits(r->state, pelmo::core::RowVec<double>{4.0, 3.0}));
  const auto rmin = mo::minindex_resume(now, p, 4, cut, pelmo::core::RowVec<double>{4.0, 5.0});
  ASSERT_TRUE(rmin);
  EXPECT_EQ(rmin->values[0], 8.0);
}

TEST(MathOps, IndexOfExtremeStatesThatDoNotFit) {
  const pelmo::core::RowVec<double> x{1, 2, 3, 4, 5};
  const pelmo::core::RowVec<double> st{2, 1};
  EXPECT_FALSE(mo::maxindex_resume(x, 0, 2, 0, st));
  EXPECT_FALSE(mo::maxindex_resume(x, 3, 1, 0, st));  // fewer rows before start than the window reads
  EXPECT_FALSE(mo::maxindex_resume(x, 3, 6, 0, st));  // start beyond the rows
  EXPECT_FALSE(mo::minindex_resume(x, 3, 3, 0, pelmo::core::RowVec<double>{1}));
  for (const pelmo::core::RowVec<double>& bad :
       {pelmo::core::RowVec<double>{NaN, 1}, pelmo::core::RowVec<double>{3, 1},  // more rows seen than p - 1
        pelmo::core::RowVec<double>{2, 4}, pelmo::core::RowVec<double>{2, -1},  // an offset beyond the window
        pelmo::core::RowVec<double>{1, 1}, pelmo::core::RowVec<double>{2, 1.5}}) {
    EXPECT_FALSE(mo::maxindex_resume(x, 3, 3, 0, bad));
    pelmo::core::RowVec<double> own = bad;
    EXPECT_FALSE(mo::maxindex_step_in_place(x, 3, 3, 0, own));
  }
  // An offset of the whole period: the extreme has left, the window is scanned.
  const auto r = mo::maxindex_resume(x, 3, 3, 0, pelmo::core::RowVec<double>{2, 3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_bits(r->values, pelmo::core::RowVec<double>{3, 4}));
}

TEST(Transform, PriceTransforms) {
  const Bars b = random_bars(20, 6);
  const auto avg = tf::avgprice(b.open, b.high, b.low, b.close);
  const auto med = tf::medprice(b.high, b.low);
  const auto typ = tf::typprice(b.high, b.low, b.close);
  const auto wcl = tf::wclprice(b.high, b.low, b.close);
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(bits(avg[i]), bits((b.open[i] + b.high[i] + b.low[i] + b.close[i]) * 0.25));
    EXPECT_EQ(bits(med[i]), bits((b.high[i] + b.low[i]) * 0.5));
    EXPECT_EQ(bits(typ[i]), bits((b.high[i] + b.low[i] + b.close[i]) / 3.0));
    EXPECT_EQ(bits(wcl[i]), bits((b.high[i] + b.low[i] + (b.close[i] + b.close[i])) * 0.25));
  }
  const pelmo::core::RowVec<double> h{4, NaN}, l{2, 1}, c{3, 2}, o{1, 1};
  EXPECT_TRUE(near_all(tf::avgprice(o, h, l, c), pelmo::core::RowVec<double>{2.5, NaN}));
  EXPECT_TRUE(near_all(tf::wclprice(h, l, c), pelmo::core::RowVec<double>{3, NaN}));
  // Lengths follow close (medprice: high); a shorter input reads as missing.
  EXPECT_TRUE(near_all(tf::typprice(pelmo::core::RowVec<double>{3}, l, c), pelmo::core::RowVec<double>{8.0 / 3, NaN}));
  EXPECT_EQ(tf::medprice(h, pelmo::core::RowVec<double>{}).size(), 2u);
}

TEST(Tools, Style) {
  const pelmo::core::RowVec<double> o{1, 2, 2, NaN, 1}, c{2, 1, 2, 1, NaN};
  EXPECT_EQ(tl::style(false, o, c), (Flags{1, 0, 0, 0, 0}));
  EXPECT_EQ(tl::style(true, o, c), (Flags{0, 1, 0, 0, 0}));
}

TEST(Tools, Change) {
  const pelmo::core::RowVec<double> x{2, 4, 0, 3, 6, NaN, 1};
  const auto c2 = tl::change(x, 2);
  EXPECT_TRUE(near_all(c2, pelmo::core::RowVec<double>{NaN, 1.0, -1.0, NaN, 1.0, NaN, NaN}));
  const auto c3 = tl::change(x, 3);
  EXPECT_TRUE(near_all(c3, pelmo::core::RowVec<double>{NaN, NaN, -1.0, -0.25, NaN, NaN, 1.0 / 6 - 1}));
  const auto c1 = tl::change(x, 1);
  EXPECT_TRUE(near_all(c1, pelmo::core::RowVec<double>{0, 0, NaN, 0, 0, NaN, 0}));
  for (double v : tl::change(x, 0)) EXPECT_TRUE(std::isnan(v));
  for (double v : tl::change(x, 8)) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan(tl::change(pelmo::core::RowVec<double>{1e-11, 5}, 2)[1]));  // base near zero
  // Near zero against the value, in any unit: a base of 1e-11 of the value
  // has no change, one of a hundredth of it a change of 99 at every unit.
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    const auto c = tl::change(pelmo::core::RowVec<double>{1e-11 * k, 5 * k, 0.05 * k, 5 * k, 0.0, 0.0}, 2);
    EXPECT_TRUE(std::isnan(c[1]));
    EXPECT_NEAR(c[3], 99.0, 1e-12);
    EXPECT_TRUE(std::isnan(c[5]));  // 0 over 0
  }
}

TEST(Tools, Repeat) {
  const Flags f{1, 1, 0, 1, 1, 1, 2, 0};
  EXPECT_EQ(tl::repeat(f, 1), (Flags{1, 1, 0, 1, 1, 1, 1, 0}));
  EXPECT_EQ(tl::repeat(f, 2), (Flags{0, 1, 0, 0, 1, 1, 1, 0}));
  EXPECT_EQ(tl::repeat(f, 3), (Flags{0, 0, 0, 0, 0, 1, 1, 0}));
  EXPECT_EQ(tl::repeat(f, 0), Flags(8, 0));
  EXPECT_EQ(tl::repeat(f, 9), Flags(8, 0));
}

TEST(Tools, Increase) {
  const pelmo::core::RowVec<double> x{1, 2, 3, 3, 4, 5, 6, NaN, 7, 6, 5, 4};
  EXPECT_EQ(tl::increase(x, 1, 1), (Flags{0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tl::increase(x, 2, 1), (Flags{0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tl::increase(x, 3, -1), (Flags{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(tl::increase(x, 0, 1), (Flags{1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(tl::increase(x, 12, 1), Flags(12, 0));
  // Long windows against a plain check of every step.
  const auto w = random_walk(300, 5);
  for (std::size_t n : {1u, 2u, 4u}) {
    for (int d : {1, -1}) {
      const auto got = tl::increase(w, n, d);
      for (std::size_t i = 0; i < w.size(); ++i) {
        bool want = i >= n;
        for (std::size_t k = i >= n ? i - n + 1 : 0; want && k <= i; ++k) want = (w[k] - w[k - 1]) * d > 0;
        EXPECT_EQ(got[i], want ? 1 : 0) << n << " " << d << " row " << i;
      }
    }
  }
}

namespace {

// The strict run as written: the n + 1 values of rows i - n .. i, from the
// infinity the direction starts from, each passing against the one before.
bool increase_as_written(std::span<const double> x, std::size_t i, std::size_t n, int d) {
  if (n >= x.size() || i < n) return false;
  double prev = d == 1 ? -INFINITY : INFINITY;
  for (std::size_t k = i - n; k <= i; ++k) {
    if (!((x[k] - prev) * d > 0.0)) return false;
    prev = x[k];
  }
  return true;
}

}  // namespace

// Runs through missing and infinite values, and each row continued from
// the state after the one before it: the marks and states of the batch.
TEST(Tools, RunsOverMissingAndInfiniteValuesAndFromTheirStates) {
  const double inf = INFINITY;
  const pelmo::core::RowVec<double> x{-inf, 1, 2, inf, inf, 3, 4, NaN, 5, 6, 7, -inf, -inf, 8, 9, 10, inf, 2, 1, 0};
  for (std::size_t n : {0u, 1u, 2u, 3u, 25u}) {
    for (int d : {1, -1}) {
      const auto batch = tl::increase(x, n, d);
      pelmo::core::RowVec<double> state{0.0, NaN};
      for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(batch[i], increase_as_written(x, i, n, d) ? 1 : 0) << n << " " << d << " row " << i;
        const auto one = tl::increase_resume(std::span<const double>(x).subspan(i, 1), n, d, state);
        EXPECT_EQ(one[0], batch[i]) << n << " " << d << " row " << i;
      }
    }
  }
  const Flags f{1, 1, 0, 1, 1, 1, 2, 0, 1, 1};
  for (std::size_t n : {0u, 1u, 2u, 3u, 11u}) {
    const auto batch = tl::repeat(f, n);
    pelmo::core::RowVec<double> state{0.0};
    for (std::size_t i = 0; i < f.size(); ++i)
      EXPECT_EQ(tl::repeat_resume(std::span<const std::uint8_t>(f).subspan(i, 1), n, state)[0], batch[i]) << n << " row " << i;
  }
}

// The batch with its state, continued from it over the rest and stepped
// row by row, bit for bit: over runs longer than n cut by missing and
// infinite values, flat steps and runs of missing flags, for periods from 0
// to the largest.
TEST(Tools, RunsContinueFromTheBatchsState) {
  namespace sf = state_form;
  const double inf = INFINITY;
  sf::Vec x;
  for (std::size_t i = 0; i < 90; ++i) {
    const double v = static_cast<double>(i % 23) - (i % 31 == 4 ? 3.0 : 0.0);
    x.push_back(i % 17 == 9 ? NaN : i % 29 == 5 ? inf : i % 37 == 20 ? -inf : i % 13 == 7 ? x.back() : v);
  }
  Flags f;
  for (std::size_t i = 0; i < 90; ++i) f.push_back(i % 17 < 9 ? 1 : i % 5 == 2 ? 2 : 0);
  const auto batch_of = [](const tl::MarksState& r) {
    return pelmo::compute::BatchState{sf::Vec(r.marks.begin(), r.marks.end()), r.state};
  };
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{12},
                              std::size_t{200}, ~std::size_t{0}}) {
    SCOPED_TRACE(n);
    for (const int d : {1, -1}) {
      SCOPED_TRACE(d);
      const std::span<const double> xs(x);
      EXPECT_EQ(tl::increase_with_state(xs, n, d).marks, tl::increase(xs, n, d));
      sf::expect_forms_agree(
          x.size(), [&](std::size_t k) { return batch_of(tl::increase_with_state(xs.first(k), n, d)); },
          [&](std::size_t k, std::span<const double> st) {
            sf::Vec next(st.begin(), st.end());
            auto values = tl::increase_resume(xs.subspan(k), n, d, next);
            return std::optional(pelmo::compute::ResumeResult{std::move(values), std::move(next)});
          },
          [&](std::size_t i, std::span<double> st) { return std::optional(tl::increase_resume(xs.subspan(i, 1), n, d, st)[0]); });
    }
    const std::span<const std::uint8_t> fs(f);
    EXPECT_EQ(tl::repeat_with_state(fs, n).marks, tl::repeat(fs, n));
    sf::expect_forms_agree(
        f.size(), [&](std::size_t k) { return batch_of(tl::repeat_with_state(fs.first(k), n)); },
        [&](std::size_t k, std::span<const double> st) {
          sf::Vec next(st.begin(), st.end());
          auto values = tl::repeat_resume(fs.subspan(k), n, next);
          return std::optional(pelmo::compute::ResumeResult{std::move(values), std::move(next)});
        },
        [&](std::size_t i, std::span<double> st) { return std::optional(tl::repeat_resume(fs.subspan(i, 1), n, st)[0]); });
  }
}
