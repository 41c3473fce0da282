#include "compute/indicators/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "price_test_util.h"

using namespace price_test;
namespace st = pelmo::compute::indicators::statistic;

namespace {

struct Line {
  double slope, intercept;  // intercept at the window's first row
};

// Ordinary least squares over rows i-p+1..i with t = 0 at the first row.
Line ref_fit(const pelmo::core::RowVec<double>& x, std::size_t i, std::size_t p) {
  const std::size_t s = i + 1 - p;
  double tm = 0, xm = 0;
  for (std::size_t t = 0; t < p; ++t) {
    tm += double(t);
    xm += x[s + t];
  }
  tm /= double(p);
  xm /= double(p);
  double sxy = 0, stt = 0;
  for (std::size_t t = 0; t < p; ++t) {
    sxy += (double(t) - tm) * (x[s + t] - xm);
    stt += (double(t) - tm) * (double(t) - tm);
  }
  const double b = sxy / stt;
  return {b, xm - b * tm};
}

double ref_var(const pelmo::core::RowVec<double>& x, std::size_t i, std::size_t p) {
  double m = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) m += x[k];
  m /= double(p);
  double v = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) v += (x[k] - m) * (x[k] - m);
  return v / double(p);
}

double ref_correl(const pelmo::core::RowVec<double>& x, const pelmo::core::RowVec<double>& y, std::size_t i, std::size_t p) {
  double mx = 0, my = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) {
    mx += x[k];
    my += y[k];
  }
  mx /= double(p);
  my /= double(p);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

double ret(const pelmo::core::RowVec<double>& a, std::size_t i) {
  return std::fabs(a[i - 1]) < 1e-14 ? 0.0 : (a[i] - a[i - 1]) / a[i - 1];
}

// Slope of y's returns on x's returns over rows j-p+1..j.
double ref_beta(const pelmo::core::RowVec<double>& x, const pelmo::core::RowVec<double>& y, std::size_t j, std::size_t p) {
  double mx = 0, my = 0;
  for (std::size_t k = j + 1 - p; k <= j; ++k) {
    mx += ret(x, k);
    my += ret(y, k);
  }
  mx /= double(p);
  my /= double(p);
  double sxy = 0, sxx = 0;
  for (std::size_t k = j + 1 - p; k <= j; ++k) {
    sxy += (ret(x, k) - mx) * (ret(y, k) - my);
    sxx += (ret(x, k) - mx) * (ret(x, k) - mx);
  }
  return sxy / sxx;
}

}  // namespace

TEST(Regression, FitMatchesLeastSquares) {
  const auto x = random_walk(80, 21);
  for (std::size_t p : {2u, 3u, 7u, 14u, 80u}) {
    const auto [slope, intercept] = st::linreg_fit(x, p);
    const auto lr = st::linearreg(x, p), fc = st::tsf(x, p), ang = st::linearreg_angle(x, p);
    EXPECT_TRUE(same_bits(st::linearreg_slope(x, p), slope));
    EXPECT_TRUE(same_bits(st::linearreg_intercept(x, p), intercept));
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i + 1 < p) {
        EXPECT_TRUE(std::isnan(slope[i]) && std::isnan(intercept[i]) && std::isnan(lr[i]) && std::isnan(fc[i]) &&
                    std::isnan(ang[i]))
            << p << " row " << i;
        continue;
      }
      const Line l = ref_fit(x, i, p);
      EXPECT_NEAR(slope[i], l.slope, 1e-8) << p << " row " << i;
      EXPECT_NEAR(intercept[i], l.intercept, 1e-7) << p << " row " << i;
      EXPECT_NEAR(lr[i], l.intercept + l.slope * double(p - 1), 1e-7) << p << " row " << i;
      EXPECT_NEAR(fc[i], l.intercept + l.slope * double(p), 1e-7) << p << " row " << i;
      EXPECT_NEAR(ang[i], std::atan(l.slope) * 180.0 / M_PI, 1e-6) << p << " row " << i;
    }
  }
}

TEST(Regression, StraightLine) {
  pelmo::core::RowVec<double> x;
  for (int i = 0; i < 20; ++i) x.push_back(3.0 + 1.0 * i);
  const std::size_t p = 5;
  const auto slope = st::linearreg_slope(x, p);
  const auto lr = st::linearreg(x, p), fc = st::tsf(x, p), ang = st::linearreg_angle(x, p);
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    EXPECT_EQ(slope[i], 1.0) << i;
    EXPECT_EQ(lr[i], x[i]) << i;
    EXPECT_EQ(fc[i], x[i] + 1.0) << i;
    EXPECT_EQ(ang[i], 45.0) << i;
  }
}

