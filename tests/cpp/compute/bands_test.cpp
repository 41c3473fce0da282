#include "compute/indicators/bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "compute/kernels.h"
#include "price_test_util.h"

using namespace price_test;
namespace bands = pelmo::compute::indicators::bands;
namespace kernels = pelmo::compute::kernels;

namespace {

struct MeanStd {
  double mean, sd;
};

// Two-pass mean and deviation (population, or sample with `sample`).
MeanStd ref_window(const pelmo::core::RowVec<double>& x, std::size_t i, std::size_t p, bool sample = false) {
  double m = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) m += x[k];
  m /= double(p);
  double v = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) v += (x[k] - m) * (x[k] - m);
  return {m, std::sqrt(v / double(sample ? p - 1 : p))};
}

bool window_present(const pelmo::core::RowVec<double>& x, std::size_t i, std::size_t p) {
  if (i + 1 < p) return false;
  for (std::size_t k = i + 1 - p; k <= i; ++k)
    if (std::isnan(x[k])) return false;
  return true;
}

}  // namespace

TEST(Bands, Bollinger) {
  auto x = random_walk(60, 31);
  x[0] = x[1] = NaN;
  x[30] = NaN;
  for (std::size_t p : {2u, 5u, 20u}) {
    const auto up = bands::boll_upper(x, p, 2.0), lo = bands::boll_lower(x, p, 1.5), w = bands::bbw(x, p);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!window_present(x, i, p)) {
        EXPECT_TRUE(std::isnan(up[i]) && std::isnan(lo[i]) && std::isnan(w[i])) << p << " row " << i;
        continue;
      }
      // The one-pass sum of squares loses digits on a narrow window of
      // prices near 100; the deviation keeps about 7 of them there.
      const MeanStd r = ref_window(x, i, p);
      EXPECT_NEAR(up[i], r.mean + 2.0 * r.sd, 1e-7) << p << " row " << i;
      EXPECT_NEAR(lo[i], r.mean - 1.5 * r.sd, 1e-7) << p << " row " << i;
      EXPECT_NEAR(w[i], 4.0 * r.sd / r.mean, 1e-9) << p << " row " << i;
    }
  }
  // k = 0: both bands are the rolling mean itself.
  const auto ms = kernels::rolling_mean_std(x, 5);
  EXPECT_TRUE(same_bits(bands::boll_upper(x, 5, 0.0), ms.mean));
  EXPECT_TRUE(same_bits(bands::boll_lower(x, 5, 0.0), ms.mean));
  EXPECT_TRUE(same_bits(bands::accbands_middle(x, 5), kernels::sma(x, 5)));
}

TEST(Bands, WidthOfZeroMeanIsNotZero) {
  const pelmo::core::RowVec<double> x{-1, 1, -1, 1, 0, 0};
  const auto w = bands::bbw(x, 2);
  EXPECT_TRUE(std::isinf(w[1]));
  EXPECT_TRUE(std::isnan(w[5]));  // 0 / 0
}

TEST(Bands, AccelerationBands) {
  Bars b = random_bars(40, 32);
  b.high[12] = NaN;
  const auto up = bands::accbands_raw(b.high, b.low, true), lo = bands::accbands_raw(b.high, b.low, false);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double h = b.high[i], l = b.low[i];
    if (i == 12) {
      EXPECT_TRUE(std::isnan(up[i]) && std::isnan(lo[i]));
      continue;
    }
    EXPECT_NEAR(up[i], h * (1 + 4 * (h - l) / (h + l)), 1e-12);
    EXPECT_NEAR(lo[i], l * (1 - 4 * (h - l) / (h + l)), 1e-12);
  }
  // high + low cancelling: the prices come back unchanged.
  const pelmo::core::RowVec<double> h{3.0, 2.0}, l{-3.0, 1.0};
  EXPECT_EQ(bands::accbands_raw(h, l, true)[0], 3.0);
  EXPECT_EQ(bands::accbands_raw(h, l, false)[0], -3.0);
  EXPECT_EQ(bands::accbands_raw(h, l, true)[1], 2.0 * ((2.0 - 1.0) * 4 / 3.0 + 1));

  const std::size_t p = 5;
  const auto su = bands::accbands_upper(b.high, b.low, p), sl = bands::accbands_lower(b.high, b.low, p);
  EXPECT_TRUE(same_bits(su, kernels::sma(up, p)));
  EXPECT_TRUE(same_bits(sl, kernels::sma(lo, p)));
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!window_present(up, i, p)) {
      EXPECT_TRUE(std::isnan(su[i])) << i;
      continue;
    }
    EXPECT_NEAR(su[i], ref_window(up, i, p).mean, 1e-9) << i;
    EXPECT_NEAR(sl[i], ref_window(lo, i, p).mean, 1e-9) << i;
  }
}

