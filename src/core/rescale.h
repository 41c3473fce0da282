#pragma once
// Statistics from products of deviations (variances, correlations, higher
// moments) whose squares or powers leave the normal doubles for values far
// from 1 are formed again from the deviations scaled by 2^-e, e the exponent
// of the largest: scaling by a power of two is exact, so every ratio of the
// scaled sums is that of the unscaled ones, and a value in the data's unit
// is the scaled one scaled back by 2^e per power. The pieces every such road
// shares, and the bound of a correlation.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace pelmo::core::rescale {

// The exponent that brings the largest deviation `top` into [1, 2); nothing
// when there is no spread to scale by (0, infinite or NaN).
inline std::optional<int> exponent_of(double top) {
  if (!(top > 0.0) || !std::isfinite(top)) return std::nullopt;
  return std::ilogb(top);
}

// The largest |at(q) - about| for q < n; a NaN term is passed over.
template <class At>
double largest_deviation(std::size_t n, const At& at, double about) {
  double top = 0.0;
  for (std::size_t q = 0; q < n; ++q) top = std::max(top, std::fabs(at(q) - about));
  return top;
}
// That of the terms v[q * stride].
inline double largest_deviation(const double* v, std::size_t n, std::size_t stride, double about) {
  return largest_deviation(n, [v, stride](std::size_t q) { return v[q * stride]; }, about);
}

// The exponent of the largest of those deviations (see exponent_of).
inline std::optional<int> spread_exponent(const double* v, std::size_t n, std::size_t stride, double about) {
  return exponent_of(largest_deviation(v, n, stride, about));
}

// Whether a sum of squares or of products of deviations holds its digits:
// every term that counts is a normal number (the sum is at least 2^-900 in
// size) and the sum is finite.
inline bool sum_held(double s) {
  const double a = std::fabs(s);
  return a >= 0x1p-900 && a <= std::numeric_limits<double>::max();
}

// x * 2^-e, and a value v of scaled data back in the data's unit (v * 2^e):
// exact wherever the result is a normal number.
inline double scaled(double x, int e) { return std::ldexp(x, -e); }
inline double scaled_back(double v, int e) { return e == 0 ? v : std::ldexp(v, e); }

// The co-sums of pairs of scaled deviations dx, dy: of dx, dy, dx^2, dy^2
// and dx dy, each added in row order from -0.0.
struct CoSums {
  double x = -0.0, y = -0.0, xx = -0.0, yy = -0.0, xy = -0.0;
};
// Those of the pairs (x[q * stride], y[q * stride]) for q < n, about
// (mx, my), each series scaled by 2^-ex and 2^-ey.
inline CoSums co_sums(const double* x, const double* y, std::size_t n, std::size_t stride, double mx, double my,
                      int ex, int ey) {
  CoSums s;
  for (std::size_t q = 0; q < n; ++q) {
    const double dx = scaled(x[q * stride] - mx, ex), dy = scaled(y[q * stride] - my, ey);
    s.x += dx;
    s.y += dy;
    s.xx += dx * dx;
    s.yy += dy * dy;
    s.xy += dx * dy;
  }
  return s;
}

// The central sums of the n values v[0 ..) about `mean`, the deviations
// scaled by 2^-e: of d^2 and of d^3 (order 3) or d^4 (order 4), in row order
// from -0.0.
struct CentralSums {
  double m2 = -0.0, mk = -0.0;
};
inline CentralSums central_sums(const double* v, std::size_t n, double mean, int e, int order) {
  CentralSums s;
  for (std::size_t q = 0; q < n; ++q) {
    const double d = scaled(v[q] - mean, e);
    const double d2 = d * d;
    s.m2 += d2;
    s.mk += order == 3 ? d * d2 : d2 * d2;
  }
  return s;
}

// r held within [-bound, bound]; NaN passes. T is a double or a vector of
// doubles. (The picks are those a processor's max and min make, which the
// compiler uses where the bound is not a constant it knows.)
// Always inlined: no call passes a vector, so the note that the calling
// convention of one depends on the instruction set does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T>
[[gnu::always_inline]] inline T within(const T& r, const T& bound) {
  const T least = -bound;
  const T low = least > r ? least : r;
  return bound < low ? bound : low;
}

// A correlation held within [-1, 1], where rounding can push a perfect one
// just past it.
template <class T>
[[gnu::always_inline]] inline T within_unit(const T& r) {
  return within(r, T{} + 1.0);
}
#pragma GCC diagnostic pop

}  // namespace pelmo::core::rescale
