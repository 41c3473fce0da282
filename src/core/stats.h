#pragma once
// Whole-sample statistics over float64 values (missing values arrive as NaN
// and are dropped), integer running sums and products, and the rank engine.

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/column/ops.h"
#include "core/column/order.h"
#include "core/numeric.h"
#include "core/rescale.h"

namespace pelmo::core::stats {

// (x[i], y[i]) for i below the shorter length where neither is NaN.
std::vector<std::pair<double, double>> pairs(std::span<const double> x, std::span<const double> y);
// The values that are not NaN, in order.
RowVec<double> non_nan(std::span<const double> x);

// Sample covariance (divisor n - 1); NaN for fewer than two pairs. Both it
// and the correlation take the pairs where they stand, and form each
// series' mean and the co-deviation sums from pairwise sums in two corrected
// passes (core/pairwise.h), scaled where the products leave the normal
// doubles.
double cov(std::span<const double> x, std::span<const double> y);
// Pearson correlation clamped to [-1, 1]; NaN for fewer than two pairs or no spread.
double corr(std::span<const double> x, std::span<const double> y);
// Adjusted Fisher-Pearson skewness; NaN below 3 values, 0 without spread.
double skew(std::span<const double> x);
// Bias-corrected excess kurtosis; NaN below 4 values, 0 without spread.
double kurt(std::span<const double> x);

// Skewness and kurtosis of n values from their central sums m2 and m3 (m4),
// as skew and kurt form them.
double skew_of_sums(double n, double m2, double m3);
double kurt_of_sums(double n, double m2, double m4);

// The third and fourth powers of deviations leave the doubles for values
// whose spread is far from 1 (beyond about 1e77, below about 1e-77). Sums of
// powers of order K (3 or 4) are trusted where the statistic came out finite
// and m2 / n lies far enough inside the normal doubles that every power that
// counts (down to 2^-60 of the spread's) is normal; elsewhere they are formed
// again by scaled_central_sums.
bool higher_moments_trusted(int order, double stat, double m2, double n);

// The central sums m2 and m3 (order 3) or m4 (order 4) of the values about
// `mean`, from deviations scaled by 2^-e, e the exponent of the largest: exact
// scaling, so every ratio of the moments is the one of the unscaled sums.
// Nothing when the deviations have no finite spread.
std::optional<std::pair<double, double>> scaled_central_sums(std::span<const double> values, double mean, int order);

// A correlation from co-deviation sums sxy, sxx, syy: sxy / sqrt(sxx * syy),
// the product of the roots where the product leaves the normal doubles.
// (Inline, with corr_trusted: the loops that form the sums call them right
// after, and a call there would keep the sums in memory through the loop.)
inline double corr_of_sums(double sxy, double sxx, double syy) {
  constexpr double kLeast = 0x1p-1022, kMost = std::numeric_limits<double>::max();
  const double g = sxx * syy;
  const double root = g >= kLeast && g <= kMost ? std::sqrt(g) : std::sqrt(sxx) * std::sqrt(syy);
  return sxy / root;
}
// Whether such sums hold the correlation: every square that counts is a
// normal number (rescale::sum_held of sxx and syy) and the result is finite.
inline bool corr_trusted(double r, double sxx, double syy) {
  return std::isfinite(r) && rescale::sum_held(sxx) && rescale::sum_held(syy);
}
// The correlation of the pairs (x[i], y[i]) about (mx, my), from deviations
// scaled per series by 2^-e, e the exponent of its largest deviation; the
// sums less their corrections, so that means a few ulps off cost nothing.
double scaled_corr(std::span<const double> x, std::span<const double> y, std::size_t stride, double mx, double my);

// The sum of the products of the pairs' deviations from (mx, my) (of the
// squared deviations where x and y are one series) as sum 2^e, formed from
// the deviations scaled per series by 2^-e', e' the exponent of its largest;
// nothing where either series has no finite spread. For a covariance or a
// variance whose sums left the normal doubles (rescale::sum_held).
struct ScaledSum {
  double sum;
  int e;
};
std::optional<ScaledSum> scaled_co_sum(std::span<const double> x, std::span<const double> y, std::size_t stride,
                                       double mx, double my);

// Running sum and product, wrapping at the type's width (int64_t, int32_t).
template <class T>
RowVec<T> cumsum(std::span<const T> x) {
  RowVec<T> out(x.size());
  T acc{0};
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = acc = column::wrapping_add(acc, x[i]);
  return out;
}
template <class T>
RowVec<T> cumprod(std::span<const T> x) {
  RowVec<T> out(x.size());
  T acc{1};
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = acc = column::wrapping_mul(acc, x[i]);
  return out;
}

// Ranks from the valid positions already in sorted order (stable, ties in row
// order); same(a, b) tells whether two positions tie. Every other row is NaN.
template <class Same>
RowVec<double> rank_sorted(std::size_t n, std::span<const std::size_t> sorted, Same&& same, RankMethod method,
                                bool pct) {
  RowVec<double> out(n, kNaN64);
  const std::size_t m = sorted.size();
  std::size_t groups = 0;
  for (std::size_t i = 0; i < m;) {
    std::size_t j = i + 1;
    while (j < m && same(sorted[j], sorted[i])) ++j;
    ++groups;
    for (std::size_t k = i; k < j; ++k) {
      double r = 0;
      switch (method) {
        case RankMethod::Average:
          r = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
          break;
        case RankMethod::Min:
          r = static_cast<double>(i + 1);
          break;
        case RankMethod::Max:
          r = static_cast<double>(j);
          break;
        case RankMethod::First:
          r = static_cast<double>(k + 1);
          break;
        case RankMethod::Dense:
          r = static_cast<double>(groups);
          break;
      }
      out[sorted[k]] = r;
    }
    i = j;
  }
  if (pct && m > 0) {
    const double d = static_cast<double>(method == RankMethod::Dense ? groups : m);
    for (std::size_t k = 0; k < m; ++k) out[sorted[k]] /= d;
  }
  return out;
}

// Ranks of n positions under a validity test and a three-way order over
// positions; missing positions rank NaN.
template <class Valid, class Order>
RowVec<double> rank_by(std::size_t n, Valid&& valid, Order&& order, RankMethod method, bool ascending,
                            bool pct) {
  RowVec<std::size_t> pos;
  pos.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (valid(i)) pos.push_back(i);
  if (ascending)
    std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return order(a, b) < 0; });
  else
    std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) { return order(a, b) > 0; });
  return rank_sorted(
      n, pos, [&](std::size_t a, std::size_t b) { return order(a, b) == 0; }, method, pct);
}

}  // namespace pelmo::core::stats
