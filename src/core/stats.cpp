// Moment statistics. The covariance and correlation are formed from pairwise
// sums in two corrected passes (core/pairwise.h); the skewness and kurtosis
// add the taken values in row order, one term at a time from -0.0. Either
// way results are reproducible to the last bit.

#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pairwise.h"
#include "core/rescale.h"

namespace pelmo::core::stats {

std::vector<std::pair<double, double>> pairs(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  std::vector<std::pair<double, double>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(x[i]) && !std::isnan(y[i])) out.emplace_back(x[i], y[i]);
  return out;
}

RowVec<double> non_nan(std::span<const double> x) {
  RowVec<double> out;
  out.reserve(x.size());
  for (double v : x)
    if (!std::isnan(v)) out.push_back(v);
  return out;
}

namespace {

// The terms v[0], v[stride], ... of a span.
std::size_t terms(std::span<const double> v, std::size_t stride) { return (v.size() + stride - 1) / stride; }

// The mean of the skewness and kurtosis: the values summed in row order.
double mean(const RowVec<double>& v) {
  double s = -0.0;
  for (double a : v) s += a;
  return s / static_cast<double>(v.size());
}

// Rows a block of the scaled pass (a multiple of pairwise::kLeaf).
constexpr std::size_t kPairRows = 512;

// Rows [s, s + m) of both series with every row that either leaves out
// (NaN) made NaN in both: the rows the pairs take, in place.
void taken(const double* x, const double* y, std::size_t m, double* xs, double* ys) {
  for (std::size_t t = 0; t < m; ++t) {
    const bool both = x[t] == x[t] && y[t] == y[t];
    xs[t] = both ? x[t] : kNaN64;
    ys[t] = both ? y[t] : kNaN64;
  }
}

// Pass one over the pairs: each series' sum, count and extremes.
struct PairFirst {
  pairwise::First x, y;
};
PairFirst pair_first(std::span<const double> x, std::span<const double> y, std::size_t n) {
  PairFirst f;
  pairwise::pair_first(f.x, f.y, x.data(), y.data(), n);
  return f;
}

// Pass two: the sums of the deviations dx, dy, of dx dy, dx^2 and dy^2.
pairwise::PairSecond pair_second(std::span<const double> x, std::span<const double> y, std::size_t n, double mx,
                                 double my) {
  pairwise::PairSecond p;
  p.block(x.data(), y.data(), n, mx, my);
  return p;
}

// The same sums of the deviations scaled, per series, by 2^-ex and 2^-ey.
pairwise::PairSecond scaled_pair_second(std::span<const double> x, std::span<const double> y, std::size_t n,
                                        double mx, double my, int ex, int ey) {
  pairwise::PairSecond p;
  double xs[kPairRows], ys[kPairRows], dx[kPairRows], dy[kPairRows];
  for (std::size_t s = 0; s < n; s += kPairRows) {
    const std::size_t m = std::min(kPairRows, n - s);
    taken(x.data() + s, y.data() + s, m, xs, ys);
    pairwise::scaled_deviations(xs, m, mx, ex, dx);
    pairwise::scaled_deviations(ys, m, my, ey, dy);
    pairwise::add_leaves(p.x, dx, m);
    pairwise::add_leaves(p.y, dy, m);
    pairwise::add_dot_leaves(p.xy, dx, dy, m);
    pairwise::add_dot_leaves(p.xx, dx, dx, m);
    pairwise::add_dot_leaves(p.yy, dy, dy, m);
  }
  return p;
}

// The exponent of the largest deviation of a series from its mean (its
// extremes from pass one); nothing without a finite spread.
std::optional<int> spread_of(const pairwise::First& f) {
  return rescale::exponent_of(std::max(f.hi - f.mean(), f.mean() - f.lo));
}

}  // namespace

double cov(std::span<const double> x, std::span<const double> y) {
  const std::size_t rows = std::min(x.size(), y.size());
  const PairFirst f = pair_first(x, y, rows);
  const std::size_t n = f.x.n;
  if (n < 2) return kNaN64;
  const double mx = f.x.mean(), my = f.y.mean();
  const pairwise::PairSecond p = pair_second(x, y, rows, mx, my);
  const double sxy = pairwise::corrected(p.xy.total(), p.x.total(), p.y.total(), n);
  const double d = static_cast<double>(n) - 1.0;
  // Products that left the normal doubles: the deviations again, scaled (a
  // flat series' deviations are exact zeros, and so is the sum).
  if (rescale::sum_held(sxy) || f.x.flat() || f.y.flat()) return sxy / d;
  const auto ex = spread_of(f.x), ey = spread_of(f.y);
  if (!ex || !ey) return sxy / d;
  const pairwise::PairSecond q = scaled_pair_second(x, y, rows, mx, my, *ex, *ey);
  return rescale::scaled_back(pairwise::corrected(q.xy.total(), q.x.total(), q.y.total(), n) / d, *ex + *ey);
}

double scaled_corr(std::span<const double> x, std::span<const double> y, std::size_t stride, double mx, double my) {
  const std::size_t nx = terms(x, stride), ny = terms(y, stride);
  const auto ex = rescale::spread_exponent(x.data(), nx, stride, mx);
  const auto ey = rescale::spread_exponent(y.data(), ny, stride, my);
  if (!ex || !ey) return kNaN64;
  const std::size_t n = std::min(nx, ny);
  const auto s = rescale::co_sums(x.data(), y.data(), n, stride, mx, my, *ex, *ey);
  return rescale::within_unit(corr_of_sums(pairwise::corrected(s.xy, s.x, s.y, n), pairwise::squares(s.xx, s.x, n),
                                           pairwise::squares(s.yy, s.y, n)));
}

