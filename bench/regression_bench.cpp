// The regression family, the correlation and beta over one million rows,
// each beside a copy of the kernel that carried its sums from the first row
// (`*_carried`, kept here only to measure against): the windows' sums formed
// from their own rows must cost about what the running sums did.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/indicators/detail.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/kernels.h"

namespace {

namespace ind = pelmo::compute::indicators;
namespace k = pelmo::compute::kernels;
using Vec = pelmo::core::RowVec<double>;
using Span = std::span<const double>;

// Sets each library kernel beside a local one that slides its window by adding the entering row
// and subtracting the leaving one. Both read the same generated price bars, built once and shared.
// The local kernels load the first window in full, then write a result and step the sums until the
// series ends. The thin benchmark functions pass a kernel call to run, which hands it to the
// shared warm or cold loop and counts rows, and the macro at the end registers each pair under
// matching names.
constexpr std::size_t kRows = 1'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Inputs {
  Vec high, low, close, open;
};

// The bars are built on the first call and shared afterwards. A fixed seed makes both kernels of a
// pair read equal values. Each open is the previous close, so close and open serve as two closely
// related series for correl and beta.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs b;
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> step(-1.0, 1.0), wick(0.0, 0.8);
    double last = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      // The floor of 1.0 keeps closes and opens positive, so return_carried always divides by a
      // base of at least 1 here. Wicks are not negative, so high and low enclose both open and
      // close.
      const double o = last, c = std::max(1.0, last + step(gen));
      b.open.push_back(o);
      b.close.push_back(c);
      b.high.push_back(std::max(o, c) + wick(gen));
      b.low.push_back(std::min(o, c) - wick(gen));
      last = c;
    }
    return b;
  }();
  return in;
}

// ---- the kernels that carried their sums from row 0 (baseline only) ----

enum class Series { Value, Slope, Angle, Forecast };

// Fits a least-squares line to each window, with x counted backwards: the newest row has x = 0 and
// the oldest period - 1. For the values 1, 2, 3 and period 3, sum_x = 3, sum_y = 6, sum_xy = 4 and
// divisor = 9 - 3 * 5 = -6, so s = (12 - 18) / -6 = 1. A NaN that enters the sums never leaves
// them, so callers must cut leading NaNs off first.
Vec linearreg_carried(Span values, std::size_t period, Series what) {
  const std::size_t len = values.size();
  if (period == 0 || period > len) return Vec(len, kNaN);
  Vec out(len);
  std::fill_n(out.data(), period - 1, kNaN);
  const double n = static_cast<double>(period);
  const double sum_x = n * (n - 1.0) * 0.5;
  // The sum of squares is formed in 128 bits because the product before the division by 6 grows as
  // twice the cube of the period, which passes 64 bits at a little over two million.
  const unsigned __int128 q = period;
  const double divisor = sum_x * sum_x - n * static_cast<double>((q - 1) * q * (2 * q - 1) / 6);
  double sum_y = 0.0, sum_xy = 0.0;
  for (std::size_t t = 0; t < period; ++t) {
    sum_y = sum_y + values[t];
    sum_xy = sum_xy + static_cast<double>(period - 1 - t) * values[t];
  }
  for (std::size_t i = period - 1;;) {
    // The divisor is the negative of the usual one. That cancels the backwards x, so a rising
    // series gives a positive slope.
    const double s = (n * sum_xy - sum_x * sum_y) / divisor;
    switch (what) {
      case Series::Slope: out[i] = s; break;
      case Series::Angle: out[i] = std::atan(s) * 57.29577951308232; break;
      // The bracketed part is the line's height at the oldest row. Adding n slopes reaches the row
      // after the window, and the default case adds n - 1 to end on the newest row: 4 and 3 for
      // the values 1, 2, 3.
      case Series::Forecast: out[i] = n * s + (sum_y - sum_x * s) / n; break;
      default: out[i] = (n - 1.0) * s + (sum_y - sum_x * s) / n;
    }
    // Leaving here, after the write and before the step, keeps values[len] from being read.
    if (++i == len) break;
    const double old = values[i - period];
    // Every kept row moves one x further back, which adds sum_y, and the leaving row is taken out
    // at weight n. This must use sum_y from before its own update. Going from 1, 2, 3 to 2, 3, 4
    // gives 4 + (6 - 3) = 7, which is 2 * 2 + 1 * 3 + 0 * 4.
    sum_xy = sum_xy + (sum_y - n * old);
    sum_y = sum_y + (values[i] - old);
  }
  return out;
}

