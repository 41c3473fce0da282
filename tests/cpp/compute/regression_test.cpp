#include "compute/indicators/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "price_test_util.h"
#include "test_rng.h"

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

TEST(Regression, CorrelationAndBetaAtAnyUnitOfThePrices) {
  // The same walks in any unit read the same correlation and beta; flat
  // windows read 0 at every unit, and a window that moves, however small its
  // unit, reads what its values give.
  const auto x = random_walk(80, 21), y = random_walk(80, 22);
  const std::size_t p = 14;
  const auto c1 = st::correl(x, y, p), b1 = st::beta(x, y, p);
  for (double k : {1e-12, 1e-8, 1e-4, 1e-3, 1e4, 1e8}) {
    SCOPED_TRACE(k);
    pelmo::core::RowVec<double> xk, yk;
    for (std::size_t i = 0; i < x.size(); ++i) xk.push_back(x[i] * k), yk.push_back(y[i] * k);
    const auto ck = st::correl(xk, yk, p), bk = st::beta(xk, yk, p);
    for (std::size_t i = p; i < x.size(); ++i) {
      EXPECT_NEAR(ck[i], c1[i], 1e-9) << i;
      EXPECT_NEAR(ck[i], ref_correl(xk, yk, i, p), 1e-9) << i;
      EXPECT_NEAR(bk[i], b1[i], 1e-9 * std::max(1.0, std::fabs(b1[i]))) << i;
    }
    const pelmo::core::RowVec<double> flat(yk.size(), 5.0 * k);
    for (double v : tail(st::correl(flat, yk, p), p - 1)) EXPECT_EQ(v, 0.0);
    for (double v : tail(st::correl(yk, flat, p), p - 1)) EXPECT_EQ(v, 0.0);
    for (double v : tail(st::beta(flat, yk, p), p)) EXPECT_EQ(v, 0.0);
  }
  // A price of 0, or one so small against the next that no return can be
  // taken from it: that return is 0.
  const pelmo::core::RowVec<double> z{1.0, 2.0, 0.0, 3.0, 1e-300, 4.0, 5.0, 6.0};
  const auto bz = st::beta(z, z, 2);
  for (std::size_t j = 2; j < z.size(); ++j) EXPECT_TRUE(std::isfinite(bz[j])) << j;
}

TEST(Regression, ShortSecondInputReadAsMissing) {
  const auto x = random_walk(10, 1);
  const pelmo::core::RowVec<double> y{1, 2, 3};
  const auto c = st::correl(x, y, 2);
  ASSERT_EQ(c.size(), x.size());
  EXPECT_TRUE(std::isnan(c.back()));
  EXPECT_EQ(st::beta(x, y, 2).size(), x.size());
}

// ---- each window from its own rows ---------------------------------------------------

namespace {

using Vec = pelmo::core::RowVec<double>;
using Span = std::span<const double>;

// One output of the family, over two inputs (the line reads the first only),
// with its state forms and a long-double recomputation of one window.
struct Output {
  std::string name;
  std::size_t lead;  // the first value is at row period - 1 + lead
  std::function<Vec(Span, Span, std::size_t)> batch;
  std::function<pelmo::compute::BatchState(Span, Span, std::size_t)> with_state;
  std::function<std::optional<pelmo::compute::ResumeResult>(Span, Span, std::size_t, std::size_t, Span)> resume;
  // The window ending at row i from scratch; NaN where the window is too
  // flat for the value to be defined (the output's own degenerate rule).
  std::function<long double(const Vec&, const Vec&, std::size_t, std::size_t)> exact;
};

struct ExactLine {
  long double slope, intercept;
};
ExactLine exact_line(const Vec& x, std::size_t i, std::size_t p) {
  const std::size_t s = i + 1 - p;
  long double xm = 0;
  for (std::size_t t = 0; t < p; ++t) xm += x[s + t];
  xm /= p;
  const long double tm = (p - 1) / 2.0L;
  long double sxy = 0, stt = 0;
  for (std::size_t t = 0; t < p; ++t) {
    sxy += (t - tm) * (x[s + t] - xm);
    stt += (t - tm) * (t - tm);
  }
  return {sxy / stt, xm - sxy / stt * tm};
}

long double exact_correl(const Vec& x, const Vec& y, std::size_t i, std::size_t p) {
  long double mx = 0, my = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) {
    mx += x[k];
    my += y[k];
  }
  mx /= p;
  my /= p;
  long double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = i + 1 - p; k <= i; ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  return sxx * syy < 1e-12L ? NAN : sxy / std::sqrt(sxx * syy);
}

