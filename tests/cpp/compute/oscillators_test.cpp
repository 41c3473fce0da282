#include "compute/indicators/oscillators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"
#include "indicator_test_util.h"
#include "state_test_util.h"

namespace osc = pelmo::compute::indicators::oscillators;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

Vec ramp(std::size_t n, double from, double step) {
  Vec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<double>(i);
  return v;
}

// CMO as the composition of its parts: changes, gains and losses with NaN
// where the change is missing, each smoothed by the Wilder kernel.
Vec composed_cmo(const Vec& x, std::size_t n) {
  Vec g(x.size(), kNaN), l(x.size(), kNaN), out(x.size(), kNaN);
  for (std::size_t i = 1; i < x.size(); ++i) {
    const double d = x[i] - x[i - 1];
    if (std::isnan(d)) continue;
    g[i] = std::max(d, 0.0);
    l[i] = std::max(-d, 0.0);
  }
  const Vec G = k::wilder(g, n), L = k::wilder(l, n);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(G[i]) || std::isnan(L[i])) continue;
    out[i] = G[i] + L[i] <= 1e-19 * std::fabs(x[i]) ? 0.0 : (G[i] - L[i]) * 100.0 / (G[i] + L[i]);
  }
  return out;
}

Vec head(const Vec& v, std::size_t k) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)); }

}  // namespace

// ---- RSI ---------------------------------------------------------------------

TEST(Rsi, HandValuesAndFixedReadings) {
  // Changes +1, +1, -1: seed averages (1, 0) read 100, then (0.5, 0.5) read 50.
  const Vec r = osc::rsi(Vec{1, 2, 3, 2}, 2);
  EXPECT_TRUE(same_bits(r, Vec{kNaN, kNaN, 100.0, 50.0}, true));
  const Vec flat(30, 4.25), fall = ramp(30, 100, -0.5);
  const Vec rf = osc::rsi(flat, 14), rd = osc::rsi(fall, 14);
  for (std::size_t i = 0; i < 30; ++i) {
    if (i < 14) {
      EXPECT_TRUE(std::isnan(rf[i]) && std::isnan(rd[i])) << i;
    } else {
      EXPECT_EQ(rf[i], 100.0) << i;  // a flat stretch reads 100
      EXPECT_EQ(rd[i], 0.0) << i;
    }
  }
}

TEST(Rsi, LengthsAndPeriods) {
  const Vec x = walk(15);
  EXPECT_EQ(first_value(osc::rsi(head(x, 14), 14)), 14u);
  const Vec r = osc::rsi(x, 14);
  EXPECT_EQ(first_value(r), 14u);
  for (std::size_t n : {std::size_t{0}, kMax, kMax - 1}) EXPECT_EQ(first_value(osc::rsi(x, n)), x.size()) << n;
  EXPECT_TRUE(osc::rsi(Vec{}, 3).empty());
}

TEST(Rsi, MissingValuesPoisonTheRest) {
  const Vec x = walk(60);
  const Vec base = osc::rsi(x, 5);
  const Vec mid = osc::rsi(with_nan_at(x, 30), 5);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_TRUE(same_bits(mid[i], base[i])) << i;
  for (std::size_t i = 30; i < 60; ++i) EXPECT_TRUE(std::isnan(mid[i])) << i;
  EXPECT_EQ(first_value(osc::rsi(with_leading_nans(x, 3), 5)), 60u);
}

// ---- CMO ---------------------------------------------------------------------

TEST(Cmo, EqualsTheComposedKernels) {
  const Vec x = walk(120, 5);
  Vec holes = with_leading_nans(x, 4);
  holes[7] = kNaN;    // inside the seed: skipped
  holes[60] = kNaN;   // after the seed: NaN from its first change on
  for (const Vec& v : {x, holes})
    for (std::size_t n : {1u, 3u, 14u, 200u}) EXPECT_TRUE(same_bits(osc::cmo(v, n), composed_cmo(v, n))) << n;
  const Vec c = osc::cmo(holes, 14);
  // Changes at bars 5, 6 and 9 on are present (bars 7, 8 read the hole): the
  // 14th present change is the 12th from bar 9, bar 20.
  EXPECT_EQ(first_value(c), 20u);
  EXPECT_TRUE(std::isnan(c[60]) && std::isnan(c[119]));
}

TEST(Cmo, FixedReadings) {
  const Vec flat = osc::cmo(Vec(20, 3.0), 5), fall = osc::cmo(ramp(20, 50, -1), 5);
  for (std::size_t i = 5; i < 20; ++i) {
    EXPECT_EQ(flat[i], 0.0) << i;
    EXPECT_EQ(fall[i], -100.0) << i;
  }
  EXPECT_EQ(first_value(osc::cmo(walk(14), 14)), 14u);
  EXPECT_EQ(first_value(osc::cmo(walk(15), 14)), 14u);
  EXPECT_EQ(first_value(osc::cmo(walk(15), kMax)), 15u);
}

