#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "indicator_test_util.h"
#include "state_test_util.h"

namespace kama = pelmo::compute::indicators::kama;
using namespace pelmo::testutil;
using St = pelmo::core::RowVec<double>;

namespace {

// Small integers: every change and volatility sum is exact, so the plain
// formula (volatility summed afresh per row) must agree bit for bit.
pelmo::core::RowVec<double> small_ints(std::size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> step(-3, 3);
  pelmo::core::RowVec<double> v(n);
  int x = 50;
  for (auto& e : v) e = x += step(rng);
  return v;
}

pelmo::core::RowVec<double> plain_kama(const pelmo::core::RowVec<double>& x, std::size_t p) {
  pelmo::core::RowVec<double> out(x.size(), kNaN);
  double y = 0;
  for (std::size_t i = p; i < x.size(); ++i) {
    double vol = 0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) vol += std::fabs(x[j] - x[j - 1]);
    const double change = x[i] - x[i - p];
    double sc;
    if (vol <= 1e-19 * std::fabs(x[i]) || change >= vol) {
      sc = 0.44444444444444425;
    } else {
      const double t = std::fma(std::fabs(change / vol), 2.0 / 3.0 - 2.0 / 31.0, 2.0 / 31.0);
      sc = t * t;
    }
    const double prev = i == p ? x[p - 1] : y;
    y = std::fma(sc, x[i] - prev, prev);
    out[i] = y;
  }
  return out;
}

}  // namespace

TEST(Kama, MatchesPlainFormulaOnExactInput) {
  // The fixed constants are the usual fast (2) and slow (30) limits: 2/3 - 2/31 and 2/31.
  EXPECT_EQ(2.0 / 3.0 - 2.0 / 31.0, 0.6021505376344085);
  EXPECT_EQ(2.0 / 31.0, 0.06451612903225806);
  const auto x = small_ints(200);
  for (std::size_t p : {1u, 2u, 10u, 30u}) EXPECT_TRUE(same_bits(kama::kama(x, p), plain_kama(x, p))) << p;
}

TEST(Kama, FlatAndOneDirectionInputs) {
  const pelmo::core::RowVec<double> flat(12, 7.5);
  const auto f = kama::kama(flat, 4);
  EXPECT_EQ(first_value(f), 4u);
  for (std::size_t i = 4; i < flat.size(); ++i) EXPECT_TRUE(same_bits(f[i], 7.5)) << i;
  pelmo::core::RowVec<double> up(20), down(20);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<double>(i), down[i] = 100.0 - i;
  const auto u = kama::kama(up, 5), d = kama::kama(down, 5);
  // Efficiency 1 either way: the same smoothing constant, mirrored paths.
  const double sc = 0.44444444444444425;
  EXPECT_TRUE(same_bits(u[5], std::fma(sc, 1.0, 4.0)));
  EXPECT_TRUE(same_bits(d[5], std::fma(sc, -1.0, 96.0)));
  for (std::size_t i = 5; i < up.size(); ++i) EXPECT_NEAR(u[i] + d[i], 100.0, 1e-12) << i;
}