TEST(Regression, LongWindowSumOfSquaresIsExact) {
  // (p-1) p (2p-1) overflows 64 bits for windows beyond about two million rows.
  const std::size_t p = 3'000'000;
  pelmo::core::RowVec<double> x(p);
  for (std::size_t i = 0; i < p; ++i) x[i] = 2.0 * double(i) + 1.0;
  const auto [slope, intercept] = st::linreg_fit(x, p);
  EXPECT_NEAR(slope[p - 1], 2.0, 1e-6);
  EXPECT_NEAR(intercept[p - 1], 1.0, 1e-3);
}

TEST(Regression, DegeneratePeriods) {
  const auto x = random_walk(6, 2);
  const pelmo::core::RowVec<double> none;
  // The largest period must not wrap to a small window when a row is added to it.
  for (std::size_t p : {std::size_t{0}, std::size_t{7}, std::numeric_limits<std::size_t>::max()}) {
    for (const auto& v : {st::linearreg(x, p), st::linearreg_slope(x, p), st::linearreg_intercept(x, p),
                          st::linearreg_angle(x, p), st::tsf(x, p), st::rolling_var(x, p), st::stddev(x, p, 1.0),
                          st::correl(x, x, p), st::beta(x, x, p)}) {
      ASSERT_EQ(v.size(), x.size());
      for (double d : v) EXPECT_TRUE(std::isnan(d)) << p;
    }
  }
  // Period 1 has no defined line; beta needs period + 1 rows.
  for (double d : st::linearreg(x, 1)) EXPECT_TRUE(std::isnan(d));
  for (double d : st::beta(x, x, 6)) EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(st::linearreg(none, 3).empty());
  EXPECT_TRUE(st::beta(none, none, 3).empty());
}

TEST(Regression, MissingValuePropagatesToTheEnd) {
  auto x = random_walk(30, 4);
  x[10] = NaN;
  const std::size_t p = 4;
  const auto [slope, intercept] = st::linreg_fit(x, p);
  const auto var = st::rolling_var(x, p);
  const auto cor = st::correl(x, random_walk(30, 5), p);
  for (std::size_t i = p - 1; i < x.size(); ++i) {
    const bool missing = i >= 10;
    EXPECT_EQ(std::isnan(slope[i]), missing) << i;
    EXPECT_EQ(std::isnan(intercept[i]), missing) << i;
    EXPECT_EQ(std::isnan(var[i]), missing) << i;
    EXPECT_EQ(std::isnan(cor[i]), missing) << i;
  }
}

TEST(Regression, VarianceAndStddev) {
  const auto x = random_walk(60, 8);
  for (std::size_t p : {1u, 2u, 5u, 20u}) {
    const auto var = st::rolling_var(x, p);
    const auto sd = st::stddev(x, p, 2.5);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i + 1 < p) {
        EXPECT_TRUE(std::isnan(var[i]) && std::isnan(sd[i]));
        continue;
      }
      EXPECT_NEAR(var[i], ref_var(x, i, p), 1e-9) << p << " row " << i;
      const double want = var[i] > 0 ? 2.5 * std::sqrt(var[i]) : 0.0;
      EXPECT_EQ(bits(sd[i]), bits(want)) << p << " row " << i;
    }
  }
  // Equal small integers: exactly 0.
  const pelmo::core::RowVec<double> flat(10, 3.0);
  for (double v : tail(st::rolling_var(flat, 4), 3)) EXPECT_EQ(bits(v), bits(0.0));
  for (double v : tail(st::stddev(flat, 4, 1.0), 3)) EXPECT_EQ(bits(v), bits(0.0));
}

TEST(Regression, VarianceNeverBelowZero) {
  // Flat windows whose mean of squares rounds below the squared mean.
  struct Case {
    double value;
    std::size_t period;
  };
  const Case cases[] = {{0.1, 3}, {0.7, 7}, {3.3, 7}, {100000000.1, 10}};
  for (const Case& c : cases) {
    const pelmo::core::RowVec<double> x(12, c.value);
    // The plain formula on the same sums does go negative here.
    double s = 0, q = 0, lowest = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      q = q + x[i] * x[i];
      s = s + x[i];
      if (i + 1 >= c.period) {
        const double m = s / double(c.period);
        lowest = std::min(lowest, q / double(c.period) - m * m);
        q = q - x[i + 1 - c.period] * x[i + 1 - c.period];
        s = s - x[i + 1 - c.period];
      }
    }
    ASSERT_LT(lowest, 0.0) << c.value;
    for (double v : tail(st::rolling_var(x, c.period), c.period - 1)) EXPECT_GE(v, 0.0) << c.value;
    for (double v : tail(st::stddev(x, c.period, 1.0), c.period - 1)) EXPECT_EQ(v, 0.0) << c.value;
  }
}

