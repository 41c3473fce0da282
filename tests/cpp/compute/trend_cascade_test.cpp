#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"

namespace cascade = pelmo::compute::indicators::cascade;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;

namespace {

// Stage k of a cascade is the seeded EMA of stage k-1's values.
std::vector<pelmo::core::RowVec<double>> chained_emas(const pelmo::core::RowVec<double>& x, std::size_t p, std::size_t stages) {
  std::vector<pelmo::core::RowVec<double>> e;
  const pelmo::core::RowVec<double>* in = &x;
  for (std::size_t s = 0; s < stages; ++s) {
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
      const double v = 0.7;
      // The expanded coefficients, written independently of the code's factoring.
      const double c1 = -v * v * v, c2 = 3 * v * v + 3 * v * v * v, c3 = -6 * v * v - 3 * v - 3 * v * v * v,
                   c4 = 1 + 3 * v + 3 * v * v + v * v * v;
      for (std::size_t i = 0; i < x.size(); ++i) {
        d[i] = 2 * e[0][i] - e[1][i];
        t[i] = (3 * e[0][i] - 3 * e[1][i]) + e[2][i];
        t3[i] = c1 * e[5][i] + c2 * e[4][i] + c3 * e[3][i] + c4 * e[2][i];
        t3_0[i] = std::isnan(e[5][i]) ? kNaN : e[2][i];
      }
      EXPECT_TRUE(same_bits(cascade::dema(x, p), d, true));
      EXPECT_TRUE(same_bits(cascade::tema(x, p), t, true));
      EXPECT_TRUE(same_bits(cascade::t3(x, p, 0.0), t3_0, true));
      const auto got = cascade::t3(x, p, v);
      ASSERT_EQ(first_value(got), first_value(t3));
      for (std::size_t i = first_value(t3); i < x.size(); ++i) {
        if (std::isnan(t3[i])) EXPECT_TRUE(std::isnan(got[i]));
        else EXPECT_NEAR(got[i], t3[i], 1e-9 * std::fabs(t3[i])) << i;
      }
    }
  }
}

