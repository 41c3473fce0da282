#include "compute/indicators/momentum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "indicator_test_util.h"
#include "state_test_util.h"

namespace mo = pelmo::compute::indicators::momentum;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

Vec head(const Vec& v, std::size_t k) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)); }

// Small integers with missing values sprinkled in: many ties.
Vec ties(std::size_t n, std::uint64_t seed, double nan_share = 0.1) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> v(0, 6);
  std::uniform_real_distribution<double> u(0, 1);
  Vec x(n);
  for (auto& e : x) e = u(rng) < nan_share ? kNaN : v(rng);
  return x;
}

// The carried extreme exactly as described: rescan from the oldest bar when
// the kept bar has left the window (strict or non-strict replacement),
// otherwise compare the newest bar with >= (<=). Returns (value, position).
struct Naive {
  std::vector<double> value;
  std::vector<std::size_t> pos;
};
Naive naive_extreme(const Vec& x, std::size_t w, bool max, bool scan_ties_latest) {
  Naive r{std::vector<double>(x.size(), kNaN), std::vector<std::size_t>(x.size(), 0)};
  const auto better = [&](double cand, double kept, bool or_equal) {
    return max ? (or_equal ? cand >= kept : cand > kept) : (or_equal ? cand <= kept : cand < kept);
  };
  bool fresh = true;
  std::size_t p = 0;
  double v = kNaN;
  for (std::size_t i = w - 1; i < x.size(); ++i) {
    const std::size_t s = i + 1 - w;
    if (fresh || p < s) {
      fresh = false;
      p = s, v = x[s];
      for (std::size_t j = s + 1; j <= i; ++j)
        if (better(x[j], v, scan_ties_latest)) p = j, v = x[j];
    } else if (better(x[i], v, true)) {
      p = i, v = x[i];
    }
    r.value[i] = v, r.pos[i] = p;
  }
  return r;
}

// TRIX written out from its description: the cascade into T, then roc(T, 1).
Vec naive_trix(const Vec& x, std::size_t n) {
  const std::size_t len = x.size();
  Vec T(len, kNaN), out(len, kNaN);
  std::size_t b = 0;
  while (b < len && std::isnan(x[b])) ++b;
  if (n == 0 || b + 3 * n - 3 >= len) return out;
  const double alpha = 2.0 / (double(n) + 1.0);
  double y[3] = {0, 0, 0}, sum[3] = {0, 0, 0};
  std::size_t cnt[3] = {0, 0, 0};
  bool seeded[3] = {false, false, false};
  const std::size_t e = b + 3 * n - 3;
  for (std::size_t i = 0; i <= e; ++i) {
    double in = x[i];
    for (int s = 0; s < 3; ++s) {
      if (seeded[s]) {
        in = y[s] = std::fma(alpha, in - y[s], y[s]);
      } else if (!std::isnan(in)) {
        sum[s] += in;
        if (++cnt[s] == n) seeded[s] = true, y[s] = sum[s] / double(n);
        in = seeded[s] ? y[s] : kNaN;
      }
    }
  }
  T[e] = y[2];
  for (std::size_t i = e + 1; i < len; ++i) {
    y[0] = std::fma(alpha, x[i] - y[0], y[0]);
    y[1] = std::fma(alpha, y[0] - y[1], y[1]);
    y[2] = std::fma(alpha, y[1] - y[2], y[2]);
    T[i] = y[2];
  }
  for (std::size_t i = 1; i < len; ++i) out[i] = T[i - 1] == 0.0 ? 0.0 : (T[i] / T[i - 1] - 1.0) * 100.0;
  return out;
}

}  // namespace

