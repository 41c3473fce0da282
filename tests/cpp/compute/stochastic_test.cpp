#include "compute/indicators/stochastic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/oscillators.h"
#include "compute/kernels.h"
#include "indicator_test_util.h"

namespace st = pelmo::compute::indicators::stochastic;
namespace osc = pelmo::compute::indicators::oscillators;
namespace k = pelmo::compute::kernels;
using namespace pelmo::testutil;
using Vec = pelmo::core::RowVec<double>;

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

Vec head(const Vec& v, std::size_t n) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); }

// Fast %K by scanning each window.
Vec naive_fastk(const Vec& h, const Vec& l, const Vec& c, std::size_t p) {
  Vec out(c.size(), kNaN);
  for (std::size_t t = p - 1; t < c.size(); ++t) {
    double hh = kNaN, ll = kNaN;
    for (std::size_t j = t + 1 - p; j <= t; ++j) {
      if (!std::isnan(h[j]) && (std::isnan(hh) || h[j] > hh)) hh = h[j];
      if (!std::isnan(l[j]) && (std::isnan(ll) || l[j] < ll)) ll = l[j];
    }
    if (std::isnan(hh)) continue;
    out[t] = hh - ll == 0.0 ? 0.0 : (c[t] - ll) * 100.0 / (hh - ll);
  }
  return out;
}

struct Hlc {
  Vec h, l, c;
};
Hlc bars(std::size_t n, std::uint64_t seed = 13) {
  const HighLow hl = high_low(n, seed);
  return {hl.high, hl.low, walk(n, seed + 1)};
}

}  // namespace

TEST(Stochastic, FastKAgainstAScan) {
  Hlc b = bars(80);
  Hlc holes = b;
  holes.h[10] = holes.l[10] = kNaN;
  holes.h[30] = kNaN;
  holes.c[50] = kNaN;
  for (std::size_t i = 60; i < 66; ++i) holes.h[i] = holes.l[i] = kNaN;  // windows with nothing present
  for (const Hlc& in : {b, holes})
    for (std::size_t p : {1u, 3u, 5u, 14u, 80u}) {
      const Vec want = naive_fastk(in.h, in.l, in.c, p);
      EXPECT_TRUE(same_bits(st::stoch_fastk(in.h, in.l, in.c, p), want)) << p;
      // Bar by bar, from its own window alone.
      for (std::size_t t = 0; t < 80; ++t) EXPECT_TRUE(same_bits(st::stoch_fastk_at(in.h, in.l, in.c, p, t), want[t])) << p;
    }
  // High and low shorter than close read as missing past their end.
  const double hh = std::max({b.h[75], b.h[76], b.h[77]}), ll = std::min(b.l[75], b.l[76]);
  EXPECT_TRUE(same_bits(st::stoch_fastk_at(head(b.h, 78), head(b.l, 77), b.c, 5, 79), st::fastk_value(hh, ll, b.c[79])));
  for (std::size_t p : {std::size_t{0}, std::size_t{81}, kMax}) EXPECT_EQ(first_value(st::stoch_fastk(b.h, b.l, b.c, p)), 80u);
  // A flat range reads 0.
  const Vec flat(6, 2.0);
  EXPECT_TRUE(same_bits(st::stoch_fastk(flat, flat, flat, 5), Vec{kNaN, kNaN, kNaN, kNaN, 0, 0}, true));
}

TEST(Stochastic, StochRsiFastK) {
  const Vec x = walk(60, 3);
  const Vec r = osc::rsi(x, 14);
  const Vec tail(r.begin() + 14, r.end());
  const Vec fk = naive_fastk(tail, tail, tail, 5);
  const Vec got = st::stochrsi_fastk(x, 14, 5);
  EXPECT_EQ(first_value(got), 18u);
  EXPECT_TRUE(same_bits(Vec(got.begin() + 14, got.end()), fk));
  EXPECT_EQ(first_value(st::stochrsi_fastk(with_leading_nans(x, 2), 14, 5)), 60u);  // the RSI is all NaN
  EXPECT_EQ(first_value(st::stochrsi_fastk(head(x, 18), 14, 5)), 18u);              // 4 RSI values
  EXPECT_EQ(first_value(st::stochrsi_fastk(head(x, 19), 14, 5)), 18u);
  EXPECT_EQ(first_value(st::stochrsi_fastk(x, 14, kMax)), 60u);
}