long double exact_beta(const Vec& x, const Vec& y, std::size_t j, std::size_t p) {
  std::vector<long double> rx, ry;
  long double mx = 0, my = 0;
  for (std::size_t k = j + 1 - p; k <= j; ++k) {
    rx.push_back((static_cast<long double>(x[k]) - x[k - 1]) / x[k - 1]);
    ry.push_back((static_cast<long double>(y[k]) - y[k - 1]) / y[k - 1]);
    mx += rx.back();
    my += ry.back();
  }
  mx /= p;
  my /= p;
  long double sxy = 0, sxx = 0;
  for (std::size_t t = 0; t < p; ++t) {
    sxy += (rx[t] - mx) * (ry[t] - my);
    sxx += (rx[t] - mx) * (rx[t] - mx);
  }
  return sxx * p * p < 1e-12L ? NAN : sxy / sxx;
}

Output line_output(std::string name, st::LineOutput what, Vec (*batch)(Span, std::size_t),
                   long double (*of)(const ExactLine&, std::size_t)) {
  return {std::move(name),
          0,
          [batch](Span x, Span, std::size_t p) { return batch(x, p); },
          [what](Span x, Span, std::size_t p) { return st::linreg_with_state(x, p, what); },
          [what](Span x, Span, std::size_t p, std::size_t start, Span state) {
            return st::linreg_resume(x, p, what, start, state);
          },
          [of](const Vec& x, const Vec&, std::size_t i, std::size_t p) { return of(exact_line(x, i, p), p); }};
}

std::vector<Output> outputs() {
  using L = ExactLine;
  return {
      line_output("linearreg", st::LineOutput::Value, st::linearreg,
                  [](const L& l, std::size_t p) { return l.intercept + l.slope * (p - 1); }),
      line_output("linearreg_slope", st::LineOutput::Slope, st::linearreg_slope,
                  [](const L& l, std::size_t) { return l.slope; }),
      line_output("linearreg_intercept", st::LineOutput::Intercept, st::linearreg_intercept,
                  [](const L& l, std::size_t) { return l.intercept; }),
      line_output("linearreg_angle", st::LineOutput::Angle, st::linearreg_angle,
                  [](const L& l, std::size_t) { return std::atan(l.slope) * (180 / 3.14159265358979323846L); }),
      line_output("tsf", st::LineOutput::Forecast, st::tsf,
                  [](const L& l, std::size_t p) { return l.intercept + l.slope * p; }),
      {"correl", 0, st::correl, st::correl_with_state, st::correl_resume, exact_correl},
      {"beta", 1, st::beta, st::beta_with_state, st::beta_resume, exact_beta},
  };
}

// Bars near `level`: the close and the open as the two inputs.
struct Pair {
  Vec x, y;
};
Pair pair_at(std::size_t n, std::uint64_t seed, double level) {
  const Bars b = random_bars(n, seed, level);
  return {b.close, b.open};
}

}  // namespace