double corr(std::span<const double> x, std::span<const double> y) {
  const std::size_t rows = std::min(x.size(), y.size());
  const PairFirst f = pair_first(x, y, rows);
  const std::size_t n = f.x.n;
  // Fewer than two pairs, or a series without spread.
  if (n < 2 || f.x.flat() || f.y.flat()) return kNaN64;
  const double mx = f.x.mean(), my = f.y.mean();
  const pairwise::PairSecond p = pair_second(x, y, rows, mx, my);
  const double sxx = pairwise::squares(p.xx.total(), p.x.total(), n);
  const double syy = pairwise::squares(p.yy.total(), p.y.total(), n);
  double r = corr_of_sums(pairwise::corrected(p.xy.total(), p.x.total(), p.y.total(), n), sxx, syy);
  if (!corr_trusted(r, sxx, syy)) {
    // Squares that left the normal doubles: the deviations again, scaled.
    const auto ex = spread_of(f.x), ey = spread_of(f.y);
    if (!ex || !ey) return rescale::within_unit(r);
    const pairwise::PairSecond q = scaled_pair_second(x, y, rows, mx, my, *ex, *ey);
    r = corr_of_sums(pairwise::corrected(q.xy.total(), q.x.total(), q.y.total(), n),
                     pairwise::squares(q.xx.total(), q.x.total(), n), pairwise::squares(q.yy.total(), q.y.total(), n));
  }
  return rescale::within_unit(r);
}

std::optional<ScaledSum> scaled_co_sum(std::span<const double> x, std::span<const double> y, std::size_t stride,
                                       double mx, double my) {
  const std::size_t nx = terms(x, stride), ny = terms(y, stride);
  const auto ex = rescale::spread_exponent(x.data(), nx, stride, mx);
  const auto ey = rescale::spread_exponent(y.data(), ny, stride, my);
  if (!ex || !ey) return std::nullopt;
  const std::size_t n = std::min(nx, ny);
  const auto s = rescale::co_sums(x.data(), y.data(), n, stride, mx, my, *ex, *ey);
  return ScaledSum{pairwise::corrected(s.xy, s.x, s.y, n), *ex + *ey};
}

double skew_of_sums(double n, double m2, double m3) {
  return (std::sqrt(n - 1.0) * n / (n - 2.0)) * (m3 / std::pow(m2, 1.5));
}

double kurt_of_sums(double n, double m2, double m4) {
  const double D = (n - 2.0) * (n - 3.0);
  return ((n - 1.0) * ((n + 1.0) * n) * m4) / (m2 * (D * m2)) - ((n - 1.0) * (n - 1.0) * 3.0) / D;
}

bool higher_moments_trusted(int order, double stat, double m2, double n) {
  // (m2 / n)^(3/2) or (m2 / n)^2 at least 2^-962.
  const double least = order == 3 ? 0x1p-641 : 0x1p-481;
  const double per = m2 / n;
  return std::isfinite(stat) && per >= least && per <= std::numeric_limits<double>::max();
}

std::optional<std::pair<double, double>> scaled_central_sums(std::span<const double> values, double mean, int order) {
  const auto e = rescale::spread_exponent(values.data(), values.size(), 1, mean);
  if (!e) return std::nullopt;
  const auto s = rescale::central_sums(values.data(), values.size(), mean, *e, order);
  return std::pair{s.m2, s.mk};
}

double skew(std::span<const double> x) {
  const auto v = non_nan(x);
  if (v.size() < 3) return kNaN64;
  const double n = static_cast<double>(v.size());
  const double m = mean(v);
  double m2 = -0.0, m3 = -0.0;
  for (double a : v) {
    const double d = a - m;
    m2 += d * d;
    m3 += d * (d * d);
  }
  // Squares that underflow leave m2 at 0 though the values differ.
  const double r = m2 == 0.0 ? kNaN64 : skew_of_sums(n, m2, m3);
  if (higher_moments_trusted(3, r, m2, n)) return r;
  const auto scaled = scaled_central_sums(v, m, 3);
  return scaled ? skew_of_sums(n, scaled->first, scaled->second) : m2 == 0.0 ? 0.0 : r;
}

double kurt(std::span<const double> x) {
  const auto v = non_nan(x);
  if (v.size() < 4) return kNaN64;
  const double n = static_cast<double>(v.size());
  const double m = mean(v);
  double m2 = -0.0, m4 = -0.0;
  for (double a : v) {
    const double d = a - m;
    const double d2 = d * d;
    m2 += d2;
    m4 += d2 * d2;
  }
  // Squares that underflow leave m2 at 0 though the values differ.
  const double r = m2 == 0.0 ? kNaN64 : kurt_of_sums(n, m2, m4);
  if (higher_moments_trusted(4, r, m2, n)) return r;
  const auto scaled = scaled_central_sums(v, m, 4);
  return scaled ? kurt_of_sums(n, scaled->first, scaled->second) : m2 == 0.0 ? 0.0 : r;
}

}  // namespace pelmo::core::stats