TEST(Stochastic, StochRsiOfAFlatStretchAtEveryUnit) {
  // Over a flat stretch the RSI holds still but for rounding drift, a different
  // drift at each unit of the prices: its window is flat, and the %K reads 0
  // at every unit once the window lies inside the stretch; the continued forms
  // agree with the batch.
  const std::size_t walked = 100, len = walked + 300;
  const auto priced = [&](double k) {
    Vec x = walk(walked, 4);
    x.resize(len, x[walked - 1]);
    for (double& v : x) v *= k;
    return x;
  };
  const Vec r = osc::rsi(priced(1.0), 14), settled(r.begin() + walked + 20, r.end());
  ASSERT_NE(*std::max_element(settled.begin(), settled.end()), *std::min_element(settled.begin(), settled.end()));
  const Vec want = st::stochrsi_fastk(priced(1.0), 14, 5);
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    const Vec x = priced(k), got = st::stochrsi_fastk(x, 14, 5);
    for (std::size_t i = walked + 20; i < len; ++i) ASSERT_EQ(got[i], 0.0) << i;
    for (std::size_t i = 18; i < len; ++i) ASSERT_NEAR(got[i], want[i], 1e-9 * 100.0) << i;
    for (std::size_t cut : {walked + 2, walked + 50}) {
      const auto state = osc::stochrsi_final_state(head(x, cut), 14, 5, false, 0);
      ASSERT_TRUE(state);
      const auto rr = osc::stochrsi_resume(x, 14, 5, false, 0, cut, *state);
      ASSERT_TRUE(rr);
      EXPECT_TRUE(same_bits(rr->values, tail(got, cut)));
      Vec stepped = *state;
      for (std::size_t i = cut; i < len; ++i)
        ASSERT_TRUE(same_bits(*osc::stochrsi_k_step_in_place(x, 14, 5, i, stepped), got[i])) << i;
    }
  }
}

TEST(Stochastic, DefaultPathsEqualTheCompositionAndDeclineOnMissingValues) {
  const Hlc b = bars(100);
  const Vec fk = st::stoch_fastk(b.h, b.l, b.c, 5);
  const auto f = st::stochf_d_default_sma(b.h, b.l, b.c);
  const auto s = st::stoch_d_default_sma(b.h, b.l, b.c);
  ASSERT_TRUE(f && s);
  EXPECT_TRUE(same_bits(*f, k::sma(fk, 3)));
  EXPECT_TRUE(same_bits(*s, k::sma(k::sma(fk, 3), 3)));
  EXPECT_EQ(first_value(*f), 6u);
  EXPECT_EQ(first_value(*s), 8u);
  // Declines: a missing value, unequal lengths, fewer than 5 bars.
  Hlc miss = b;
  miss.c[40] = kNaN;
  EXPECT_FALSE(st::stoch_d_default_sma(miss.h, miss.l, miss.c));
  EXPECT_FALSE(st::stochf_d_default_sma(miss.h, miss.l, miss.c));
  EXPECT_FALSE(st::stoch_d_default_sma(head(b.h, 99), b.l, b.c));
  EXPECT_FALSE(st::stochf_d_default_sma(head(b.h, 4), head(b.l, 4), head(b.c, 4)));
  // The composition over the missing close: NaN at j for %K, j..j+2 for slow
  // %K, j..j+4 for slow %D, the rest unchanged.
  const Vec mk = st::stoch_fastk(miss.h, miss.l, miss.c, 5);
  const Vec sk = k::sma(mk, 3), sd = k::sma(sk, 3);
  const Vec sk0 = k::sma(fk, 3);
  for (std::size_t i = 8; i < 100; ++i) {
    EXPECT_EQ(std::isnan(mk[i]), i == 40) << i;
    EXPECT_EQ(std::isnan(sk[i]), i >= 40 && i <= 42) << i;
    EXPECT_EQ(std::isnan(sd[i]), i >= 40 && i <= 44) << i;
    if (i < 40 || i > 44) {
      EXPECT_TRUE(same_bits(sd[i], (*s)[i])) << i;
    }
  }
  // 9 bars: one value at bar 8.
  const auto nine = st::stoch_d_default_sma(head(b.h, 9), head(b.l, 9), head(b.c, 9));
  ASSERT_TRUE(nine);
  EXPECT_EQ(first_value(*nine), 8u);
}

TEST(Stochastic, StochRsiDefaultPath) {
  const Vec x = walk(80, 5);
  const auto d = st::stochrsi_d_default_sma(x);
  ASSERT_TRUE(d);
  EXPECT_TRUE(same_bits(*d, k::sma(st::stochrsi_fastk(x, 14, 5), 3)));
  EXPECT_EQ(first_value(*d), 20u);
  const auto d20 = st::stochrsi_d_default_sma(head(x, 20)), d21 = st::stochrsi_d_default_sma(head(x, 21));
  ASSERT_TRUE(d20 && d21);
  EXPECT_EQ(first_value(*d20), 20u);
  EXPECT_EQ(first_value(*d21), 20u);
  EXPECT_FALSE(st::stochrsi_d_default_sma(with_nan_at(x, 50)));
  const auto lead = st::stochrsi_d_default_sma(with_leading_nans(x, 3));  // no RSI at all: all NaN
  ASSERT_TRUE(lead);
  EXPECT_EQ(first_value(*lead), 80u);
}