TEST(Momentum, ShiftFamily) {
  const Vec x{1, 2, 0, 4, 5, 6};
  EXPECT_TRUE(same_bits(mo::roc(x, 3), Vec{kNaN, kNaN, kNaN, 300, 150, 0}, true));
  EXPECT_TRUE(same_bits(mo::mom(x, 2), Vec{kNaN, kNaN, -1, 2, 5, 2}, true));
  EXPECT_TRUE(same_bits(mo::rocp(x, 1), Vec{kNaN, 1, -1, 0, 0.25, 6.0 / 5.0 - 1.0}, true));
  EXPECT_TRUE(same_bits(mo::rocr100(x, 1), Vec{kNaN, 200, 0, 0, 125, 6.0 / 5.0 * 100.0}, true));
  const Vec z{-0.0, kNaN, 3, 4};
  EXPECT_TRUE(same_bits(mo::rocr(z, 2), Vec{kNaN, kNaN, 0, kNaN}, true));  // -0 base is zero, NaN base NaN
  EXPECT_TRUE(same_bits(mo::roc(x, 0), Vec(6, 0.0)));  // each value against itself
  for (std::size_t n : {std::size_t{6}, std::size_t{7}, kMax}) {
    EXPECT_EQ(first_value(mo::mom(x, n)), 6u);
    EXPECT_EQ(first_value(mo::rocr(x, n)), 6u);
  }
}

TEST(Momentum, TrixMatchesItsDescription) {
  const Vec x = walk(80, 4);
  Vec inside = x;
  inside[1] = kNaN;  // stage 3 is not seeded when the phase ends: it keeps 0
  inside[9] = kNaN;
  const Vec inputs[] = {x, with_leading_nans(x, 5), inside, with_nan_at(x, 50)};
  for (const Vec& v : inputs)
    for (std::size_t n : {1u, 2u, 3u, 9u}) EXPECT_TRUE(same_bits(mo::trix(v, n), naive_trix(v, n))) << n;
  EXPECT_EQ(first_value(mo::trix(head(x, 20), 3)), 7u);
  EXPECT_EQ(first_value(mo::trix(with_leading_nans(x, 5), 3)), 12u);
  // Leading missing values only shift the result.
  const Vec shifted = mo::trix(with_leading_nans(x, 5), 4);
  const Vec plain = mo::trix(Vec(x.begin() + 5, x.end()), 4);
  EXPECT_TRUE(same_bits(Vec(shifted.begin() + 5, shifted.end()), plain));
  for (std::size_t n : {std::size_t{0}, kMax, kMax / 3 + 1, std::size_t{28}}) {
    EXPECT_EQ(first_value(mo::trix(x, n)), 80u) << n;
    EXPECT_EQ(mo::trix_with_state(x, n).state->size(), mo::kTrixStateLen);
  }
}

TEST(Momentum, TrixStateAfterAnyBarContinuesWithTheBatchsBits) {
  const Vec x = walk(45, 6);
  Vec inside = x;
  inside[1] = kNaN;
  Vec inf = x;
  inf[30] = kInf;
  const Vec inputs[] = {x, with_leading_nans(x, 3), inside, with_nan_at(x, 30), with_leading_nans(x, 38), inf};
  for (const Vec& v : inputs)
    for (std::size_t n : {1u, 3u, 5u}) {
      SCOPED_TRACE(n);
      expect_state_after_any_row(
          v.size(), [&](std::size_t k) { return mo::trix_with_state(head(v, k), n); },
          [&](std::size_t k, const Vec& st) { return mo::trix_resume(v, n, k, st); },
          [&](std::size_t i, std::span<double> st) { return mo::trix_step_in_place(v, n, i, st); });
    }
  // The seeding phase: bars taken from the first present one, each stage's
  // count and sum; past it, every stage steps (an unseeded one from 0).
  EXPECT_TRUE(same_bits(*mo::trix_with_state(Vec{kNaN, 2, 4}, 2).state, {2, 2, 3, 1, 3, 0, 0}));
  EXPECT_TRUE(same_bits(*mo::trix_with_state(Vec{kNaN, 2, kNaN, 4, 6}, 2).state, {4, 2, 5, 2, 4, 2, 0}));
  // A zero third average reads 0 in the continuation as in the batch.
  const Vec zero{7, 3, 1, 3, 1, 3, -0.0};
  EXPECT_EQ(mo::trix_resume(x, 3, 5, zero)->values[0], 0.0);
  // States it cannot read, starts past the end.
  const Vec bad[] = {Vec{1.0, 2.0}, Vec{8, 3, 1, 3, 1, 3, 1}, Vec{1, 4, 1, 0, 0, 0, 0}, Vec{0.5, 0, 0, 0, 0, 0, 0}};
  for (const Vec& st : bad) EXPECT_FALSE(mo::trix_resume(x, 3, 5, st));
  EXPECT_FALSE(mo::trix_resume(x, 3, 46, zero));
  Vec own = zero;
  EXPECT_FALSE(mo::trix_step_in_place(x, 3, 45, own));
  const auto r = mo::trix_resume(x, 3, 45, zero);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->values.empty());
  EXPECT_TRUE(same_bits(r->state, zero));
}