TEST(Regression, Correlation) {
  const auto x = random_walk(50, 12), y = random_walk(50, 13);
  pelmo::core::RowVec<double> lin;
  for (double v : x) lin.push_back(2.0 * v + 1.0);
  const std::size_t p = 10;
  const auto c = st::correl(x, y, p);
  const auto self = st::correl(x, lin, p);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i + 1 < p) {
      EXPECT_TRUE(std::isnan(c[i]));
      continue;
    }
    EXPECT_NEAR(c[i], ref_correl(x, y, i, p), 1e-7) << i;
    EXPECT_NEAR(self[i], 1.0, 1e-7) << i;
  }
  // A flat window gives 0, not NaN.
  const pelmo::core::RowVec<double> flat(20, 5.0), y20(y.begin(), y.begin() + 20);
  for (double v : tail(st::correl(flat, y20, p), p - 1)) EXPECT_EQ(v, 0.0);
  for (double v : tail(st::correl(y20, flat, p), p - 1)) EXPECT_EQ(v, 0.0);
}

TEST(Regression, Beta) {
  const auto x = random_walk(50, 14), y = random_walk(50, 15);
  const std::size_t p = 8;
  const auto b = st::beta(x, y, p);
  const auto self = st::beta(x, x, p);
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (j < p) {
      EXPECT_TRUE(std::isnan(b[j])) << j;
      continue;
    }
    EXPECT_NEAR(b[j], ref_beta(x, y, j, p), 1e-7) << j;
    EXPECT_NEAR(self[j], 1.0, 1e-9) << j;
  }
  // A zero price: the return after it is 0, never infinite.
  pelmo::core::RowVec<double> z = random_walk(20, 16);
  z[6] = 0.0;
  const auto bz = st::beta(z, random_walk(20, 17), 4);
  for (std::size_t j = 4; j < z.size(); ++j) EXPECT_TRUE(std::isfinite(bz[j])) << j;
  // Flat first series: no spread in its returns gives 0.
  const pelmo::core::RowVec<double> flat(20, 5.0);
  for (double v : tail(st::beta(flat, y, 4), 4)) EXPECT_EQ(v, 0.0);
}

TEST(Regression, ShortSecondInputReadAsMissing) {
  const auto x = random_walk(10, 1);
  const pelmo::core::RowVec<double> y{1, 2, 3};
  const auto c = st::correl(x, y, 2);
  ASSERT_EQ(c.size(), x.size());
  EXPECT_TRUE(std::isnan(c.back()));
  EXPECT_EQ(st::beta(x, y, 2).size(), x.size());
}

TEST(Regression, EverySeriesKeepsTheRunningArithmetic) {
  // Each series is written straight from the running fit; it must be the
  // plain running loop's value, bit for bit.
  const auto x = random_walk(1100, 4);
  for (std::size_t p : {1u, 2u, 14u, 255u, 256u, 257u, 1100u}) {
    const double n = double(p), sum_x = n * (n - 1.0) * 0.5;
    const double divisor = sum_x * sum_x - n * double((p - 1) * p * (2 * p - 1) / 6);
    pelmo::core::RowVec<double> slope(x.size(), NaN), intercept(x.size(), NaN), lr(x.size(), NaN), fc(x.size(), NaN);
    double sy = 0.0, sxy = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      sy = sy + x[k];
      sxy = sxy + double(p - 1 - k) * x[k];
    }
    for (std::size_t i = p - 1; i < x.size(); ++i) {
      slope[i] = (n * sxy - sum_x * sy) / divisor;
      intercept[i] = (sy - sum_x * slope[i]) / n;
      lr[i] = (n - 1.0) * slope[i] + intercept[i];
      fc[i] = n * slope[i] + intercept[i];
      if (i + 1 == x.size()) break;
      const double old = x[i + 1 - p];
      sxy = sxy + (sy - n * old);
      sy = sy + (x[i + 1] - old);
    }
    EXPECT_TRUE(same_bits(st::linearreg_slope(x, p), slope)) << p;
    EXPECT_TRUE(same_bits(st::linearreg_intercept(x, p), intercept)) << p;
    EXPECT_TRUE(same_bits(st::linearreg(x, p), lr)) << p;
    EXPECT_TRUE(same_bits(st::tsf(x, p), fc)) << p;
  }
}