TEST(RegressionWindows, ValuesAgainstEachWindowFromScratchAtAnyLevel) {
  // Digits a running sum of raw prices loses at a level of 60,000 or 10^6
  // (and over a long series) are kept: every value is within 1e-9 of the
  // output's spread of a long-double recomputation of its window.
  for (const Output& o : outputs()) {
    for (const double level : {100.0, 60000.0, 1e6}) {
      for (const std::size_t p : {2u, 5u, 14u, 50u}) {
        const Pair d = pair_at(1500, 31 + p, level);
        const Vec got = o.batch(d.x, d.y, p);
        std::vector<long double> want(got.size(), NAN);
        long double lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = p - 1 + o.lead; i < got.size(); ++i) {
          want[i] = o.exact(d.x, d.y, i, p);
          if (std::isnan(want[i])) continue;
          lo = std::min(lo, want[i]);
          hi = std::max(hi, want[i]);
        }
        const double tol = 1e-9 * static_cast<double>(hi - lo);
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (i + 1 < p + o.lead) {
            ASSERT_TRUE(std::isnan(got[i])) << o.name << " row " << i;
            continue;
          }
          if (std::isnan(want[i])) continue;
          ASSERT_LE(std::fabs(got[i] - static_cast<double>(want[i])), tol)
              << o.name << " level " << level << " p " << p << " row " << i;
        }
      }
    }
  }
}

TEST(RegressionWindows, NothingOfAValueThatHasLeftTheWindow) {
  // A bad tick of 1e12 in both inputs, or an infinite one: every window that
  // no longer holds it has the bits of the series without it.
  for (const Output& o : outputs()) {
    for (const std::size_t p : {3u, 14u, 33u}) {
      for (const double bad : {1e12, Inf}) {
        const Pair clean = pair_at(3000, 5 + p, 100.0);
        Pair spiked = clean;
        const std::size_t at = 700;
        spiked.x[at] = spiked.y[at] = bad;
        const Vec want = o.batch(clean.x, clean.y, p), got = o.batch(spiked.x, spiked.y, p);
        // The rows whose window holds the tick (beta: its return and the
        // next). The return after an infinite price is missing (infinity
        // over infinity): that ends beta's series.
        const std::size_t last = at + p - 1 + o.lead;
        const bool ends = o.name == "beta" && std::isinf(bad);
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (ends && i > at) {
            ASSERT_TRUE(std::isnan(got[i])) << o.name << " p " << p << " row " << i;
            continue;
          }
          if (i >= at && i <= last) continue;
          ASSERT_EQ(bits(got[i]), bits(want[i])) << o.name << " p " << p << " bad " << bad << " row " << i;
        }
      }
    }
  }
}

TEST(RegressionWindows, AMissingValueEndsTheSeries) {
  for (const Output& o : outputs()) {
    for (const std::size_t at : {0u, 3u, 200u}) {
      Pair d = pair_at(300, 17, 100.0);
      d.y[at] = NaN;  // the line reads the first input only
      d.x[at + 1] = NaN;
      const std::size_t p = 5;
      const Vec v = o.batch(d.x, d.y, p);
      const std::size_t end = o.name == "correl" || o.name == "beta" ? at : at + 1;
      for (std::size_t i = p - 1 + o.lead; i < v.size(); ++i)
        ASSERT_EQ(std::isnan(v[i]), i >= end) << o.name << " missing at " << at << " row " << i;
      const auto state = o.with_state(d.x, d.y, p).state;
      ASSERT_TRUE(state.has_value()) << o.name;
      EXPECT_TRUE(std::isnan((*state)[0])) << o.name;
      // A continuation from that state has ended too.
      const auto r = o.resume(d.x, d.y, p, 250, *state);
      ASSERT_TRUE(r.has_value()) << o.name;
      for (double x : r->values) EXPECT_TRUE(std::isnan(x)) << o.name;
    }
  }
}