TEST(Stochastic, StochRsiContinuation) {
  const Vec x = walk(90, 7);
  struct Case {
    std::size_t rp, kk, d;
    bool is_d;
  };
  const Case cases[] = {{14, 5, 3, false}, {14, 5, 3, true}, {3, 1, 1, true}, {5, 0, 0, true}, {2, 4, 6, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.rp) + "," + std::to_string(cs.kk) + "," + std::to_string(cs.d));
    const Vec fk = st::stochrsi_fastk(x, cs.rp, cs.kk);
    const Vec line = cs.is_d ? k::sma(fk, cs.d) : fk;
    const std::size_t w = (std::max<std::size_t>(cs.kk, 1) - 1) + (cs.is_d ? std::max<std::size_t>(cs.d, 1) - 1 : 0);
    const std::size_t first = cs.rp + std::max<std::size_t>(w, 1);  // the RSI state needs bar rp
    for (std::size_t cut : {first, first + 1, first + 7, std::size_t{60}, std::size_t{89}, std::size_t{90}}) {
      SCOPED_TRACE(cut);
      const auto state = osc::stochrsi_final_state(head(x, cut), cs.rp, cs.kk, cs.is_d, cs.d);
      ASSERT_TRUE(state);
      EXPECT_EQ(state->size(), w + 2);
      const auto r = osc::stochrsi_resume(x, cs.rp, cs.kk, cs.is_d, cs.d, cut, *state);
      ASSERT_TRUE(r);
      const auto full = osc::stochrsi_final_state(x, cs.rp, cs.kk, cs.is_d, cs.d);
      EXPECT_TRUE(same_bits(r->state, *full));
      if (!cs.is_d) {
        EXPECT_TRUE(same_bits(r->values, tail(line, cut)));
        // The same rows one at a time, the state stepped in place.
        Vec stepped = *state;
        for (std::size_t i = cut; i < 90; ++i) {
          const auto v = osc::stochrsi_k_step_in_place(x, cs.rp, cs.kk, i, stepped);
          ASSERT_TRUE(v) << i;
          EXPECT_TRUE(same_bits(*v, line[i])) << i;
        }
        EXPECT_TRUE(same_bits(stepped, *full));
      } else {
        ASSERT_EQ(r->values.size(), 90 - cut);
        for (std::size_t i = 0; i < r->values.size(); ++i)
          if (!(std::isnan(r->values[i]) && std::isnan(line[cut + i]))) {  // a period of 0 gives NaN
            EXPECT_NEAR(r->values[i], line[cut + i], 1e-12 * std::max(1.0, std::fabs(line[cut + i]))) << i;
          }
      }
    }
  }
}

TEST(Stochastic, StochRsiContractBreaches) {
  const Vec x = walk(60, 2);
  const Vec s = *osc::stochrsi_final_state(head(x, 40), 14, 5, true, 3);  // W = 6
  EXPECT_EQ(s.size(), 8u);
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, 5, true, 3, 5, s));               // start before W
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, 5, true, 3, 40, head(s, 7)));     // W + 1 values
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, 5, false, 3, 40, s));             // the %K line wants W = 4
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, 5, true, 3, 61, s));
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, kMax, true, kMax, 40, s));
  const auto same = osc::stochrsi_resume(x, 14, 5, true, 3, 60, s);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->values.empty());
  EXPECT_TRUE(same_bits(same->state, s));
  Vec bad = s;
  bad[3] = kNaN;
  EXPECT_FALSE(osc::stochrsi_resume(x, 14, 5, true, 3, 40, bad));
  // Too short: some of the last W bars lie in the RSI warm-up.
  EXPECT_FALSE(osc::stochrsi_final_state(head(x, 19), 14, 5, true, 3));
  EXPECT_TRUE(osc::stochrsi_final_state(head(x, 20), 14, 5, true, 3));
  EXPECT_FALSE(osc::stochrsi_final_state(x, 14, kMax, true, kMax));
  EXPECT_FALSE(osc::stochrsi_final_state(x, 0, 5, true, 3));
}

TEST(Stochastic, StochRsiContinuationOverMissingValues) {
  // A missing input makes every later RSI NaN, so the batch line is NaN there
  // and a continuation whose buffer would hold a missing RSI declines.
  const Vec x = walk(70, 9);
  const Vec late = with_nan_at(x, 50), lead = with_leading_nans(x, 3);
  const auto st = osc::stochrsi_final_state(head(late, 40), 14, 5, false, 3);
  ASSERT_TRUE(st);
  EXPECT_FALSE(osc::stochrsi_resume(late, 14, 5, false, 3, 40, *st));
  EXPECT_EQ(first_value(st::stochrsi_fastk(late, 14, 5)), 18u);
  const auto sl = osc::stochrsi_final_state(head(lead, 40), 14, 5, false, 3);
  ASSERT_TRUE(sl);  // the RSI state exists, its values are NaN
  EXPECT_FALSE(osc::stochrsi_resume(lead, 14, 5, false, 3, 40, *sl));
  EXPECT_EQ(first_value(st::stochrsi_fastk(lead, 14, 5)), 70u);
  // Cut after the missing value: the saved values are NaN as well.
  const auto after = osc::stochrsi_final_state(head(late, 60), 14, 5, false, 3);
  ASSERT_TRUE(after);
  EXPECT_FALSE(osc::stochrsi_resume(late, 14, 5, false, 3, 60, *after));
}
