#include "compute/indicators/regression.h"

#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::statistic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;

// Sum of t^2 for t = 0..p-1, exact: the 64-bit product overflows for
// windows beyond about two million rows, 128 bits do not.
double sum_of_squares(std::size_t p) {
  const unsigned __int128 q = p;
  return static_cast<double>((q - 1) * q * (2 * q - 1) / 6);
}

// One-row return, 0 after a price within 1e-14 of zero.
inline double one_row_return(std::span<const double> a, std::size_t i) {
  const double base = a[i - 1];
  return std::fabs(base) < 1e-14 ? 0.0 : (a[i] - base) / base;
}

}  // namespace

namespace {

// The least-squares line of every full window, handed to emit(row, slope,
// intercept) in row order; rows before the first full window get nothing.
template <class Emit>
void linreg_scan(std::span<const double> values, std::size_t period, Emit&& emit) {
  const std::size_t len = values.size();
  const double n = static_cast<double>(period);
  const double sum_x = n * (n - 1.0) * 0.5;
  const double divisor = sum_x * sum_x - n * sum_of_squares(period);
  // Weights count rows back from the window's last row; with the negative
  // divisor this gives the slope in time order.
  double sum_y = 0.0, sum_xy = 0.0;
  for (std::size_t k = 0; k < period; ++k) {
    sum_y = sum_y + values[k];
    sum_xy = sum_xy + static_cast<double>(period - 1 - k) * values[k];
  }
  for (std::size_t i = period - 1;;) {
    const double s = (n * sum_xy - sum_x * sum_y) / divisor;
    emit(i, s, (sum_y - sum_x * s) / n);
    if (++i == len) break;
    const double old = values[i - period];
    sum_xy = sum_xy + (sum_y - n * old);
    sum_y = sum_y + (values[i] - old);
  }
}

// One series made from each window's line by f(slope, intercept), written once per row.
template <class F>
core::RowVec<double> linreg_map(std::span<const double> values, std::size_t period, F&& f) {
  const std::size_t len = values.size();
  if (period == 0 || period > len) return core::RowVec<double>(len, kNaN);
  core::RowVec<double> out(len);
  std::fill_n(out.data(), period - 1, kNaN);
  double* o = out.data();
  linreg_scan(values, period, [&](std::size_t i, double s, double b) { o[i] = f(s, b); });
  return out;
}

}  // namespace

std::pair<core::RowVec<double>, core::RowVec<double>> linreg_fit(std::span<const double> values,
                                                               std::size_t period) {
  const std::size_t len = values.size();
  if (period == 0 || period > len) return {core::RowVec<double>(len, kNaN), core::RowVec<double>(len, kNaN)};
  core::RowVec<double> slope(len), intercept(len);
  std::fill_n(slope.data(), period - 1, kNaN);
  std::fill_n(intercept.data(), period - 1, kNaN);
  linreg_scan(values, period, [&](std::size_t i, double s, double b) {
    slope[i] = s;
    intercept[i] = b;
  });
  return {std::move(slope), std::move(intercept)};
}

core::RowVec<double> linearreg(std::span<const double> values, std::size_t period) {
  const double m = static_cast<double>(period) - 1.0;
  return linreg_map(values, period, [m](double s, double b) { return m * s + b; });
}

core::RowVec<double> linearreg_slope(std::span<const double> values, std::size_t period) {
  return linreg_map(values, period, [](double s, double) { return s; });
}

core::RowVec<double> linearreg_intercept(std::span<const double> values, std::size_t period) {
  return linreg_map(values, period, [](double, double b) { return b; });
}

core::RowVec<double> linearreg_angle(std::span<const double> values, std::size_t period) {
  return linreg_map(values, period, [](double s, double) { return std::atan(s) * 57.29577951308232; });
}

core::RowVec<double> tsf(std::span<const double> values, std::size_t period) {
  const double n = static_cast<double>(period);
  return linreg_map(values, period, [n](double s, double b) { return n * s + b; });
}

core::RowVec<double> rolling_var(std::span<const double> values, std::size_t period,
                                 std::optional<core::RowVec<double>>* final_sums) {
  const std::size_t len = values.size();
  core::RowVec<double> out(len, kNaN);
  if (final_sums) final_sums->reset();
  if (period == 0 || period > len) return out;
  const double n = static_cast<double>(period);
  double sum = 0.0, sum_sq = 0.0;
  for (std::size_t k = 0; k + 1 < period; ++k) {
    sum_sq = sum_sq + values[k] * values[k];
    sum = sum + values[k];
  }
  for (std::size_t i = period - 1; i < len; ++i) {
    const double x = values[i];
    sum_sq = sum_sq + x * x;
    sum = sum + x;
    const double mean = sum / n;
    const double v = sum_sq / n - mean * mean;
    // The difference of two rounded means can land just below zero for a
    // flat window; a variance is never negative (NaN stays NaN).
    out[i] = v < 0.0 ? 0.0 : v;
    const double old = values[i + 1 - period];
    sum_sq = sum_sq - old * old;
    sum = sum - old;
  }
  if (final_sums) *final_sums = core::RowVec<double>{sum, sum_sq};
  return out;
}