TEST(RegressionWindows, ContinuationGivesTheBatchBits) {
  // From the state after any row, over the rest at once or a row at a time;
  // the state after the last row is the one the batch gives with it.
  for (const Output& o : outputs()) {
    for (const std::size_t p : {2u, 5u, 14u, 33u}) {
      Pair d = pair_at(900, 90 + p, 1e6);
      d.x[600] = d.y[600] = 1e12;
      if (p == 33) d.x[850] = NaN;  // ends the series after the splits below
      const std::size_t n = d.x.size();
      const Vec whole = o.batch(d.x, d.y, p);
      const auto ws = o.with_state(d.x, d.y, p);
      ASSERT_TRUE(same_bits(ws.values, whole)) << o.name;
      ASSERT_TRUE(ws.state.has_value());
      test_rng::Rng rng{p * 977 + o.lead};
      for (int trial = 0; trial < 12; ++trial) {
        // Any row: inside the first window too.
        const std::size_t k = trial < 3 ? static_cast<std::size_t>(trial) : rng.next() % (n + 1);
        const auto state = o.with_state(prefix(d.x, k), prefix(d.y, k), p).state;
        ASSERT_TRUE(state.has_value()) << o.name << " k " << k;
        const auto r = o.resume(d.x, d.y, p, k, *state);
        ASSERT_TRUE(r.has_value()) << o.name << " k " << k;
        ASSERT_TRUE(same_bits(r->values, tail(whole, k))) << o.name << " p " << p << " from " << k;
        ASSERT_TRUE(same_bits(r->state, *ws.state)) << o.name << " p " << p << " from " << k;
      }
      // Bar by bar from the first, as a live frame started empty appends them.
      auto state = *o.with_state(prefix(d.x, 0), prefix(d.y, 0), p).state;
      for (std::size_t k = 0; k < n; ++k) {
        const auto r = o.resume(prefix(d.x, k + 1), prefix(d.y, k + 1), p, k, state);
        ASSERT_TRUE(r.has_value() && r->values.size() == 1) << o.name << " row " << k;
        ASSERT_EQ(bits(r->values[0]), bits(whole[k])) << o.name << " p " << p << " row " << k;
        state = r->state;
      }
      EXPECT_TRUE(same_bits(state, *ws.state)) << o.name;
      // A start without the rows its windows read, a phase that is not one,
      // a count past the first value, a count whose phase is another: none.
      const double first = static_cast<double>(p - 1 + o.lead);
      // (A series that has ended reads no row.)
      EXPECT_EQ(o.resume(d.x, d.y, p, p - 2 + o.lead, *ws.state).has_value(), p == 33) << o.name;
      EXPECT_FALSE(o.resume(d.x, d.y, p, 100, Vec{static_cast<double>(p), first})) << o.name;
      EXPECT_FALSE(o.resume(d.x, d.y, p, 100, Vec{0.5, first})) << o.name;
      EXPECT_FALSE(o.resume(d.x, d.y, p, 100, Vec{0.0, first + 1})) << o.name;
      EXPECT_FALSE(o.resume(d.x, d.y, p, 100, Vec{o.lead == 0 ? 1.0 : 0.0, 0.0})) << o.name;
      EXPECT_FALSE(o.resume(d.x, d.y, p, 100, Vec{0.0})) << o.name;
    }
  }
}

TEST(RegressionWindows, CorrelationAtAnyMagnitude) {
  // Far from 1 the squares of the deviations leave the normal doubles: such
  // windows are formed again from their own rows scaled, so they read what
  // they read at unit prices, never outside [-1, 1] (nor does a window of
  // two rows at 1, where rounding once passed it), and a continuation from
  // any row gives the batch bits.
  for (const std::size_t p : {2u, 14u}) {
    const Pair d = pair_at(600, 40 + p, 100.0);
    const Vec unit = st::correl(d.x, d.y, p);
    for (const double k : {1.0, 1e-160, 1e-300, 1e160, 1e300}) {
      Vec x = d.x, y = d.y;
      for (std::size_t i = 0; i < x.size(); ++i) x[i] *= k, y[i] *= k;
      const Vec whole = st::correl(x, y, p);
      for (std::size_t i = p - 1; i < x.size(); ++i) {
        ASSERT_NEAR(whole[i], unit[i], 1e-9) << "p " << p << " scale " << k << " row " << i;
        ASSERT_LE(std::fabs(whole[i]), 1.0) << "p " << p << " scale " << k << " row " << i;
      }
      for (const std::size_t m : {1u, 13u, 14u, 300u, 599u}) {
        const auto state = st::correl_with_state(prefix(x, m), prefix(y, m), p).state;
        ASSERT_TRUE(state.has_value());
        const auto r = st::correl_resume(x, y, p, m, *state);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(same_bits(r->values, tail(whole, m))) << "p " << p << " scale " << k << " from " << m;
      }
    }
  }
}

