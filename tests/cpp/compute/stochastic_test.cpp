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
    }
  // High and low shorter than close read as missing past their end.
  const double hh = std::max({b.h[75], b.h[76], b.h[77]}), ll = std::min(b.l[75], b.l[76]);
  EXPECT_TRUE(same_bits(st::stoch_fastk(head(b.h, 78), head(b.l, 77), b.c, 5)[79], st::fastk_value(hh, ll, b.c[79])));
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
  // at every unit once the window lies inside the stretch.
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


TEST(Stochastic, StochRsiAfterAMissingValue) {
  // A missing input makes every later RSI NaN (a leading one every RSI).
  const Vec x = walk(120, 9);
  EXPECT_EQ(first_value(st::stochrsi_fastk(with_nan_at(x, 50), 14, 5)), 18u);
  EXPECT_EQ(first_value(st::stochrsi_fastk(with_leading_nans(x, 3), 14, 5)), 120u);
}
