// Moment statistics. Every sum runs over the taken values in row order, one
// term at a time from -0.0, so results are reproducible to the last bit.

#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

struct Means {
  double mx, my;
};

Means pair_means(const std::vector<std::pair<double, double>>& p) {
  double sx = -0.0, sy = -0.0;
  for (const auto& [a, b] : p) {
    sx += a;
    sy += b;
  }
  const double n = static_cast<double>(p.size());
  return {sx / n, sy / n};
}

// The pairs as two series.
std::pair<RowVec<double>, RowVec<double>> unzip(const std::vector<std::pair<double, double>>& p) {
  RowVec<double> xs(p.size()), ys(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    xs[i] = p[i].first;
    ys[i] = p[i].second;
  }
  return {std::move(xs), std::move(ys)};
}

// The covariance of the pairs from their deviations scaled (sxy / d where
// neither series has a finite spread). Out of line: the loop above keeps its
// registers.
[[gnu::noinline, gnu::cold]] double scaled_cov(const std::vector<std::pair<double, double>>& p, double mx, double my,
                                               double d, double sxy) {
  const auto [xs, ys] = unzip(p);
  const auto s = scaled_co_sum(xs, ys, 1, mx, my);
  return s ? rescale::scaled_back(s->sum / d, s->e) : sxy / d;
}

double mean(const RowVec<double>& v) {
  double s = -0.0;
  for (double a : v) s += a;
  return s / static_cast<double>(v.size());
}

}  // namespace

double cov(std::span<const double> x, std::span<const double> y) {
  const auto p = pairs(x, y);
  if (p.size() < 2) return kNaN64;
  const auto [mx, my] = pair_means(p);
  double sxy = -0.0;
  for (const auto& [a, b] : p) sxy += (a - mx) * (b - my);
  const double d = static_cast<double>(p.size()) - 1.0;
  // Products that left the normal doubles: the pairs again, scaled.
  return rescale::sum_held(sxy) ? sxy / d : scaled_cov(p, mx, my, d, sxy);
}

namespace {

// The co-deviation sums of the pairs about (mx, my), in row order. Out of
// line, so that its loop keeps the three sums in registers.
struct CoSums {
  double xy, xx, yy;
};
[[gnu::noinline, gnu::optimize("no-tree-slp-vectorize")]] CoSums co_sums(const std::vector<std::pair<double, double>>& p, double mx, double my) {
  double sxy = -0.0, sxx = -0.0, syy = -0.0;
  for (const auto& [a, b] : p) {
    const double dx = a - mx, dy = b - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return {sxy, sxx, syy};
}

// The terms v[0], v[stride], ... of a span.
std::size_t terms(std::span<const double> v, std::size_t stride) { return (v.size() + stride - 1) / stride; }

}  // namespace

double scaled_corr(std::span<const double> x, std::span<const double> y, std::size_t stride, double mx, double my) {
  const std::size_t nx = terms(x, stride), ny = terms(y, stride);
  const auto ex = rescale::spread_exponent(x.data(), nx, stride, mx);
  const auto ey = rescale::spread_exponent(y.data(), ny, stride, my);
  if (!ex || !ey) return kNaN64;
  const auto s = rescale::co_sums(x.data(), y.data(), std::min(nx, ny), stride, mx, my, *ex, *ey);
  return rescale::within_unit(corr_of_sums(s.xy, s.xx, s.yy));
}

double corr(std::span<const double> x, std::span<const double> y) {
  const auto p = pairs(x, y);
  if (p.size() < 2) return kNaN64;
  const auto [mx, my] = pair_means(p);
  const auto [sxy, sxx, syy] = co_sums(p, mx, my);
  double r = corr_of_sums(sxy, sxx, syy);
  if (!corr_trusted(r, sxx, syy)) {
    // Squares that left the normal doubles (or no spread): the pairs again,
    // scaled.
    const auto [xs, ys] = unzip(p);
    r = scaled_corr(xs, ys, 1, mx, my);
  }
  return rescale::within_unit(r);
}

std::optional<ScaledSum> scaled_co_sum(std::span<const double> x, std::span<const double> y, std::size_t stride,
                                       double mx, double my) {
  const std::size_t nx = terms(x, stride), ny = terms(y, stride);
  const auto ex = rescale::spread_exponent(x.data(), nx, stride, mx);
  const auto ey = rescale::spread_exponent(y.data(), ny, stride, my);
  if (!ex || !ey) return std::nullopt;
  return ScaledSum{rescale::co_sums(x.data(), y.data(), std::min(nx, ny), stride, mx, my, *ex, *ey).xy, *ex + *ey};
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