TEST(Kama, AnyUnitOfThePrices) {
  // A walk with flat stretches, in any unit: the average scales with the
  // prices; a window that moves by a tiny amount in absolute terms still
  // adapts to its moves, and a flat one takes the fast constant.
  pelmo::core::RowVec<double> x = small_ints(120);
  for (std::size_t i = 40; i < 60; ++i) x[i] = x[39];
  const std::size_t p = 10;
  const auto base = kama::kama(x, p);
  for (double k : {1e-12, 1e-8, 1e-4, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    pelmo::core::RowVec<double> xk(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) xk[i] = x[i] * k;
    const auto got = kama::kama(xk, p);
    for (std::size_t i = p; i < x.size(); ++i) EXPECT_NEAR(got[i] / k, base[i], 1e-9 * std::fabs(base[i])) << i;
  }
}

TEST(Kama, MissingValues) {
  const auto x = small_ints(60);
  pelmo::core::RowVec<double> lead = {kNaN, kNaN};
  lead.insert(lead.end(), x.begin(), x.end());
  const auto shifted = kama::kama(lead, 6);
  EXPECT_EQ(first_value(shifted), 8u);
  EXPECT_TRUE(same_bits(tail(shifted, 2), kama::kama(x, 6)));
  const auto holed = kama::kama(with_nan_at(x, 30), 6);
  EXPECT_FALSE(std::isnan(holed[29]));
  for (std::size_t i = 30; i < holed.size(); ++i) EXPECT_TRUE(std::isnan(holed[i])) << i;
  // Period 0 and periods at least the row count (the largest one too, where
  // period + 1 wraps) leave everything NaN, the state counting the rows.
  for (std::size_t p : {std::size_t{0}, x.size(), std::numeric_limits<std::size_t>::max()}) {
    EXPECT_TRUE(same_bits(kama::kama(x, p), pelmo::core::RowVec<double>(x.size(), kNaN))) << p;
    EXPECT_TRUE(same_bits(*kama::kama_with_state(x, p).state, {p == 0 ? 0.0 : static_cast<double>(x.size()), 0, 0})) << p;
  }
  EXPECT_TRUE(same_bits(kama::kama(std::span(x).first(6), 6), pelmo::core::RowVec<double>(6, kNaN)));
  EXPECT_TRUE(same_bits(*kama::kama_with_state(std::span(x).first(6), 6).state, {6, 0, 0}));
  EXPECT_TRUE(same_bits(*kama::kama_with_state(std::span(lead).first(5), 6).state, {3, 0, 0}));
  // Running: p + 1, the last value and the position of the next row in its
  // block of four changes (the first block starts at row 1).
  const auto st = kama::kama_with_state(std::span(x).first(7), 6).state;
  EXPECT_TRUE(same_bits(*st, {7, kama::kama(std::span(x).first(7), 6)[6], 2.0}));
  EXPECT_TRUE(same_bits(*kama::kama_with_state(std::span(x).first(9), 6).state, {7, kama::kama(std::span(x).first(9), 6)[8], 0.0}));
  EXPECT_TRUE(same_bits(*kama::kama_with_state(lead, 6).state, {7, kama::kama(lead, 6).back(), static_cast<double>((lead.size() - 3) % 4)}));
}

TEST(Kama, StateAfterAnyRowContinuesWithTheBatchsBits) {
  auto inputs = resume_inputs(walk(40), 30);
  inputs.push_back(with_leading_nans(walk(40), 25));  // starts late
  inputs.push_back(with_nan_at(walk(40), 2));          // missing in the first window
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 2u, 10u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return kama::kama_with_state(std::span(x).first(n), p); },
          [&](std::size_t s, const St& st) { return kama::kama_resume(x, p, s, st); },
          [&](std::size_t i, std::span<double> st) { return kama::kama_step_in_place(x, p, i, st); });
    }
  }
}

// The continuation reads only the p rows before its first (in the warm-up,
// those from the first present one): over a frame cut there, it gives the
// batch's bits.
TEST(Kama, ContinuesOverTheRowsItReachesAlone) {
  const auto x = with_leading_nans(walk(60), 7);
  for (std::size_t p : {1u, 3u, 9u}) {
    const auto whole = kama::kama_with_state(x, p);
    for (std::size_t s = 0; s <= x.size(); ++s) {
      const std::size_t lo = s - std::min(s, p);
      const auto head = kama::kama_with_state(std::span(x).first(s), p);
      const auto r = kama::kama_resume(std::span(x).subspan(lo), p, s - lo, *head.state);
      ASSERT_TRUE(r.has_value()) << p << " from " << s;
      EXPECT_TRUE(same_bits(r->values, tail(whole.values, s))) << p << " from " << s;
      EXPECT_TRUE(same_bits(r->state, *whole.state));
    }
  }
}