// Keeps five sums and derives the correlation from them in each window. With x = 1, 3 and y = 2,
// 4, vx = 10 - 16 / 2 = 2, vy = 20 - 36 / 2 = 2, and the result is (14 - 24 / 2) / sqrt(4) = 1. y
// must be at least as long as x.
Vec correl_carried(Span x, Span y, std::size_t period) {
  const std::size_t len = x.size();
  Vec out(len, kNaN);
  if (period == 0 || period > len) return out;
  const double e = 1.0 / static_cast<double>(period);
  double sxx = 0.0, syy = 0.0, sxy = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t t = 0; t < period; ++t) {
    sxx = sxx + x[t] * x[t];
    syy = syy + y[t] * y[t];
    sxy = sxy + x[t] * y[t];
    sx = sx + x[t];
    sy = sy + y[t];
  }
  for (std::size_t i = period - 1;;) {
    const double vx = sxx - e * (sx * sx);
    const double vy = syy - e * (sy * sy);
    const double g = vy * vx;
    // A flat window gives 0 instead of a division by zero. The test also catches a product that
    // rounding made negative, before the root is taken.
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

// Reads the row before i, so i must be at least 1. A base near zero counts as a return of 0.
inline double return_carried(Span a, std::size_t i) {
  const double base = a[i - 1];
  return std::fabs(base) < 1e-14 ? 0.0 : (a[i] - base) / base;
}

Vec beta_carried(Span x, Span y, std::size_t period) {
  const std::size_t len = x.size();
  Vec out(len, kNaN);
  // A window of period returns needs period + 1 prices, so a series of exactly period rows has no
  // result.
  if (period == 0 || len <= period) return out;
  const double n = static_cast<double>(period);
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  // Only period - 1 returns are loaded here, because the main loop adds the last one before it
  // writes. With period 3 this loads returns 1 and 2, and row 3 adds its own and gives the first
  // result.
  for (std::size_t i = 1; i < period; ++i) {
    const double rx = return_carried(x, i), ry = return_carried(y, i);
    sx = sx + rx;
    sy = sy + ry;
    sxx = sxx + rx * rx;
    sxy = sxy + rx * ry;
  }
  for (std::size_t j = period; j < len; ++j) {
    const double rx = return_carried(x, j), ry = return_carried(y, j);
    sx = sx + rx;
    sy = sy + ry;
    sxx = sxx + rx * rx;
    sxy = sxy + rx * ry;
    const double num = n * sxy - sx * sy;
    const double den = n * sxx - sx * sx;
    out[j] = std::fabs(den) < 1e-14 ? 0.0 : num / den;
    // The oldest return is dropped after the write, leaving period - 1 for the next row. At j = 3
    // with period 3 that is return 1.
    const double ox = return_carried(x, j + 1 - period), oy = return_carried(y, j + 1 - period);
    sx = sx - ox;
    sy = sy - oy;
    sxx = sxx - ox * ox;
    sxy = sxy - ox * oy;
  }
  return out;
}

Vec ttm_squeeze_momentum_carried(Span high, Span low, Span close, std::size_t period) {
  const std::size_t len = high.size();
  if (period == 0 || period > len) return Vec(len, kNaN);
  Vec d = ind::oscillators::hhv(high, period);
  const Vec ll = k::rolling_min(low, period);
  const Vec m = k::sma(close, period);
  // Each d[i] is read as the highest high before it is overwritten, so one buffer serves both.
  // With high 12, low 8, average 9 and close 11, the midpoint 10 averages with 9 to 9.5, and d is
  // 1.5.
  for (std::size_t i = 0; i < len; ++i) d[i] = close[i] - ((d[i] + ll[i]) * 0.5 + m[i]) * 0.5;
  const std::size_t f = ind::detail::first_present(d);
  Vec out(len, kNaN);
  if (f == len) return out;
  // The regression starts at f so that the NaNs of the warm-up stay out of its carried sums. The
  // copy below shifts the results back by f, and rows before it stay NaN.
  const Vec tail = linearreg_carried(Span(d).subspan(f), period, Series::Value);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(f));
  return out;
}

// ---- measured ----

template <class F>
void run(benchmark::State& state, bool cold, F f) {
  pelmo_bench::result_loop(state, cold, f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

constexpr std::size_t kPeriod = 14;

void BM_linearreg(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::linearreg(inputs().close, kPeriod); });
}
void BM_linearreg_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return linearreg_carried(inputs().close, kPeriod, Series::Value); });
}
void BM_linearreg_slope(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::linearreg_slope(inputs().close, kPeriod); });
}
void BM_linearreg_slope_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return linearreg_carried(inputs().close, kPeriod, Series::Slope); });
}
void BM_linearreg_angle(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::linearreg_angle(inputs().close, kPeriod); });
}
void BM_linearreg_angle_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return linearreg_carried(inputs().close, kPeriod, Series::Angle); });
}
void BM_tsf(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::tsf(inputs().close, kPeriod); });
}
void BM_tsf_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return linearreg_carried(inputs().close, kPeriod, Series::Forecast); });
}
void BM_correl(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::correl(inputs().close, inputs().open, kPeriod); });
}
void BM_correl_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return correl_carried(inputs().close, inputs().open, kPeriod); });
}
void BM_beta(benchmark::State& s, bool cold) {
  run(s, cold, [] { return ind::statistic::beta(inputs().close, inputs().open, kPeriod); });
}
void BM_beta_carried(benchmark::State& s, bool cold) {
  run(s, cold, [] { return beta_carried(inputs().close, inputs().open, kPeriod); });
}
void BM_ttm_squeeze_momentum(benchmark::State& s, bool cold) {
  const auto& in = inputs();
  run(s, cold, [&] { return ind::group_b::ttm_squeeze_momentum(in.high, in.low, in.close, 20); });
}
void BM_ttm_squeeze_momentum_carried(benchmark::State& s, bool cold) {
  const auto& in = inputs();
  run(s, cold, [&] { return ttm_squeeze_momentum_carried(in.high, in.low, in.close, 20); });
}

}  // namespace

// Needs a function named fn and another named fn_carried. The expansion ends in a semicolon, so
// its uses carry none.
#define PELMO_BOTH(fn)                    \
  BENCHMARK_CAPTURE(fn, warm, false);     \
  BENCHMARK_CAPTURE(fn, cold, true);      \
  BENCHMARK_CAPTURE(fn##_carried, warm, false); \
  BENCHMARK_CAPTURE(fn##_carried, cold, true);
PELMO_BOTH(BM_linearreg)
PELMO_BOTH(BM_linearreg_slope)
PELMO_BOTH(BM_linearreg_angle)
PELMO_BOTH(BM_tsf)
PELMO_BOTH(BM_correl)
PELMO_BOTH(BM_beta)
PELMO_BOTH(BM_ttm_squeeze_momentum)
#undef PELMO_BOTH