TEST(Momentum, BalanceOfPowerCciImi) {
  EXPECT_TRUE(same_bits(mo::bop(Vec{1, 1, 1, 1}, Vec{2, 2, 3, kNaN}, Vec{2, 3, 1, 0}, Vec{2, 2, 2, 2}),
                        Vec{0, 0, 0.5, kNaN}, true));
  // CCI of a constant series is 0 from bar n - 1.
  const Vec flat(10, 7.0);
  EXPECT_TRUE(same_bits(mo::cci(flat, flat, flat, 4), Vec{kNaN, kNaN, kNaN, 0, 0, 0, 0, 0, 0, 0}, true));
  // Against the plain definition on a walk.
  const HighLow hl = high_low(60);
  const Vec c = walk(60, 3);
  const Vec got = mo::cci(hl.high, hl.low, c, 5);
  for (std::size_t i = 4; i < 60; ++i) {
    double mean = 0, md = 0;
    std::vector<double> tp;
    for (std::size_t j = i - 4; j <= i; ++j) tp.push_back((hl.high[j] + hl.low[j] + c[j]) / 3.0), mean += tp.back();
    mean /= 5.0;
    for (double t : tp) md += std::fabs(t - mean);
    EXPECT_NEAR(got[i], (tp.back() - mean) / (md / 5.0 * 0.015), 1e-9) << i;
  }
  EXPECT_TRUE(std::isnan(mo::cci(with_nan_at(hl.high, 10), hl.low, c, 5)[59]));
  EXPECT_EQ(first_value(mo::cci(hl.high, hl.low, c, kMax)), 60u);
  // IMI: flat window 0/0, up and down bars, missing input.
  EXPECT_TRUE(same_bits(mo::imi(Vec{1, 1, 1}, Vec{1, 1, 1}, 2), Vec{kNaN, kNaN, kNaN}, true));
  EXPECT_TRUE(same_bits(mo::imi(Vec{1, 3, 2, 2}, Vec{2, 2, 2, kNaN}, 2), Vec{kNaN, 50, 0, kNaN}, true));
}

TEST(Momentum, BalanceOfPowerAtEveryUnit) {
  // Bars: no range, high below low, an ordinary bar, a bar whose range is a
  // thousandth of its prices, a missing high. At every unit of the prices
  // the first two read 0, the last NaN, the others their formula (the narrow
  // range falls far below any fixed threshold at the small units).
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    const Vec o{3 * k, 3 * k, 1.25 * k, 1.99925 * k, k}, h{3 * k, 2 * k, 2 * k, 2 * k, kNaN},
        l{3 * k, 3 * k, k, 1.999 * k, k}, c{3 * k, 2 * k, 1.75 * k, 1.99975 * k, k};
    const Vec v = mo::bop(o, h, l, c);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_NEAR(v[2], 0.5, 1e-15);
    EXPECT_NEAR(v[3], 0.5, 1e-9);
    EXPECT_TRUE(std::isnan(v[4]));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(mo::bop_at(o[i], h[i], l[i], c[i]), v[i])) << i;
  }
}

