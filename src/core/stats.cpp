// Moment statistics. Every sum runs over the taken values in row order, one
// term at a time from -0.0, so results are reproducible to the last bit.

#include "core/stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// The exponent that brings the largest of |v[stride * q] - m| into [1, 2);
// nothing when there is no finite spread.
std::optional<int> spread_exponent(std::span<const double> v, std::size_t stride, double m) {
  double top = 0.0;
  for (std::size_t q = 0; q * stride < v.size(); ++q) top = std::max(top, std::fabs(v[q * stride] - m));
  if (!(top > 0.0) || !std::isfinite(top)) return std::nullopt;
  return std::ilogb(top);
}

}  // namespace

double scaled_corr(std::span<const double> x, std::span<const double> y, std::size_t stride, double mx, double my) {
  const auto ex = spread_exponent(x, stride, mx), ey = spread_exponent(y, stride, my);
  if (!ex || !ey) return kNaN64;
  double sxy = -0.0, sxx = -0.0, syy = -0.0;
  for (std::size_t q = 0; q * stride < x.size() && q * stride < y.size(); ++q) {
    const double dx = std::ldexp(x[q * stride] - mx, -*ex), dy = std::ldexp(y[q * stride] - my, -*ey);
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return std::clamp(corr_of_sums(sxy, sxx, syy), -1.0, 1.0);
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
    RowVec<double> xs(p.size()), ys(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
      xs[i] = p[i].first;
      ys[i] = p[i].second;
    }
    r = scaled_corr(xs, ys, 1, mx, my);
  }
  // Rounding can push a perfect correlation just past +-1; NaN passes through.
  if (r < -1.0) r = -1.0;
  if (r > 1.0) r = 1.0;
  return r;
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
  const auto e = spread_exponent(values, 1, mean);
  if (!e) return std::nullopt;
  double m2 = -0.0, mk = -0.0;
  for (double a : values) {
    const double d = std::ldexp(a - mean, -*e);
    const double d2 = d * d;
    m2 += d2;
    mk += order == 3 ? d * d2 : d2 * d2;
  }
  return std::pair{m2, mk};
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