TEST(RegressionWindows, VarianceAtAnyMagnitude) {
  // Far from 1 the squares of the deviations pass the largest double or
  // leave the normal doubles though the variance and the deviation need
  // not: such windows are formed again from their own rows scaled, so they
  // read the value at unit prices in the prices' unit (inf past the largest
  // double, never 0), and a continuation, from any row or a row at a time,
  // gives the batch bits.
  const std::size_t p = 20;
  const Vec unit_x = pair_at(400, 51, 100.0).x;
  const Vec unit_var = st::rolling_var(unit_x, p), unit_sd = st::stddev(unit_x, p, 2.0);
  for (const double k : {1e-160, 1e153, 1e160}) {
    Vec x = unit_x;
    for (double& v : x) v *= k;
    const Vec var = st::rolling_var(x, p), sd = st::stddev(x, p, 2.0);
    for (std::size_t i = p - 1; i < x.size(); ++i) {
      const double want_var = unit_var[i] * k * k, want_sd = unit_sd[i] * k;
      if (std::isinf(want_var))
        ASSERT_EQ(var[i], want_var) << "scale " << k << " row " << i;
      else if (want_var >= std::numeric_limits<double>::min())
        ASSERT_NEAR(var[i] / want_var, 1.0, 1e-9) << "scale " << k << " row " << i;
      ASSERT_NEAR(sd[i] / want_sd, 1.0, 1e-9) << "scale " << k << " row " << i;
    }
    const auto vs = st::rolling_var_with_state(x, p), ds = st::stddev_with_state(x, p, 2.0);
    ASSERT_TRUE(vs.state && ds.state);
    for (const std::size_t m : {19u, 20u, 57u, 399u}) {
      const auto v = st::rolling_var_continue(x, p, m, *st::rolling_var_with_state(prefix(x, m), p).state);
      const auto d = st::stddev_continue(x, p, 2.0, m, *st::stddev_with_state(prefix(x, m), p, 2.0).state);
      ASSERT_TRUE(v && d);
      ASSERT_TRUE(same_bits(v->values, tail(var, m))) << "scale " << k << " from " << m;
      ASSERT_TRUE(same_bits(d->values, tail(sd, m))) << "scale " << k << " from " << m;
    }
    auto step = *st::stddev_with_state(prefix(x, p), p, 2.0).state;
    for (std::size_t i = p; i < x.size(); ++i) {
      const auto v = st::stddev_step_in_place(x, p, 2.0, i, step);
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(bits(*v), bits(sd[i])) << "scale " << k << " row " << i;
    }
  }
}

