// Moment statistics. Every sum runs over the taken values in row order, one
// term at a time from -0.0, so results are reproducible to the last bit.

#include "core/stats.h"

#include <cmath>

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
  return sxy / (static_cast<double>(p.size()) - 1.0);
}

double corr(std::span<const double> x, std::span<const double> y) {
  const auto p = pairs(x, y);
  if (p.size() < 2) return kNaN64;
  const auto [mx, my] = pair_means(p);
  double sxy = -0.0, sxx = -0.0, syy = -0.0;
  for (const auto& [a, b] : p) {
    const double dx = a - mx, dy = b - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx == 0.0 || syy == 0.0) return kNaN64;
  double r = sxy / std::sqrt(sxx * syy);
  // Rounding can push a perfect correlation just past +-1; NaN passes through.
  if (r < -1.0) r = -1.0;
  if (r > 1.0) r = 1.0;
  return r;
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
  if (m2 == 0.0) return 0.0;
  return (std::sqrt(n - 1.0) * n / (n - 2.0)) * (m3 / std::pow(m2, 1.5));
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
  if (m2 == 0.0) return 0.0;
  const double D = (n - 2.0) * (n - 3.0);
  return ((n - 1.0) * ((n + 1.0) * n) * m4) / (m2 * (D * m2)) - ((n - 1.0) * (n - 1.0) * 3.0) / D;
}

}  // namespace pelmo::core::stats