TEST(Momentum, MoneyFlow) {
  // Typical prices 1, 2, 1.5, 1.5, 3, 3, 3; flows the price x volume.
  const Vec p{1, 2, 1.5, 1.5, 3, 3, 3};
  const Vec v{1, 0.25, 0.2, 9, 1, 1, 1};
  // Bar 2: P = 0.5 (bar 1), N = 0.3 (bar 2): flows below 1 in total read
  // their formula. Bar 3 is flat and drops bar 1; bar 4 drops bar 2 and
  // brings P = 3; bars 5 and 6 are flat: no flow reads 0.
  const Vec m = mo::mfi(p, p, p, v, 2);
  EXPECT_TRUE(same_bits(m, Vec{kNaN, kNaN, 0.5 * 100.0 / (0.5 + 1.5 * 0.2), 0.0, 100.0, 100.0, 0.0}, true));
  EXPECT_EQ(first_value(mo::mfi(head(p, 5), head(p, 5), head(p, 5), head(v, 5), 5)), 5u);
  EXPECT_EQ(first_value(mo::mfi(p, p, p, v, kMax)), 7u);
  // A missing volume where the price moved poisons the sums; a missing price
  // only gives no flow on its bar and the next.
  const HighLow hl = high_low(40);
  const Vec c = walk(40, 5), vol(40, 1000.0);
  const Vec a = mo::mfi(hl.high, hl.low, c, with_nan_at(vol, 10), 4);
  for (std::size_t i = 10; i < 40; ++i) EXPECT_TRUE(std::isnan(a[i])) << i;
  const Vec b = mo::mfi(hl.high, hl.low, with_nan_at(c, 10), vol, 4);
  for (std::size_t i = 4; i < 40; ++i) EXPECT_FALSE(std::isnan(b[i])) << i;
}

TEST(Momentum, WilliamsAndAroonFollowTheCarriedExtreme) {
  struct Case {
    Vec high, low;
    std::size_t n;
  };
  const Vec fall = [] {
    Vec v(300);
    for (std::size_t i = 0; i < 300; ++i) v[i] = 1000.0 - i;
    return v;
  }();
  const Vec rise = [&] {
    Vec v(fall.rbegin(), fall.rend());
    return v;
  }();
  std::vector<Case> cases;
  for (std::uint64_t seed = 1; seed < 6; ++seed)
    for (std::size_t n : {1u, 2u, 3u, 5u, 14u, 40u}) cases.push_back({ties(300, seed), ties(300, seed + 10), n});
  cases.push_back({fall, fall, 14});
  cases.push_back({rise, rise, 14});
  cases.push_back({fall, rise, 7});
  cases.push_back({ties(300, 9, 0.6), ties(300, 8, 0.6), 3});
  for (std::size_t n : {1u, 2u, 5u, 14u, 40u, 299u, 300u})  // ties, nothing missing
    cases.push_back({ties(300, n, 0.0), ties(300, n + 1, 0.0), n});
  Vec zeros = ties(300, 5, 0.0);
  for (std::size_t i = 0; i < 300; ++i) zeros[i] = zeros[i] < 3 ? (i % 2 ? -0.0 : 0.0) : -1.0;
  cases.push_back({zeros, zeros, 4});  // equal zeros of either sign: which one is kept shows
  Vec close = walk(300, 2);
  for (std::size_t i = 0; i < 300; i += 7) close[i] = 0.0;
  for (const Case& cs : cases) {
    SCOPED_TRACE("n=" + std::to_string(cs.n));
    const Naive hh = naive_extreme(cs.high, cs.n, true, false), ll = naive_extreme(cs.low, cs.n, false, false);
    Vec want(300, kNaN);
    for (std::size_t i = cs.n - 1; i < 300; ++i) {
      const double r = hh.value[i] - ll.value[i];
      want[i] = r == 0.0 ? 0.0 : (-100.0 / r) * (hh.value[i] - close[i]);
    }
    EXPECT_TRUE(same_bits(mo::willr(cs.high, cs.low, close, cs.n), want));
    if (cs.n + 1 > 300) continue;
    const Naive up = naive_extreme(cs.high, cs.n + 1, true, true), dn = naive_extreme(cs.low, cs.n + 1, false, true);
    const double nf = double(cs.n), scale = 100.0 / nf;
    Vec wu(300, kNaN), wd(300, kNaN), wo(300, kNaN);
    for (std::size_t i = cs.n; i < 300; ++i) {
      wu[i] = scale * (nf - double(i - up.pos[i]));
      wd[i] = scale * (nf - double(i - dn.pos[i]));
      wo[i] = scale * (double(up.pos[i]) - double(dn.pos[i]));
    }
    EXPECT_TRUE(same_bits(mo::aroon_up(cs.high, cs.n), wu));
    EXPECT_TRUE(same_bits(mo::aroon_down(cs.low, cs.n), wd));
    EXPECT_TRUE(same_bits(mo::aroonosc(cs.high, cs.low, cs.n), wo));
  }
}