TEST(Kama, ResumeArguments) {
  const auto x = walk(20);
  const St st = {6, 100, 3};
  EXPECT_FALSE(kama::kama_resume(x, 5, 4, st).has_value());  // its window reads 5 rows back
  EXPECT_FALSE(kama::kama_resume(x, 0, 8, st).has_value());
  EXPECT_FALSE(kama::kama_resume(x, 5, 21, st).has_value());
  EXPECT_FALSE(kama::kama_resume(x, 5, 8, St{1}).has_value());
  EXPECT_FALSE(kama::kama_resume(x, 5, 3, St{4, 0, 0}).has_value());  // its first row is not there
  EXPECT_FALSE(kama::kama_resume(x, 5, 8, St{7, 0, 0}).has_value());
  const auto end = kama::kama_resume(x, 5, 20, st);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->values.empty());
  EXPECT_TRUE(same_bits(end->state, st));
}

namespace {

// The average written out with each window's volatility summed afresh in
// long double (then rounded), and the recursion as the definition has it.
pelmo::core::RowVec<double> kama_exact_volatility(const pelmo::core::RowVec<double>& x, std::size_t p) {
  pelmo::core::RowVec<double> out(x.size(), kNaN);
  double y = x[p - 1];
  for (std::size_t i = p; i < x.size(); ++i) {
    long double vol = 0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) vol += std::fabs(static_cast<long double>(x[j]) - x[j - 1]);
    const double v = static_cast<double>(vol), change = x[i] - x[i - p];
    double sc = 0.44444444444444425;
    if (!(v < 1e-14) && change < v) {
      const double t = std::fma(std::fabs(change / v), 0.6021505376344085, 0.06451612903225806);
      sc = t * t;
    }
    out[i] = y = std::fma(sc, x[i] - y, y);
  }
  return out;
}

// A walk with a bad tick of 1e12 at `spike` (none when past the end), shifted by `level`.
pelmo::core::RowVec<double> ticked(std::size_t n, double level, std::size_t spike) {
  auto x = walk(n, 21);
  for (auto& v : x) v += level;
  if (spike < n) x[spike] = 1e12;
  return x;
}

}  // namespace

// Each window's volatility is its own p changes: against the sums formed
// afresh, a bad tick leaves nothing once it has left the window, at any
// price level (the carried sum kept its rounding for good, about 1e-4).
TEST(Kama, VolatilityOfEachWindowFromItsOwnRows) {
  struct Case {
    double level;
    std::size_t spike;
  };
  const Case cases[] = {{0, 300}, {60000, 300}, {1e6, 300}, {1e6, 5000}, {1e6, 40}};
  for (const Case& c : cases) {
    const auto x = ticked(3000, c.level, c.spike);
    for (std::size_t p : {3u, 10u, 30u}) {
      SCOPED_TRACE("level " + std::to_string(c.level) + " p " + std::to_string(p));
      const auto got = kama::kama(x, p);
      const auto want = kama_exact_volatility(x, p);
      for (std::size_t i = p; i < x.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-12 * std::max(std::fabs(want[i] - c.level), 100.0)) << i;
    }
  }
}

// Two series that differ in one bad tick read the same once the average has
// forgotten it (the tick leaves the volatility sums at once; the recursion
// decays it), to the last bit, and so do their states.
TEST(Kama, BadTickLeavesNoTrace) {
  const auto clean = ticked(22000, 0, 22000), bad = ticked(22000, 0, 1000);
  for (std::size_t p : {2u, 10u, 30u}) {
    SCOPED_TRACE(p);
    const auto a = kama::kama(clean, p), b = kama::kama(bad, p);
    EXPECT_FALSE(same_bits(a[1005], b[1005]));
    EXPECT_TRUE(same_bits(tail(b, 21000), tail(a, 21000)));
    EXPECT_TRUE(same_bits(*kama::kama_with_state(bad, p).state, *kama::kama_with_state(clean, p).state));
  }
}