TEST(Cascade, FirstValuesAndFinalStatesAtTheBoundary) {
  const auto x = walk(60);
  const std::size_t p = 5;
  struct Case {
    const char* name;
    std::size_t first;  // first valued row on a complete input
    pelmo::core::RowVec<double> (*batch)(std::span<const double>, std::size_t);
  };
  const Case cases[] = {
      {"dema", 2 * p - 2, [](std::span<const double> v, std::size_t q) { return cascade::dema(v, q); }},
      {"tema", 3 * p - 3, [](std::span<const double> v, std::size_t q) { return cascade::tema(v, q); }},
      {"t3", 6 * p - 6, [](std::span<const double> v, std::size_t q) { return cascade::t3(v, q, 0.7); }},
  };
  for (const auto& c : cases) EXPECT_EQ(first_value(c.batch(x, p)), c.first) << c.name;
  EXPECT_FALSE(cascade::dema_final_state(std::span(x).first(2 * p - 2), p).has_value());
  const auto ds = cascade::dema_final_state(std::span(x).first(2 * p - 1), p);
  ASSERT_TRUE(ds.has_value());
  const auto e = chained_emas(pelmo::core::RowVec<double>(x.begin(), x.begin() + 2 * p - 1), p, 2);
  EXPECT_TRUE(same_bits(*ds, {e[0].back(), e[1].back()}));
  EXPECT_FALSE(cascade::tema_final_state(std::span(x).first(3 * p - 3), p).has_value());
  EXPECT_TRUE(cascade::tema_final_state(std::span(x).first(3 * p - 2), p).has_value());
  EXPECT_FALSE(cascade::t3_final_state(std::span(x).first(6 * p - 6), p).has_value());
  EXPECT_TRUE(cascade::t3_final_state(std::span(x).first(6 * p - 5), p).has_value());
  EXPECT_FALSE(cascade::t3_final_state(x, 0).has_value());
  EXPECT_TRUE(same_bits(cascade::dema(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
}

TEST(Cascade, ResumeAndOneBarContinueBatchBitForBit) {
  auto inputs = resume_inputs(walk(140), 100);
  inputs.push_back(with_two_nans(walk(140), 90));
  for (const auto& x : inputs) {
    for (std::size_t p : {1u, 2u, 6u}) {
      SCOPED_TRACE("p=" + std::to_string(p));
      using St = pelmo::core::RowVec<double>;
      const auto d = cascade::dema(x, p);
      expect_resume_matches_batch(
          d, cut_points(first_value(d), x.size()),
          [&](std::size_t n) { return cascade::dema_final_state(std::span(x).first(n), p); },
          [&](std::size_t s, const St& st) { return std::optional(cascade::dema_resume(x, p, s, st)); });
      expect_steps_match_batch(
          d, cut_points(first_value(d), x.size()),
          [&](std::size_t n) { return cascade::dema_final_state(std::span(x).first(n), p); },
          [&](std::size_t i, std::span<double> st) { return cascade::dema_step_in_place(x, p, i, st); });
      const auto t = cascade::tema(x, p);
      const auto tfin = [&](std::size_t n) { return k::ema_cascade_final(std::span(x).first(n), p); };
      expect_resume_matches_batch(t, cut_points(first_value(t), x.size()), tfin, [&](std::size_t s, const St& st) {
        return std::optional(cascade::tema_resume(x, p, s, st));
      });
      expect_one_bar_matches_batch(t, cut_points(first_value(t), x.size()), tfin, [&](std::size_t i, const St& st) {
        return cascade::tema_resume_one(x, p, i, st);
      });
      expect_steps_match_batch(t, cut_points(first_value(t), x.size()), tfin, [&](std::size_t i, std::span<double> st) {
        return cascade::tema_step_in_place(x, p, i, st);
      });
      for (double v : {0.0, 0.7}) {
        const auto t3 = cascade::t3(x, p, v);
        const auto fin = [&](std::size_t n) { return cascade::t3_final_state(std::span(x).first(n), p); };
        expect_resume_matches_batch(t3, cut_points(first_value(t3), x.size()), fin,
                                    [&](std::size_t s, const St& st) {
                                      return std::optional(cascade::t3_resume(x, p, v, s, st));
                                    });
        expect_one_bar_matches_batch(t3, cut_points(first_value(t3), x.size()), fin,
                                     [&](std::size_t i, const St& st) {
                                       return cascade::t3_resume_one(x, p, v, i, st);
                                     });
        expect_steps_match_batch(t3, cut_points(first_value(t3), x.size()), fin,
                                 [&](std::size_t i, std::span<double> st) {
                                   return cascade::t3_step_in_place(x, p, v, i, st);
                                 });
      }
    }
  }
}

TEST(Cascade, TwoDifferentNansInOneStepAgreeAcrossForms) {
  // The batch and the one-bar form meet the two NaNs in the same step at row 91.
  const auto x = with_two_nans(walk(140), 90);
  const std::vector<std::size_t> rows = {91, 92};
  using St = pelmo::core::RowVec<double>;
  for (std::size_t p : {1u, 6u}) {
    SCOPED_TRACE("p=" + std::to_string(p));
    const auto tfin = [&](std::size_t n) { return k::ema_cascade_final(std::span(x).first(n), p); };
    expect_one_bar_matches_batch(cascade::tema(x, p), rows, tfin, [&](std::size_t i, const St& st) {
      return cascade::tema_resume_one(x, p, i, st);
    });
    const auto fin = [&](std::size_t n) { return cascade::t3_final_state(std::span(x).first(n), p); };
    expect_one_bar_matches_batch(cascade::t3(x, p, 0.7), rows, fin, [&](std::size_t i, const St& st) {
      return cascade::t3_resume_one(x, p, 0.7, i, st);
    });
  }
}

TEST(Cascade, OneBarArguments) {
  const auto x = walk(10);
  const pelmo::core::RowVec<double> st3 = {100, 100, 100}, st6(6, 100.0);
  EXPECT_TRUE(cascade::tema_resume_one(x, 3, 0, st3).has_value());
  EXPECT_TRUE(cascade::t3_resume_one(x, 3, 0.7, 0, st6).has_value());
  EXPECT_FALSE(cascade::tema_resume_one(x, 3, 0, {1, 2}).has_value());
  EXPECT_FALSE(cascade::t3_resume_one(x, 3, 0.7, 0, {1, 2, 3, 4, 5}).has_value());
  EXPECT_FALSE(cascade::tema_resume_one(x, 3, x.size(), st3).has_value());
  const auto r = cascade::t3_resume(x, 3, 0.7, x.size(), st6);
  EXPECT_TRUE(r.values.empty());
  EXPECT_TRUE(same_bits(r.state, st6));
}

TEST(Trima, AverageOfAverages) {
  const pelmo::core::RowVec<double> ints = {3, 1, 4, 1, 5, 9, 2, 6};
  EXPECT_TRUE(same_bits(cascade::trima(ints, 1), ints));
  EXPECT_TRUE(same_bits(cascade::trima(pelmo::core::RowVec<double>{kNaN, 2, 4}, 1), {kNaN, 2, 4}));
  const auto x = walk(90);
  struct Case {
    std::size_t p, inner, outer;
  };
  const Case cases[] = {{4, 2, 3}, {5, 3, 3}, {10, 5, 6}, {11, 6, 6}};
  for (const auto& c : cases) {
    const auto inner = k::sma(x, c.inner);
    const auto got = cascade::trima(x, c.p);
    EXPECT_EQ(first_value(got), c.p - 1);
    for (std::size_t i = c.p - 1; i < x.size(); ++i) {
      double s = 0;
      for (std::size_t j = i + 1 - c.outer; j <= i; ++j) s += inner[j];
      EXPECT_NEAR(got[i], s / c.outer, 1e-9 * std::fabs(got[i])) << "p=" << c.p << " row " << i;
    }
  }
  const auto one = cascade::trima(std::span(x).first(7), 7);
  EXPECT_EQ(first_value(one), 6u);
  EXPECT_TRUE(same_bits(cascade::trima(x, 0), pelmo::core::RowVec<double>(x.size(), kNaN)));
  pelmo::core::RowVec<double> lead = {kNaN, kNaN};
  lead.insert(lead.end(), x.begin(), x.end());
  EXPECT_TRUE(same_bits(tail(cascade::trima(lead, 6), 2), cascade::trima(x, 6)));
}