namespace {

double deviation_of(double v, double multiplier) {
  if (std::isnan(v)) return v;
  return v > 0.0 ? multiplier * std::sqrt(v) : 0.0;
}

// One row of rolling_var: the row's value from the sums, then the sums moved
// past the row that leaves the window.
double var_step(std::span<const double> values, std::size_t period, std::size_t i, double& sum, double& sum_sq) {
  const double n = static_cast<double>(period);
  const double x = values[i];
  sum_sq = sum_sq + x * x;
  sum = sum + x;
  const double mean = sum / n;
  const double v = sum_sq / n - mean * mean;
  const double old = values[i + 1 - period];
  sum_sq = sum_sq - old * old;
  sum = sum - old;
  return v < 0.0 ? 0.0 : v;
}

}  // namespace

core::RowVec<double> stddev(std::span<const double> values, std::size_t period, double multiplier) {
  auto out = rolling_var(values, period);
  for (double& v : out) v = deviation_of(v, multiplier);
  return out;
}

BatchState stddev_with_state(std::span<const double> values, std::size_t period, double multiplier) {
  BatchState r;
  r.values = rolling_var(values, period, &r.state);
  for (double& v : r.values) v = deviation_of(v, multiplier);
  return r;
}

std::optional<core::RowVec<double>> stddev_final_state(std::span<const double> values, std::size_t period) {
  const std::size_t len = values.size();
  if (period == 0 || period > len) return std::nullopt;
  double sum = 0.0, sum_sq = 0.0;
  for (std::size_t k = 0; k + 1 < period; ++k) {
    sum_sq = sum_sq + values[k] * values[k];
    sum = sum + values[k];
  }
  for (std::size_t i = period - 1; i < len; ++i) var_step(values, period, i, sum, sum_sq);
  return core::RowVec<double>{sum, sum_sq};
}

std::optional<ResumeResult> stddev_resume(std::span<const double> values, std::size_t period, double multiplier,
                                          std::size_t start, std::span<const double> state) {
  const std::size_t len = values.size();
  if (period == 0 || start + 1 < period || start > len || state.size() < 2) return std::nullopt;
  double sum = state[0], sum_sq = state[1];
  core::RowVec<double> out(len - start);
  for (std::size_t i = start; i < len; ++i)
    out[i - start] = deviation_of(var_step(values, period, i, sum, sum_sq), multiplier);
  return ResumeResult{std::move(out), core::RowVec<double>{sum, sum_sq}};
}

core::RowVec<double> correl(std::span<const double> x, std::span<const double> y_in, std::size_t period) {
  const std::size_t len = x.size();
  core::RowVec<double> out(len, kNaN);
  if (period == 0 || period > len) return out;
  core::RowVec<double> buf;
  const auto y = fit(y_in, len, buf);
  const double e = 1.0 / static_cast<double>(period);
  double sxx = 0.0, syy = 0.0, sxy = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t k = 0; k < period; ++k) {
    sxx = sxx + x[k] * x[k];
    syy = syy + y[k] * y[k];
    sxy = sxy + x[k] * y[k];
    sx = sx + x[k];
    sy = sy + y[k];
  }
  for (std::size_t i = period - 1;;) {
    const double vx = sxx - e * (sx * sx);
    const double vy = syy - e * (sy * sy);
    const double g = vy * vx;
    // A flat window (or one whose variance product rounds to nothing) has no
    // defined correlation; it reads as 0. NaN fails the test and stays NaN.
    out[i] = g < 1e-14 ? 0.0 : (sxy - e * (sx * sy)) / std::sqrt(g);
    if (++i == len) break;
    const double xo = x[i - period], yo = y[i - period], xn = x[i], yn = y[i];
    sxx = sxx - xo * xo;
    sxx = sxx + xn * xn;
    syy = syy - yo * yo;
    syy = syy + yn * yn;
    sx = sx - xo;
    sx = sx + xn;
    sy = sy - yo;
    sy = sy + yn;
    sxy = xn * yn + (sxy - xo * yo);
  }
  return out;
}

core::RowVec<double> beta(std::span<const double> x, std::span<const double> y_in, std::size_t period) {
  const std::size_t len = x.size();
  core::RowVec<double> out(len, kNaN);
  if (period == 0 || len <= period) return out;  // fewer than period + 1 values (period + 1 may wrap)
  core::RowVec<double> buf;
  const auto y = fit(y_in, len, buf);
  const double n = static_cast<double>(period);
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  // Returns are recomputed when they leave the window rather than kept in a
  // ring: the same operations give the same bits.
  for (std::size_t i = 1; i < period; ++i) {
    const double rx = one_row_return(x, i), ry = one_row_return(y, i);
    sx = sx + rx;
    sy = sy + ry;
    sxx = sxx + rx * rx;
    sxy = sxy + rx * ry;
  }
  for (std::size_t j = period; j < len; ++j) {
    const double rx = one_row_return(x, j), ry = one_row_return(y, j);
    sx = sx + rx;
    sy = sy + ry;
    sxx = sxx + rx * rx;
    sxy = sxy + rx * ry;
    const double num = n * sxy - sx * sy;
    const double den = n * sxx - sx * sx;
    out[j] = std::fabs(den) < 1e-14 ? 0.0 : num / den;
    const double ox = one_row_return(x, j + 1 - period), oy = one_row_return(y, j + 1 - period);
    sx = sx - ox;
    sy = sy - oy;
    sxx = sxx - ox * ox;
    sxy = sxy - ox * oy;
  }
  return out;
}

}  // namespace pelmo::compute::indicators::statistic
