/*
 * Checks the chained-EMA averages (dema, tema, t3) and trima against values rebuilt from plain EMA
 * and SMA kernels. The expected numbers come from chaining the kernel by hand. The streaming tests
 * then treat the batch functions as the reference: a state taken after some prefix of rows must
 * let the resume, the in-place step and the many-periods step go on with the same bits. The tests
 * share the state layout of two doubles per stage, a count followed by a running sum or value.
 * Most comparisons are on bits, so the order of arithmetic in the expected values matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"
#include "state_test_util.h"

namespace cascade = pelmo::compute::indicators::cascade;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;
using St = pelmo::core::RowVec<double>;

namespace {

// Stage k of a cascade is the seeded EMA of stage k-1's values.
std::vector<pelmo::core::RowVec<double>> chained_emas(const pelmo::core::RowVec<double>& x, std::size_t p, std::size_t stages) {
  std::vector<pelmo::core::RowVec<double>> e;
  const pelmo::core::RowVec<double>* in = &x;
  for (std::size_t s = 0; s < stages; ++s) {
    // The new stage is computed in full before push_back can reallocate e, and the pointer is set
    // again right after, so it is never read once stale. Reversing those steps would leave it
    // dangling.
    e.push_back(k::ema_seeded(*in, p, k::ema_alpha(p)));
    in = &e.back();
  }
  return e;
}

}  // namespace

TEST(Cascade, ValuesEqualCombinationsOfChainedAverages) {
  for (const auto& x : resume_inputs(walk(150), 120)) {
    for (std::size_t p : {1u, 3u, 8u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      const auto e = chained_emas(x, p, 6);
      pelmo::core::RowVec<double> d(x.size()), t(x.size()), t3(x.size()), t3_0(x.size());
      // With 0.7 the coefficients below come to -0.343, 2.499, -6.069 and 4.913. They sum to 1, so
      // a constant series keeps its level.
      const double v = 0.7;
      // The expanded coefficients, written independently of the code's factoring.
      const double c1 = -v * v * v, c2 = 3 * v * v + 3 * v * v * v, c3 = -6 * v * v - 3 * v - 3 * v * v * v,
                   c4 = 1 + 3 * v + 3 * v * v + v * v * v;
      for (std::size_t i = 0; i < x.size(); ++i) {
        d[i] = 2 * e[0][i] - e[1][i];
        // The grouping is part of the expectation: the result is compared by bits, and another
        // order of the same terms can round differently.
        t[i] = (3 * e[0][i] - 3 * e[1][i]) + e[2][i];
        t3[i] = c1 * e[5][i] + c2 * e[4][i] + c3 * e[3][i] + c4 * e[2][i];
        // At factor 0 the first three coefficients vanish and the fourth is 1, which leaves the
        // third stage alone. Its values still count only from the row where the sixth stage has
        // one, hence the mask.
        t3_0[i] = std::isnan(e[5][i]) ? kNaN : e[2][i];
      }
      EXPECT_TRUE(same_bits(cascade::dema(x, p), d, true));
      EXPECT_TRUE(same_bits(cascade::tema(x, p), t, true));
      EXPECT_TRUE(same_bits(cascade::t3(x, p, 0.0), t3_0, true));
      const auto got = cascade::t3(x, p, v);
      ASSERT_EQ(first_value(got), first_value(t3));
      // The expanded sum rounds differently from a factored one, so these values are held to a
      // relative tolerance instead of equal bits. NaN rows need their own branch because a NaN is
      // never near anything.
      for (std::size_t i = first_value(t3); i < x.size(); ++i) {
        if (std::isnan(t3[i])) EXPECT_TRUE(std::isnan(got[i]));
        else EXPECT_NEAR(got[i], t3[i], 1e-9 * std::fabs(t3[i])) << i;
      }
    }
  }
}

TEST(Cascade, FirstValuesAndStatesAtTheSeeds) {
  const auto x = walk(60);
  const std::size_t p = 5;
  struct Case {
    const char* name;
    std::size_t first;  // first valued row on a complete input
    pelmo::core::RowVec<double> (*batch)(std::span<const double>, std::size_t);
  };
  // Each stage uses up p - 1 rows before its first value, so n stages start at row n * (p - 1):
  // for p = 5 that is row 8, 12 and 24. The lambdas capture nothing, which lets them convert to
  // the plain function pointer.
  const Case cases[] = {
      {"dema", 2 * p - 2, [](std::span<const double> v, std::size_t q) { return cascade::dema(v, q); }},
      {"tema", 3 * p - 3, [](std::span<const double> v, std::size_t q) { return cascade::tema(v, q); }},
      {"t3", 6 * p - 6, [](std::span<const double> v, std::size_t q) { return cascade::t3(v, q, 0.7); }},
  };
  for (const auto& c : cases) EXPECT_EQ(first_value(c.batch(x, p)), c.first) << c.name;
  // Each stage: the values taken and their sum while it seeds, then p and
  // its value.
  const double pf = static_cast<double>(p);
  EXPECT_TRUE(same_bits(*cascade::dema_with_state(std::span(x).first(0), p).state, {0, 0, 0, 0}));
  // 2p - 1 = 9 rows is the shortest prefix on which the second stage has a value, at row 8.
  const auto e = chained_emas(pelmo::core::RowVec<double>(x.begin(), x.begin() + 2 * p - 1), p, 2);
  double sum = 0;
  // Adds the first stage's values at rows 4 to 7, four of the five the second stage needs. The
  // state after eight rows must therefore still hold a count of 4 and this raw sum, not a mean.
  for (std::size_t i = p - 1; i < 2 * p - 2; ++i) sum += e[0][i];
  EXPECT_TRUE(same_bits(*cascade::dema_with_state(std::span(x).first(2 * p - 2), p).state,
                        {pf, e[0][2 * p - 3], pf - 1, sum}));
  // The ninth row completes the second seed: its count becomes 5 and its slot changes from the sum
  // to the average.
  EXPECT_TRUE(same_bits(*cascade::dema_with_state(std::span(x).first(2 * p - 1), p).state,
                        {pf, e[0].back(), pf, e[1].back()}));
  // The third stage seeds with the mean of the second stage's first p values.
  const auto e3 = chained_emas(pelmo::core::RowVec<double>(x.begin(), x.begin() + 3 * p - 2), p, 3);
  sum = 0;
  for (std::size_t i = 2 * p - 2; i < 3 * p - 2; ++i) sum += e3[1][i];
  // Slot 5 is the third stage's value, after two slots for each earlier stage. Thirteen rows give
  // it exactly the second stage's values at rows 8 to 12.
  EXPECT_TRUE(same_bits((*cascade::tema_with_state(std::span(x).first(3 * p - 2), p).state)[5], sum / pf));
  EXPECT_EQ(cascade::t3_with_state(x, p, 0.7).state->size(), 12u);
  EXPECT_TRUE(same_bits(cascade::dema(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
}

TEST(Cascade, StateAfterAnyRowContinuesWithTheBatchsBits) {
  auto inputs = resume_inputs(walk(70), 50);
  inputs.push_back(with_two_nans(walk(70), 40));
  inputs.push_back(with_leading_nans(walk(70), 30));  // starts late
  inputs.push_back(with_nan_at(walk(70), 4));          // missing inside the seeds
  auto inf = walk(70);
  // Row 45 comes after every stage has seeded, even for t3 at period 6, whose first value is at
  // row 30. The infinity therefore meets running averages and not seed sums.
  inf[45] = kInf;
  inputs.push_back(inf);
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 2u, 6u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      const auto head = [&](std::size_t n) { return std::span<const double>(x).first(n); };
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return cascade::dema_with_state(head(n), p); },
          [&](std::size_t s, const St& st) { return cascade::dema_resume(x, p, s, st); },
          [&](std::size_t i, std::span<double> st) { return cascade::dema_step_in_place(x, p, i, st); });
      expect_state_after_any_row(
          x.size(), [&](std::size_t n) { return cascade::tema_with_state(head(n), p); },
          [&](std::size_t s, const St& st) { return cascade::tema_resume(x, p, s, st); },
          [&](std::size_t i, std::span<double> st) { return cascade::tema_step_in_place(x, p, i, st); });
      // The factor is passed again to every resume and step, and must be the one the state was
      // built with.
      for (double v : {0.0, 0.7}) {
        expect_state_after_any_row(
            x.size(), [&](std::size_t n) { return cascade::t3_with_state(head(n), p, v); },
            [&](std::size_t s, const St& st) { return cascade::t3_resume(x, p, v, s, st); },
            [&](std::size_t i, std::span<double> st) { return cascade::t3_step_in_place(x, p, v, i, st); });
      }
    }
  }
}

// Periods laid end to end stepped in one pass, once every stage of each has
// seeded: each as its own step steps it, the picked one's value returned;
// where one has not (or the states do not fit), nothing stepped.
TEST(Cascade, SeededPeriodsStepTogetherAsEachAlone) {
  auto inf = walk(60);
  inf[50] = kInf;
  using Each = std::function<std::optional<double>(double, std::size_t, std::size_t, std::size_t, std::span<double>)>;
  using One = std::function<std::optional<double>(std::span<const double>, std::size_t, std::size_t, std::span<double>)>;
  using With = std::function<St(std::span<const double>, std::size_t)>;
  struct Kind {
    const char* name;
    Each each;
    One one;
    With with;
  };
  const Kind kinds[] = {
      {"dema", cascade::dema_seeded_each, cascade::dema_step_in_place,
       [](std::span<const double> x, std::size_t p) { return *cascade::dema_with_state(x, p).state; }},
      {"tema", cascade::tema_seeded_each, cascade::tema_step_in_place,
       [](std::span<const double> x, std::size_t p) { return *cascade::tema_with_state(x, p).state; }},
      {"t3", [](double v, std::size_t lo, std::size_t hi, std::size_t pick,
                std::span<double> st) { return cascade::t3_seeded_each(v, 0.7, lo, hi, pick, st); },
       [](std::span<const double> x, std::size_t p, std::size_t i, std::span<double> st) {
         return cascade::t3_step_in_place(x, p, 0.7, i, st);
       },
       [](std::span<const double> x, std::size_t p) { return *cascade::t3_with_state(x, p, 0.7).state; }},
  };
  for (const Kind& k : kinds) {
    for (const auto& x : {walk(60), inf}) {
      SCOPED_TRACE(k.name);
      const std::size_t lo = 1, hi = 6;
      // Builds the reference buffer from the batch: the states after n rows, one block per period
      // in ascending order, so period q starts at (q - lo) * len.
      const auto states_at = [&](std::size_t n) {
        St all;
        for (std::size_t q = lo; q <= hi; ++q) {
          const St st = k.with(std::span(x).first(n), q);
          all.insert(all.end(), st.begin(), st.end());
        }
        return all;
      };
      // Even a state of no rows has its full length, so the block size can be measured here: 4 for
      // dema, 6 for tema, 12 for t3.
      const std::size_t len = states_at(0).size() / (hi - lo + 1);
      for (std::size_t i = 0; i < x.size(); ++i) {
        St together = states_at(i), alone = together;
        std::optional<double> want;
        for (std::size_t q = lo; q <= hi; ++q) {
          const auto v = k.one(x, q, i, std::span(alone).subspan((q - lo) * len, len));
          // Period 4 is also the pick handed to the joint step below; the two must change
          // together.
          if (q == 4) want = v;
        }
        // Even slots hold the counts, and a stage has seeded once its count equals its period. One
        // unfinished stage in one period is enough to refuse the whole buffer. On complete input,
        // period 6 is the last to finish, so dema is first accepted at row 11 and t3 at row 31.
        const auto seeded = [&](const St& all) {
          for (std::size_t q = lo; q <= hi; ++q)
            for (std::size_t s = 0; s < len; s += 2)
              if (all[(q - lo) * len + s] != static_cast<double>(q)) return false;
          return true;
        };
        const auto got = k.each(x[i], lo, hi, 4, together);
        EXPECT_EQ(got.has_value(), seeded(states_at(i))) << i;
        if (!got) {
          // A refusal must come before any write: a buffer stepped for only some periods could not
          // be told from a good one.
          EXPECT_TRUE(same_bits(together, states_at(i))) << i;
          continue;
        }
        EXPECT_TRUE(same_bits(*got, *want)) << i;
        EXPECT_TRUE(same_bits(together, alone)) << i;
      }
      St st = states_at(x.size());
      EXPECT_TRUE(k.each(x.back(), lo, hi, 6, st).has_value());
      // The buffer holds six blocks, so a range of seven periods does not fit it. The next two
      // calls try a pick outside the range and a range starting at period 0.
      EXPECT_FALSE(k.each(x.back(), lo, hi + 1, 6, st).has_value());
      EXPECT_FALSE(k.each(x.back(), lo, hi, 7, st).has_value());
      EXPECT_FALSE(k.each(x.back(), 0, hi, 6, st).has_value());
    }
  }
}

TEST(Cascade, StatesItCannotReadGiveNone) {
  const auto x = walk(10);
  // For period 3: two seeded stages with value 100, and a third that has taken one value, with sum
  // 100.
  const St ok = {3, 100, 3, 100, 1, 100};
  EXPECT_TRUE(cascade::tema_resume(x, 3, 4, ok).has_value());
  // In turn: one stage too few, a count above the period, a fractional count, a NaN count and a
  // negative count.
  const St bad[] = {{3, 100, 3, 100}, {4, 100, 3, 100, 1, 100}, {3, 100, 3, 100, 1.5, 100},
                    {kNaN, 100, 3, 100, 1, 100}, {3, 100, 3, 100, -1, 100}};
  for (const St& st : bad) {
    EXPECT_FALSE(cascade::tema_resume(x, 3, 4, st).has_value());
    St own = st;
    EXPECT_FALSE(cascade::tema_step_in_place(x, 3, 4, own).has_value());
  }
  EXPECT_FALSE(cascade::tema_resume(x, 3, x.size() + 1, ok).has_value());
  St own = ok;
  // A step reads its row, so the row count itself is refused here, while resuming from there is
  // valid and yields no values and an unchanged state.
  EXPECT_FALSE(cascade::tema_step_in_place(x, 3, x.size(), own).has_value());
  const auto r = cascade::tema_resume(x, 3, x.size(), ok);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->values.empty());
  EXPECT_TRUE(same_bits(r->state, ok));
}

TEST(Trima, AverageOfAverages) {
  const pelmo::core::RowVec<double> ints = {3, 1, 4, 1, 5, 9, 2, 6};
  EXPECT_TRUE(same_bits(cascade::trima(ints, 1), ints));
  EXPECT_TRUE(same_bits(cascade::trima(pelmo::core::RowVec<double>{kNaN, 2, 4}, 1), {kNaN, 2, 4}));
  const auto x = walk(90);
  struct Case {
    std::size_t p, inner, outer;
  };
  // The windows are (p + 1) / 2 and p / 2 + 1 in whole-number division, and always add up to p +
  // 1, which puts the first value at row p - 1. For p = 4, windows 2 and 3 weight the rows 1, 2,
  // 2, 1 over 6.
  const Case cases[] = {{4, 2, 3}, {5, 3, 3}, {10, 5, 6}, {11, 6, 6}};
  for (const auto& c : cases) {
    const auto inner = k::sma(x, c.inner);
    const auto got = cascade::trima(x, c.p);
    EXPECT_EQ(first_value(got), c.p - 1);
    for (std::size_t i = c.p - 1; i < x.size(); ++i) {
      double s = 0;
      // At the first row checked, this starts exactly at the inner average's first value: for p =
      // 4, rows 1 to 3.
      for (std::size_t j = i + 1 - c.outer; j <= i; ++j) s += inner[j];
      EXPECT_NEAR(got[i], s / c.outer, 1e-9 * std::fabs(got[i])) << "p=" << c.p << " row " << i;
    }
  }
  const auto one = cascade::trima(std::span(x).first(7), 7);
  EXPECT_EQ(first_value(one), 6u);
  EXPECT_TRUE(same_bits(cascade::trima(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
  pelmo::core::RowVec<double> lead = {kNaN, kNaN};
  lead.insert(lead.end(), x.begin(), x.end());
  // Leading NaN rows may only delay the result: past the two added rows, the bits must match the
  // series without them.
  EXPECT_TRUE(same_bits(tail(cascade::trima(lead, 6), 2), cascade::trima(x, 6)));
}