TEST(Momentum, WilliamsAndAroonEdges) {
  // Flat window: 0.
  const Vec flat(6, 2.0);
  EXPECT_TRUE(same_bits(mo::willr(flat, flat, flat, 3), Vec{kNaN, kNaN, 0, 0, 0, 0}, true));
  // Ties go to the later bar; the current maximum reads 100; the minimum n
  // bars back reads 0.
  const Vec h{1, 5, 2, 5, 1, 0};
  EXPECT_TRUE(same_bits(mo::aroon_up(h, 3), Vec{kNaN, kNaN, kNaN, 100, 100.0 / 3.0 * 2.0, 100.0 / 3.0}, true));
  EXPECT_EQ(mo::aroon_down(Vec{0, 3, 2, 1}, 3)[3], 0.0);
  const HighLow hl = high_low(50);
  const Vec up = mo::aroon_up(hl.high, 6), dn = mo::aroon_down(hl.low, 6), osc = mo::aroonosc(hl.high, hl.low, 6);
  for (std::size_t i = 6; i < 50; ++i) EXPECT_NEAR(osc[i], up[i] - dn[i], 1e-12) << i;
  for (std::size_t n : {std::size_t{0}, std::size_t{50}, kMax}) {
    EXPECT_EQ(first_value(mo::aroon_up(hl.high, n)), 50u);
    EXPECT_EQ(first_value(mo::aroonosc(hl.high, hl.low, n)), 50u);
    EXPECT_EQ(first_value(mo::willr(hl.high, hl.low, hl.high, n == 50 ? 51 : n)), 50u);
  }
  EXPECT_EQ(first_value(mo::willr(hl.high, hl.low, hl.high, 50)), 49u);
  // Shorter high and low read as missing past their end.
  const Vec w = mo::willr(head(hl.high, 20), head(hl.low, 20), walk(30), 5);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_TRUE(std::isnan(w[29]) && !std::isnan(w[19]));
}

TEST(Momentum, UltimateOscillator) {
  const HighLow hl = high_low(60);
  const Vec c = walk(60, 8);
  EXPECT_EQ(first_value(mo::ultosc(head(hl.high, 28), head(hl.low, 28), head(c, 28), 7, 14, 28)), 28u);
  const Vec one = mo::ultosc(head(hl.high, 29), head(hl.low, 29), head(c, 29), 7, 14, 28);
  EXPECT_EQ(first_value(one), 28u);
  // Against the sums taken afresh (weights follow the argument order).
  for (auto [p1, p2, p3] : {std::array<std::size_t, 3>{7, 14, 28}, {28, 14, 7}, {1, 1, 1}, {3, 5, 2}}) {
    const Vec u = mo::ultosc(hl.high, hl.low, c, p1, p2, p3);
    const std::size_t big = std::max({p1, p2, p3});
    EXPECT_EQ(first_value(u), big);
    for (std::size_t j = big; j < 60; ++j) {
      double a = 0;
      const std::size_t per[3] = {p1, p2, p3};
      const double wt[3] = {4, 2, 1};
      for (int w = 0; w < 3; ++w) {
        double b = 0, t = 0;
        for (std::size_t i = j + 1 - per[w]; i <= j; ++i) {
          const double pc = c[i - 1];
          b += c[i] - std::min(hl.low[i], pc);
          t += std::max({hl.high[i] - hl.low[i], std::fabs(hl.high[i] - pc), std::fabs(hl.low[i] - pc)});
        }
        a += b / t * wt[w];
      }
      EXPECT_NEAR(u[j], a / 7.0 * 100.0, 1e-9) << j;
    }
  }
  // A bar without high and low has no true range: the oscillator is unknown
  // from there on, not 0 or re-weighted.
  Vec h = hl.high, l = hl.low;
  h[35] = l[35] = kNaN;
  const Vec u = mo::ultosc(h, l, c, 7, 14, 28);
  EXPECT_FALSE(std::isnan(u[34]));
  for (std::size_t j = 35; j < 60; ++j) EXPECT_TRUE(std::isnan(u[j])) << j;
  for (auto [p1, p2, p3] : {std::array<std::size_t, 3>{0, 14, 28}, {7, 60, 2}, {kMax, 1, 1}})
    EXPECT_EQ(first_value(mo::ultosc(hl.high, hl.low, c, p1, p2, p3)), 60u);
}