TEST(RegressionWindows, ABadTickOnABlocksFirstRowCostsNoDigits) {
  // The blocks of p rows start at row 0, so row 2p is the first of its
  // block: a tick of 1e12 times the rest there leaves every window that
  // holds it within a few ulps of its exact deviation, at unit prices and
  // far above them, and the continuations and the one-row step give the
  // batch bits.
  const std::size_t p = 100;
  for (const double k : {1.0, 1e200}) {
    Vec x = pair_at(3 * p, 61, 100.0).x;
    x[2 * p] *= 1e12;
    for (double& v : x) v *= k;
    const Vec sd = st::stddev(x, p, 1.0);
    for (std::size_t i = 2 * p; i < 3 * p; ++i) {
      long double m = 0, s = 0;
      for (std::size_t r = i + 1 - p; r <= i; ++r) m += x[r];
      m /= p;
      for (std::size_t r = i + 1 - p; r <= i; ++r) s += (x[r] - m) * (x[r] - m);
      const double want = static_cast<double>(std::sqrt(s / p));
      ASSERT_NEAR(sd[i] / want, 1.0, 4e-15) << "scale " << k << " row " << i;
    }
    for (const std::size_t m : {2 * p, 2 * p + 1, 2 * p + 50}) {
      const auto d = st::stddev_continue(x, p, 1.0, m, *st::stddev_with_state(prefix(x, m), p, 1.0).state);
      ASSERT_TRUE(d);
      ASSERT_TRUE(same_bits(d->values, tail(sd, m))) << "scale " << k << " from " << m;
    }
    auto step = *st::stddev_with_state(prefix(x, 2 * p - 1), p, 1.0).state;
    for (std::size_t i = 2 * p - 1; i < x.size(); ++i) {
      const auto v = st::stddev_step_in_place(x, p, 1.0, i, step);
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(bits(*v), bits(sd[i])) << "scale " << k << " row " << i;
    }
  }
}

TEST(RegressionWindows, TickPricesContinueBitForBitAtEveryPhase) {
  // Prices stuck at one level with one-tick prints: on the first row of
  // every block (whose windows take their sums about other values of theirs,
  // the next block's formed beside the block's own), on the last row before
  // every block, on the first two rows of every block (the windows formed
  // again one by one), on random rows. The continuation from every row and
  // the one-row step give the batch bits, and the values are the windows'
  // deviations within the 4 bits the lean test lets through.
  struct Case {
    const char* name;
    std::function<bool(std::size_t row, std::size_t p, std::uint64_t draw)> tick;
  };
  const Case cases[] = {
      {"first", [](std::size_t r, std::size_t p, std::uint64_t) { return r % p == 0; }},
      {"before", [](std::size_t r, std::size_t p, std::uint64_t) { return r % p == p - 1; }},
      {"first two", [](std::size_t r, std::size_t p, std::uint64_t) { return r % p <= 1; }},
      {"one in 7", [](std::size_t, std::size_t, std::uint64_t d) { return d % 7 == 0; }},
  };
  for (const std::size_t p : {4, 5, 16, 37}) {
    for (const Case& c : cases) {
      test_rng::Rng rng{p};
      Vec x(6 * p + 3);
      for (std::size_t r = 0; r < x.size(); ++r) x[r] = c.tick(r, p, rng.next()) ? 100.01 : 100.0;
      const Vec sd = st::stddev(x, p, 1.0);
      for (std::size_t i = p - 1; i < x.size(); ++i) {
        long double m = 0, s = 0;
        for (std::size_t r = i + 1 - p; r <= i; ++r) m += x[r];
        m /= p;
        for (std::size_t r = i + 1 - p; r <= i; ++r) s += (x[r] - m) * (x[r] - m);
        const double want = static_cast<double>(std::sqrt(s / p));
        ASSERT_NEAR(sd[i], want, 16 * 0x1p-52 * want) << c.name << " p " << p << " row " << i;
      }
      for (std::size_t m = p; m < x.size(); ++m) {
        const auto d = st::stddev_continue(x, p, 1.0, m, *st::stddev_with_state(prefix(x, m), p, 1.0).state);
        ASSERT_TRUE(d);
        ASSERT_TRUE(same_bits(d->values, tail(sd, m))) << c.name << " p " << p << " from " << m;
      }
      auto step = *st::stddev_with_state(prefix(x, p), p, 1.0).state;
      for (std::size_t i = p; i < x.size(); ++i) {
        const auto v = st::stddev_step_in_place(x, p, 1.0, i, step);
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(bits(*v), bits(sd[i])) << c.name << " p " << p << " row " << i;
      }
    }
  }
}