// Every continuation (resume, the in-place step of the live plan)
// from random split points gives the batch's bits, over a bad tick, a level
// of 1e6, a missing value (which ends the series for good) and leading NaN.
TEST(Kama, EveryFormContinuesTheBatchFromRandomSplits) {
  std::mt19937_64 rng(66);
  auto lead = ticked(400, 1e6, 200);
  for (std::size_t i = 0; i < 5; ++i) lead[i] = kNaN;
  for (const auto& x : {ticked(400, 0, 150), ticked(400, 1e6, 200), with_nan_at(ticked(400, 60000, 400), 170), lead}) {
    for (std::size_t p : {1u, 4u, 13u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      const auto b = kama::kama(x, p);
      const auto fin = [&](std::size_t n) { return kama::kama_with_state(std::span(x).first(n), p).state; };
      const std::size_t first = first_value(b);
      std::uniform_int_distribution<std::size_t> at(first + 1, x.size() - 1);
      std::vector<std::size_t> ks = {first + 1, x.size()};
      for (int k = 0; k < 6; ++k) ks.push_back(at(rng));
      expect_resume_matches_batch(b, ks, fin, [&](std::size_t s, const St& st) { return kama::kama_resume(x, p, s, st); });
      for (std::size_t k : ks) {
        if (k == x.size()) continue;
        St st = *fin(k);
        for (std::size_t i = k; i < x.size(); ++i) {
          const auto v = kama::kama_step_in_place(x, p, i, st);
          ASSERT_TRUE(v.has_value());
          ASSERT_TRUE(same_bits(*v, b[i])) << "from " << k << " at " << i;
        }
        EXPECT_TRUE(same_bits(st, *fin(x.size())));
      }
    }
  }
  // A saved position that is not one of the window's gives nothing.
  const auto x = walk(40);
  for (double bad : {-1.0, 5.0, 2.5, kNaN}) {
    const St st = {6, 100, bad};
    EXPECT_FALSE(kama::kama_resume(x, 5, 20, st).has_value()) << bad;
    St own = st;
    EXPECT_FALSE(kama::kama_step_in_place(x, 5, 20, own).has_value()) << bad;
  }
}

// Periods of one block length stepped together over their level: from any
// row after each has started (each from its own first row, its blocks placed
// alike), every period's value and state are its batch's bits, over whole
// blocks, the warm-up and the first value's row, missing and spiked inputs;
// the level formed afresh from the rows after each step is the one stepped.
TEST(Kama, PeriodsOfOneBlockLengthStepOverTheirLevel) {
  auto lead = ticked(300, 1e6, 200);
  for (std::size_t i = 0; i < 40; ++i) lead[i] = kNaN;
  const std::vector<pelmo::core::RowVec<double>> inputs = {ticked(300, 0, 120), lead, with_nan_at(walk(300), 150),
                                                           small_ints(300)};
  struct Range {
    std::size_t lo, hi;
  };
  const Range ranges[] = {{1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 6}, {8, 15}, {16, 31}, {32, 32}, {40, 63}};
  std::mt19937_64 rng(88);
  for (const auto& x : inputs) {
    for (const Range& rg : ranges) {
      SCOPED_TRACE("periods " + std::to_string(rg.lo) + ".." + std::to_string(rg.hi));
      // Each period's series starts hi - q rows in, as mavp's do, its blocks
      // placed from row 0.
      const auto off = [&](std::size_t q) { return rg.hi - q; };
      const auto series = [&](std::size_t q, std::size_t n) { return std::span(x).first(n).subspan(off(q)); };
      const auto states_after = [&](std::size_t n) {
        St all;
        for (std::size_t q = rg.lo; q <= rg.hi; ++q) {
          const auto st = *kama::kama_placed(series(q, n), q, off(q)).state;
          all.insert(all.end(), st.begin(), st.end());
        }
        return all;
      };
      const auto level_after = [&](std::size_t n, const St& states) {
        St level(kama::kama_level_len(rg.hi));
        const double ph = states[2];
        kama::kama_level_of(std::span(x).first(n), rg.hi, static_cast<std::size_t>(states[0] > rg.lo ? ph : ph - 1), level);
        return level;
      };
      std::vector<pelmo::core::RowVec<double>> batch;
      for (std::size_t q = rg.lo; q <= rg.hi; ++q) batch.push_back(kama::kama_placed(series(q, x.size()), q, off(q)).values);
      for (std::size_t k : {rg.hi, rg.hi + 1, 2 * rg.hi + 1, rg.hi + 1 + static_cast<std::size_t>(rng() % 200)}) {
        St states = states_after(k), level = level_after(k, states);
        for (std::size_t i = k; i < x.size(); ++i) {
          ASSERT_TRUE(kama::kama_level_ready(x.size(), rg.lo, rg.hi, i, level, states)) << "from " << k << " at " << i;
          const std::size_t pick = rg.lo + i % (rg.hi - rg.lo + 1);
          const double v = kama::kama_level_step(x, rg.lo, rg.hi, i, pick, level, states);
          ASSERT_TRUE(same_bits(v, batch[pick - rg.lo][i - off(pick)])) << "from " << k << " at " << i;
          ASSERT_TRUE(same_bits(states, states_after(i + 1))) << "from " << k << " after " << i;
          // The level is what the rows give.
          ASSERT_TRUE(same_bits(level, level_after(i + 1, states))) << "from " << k << " after " << i;
        }
      }
    }
  }
  // Refused: a level whose place is not one, states placed apart from it or
  // of another count, a row past the input or before the block.
  const auto x = walk(80);
  St states;
  for (std::size_t q = 5; q <= 7; ++q) {
    const auto st = *kama::kama_placed(std::span(x).first(40), q, 0).state;
    states.insert(states.end(), st.begin(), st.end());
  }
  St level(kama::kama_level_len(7));
  kama::kama_level_of(std::span(x).first(40), 7, static_cast<std::size_t>(states[2]), level);
  EXPECT_TRUE(kama::kama_level_ready(x.size(), 5, 7, 40, level, states));
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 7, 80, level, states));
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 8, 40, St(kama::kama_level_len(8)), states));
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 4, 7, 40, level, states));
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 3, 7, 40, level, states));  // two block lengths
  St moved = level;
  moved[0] = std::fmod(level[0] + 1.0, 4.0);
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 7, 40, moved, states));
  moved[0] = 4.0;
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 7, 40, moved, states));
  St unformed(kama::kama_level_len(7));
  kama::kama_level_of(std::span(x).first(40), 7, 4, unformed);  // no place in a block of four
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 7, 40, unformed, states));
  St apart = states;
  apart[5] = std::fmod(apart[5] + 1.0, 4.0);
  EXPECT_FALSE(kama::kama_level_ready(x.size(), 5, 7, 40, level, apart));
  // The block length: the largest power of two not above the period.
  EXPECT_EQ(kama::block_len(1), 1u);
  EXPECT_EQ(kama::block_len(7), 4u);
  EXPECT_EQ(kama::block_len(8), 8u);
  EXPECT_EQ(kama::block_len(65533), 32768u);
}