TEST(Cmo, StateFormsFollowTheBatchOverMissingValues) {
  // A missing value while the averages seed is passed over; after the seed it
  // makes every later value NaN, in the batch and in the continuation alike.
  for (std::size_t hole : {0u, 2u, 25u}) {
    SCOPED_TRACE(hole);
    Vec x = walk(40, 2);
    x[hole] = kNaN;
    expect_state_after_any_row(
        x.size(), [&](std::size_t kk) { return osc::cmo_with_full_state(head(x, kk), 5); },
        [&](std::size_t kk, const Vec& st) { return osc::cmo_resume_full(x, 5, kk, st); },
        [&](std::size_t i, std::span<double> st) { return osc::cmo_step_full(x, 5, i, st); });
  }
  Vec x = walk(40, 2);
  x[25] = kNaN;
  const Vec st = *osc::cmo_with_full_state(head(x, 30), 5).state;
  EXPECT_TRUE(std::isnan(st[1]) && std::isnan(st[2]));
}

// ---- The unit of the prices ------------------------------------------------------

TEST(PriceUnit, RsiAndCmoZeroTestsFollowTheUnit) {
  // A walk, then 700 rows held flat, at several units of the prices: the
  // averages decay over the flat stretch until they count as none, and the
  // RSI then reads 100 and the CMO 0, from the same row at every unit. A
  // constant series reads so from its first value at every unit.
  const std::size_t n = 14, walked = 100, len = walked + 700;
  const auto priced = [&](double k) {
    Vec x = walk(walked, 12);
    x.resize(len, x[walked - 1]);
    for (double& v : x) v *= k;
    return x;
  };
  struct Line {
    const char* name;
    Vec (*batch)(std::span<const double>, std::size_t);
    pelmo::compute::BatchState (*with_state)(std::span<const double>, std::size_t);
    std::optional<pelmo::compute::ResumeResult> (*resume)(std::span<const double>, std::size_t, std::size_t,
                                                         std::span<const double>);
    double flat;
  };
  const Line lines[] = {
      {"rsi", osc::rsi,
       [](std::span<const double> x, std::size_t p) { return osc::rsi_with_full_state(x, p); },
       [](std::span<const double> x, std::size_t p, std::size_t s, std::span<const double> st) {
         return osc::rsi_resume_full(x, p, s, st);
       },
       100.0},
      {"cmo", osc::cmo, osc::cmo_with_full_state, osc::cmo_resume_full, 0.0},
  };
  const Vec base = priced(1.0);
  for (const Line& line : lines) {
    const Vec want = line.batch(base, n);
    ASSERT_NE(want[walked + 50], line.flat) << line.name;  // the stretch first holds the last reading
    ASSERT_EQ(want[len - 1], line.flat) << line.name;      // until the moves have decayed away
    for (double k : {1e-12, 1e-8, 1e-4, 1e4, 1e8}) {
      SCOPED_TRACE(std::string(line.name) + " at unit " + std::to_string(k));
      const Vec x = priced(k), got = line.batch(x, n);
      for (std::size_t i = 0; i < len; ++i)
        ASSERT_TRUE(std::fabs(got[i] - want[i]) <= 1e-9 * 100.0 || (std::isnan(got[i]) && std::isnan(want[i])))
            << "row " << i << ": " << got[i] << " vs " << want[i];
      const auto final_at = [&](std::size_t kk) { return line.with_state(head(x, kk), n).state; };
      expect_resume_matches_batch(got, {n + 1, walked + 50, len - 100, len - 1}, final_at,
                                  [&](std::size_t kk, const Vec& st) { return line.resume(x, n, kk, st); });
      const Vec flat = line.batch(Vec(40, 42.0 * k), n);
      for (std::size_t i = n; i < 40; ++i) ASSERT_EQ(flat[i], line.flat) << "flat row " << i;
    }
  }
  // The one-row forms step over the stretch as the batch does.
  const Vec x = priced(1e-12), r = osc::rsi(x, n), c = osc::cmo(x, n);
  for (std::size_t i = walked; i < len; i += 37) {
    Vec rs = *osc::rsi_with_full_state(head(x, i), n).state;
    EXPECT_TRUE(same_bits(*osc::rsi_step_full(x, n, i, rs), r[i])) << i;
    Vec st = *osc::cmo_with_full_state(head(x, i), n).state;
    EXPECT_TRUE(same_bits(*osc::cmo_step_full(x, n, i, st), c[i])) << i;
  }
}