TEST(RegressionWindows, CorrelationAndBetaNeverWaitForLaterRows) {
  // One series flat for a stretch while the other misses a value in it, or
  // the other way round: a frame of any length reads what a longer one
  // reads over its rows, and a continuation from its state the rest.
  struct Case {
    std::size_t flat_lo, flat_hi;  // rows where the flat series holds one value
    bool flat_x;                   // which series is flat there; the other misses a value
    std::size_t missing;
  };
  const Case cases[] = {{40, 110, true, 70}, {40, 110, false, 70}, {40, 110, true, 41},
                        {40, 110, false, 108}, {0, 60, true, 2}, {20, 200, false, 150}};
  for (const Output& o : outputs()) {
    if (o.name != "correl" && o.name != "beta") continue;
    for (const Case& c : cases) {
      for (const std::size_t p : {2u, 5u, 14u}) {
        Pair d = pair_at(220, 31 + p, 100.0);
        Vec& flat = c.flat_x ? d.x : d.y;
        for (std::size_t i = c.flat_lo; i < c.flat_hi; ++i) flat[i] = 100.0;
        (c.flat_x ? d.y : d.x)[c.missing] = NaN;
        const std::size_t n = d.x.size();
        const Vec whole = o.batch(d.x, d.y, p);
        for (std::size_t m = 1; m < n; ++m) {
          const Vec part = o.batch(prefix(d.x, m), prefix(d.y, m), p);
          ASSERT_TRUE(same_bits(part, prefix(whole, m))) << o.name << " p " << p << " rows " << m;
          const auto state = o.with_state(prefix(d.x, m), prefix(d.y, m), p).state;
          if (!state) continue;
          const auto r = o.resume(d.x, d.y, p, m, *state);
          ASSERT_TRUE(r.has_value()) << o.name << " p " << p << " from " << m;
          ASSERT_TRUE(same_bits(r->values, tail(whole, m))) << o.name << " p " << p << " from " << m;
        }
      }
    }
  }
}

TEST(RegressionWindows, EverySeriesIsItsWindowsOwnLine) {
  // Windows of one row up to the whole series, across block boundaries:
  // each series of the line from the same sums, the slope exact on a line.
  const auto x = random_walk(1100, 4);
  for (std::size_t p : {1u, 2u, 14u, 255u, 256u, 257u, 1100u}) {
    const auto [slope, intercept] = st::linreg_fit(x, p);
    const Vec lr = st::linearreg(x, p), fc = st::tsf(x, p);
    for (std::size_t i = p - 1; i < x.size(); ++i) {
      if (p == 1) {
        EXPECT_TRUE(std::isnan(slope[i]) && std::isnan(lr[i])) << i;
        continue;
      }
      const ExactLine l = exact_line(x, i, p);
      const double scale = 1e-12 * std::fabs(x[i]);
      ASSERT_NEAR(slope[i], static_cast<double>(l.slope), scale) << p << " row " << i;
      ASSERT_NEAR(intercept[i], static_cast<double>(l.intercept), scale) << p << " row " << i;
      ASSERT_NEAR(lr[i], static_cast<double>(l.intercept + l.slope * (p - 1)), scale) << p << " row " << i;
      ASSERT_NEAR(fc[i], static_cast<double>(l.intercept + l.slope * p), scale) << p << " row " << i;
    }
  }
  // On a line at any level the slope is exact and the line's values are
  // the line's.
  for (const double level : {3.0, 60000.0, 1e6}) {
    Vec line;
    for (int i = 0; i < 50; ++i) line.push_back(level + 0.5 * i);
    for (std::size_t p : {2u, 5u, 7u}) {
      const Vec s = st::linearreg_slope(line, p), lr = st::linearreg(line, p), fc = st::tsf(line, p);
      for (std::size_t i = p - 1; i < line.size(); ++i) {
        EXPECT_EQ(s[i], 0.5) << level << " p " << p << " row " << i;
        EXPECT_EQ(lr[i], line[i]) << level << " p " << p << " row " << i;
        EXPECT_EQ(fc[i], line[i] + 0.5) << level << " p " << p << " row " << i;
      }
    }
  }
}
