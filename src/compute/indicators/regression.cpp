#include "compute/indicators/regression.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/window_blocks.h"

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

namespace {

// The population variance of rows [from, to) into out[0 ..), the rows cut
// into blocks from from - phase; with `deviation`, multiplier * its square
// root instead. The caller keeps missing values out of [from, to).
void variance_rows(std::span<const double> values, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
                   double* out, const double* multiplier) {
  const double pf = static_cast<double>(p);
  blocks::Scratch sc(p, true);
  blocks::walk<true>([values](std::size_t r) { return values[r]; }, p, from, to, phase, false, out, sc,
                     [&](std::size_t, std::size_t count, double, double* o, const double* o2) {
                       if (multiplier)
                         blocks::deviation(o, o2, count, pf, *multiplier);
                       else
                         blocks::variance(o, o2, count, pf);
                     });
}

// The first missing row at or after `from` (the length when none).
std::size_t first_missing(std::span<const double> values, std::size_t from) {
  std::size_t k = from;
  while (k < values.size() && !std::isnan(values[k])) ++k;
  return k;
}

// The rolling variance (or deviation) with its state: [the phase of the row
// after the last one], or [NaN] once a missing value has made every later
// row NaN.
core::RowVec<double> variance_batch(std::span<const double> values, std::size_t period, const double* multiplier,
                                    std::optional<core::RowVec<double>>* state) {
  const std::size_t len = values.size();
  if (state) state->reset();
  if (period == 0 || period > len) return core::RowVec<double>(len, kNaN);
  const std::size_t k = first_missing(values, 0);
  core::RowVec<double> out(len);
  const std::size_t first = period - 1, end = std::max(k, first);
  std::fill_n(out.data(), first, kNaN);
  variance_rows(values, period, first, end, first, out.data() + first, multiplier);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(end), out.end(), kNaN);
  if (state) *state = core::RowVec<double>(1, k == len ? static_cast<double>(blocks::phase_of(len, 0, period)) : kNaN);
  return out;
}

}  // namespace

core::RowVec<double> rolling_var(std::span<const double> values, std::size_t period,
                                 std::optional<core::RowVec<double>>* final_state) {
  return variance_batch(values, period, nullptr, final_state);
}

core::RowVec<double> stddev(std::span<const double> values, std::size_t period, double multiplier) {
  return variance_batch(values, period, &multiplier, nullptr);
}

BatchState stddev_with_state(std::span<const double> values, std::size_t period, double multiplier) {
  BatchState r;
  r.values = variance_batch(values, period, &multiplier, &r.state);
  return r;
}

std::optional<core::RowVec<double>> stddev_final_state(std::span<const double> values, std::size_t period) {
  const std::size_t len = values.size();
  if (period == 0 || period > len) return std::nullopt;
  const bool missing = first_missing(values, 0) < len;
  return core::RowVec<double>(1, missing ? kNaN : static_cast<double>(blocks::phase_of(len, 0, period)));
}

std::optional<ResumeResult> stddev_resume(std::span<const double> values, std::size_t period, double multiplier,
                                          std::size_t start, std::span<const double> state) {
  const std::size_t len = values.size();
  if (period == 0 || start + 1 < period || start > len || state.empty()) return std::nullopt;
  core::RowVec<double> out(len - start);
  if (std::isnan(state[0])) {
    // A missing value has already ended the series.
    std::fill(out.begin(), out.end(), kNaN);
    return ResumeResult{std::move(out), core::RowVec<double>(1, kNaN)};
  }
  std::size_t phase = 0;
  if (!blocks::read_phase(state[0], period, phase)) return std::nullopt;
  const std::size_t k = first_missing(values, start);
  variance_rows(values, period, start, k, phase, out.data(), &multiplier);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(k - start), out.end(), kNaN);
  const double next = k == len ? static_cast<double>(blocks::phase_of(len, start - phase, period)) : kNaN;
  return ResumeResult{std::move(out), core::RowVec<double>(1, next)};
}

std::optional<double> stddev_step_in_place(std::span<const double> values, std::size_t period, double multiplier,
                                           std::size_t index, std::span<double> state) {
  if (period == 0 || index + 1 < period || index >= values.size() || state.size() != 1) return std::nullopt;
  if (std::isnan(state[0]) || std::isnan(values[index])) {
    // A missing value ends the series.
    state[0] = kNaN;
    return kNaN;
  }
  std::size_t phase = 0;
  if (!blocks::read_phase(state[0], period, phase)) return std::nullopt;
  const auto w = blocks::window_at<true>([values](std::size_t r) { return values[r]; }, period, index, phase);
  state[0] = static_cast<double>(phase + 1 == period ? 0 : phase + 1);
  return blocks::deviation_of(blocks::variance_of(w.s1, w.s2, static_cast<double>(period)), multiplier);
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