TEST(PriceUnit, RawStochasticValueOfFlatAndNarrowWindows) {
  // A flat window reads 0 at every unit; a window whose range is tiny in
  // absolute terms but a range all the same reads the close's place in it.
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    const Vec flat(6, 3.0 * k);
    EXPECT_TRUE(same_bits(osc::rsv(flat, flat, flat, 3), Vec{0, 0, 0, 0, 0, 0}));
    const Vec h{2 * k, 3 * k, 4 * k, 5 * k}, l{1 * k, 2 * k, 3 * k, 4 * k}, c{1.5 * k, 2.5 * k, 3.5 * k, 4.5 * k};
    const Vec r = osc::rsv(h, l, c, 2);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(r[i], 100.0 * (c[i] - l[i - 1]) / (h[i] - l[i - 1]), 1e-12) << i;
    EXPECT_NEAR(r[3], 75.0, 1e-9);
  }
}

// ---- Window extremes -----------------------------------------------------------

TEST(WindowOscillators, ExtremesAndMidLines) {
  const HighLow hl = high_low(50);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{50}, std::size_t{51}, kMax}) {
    SCOPED_TRACE(n);
    const Vec hh = osc::hhv(hl.high, n);
    EXPECT_TRUE(same_bits(hh, k::rolling_max(hl.high, n)));
    const Vec ll = k::rolling_min(hl.low, n);
    const Vec don = osc::donchian(hl.high, hl.low, n);
    EXPECT_TRUE(same_bits(don, osc::midprice(hl.high, hl.low, n)));
    const Vec mp = osc::midpoint(hl.high, n);
    const Vec lh = k::rolling_min(hl.high, n);
    for (std::size_t i = 0; i < 50; ++i) {
      EXPECT_TRUE(same_bits(don[i], (hh[i] + ll[i]) * 0.5) || (std::isnan(don[i]) && std::isnan(hh[i]))) << i;
      EXPECT_TRUE(same_bits(mp[i], (hh[i] + lh[i]) * 0.5) || (std::isnan(mp[i]) && std::isnan(hh[i]))) << i;
    }
  }
}

TEST(WindowOscillators, RawStochasticValue) {
  const HighLow hl = high_low(20);
  const Vec c = walk(20, 12);
  const Vec r = osc::rsv(hl.high, hl.low, c, 9);
  const Vec hh = k::rolling_max(hl.high, 9), ll = k::rolling_min(hl.low, 9);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(same_bits(r[i], 0.0)) << i;
  for (std::size_t i = 8; i < 20; ++i) EXPECT_TRUE(same_bits(r[i], ((c[i] - ll[i]) / (hh[i] - ll[i])) * 100.0)) << i;
  struct Case {
    Vec h, l, c;
    std::size_t n;
    Vec want;
  };
  const Case cases[] = {
      {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, 2, {0, 0, 0}},                  // flat window
      {{kNaN, kNaN, 4}, {kNaN, kNaN, 2}, {1, 1, 3}, 2, {0, 0, 50}},     // no present high or low
      {{4, 6, 6}, {2, 2, 2}, {3, kNaN, 4}, 2, {0, kNaN, 50}},           // missing close, range defined
      {{4, 6}, {2, 2}, {3, 4}, 3, {0, 0}},                              // period longer than the input
      {{4, 6}, {2, 2}, {3, 4}, 0, {0, 0}},
      {{2, 2 + 1e-11}, {2, 2}, {2, 2 + 1e-11}, 2, {0, 100}},            // a narrow range is a range
  };
  for (const Case& cs : cases) EXPECT_TRUE(same_bits(osc::rsv(cs.h, cs.l, cs.c, cs.n), cs.want, true));
}

// ---- Centre of gravity, rank correlation, pivots ---------------------------------

TEST(WindowOscillators, CentreOfGravity) {
  EXPECT_TRUE(same_bits(osc::cog(Vec{1, 2, 3}, 3), Vec{kNaN, kNaN, -10.0 / 6.0}, true));
  EXPECT_TRUE(std::isnan(osc::cog(Vec{1, -2, 1, 5}, 3)[2]));  // the window sums to 0
  // Against the definition: a walk, a series whose sums cancel (the exact
  // recomputation), and one with a missing value (every window from the definition).
  Vec cancel(60);
  for (std::size_t i = 0; i < 60; ++i) cancel[i] = (i % 2 ? 1e6 : -1e6) + (i % 5 == 0 ? 1e-4 : 0.0);
  const Vec inputs[] = {walk(80, 3), cancel, with_nan_at(walk(80, 4), 30)};
  for (const Vec& x : inputs)
    for (std::size_t n : {1u, 2u, 4u, 10u}) {
      const Vec got = osc::cog(x, n);
      for (std::size_t t = 0; t < x.size(); ++t) {
        if (t + 1 < n) {
          EXPECT_TRUE(std::isnan(got[t]));
          continue;
        }
        double w = 0, s = 0;
        for (std::size_t kk = 1; kk <= n; ++kk) w += double(kk) * x[t + 1 - kk], s += x[t + 1 - kk];
        const double want = s == 0.0 ? kNaN : -w / s;
        if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[t])) << t;
        else EXPECT_NEAR(got[t], want, 1e-9 * std::max(1.0, std::fabs(want))) << "n=" << n << " t=" << t;
      }
    }
  EXPECT_EQ(first_value(osc::cog(walk(5), 6)), 5u);
  EXPECT_EQ(first_value(osc::cog(walk(5), 0)), 5u);
}