// Placed blocks: the same average at every placement (to the volatility's
// rounding), its state carrying the place through the warm-up, and any
// place continued with the batch's bits.
TEST(Kama, PlacedBlocksContinueWithTheBatchsBits) {
  auto inputs = resume_inputs(walk(40), 30);
  inputs.push_back(with_leading_nans(walk(40), 25));
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 3u, 6u, 10u}) {
      for (std::size_t place : {0u, 1u, 5u}) {
        SCOPED_TRACE("p=" + std::to_string(p) + " placed " + std::to_string(place));
        const auto own = kama::kama(x, p), placed = kama::kama_placed(x, p, place).values;
        for (std::size_t i = 0; i < x.size(); ++i) {
          ASSERT_EQ(std::isnan(placed[i]), std::isnan(own[i])) << i;
          if (!std::isnan(own[i])) ASSERT_NEAR(placed[i], own[i], 1e-12 * std::max(1.0, std::fabs(own[i]))) << i;
        }
        expect_state_after_any_row(
            x.size(), [&](std::size_t n) { return kama::kama_placed(std::span(x).first(n), p, place); },
            [&](std::size_t s, const St& st) { return kama::kama_resume(x, p, s, st); },
            [&](std::size_t i, std::span<double> st) { return kama::kama_step_in_place(x, p, i, st); });
      }
    }
  }
  EXPECT_TRUE(same_bits(kama::kama_placed_state(6, 5), St{0, 0, 2}));
  EXPECT_TRUE(same_bits(*kama::kama_placed(St(3, 1.0), 6, 5).state, St{3, 0, 1 + 0}));
}