TEST(Bands, AccelerationBandsAtEveryUnit) {
  // A high and low that cancel (to within 1e-14 of their size) come back
  // unchanged at every unit of the prices; a sum that is small in absolute
  // terms but not against the prices goes through the formula, and the raw
  // bands scale with the prices.
  const pelmo::core::RowVec<double> h{3.0, 3.0, 2e-3, 2.0}, l{-3.0, -3.0 * (1 - 1e-15), 1e-3, 1.0};
  const auto up = bands::accbands_raw(h, l, true), lo = bands::accbands_raw(h, l, false);
  for (double k : {1e-12, 1e-8, 1e-4, 1.0, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    pelmo::core::RowVec<double> hk = h, lk = l;
    for (std::size_t i = 0; i < h.size(); ++i) hk[i] *= k, lk[i] *= k;
    const auto u = bands::accbands_raw(hk, lk, true), d = bands::accbands_raw(hk, lk, false);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(u[i] == hk[i] && d[i] == lk[i]) << i;
    for (std::size_t i = 2; i < h.size(); ++i) {
      EXPECT_NEAR(u[i] / k, up[i], 1e-12 * std::fabs(up[i])) << i;
      EXPECT_NEAR(d[i] / k, lo[i], 1e-12 * std::fabs(lo[i])) << i;
    }
  }
  EXPECT_NEAR(up[2], 2e-3 * (4e-3 / 3e-3 + 1), 1e-18);
}

TEST(Bands, HistoricalVolatility) {
  auto x = random_walk(80, 33);
  pelmo::core::RowVec<double> r(x.size(), NaN);
  for (std::size_t i = 1; i < x.size(); ++i) r[i] = std::log(x[i] / x[i - 1]);
  for (std::size_t p : {2u, 10u, 20u}) {
    const auto got = bands::hv(x, p, 1440, 252);
    EXPECT_EQ(first_value(got), p) << p;
    for (std::size_t i = p; i < x.size(); ++i)
      EXPECT_NEAR(got[i], ref_window(r, i, p, true).sd * std::sqrt(252.0), 1e-9) << p << " row " << i;
  }
  // Hourly bars: the factor is sqrt(252 * 24).
  const auto daily = bands::hv(x, 10, 1440, 252), hourly = bands::hv(x, 10, 60, 252);
  for (std::size_t i = 10; i < x.size(); ++i) EXPECT_NEAR(hourly[i], daily[i] * std::sqrt(24.0), 1e-9);
  // A constant positive series: exactly 0 after the warm-up.
  const pelmo::core::RowVec<double> flat(20, 7.25);
  for (double v : tail(bands::hv(flat, 5, 1440, 252), 5)) EXPECT_EQ(bits(v), bits(0.0));
  // Periods below 2 or beyond the rows: all NaN.
  for (std::size_t p : {0u, 1u, 81u})
    for (double v : bands::hv(x, p, 1440, 252)) EXPECT_TRUE(std::isnan(v)) << p;
}

TEST(Bands, HistoricalVolatilityNonPositivePrice) {
  auto x = random_walk(40, 34);
  x[20] = 0.0;  // returns 20 and 21 are missing
  const std::size_t p = 5;
  const auto got = bands::hv(x, p, 1440, 252);
  for (std::size_t i = p; i < x.size(); ++i) {
    const bool touches = i >= 20 && i < 21 + p;
    EXPECT_EQ(std::isnan(got[i]), touches) << i;
  }
}

// An infinite price gives an infinite return into it and out of it. The
// windows holding either have no value; the windows after them depend on
// their own rows only, as if the series had started after the infinity.
TEST(Bands, HistoricalVolatilityAfterAnInfinitePrice) {
  const std::size_t p = 5;
  for (std::size_t at : {1u, 20u, 39u}) {
    auto x = random_walk(60, 35);
    x[at] = std::numeric_limits<double>::infinity();
    pelmo::core::RowVec<double> r(x.size(), NaN);
    for (std::size_t i = 1; i < x.size(); ++i) r[i] = std::log(x[i] / x[i - 1]);
    const auto got = bands::hv(x, p, 1440, 252);
    for (std::size_t i = p; i < x.size(); ++i) {
      if (i >= at && i < at + 1 + p) {
        EXPECT_TRUE(std::isnan(got[i])) << "infinity at " << at << ", row " << i;
        continue;
      }
      EXPECT_NEAR(got[i], ref_window(r, i, p, true).sd * std::sqrt(252.0), 1e-9) << "infinity at " << at << ", row " << i;
    }
  }
}

TEST(Bands, OnePassBandsEqualTheMeanAndDeviationSeries) {
  // The bands are made in one pass; they must equal mean ± k·sd of the two
  // series bit for bit, on clean input and on the counted path (missing and
  // infinite values).
  const double inf = std::numeric_limits<double>::infinity();
  auto clean = random_walk(1100, 5);
  auto gaps = clean;
  gaps[0] = gaps[600] = NaN;
  auto spikes = clean;
  spikes[300] = inf;
  spikes[700] = -inf;
  for (const auto* x : {&clean, &gaps, &spikes}) {
    for (std::size_t p : {1u, 3u, 20u, 257u, 1100u, 1101u}) {
      const auto ms = kernels::rolling_mean_std(*x, p);
      pelmo::core::RowVec<double> up(x->size()), lo(x->size());
      for (std::size_t i = 0; i < x->size(); ++i) {
        up[i] = ms.mean[i] + ms.stddev[i] * 2.0;
        lo[i] = ms.mean[i] - ms.stddev[i] * 1.5;
      }
      EXPECT_TRUE(same_bits(bands::boll_upper(*x, p, 2.0), up)) << p;
      EXPECT_TRUE(same_bits(bands::boll_lower(*x, p, 1.5), lo)) << p;
    }
  }
}