TEST(WindowOscillators, RankCorrelation) {
  struct Case {
    Vec x;
    std::size_t n;
    double want;  // at the last bar
  };
  // Ranks 1, 2.5, 2.5, 4 against 1..4: P = 4.5 + 0 + 0 + 4.5... computed below.
  const double c4 = 2.5, q4 = 5.0;
  const double r4[] = {1, 2.5, 2.5, 4};
  double p4 = 0, rr4 = 0;
  for (int i = 0; i < 4; ++i) p4 += (r4[i] - c4) * (i + 1 - c4), rr4 += (r4[i] - c4) * (r4[i] - c4);
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 5, 100.0},
      {{5, 4, 3, 2, 1}, 5, -100.0},
      {{3, 3, 3, 3, 3}, 5, kNaN},
      {{1, 2, 2, 3}, 4, p4 / std::sqrt(rr4 * q4) * 100.0},
      {{0.0, -0.0, 1}, 3, 86.60254037844386},  // -0 and +0 are one value
  };
  for (const Case& cs : cases) {
    const Vec got = osc::rci(cs.x, cs.n);
    EXPECT_EQ(first_value(got), std::isnan(cs.want) ? cs.x.size() : cs.n - 1);
    if (std::isnan(cs.want)) EXPECT_TRUE(std::isnan(got.back()));
    else EXPECT_NEAR(got.back(), cs.want, 1e-12);
  }
  // Against ranks counted directly, below and above the insertion-sort size.
  Vec x = walk(120, 6);
  for (std::size_t i = 0; i < x.size(); i += 3) x[i] = std::round(x[i]);  // ties
  x[70] = kNaN;
  for (std::size_t n : {2u, 7u, 20u, 21u, 45u}) {
    const Vec got = osc::rci(x, n);
    const double c = (n + 1) * 0.5;
    double q = 0;
    for (std::size_t i = 1; i <= n; ++i) q += (i - c) * (i - c);
    for (std::size_t t = n - 1; t < x.size(); ++t) {
      const std::size_t f = t + 1 - n;
      if (t >= 70 && f <= 70) {
        EXPECT_TRUE(std::isnan(got[t]));
        continue;
      }
      double p = 0, r = 0;
      for (std::size_t i = 0; i < n; ++i) {
        double less = 0, equal = 0;
        for (std::size_t j = 0; j < n; ++j) less += x[f + j] < x[f + i], equal += x[f + j] == x[f + i];
        const double rank = less + (equal + 1) / 2.0;
        p += (rank - c) * (i + 1 - c), r += (rank - c) * (rank - c);
      }
      EXPECT_NEAR(got[t], p / std::sqrt(r * q) * 100.0, 1e-9) << "n=" << n << " t=" << t;
    }
  }
  EXPECT_EQ(first_value(osc::rci(x, 1)), x.size());
  EXPECT_EQ(first_value(osc::rci(x, kMax)), x.size());
}

TEST(WindowOscillators, Pivots) {
  struct Case {
    Vec x;
    std::size_t left, right;
    bool high;
    Vec want;
  };
  const Case cases[] = {
      {{1, 2, 5, 2, 1}, 2, 2, true, {kNaN, kNaN, kNaN, kNaN, 5}},
      {{1, 2, 5, 5, 1, 0}, 2, 2, true, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},  // plateau
      {{1, kNaN, 5, 2, 1}, 2, 2, true, {kNaN, kNaN, kNaN, kNaN, kNaN}},       // missing neighbour
      {{5, 4, 1, 4, 5, 0}, 1, 2, false, {kNaN, kNaN, kNaN, kNaN, 1, kNaN}},
      {{3, 1, 2}, 0, 1, true, {kNaN, 3, kNaN}},
      {{3, kNaN, 2}, 0, 0, true, {3, kNaN, 2}},                               // every value its own pivot
      {{1, 2, 3}, 2, 1, true, {kNaN, kNaN, kNaN}},                            // left + right >= length
      {{1, 2, 3}, kMax, 1, true, {kNaN, kNaN, kNaN}},
      {{1, 2, 3}, 1, kMax, false, {kNaN, kNaN, kNaN}},
  };
  for (const Case& cs : cases) EXPECT_TRUE(same_bits(osc::pivot(cs.x, cs.left, cs.right, cs.high), cs.want, true));
}
