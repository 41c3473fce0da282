// The weighted, triangular and volume-weighted averages and the centre of
// gravity over one million rows, each beside the form that carried its sums
// from row 0 (the `_carried` copies below exist only here, as the yardstick
// of the window-block forms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "core/rowvec.h"

#include "bench_util.h"

#include "compute/indicators/oscillators.h"
#include "compute/indicators/trend.h"

namespace {

namespace ind = pelmo::compute::indicators;
using Vec = pelmo::core::RowVec<double>;
using Values = std::span<const double>;

constexpr std::size_t kRows = 1'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Inputs {
  Vec close, volume;
};

// Built once on first use. Both series draw from one generator in alternation, so adding or
// reordering a draw changes closes and volumes alike.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs b;
    std::mt19937_64 gen(42);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> vol(100.0, 5000.0);
    double x = 1000.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      b.close.push_back(x += step(gen));
      b.volume.push_back(vol(gen));
    }
    return b;
  }();
  return in;
}

// ---- the carried forms ---------------------------------------------------------

std::size_t first_present(Values x) {
  // Counts leading NaNs only; an empty or all-NaN input returns x.size(), which is not a valid
  // index.
  std::size_t f = 0;
  while (f < x.size() && std::isnan(x[f])) ++f;
  return f;
}

// The sum 1 + 2 + ... + p. The even factor is halved first so the integer division is exact: p =
// 14 gives 7 * 15 = 105, p = 5 gives 5 * 3 = 15.
double wma_divisor(std::size_t p) {
  return static_cast<double>((p % 2 == 0) ? (p / 2) * (p + 1) : p * ((p + 1) / 2));
}

// Weights run from 1 on the oldest value to p on the newest. S carries the weighted sum and T the
// plain sum, so a row costs the same for any p. A NaN after the first present value enters both
// and stays there to the end.
Vec wma_carried(Values x, std::size_t p) {
  const std::size_t n = x.size();
  Vec out(n, kNaN);
  if (p == 0 || p > n) return out;
  const std::size_t f = first_present(x);
  // Also catches an all-NaN input, where n - f is 0 and p is at least 1.
  if (n - f < p) return out;
  const double* d = x.data() + f;
  double* o = out.data() + f;
  const std::size_t m = n - f;
  const double D = wma_divisor(p);
  const double pf = static_cast<double>(p);
  double S = 0.0, T = 0.0;
  for (std::size_t kk = 1; kk <= p; ++kk) {
    S = S + static_cast<double>(kk) * d[kk - 1];
    T = T + d[kk - 1];
  }
  o[p - 1] = S / D;
  for (std::size_t j = 0; j + p < m; ++j) {
    const double y = d[p + j];
    // Subtracting T lowers each old weight by one and drops the oldest value, so T must still be
    // the sum of the previous window here. With p = 3 and values 1, 2, 3, 4: S = 14 and T = 6
    // become S = 14 + (12 - 6) = 20, then T = 9.
    S = S + (y * pf - T);
    o[p + j] = S / D;
    T = T + (y - d[j]);
  }
  return out;
}

Vec hma_carried(Values x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return Vec(n, kNaN);
  // Without this exit p / 2 would be 0 and the first average all NaN.
  if (p == 1) return Vec(x.begin(), x.end());
  const Vec h = wma_carried(x, p / 2);
  const Vec w = wma_carried(x, p);
  Vec r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = (h[i] + h[i]) - w[i];
  // For p = 14 the averages use 7 and 14 and the smoothing uses round(3.74) = 4. The last call
  // skips the NaNs that lead r, so with no missing input the first result is at row 13 + 3 = 16.
  const auto s = static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p))));
  return wma_carried(r, s);
}

// A carries volume times close and V the volume over the last p rows. Only rows that both inputs
// have are read; output past the end of a shorter volume stays NaN.
Vec vwma_carried(Values close, Values volume, std::size_t p) {
  const std::size_t n = close.size();
  const std::size_t m = std::min(n, volume.size());
  Vec out(n, kNaN);
  if (p == 0 || p > m) return out;
  double A = 0.0, V = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    A = A + volume[i] * close[i];
    V = V + volume[i];
    if (i >= p) {
      A = A - volume[i - p] * close[i - p];
      V = V - volume[i - p];
    }
    if (i + 1 >= p) out[i] = V == 0.0 ? kNaN : A / V;
  }
  return out;
}

Vec trima_carried(Values x, std::size_t p) {
  const std::size_t n = x.size();
  Vec out(n, kNaN);
  if (p == 0 || p > n) return out;
  const std::size_t f = first_present(x);
  if (f == n) return out;
  // Two plain means in a row, the inner over m values and the outer over h + 1, together span m +
  // h = p rows. For p = 14 that is 7 and 8, and the first output falls at l = 6 + 7 = 13.
  const std::size_t h = p / 2, m = p - h;
  const double mf = static_cast<double>(m), hf1 = static_cast<double>(h + 1);
  Vec ring(h + 1, 0.0);
  std::size_t w = 0, c = 0;
  double S = 0.0, T = 0.0;
  const double* d = x.data() + f;
  double* o = out.data() + f;
  for (std::size_t l = 0; l < n - f; ++l) {
    S = S + d[l];
    if (l >= m) S = S - d[l - m];
    if (l + 1 < m) continue;
    const double inner = S / mf;
    T = T + inner;
    // ring[w] is the oldest inner mean once h + 1 are stored, so it must be subtracted before the
    // next line overwrites it.
    if (c > h) T = T - ring[w];
    ring[w] = inner;
    w = (w == h) ? 0 : w + 1;
    ++c;
    if (c > h) o[l] = T / hf1;
  }
  return out;
}

struct Gravity {
  double w = 0.0, s = 0.0, a = 0.0;
};
// Sums the window ending at row t directly, with weight 1 on x[t] and n on the oldest value. Needs
// t + 1 >= n, or the index would run below zero.
Gravity gravity_at(const double* x, std::size_t t, std::size_t n) {
  Gravity g;
  for (std::size_t kk = 1; kk <= n; ++kk) {
    const double v = x[t + 1 - kk];
    g.w += static_cast<double>(kk) * v;
    g.s += v;
    g.a += std::fabs(v);
  }
  return g;
}
// Equal values give minus the mean weight: ten values of 1 give -55 / 10 = -5.5.
double gravity_value(double w, double s) { return s == 0.0 ? kNaN : -w / s; }

Vec cog_carried(Values values, std::size_t n) {
  const std::size_t len = values.size();
  Vec out(len, kNaN);
  if (n == 0 || n > len) return out;
  const double* x = values.data();
  // A NaN in carried sums would spoil all later rows. Recomputing each window confines it to the
  // windows that contain it, at a cost of n steps per row.
  if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
    for (std::size_t t = n - 1; t < len; ++t) {
      const Gravity g = gravity_at(x, t, n);
      out[t] = gravity_value(g.w, g.s);
    }
    return out;
  }
  const double shift = static_cast<double>(n) + 1.0;
  Gravity run = gravity_at(x, n - 1, n);
  for (std::size_t t = n - 1; t < len; ++t) {
    if (t >= n) {
      const double o = x[t - n], v = x[t];
      run.a = std::fabs(v) + (run.a - std::fabs(o));
      const double s_new = v + (run.s - o);
      // Adding run.s raises each weight by one and o * (n + 1) removes the value that left, so
      // run.s must still be the old sum. For n = 3, the window 1, 2, 3 has w = 10 and s = 6; a new
      // 4 gives 4 + (16 - 4) = 16.
      run.w = v + ((run.s + run.w) - o * shift);
      run.s = s_new;
    }
    // When positive and negative values nearly cancel, rounding left in run.s could dominate the
    // quotient, so the window is summed afresh. The carried sums are not replaced by that result.
    if (1e-9 * run.a >= std::fabs(run.s)) {
      const Gravity g = gravity_at(x, t, n);
      out[t] = gravity_value(g.w, g.s);
    } else {
      out[t] = -run.w / run.s;
    }
  }
  return out;
}

// ---- benchmarks ----------------------------------------------------------------

template <class F>
void run(benchmark::State& state, bool cold, F f) {
  pelmo_bench::result_loop(state, cold, f);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRows));
}

std::size_t period(const benchmark::State& s) { return static_cast<std::size_t>(s.range(0)); }

void BM_wma(benchmark::State& s, bool cold) { run(s, cold, [&] { return ind::ma::wma(inputs().close, period(s)); }); }
void BM_wma_carried(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return wma_carried(inputs().close, period(s)); });
}
void BM_hma(benchmark::State& s, bool cold) { run(s, cold, [&] { return ind::ma::hma(inputs().close, period(s)); }); }
void BM_hma_carried(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return hma_carried(inputs().close, period(s)); });
}
void BM_vwma(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::ma::vwma(inputs().close, inputs().volume, period(s)); });
}
void BM_vwma_carried(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return vwma_carried(inputs().close, inputs().volume, period(s)); });
}
void BM_trima(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::cascade::trima(inputs().close, period(s)); });
}
void BM_trima_carried(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return trima_carried(inputs().close, period(s)); });
}
void BM_cog(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return ind::oscillators::cog(inputs().close, period(s)); });
}
void BM_cog_carried(benchmark::State& s, bool cold) {
  run(s, cold, [&] { return cog_carried(inputs().close, period(s)); });
}

}  // namespace

// Each form and its carried counterpart are registered with the same periods and the same cold
// flag, so their times can be compared pair by pair.
BENCHMARK_CAPTURE(BM_wma, cold, true)->Arg(14)->Arg(200);
BENCHMARK_CAPTURE(BM_wma_carried, cold, true)->Arg(14)->Arg(200);
BENCHMARK_CAPTURE(BM_hma, cold, true)->Arg(14);
BENCHMARK_CAPTURE(BM_hma_carried, cold, true)->Arg(14);
BENCHMARK_CAPTURE(BM_vwma, cold, true)->Arg(14);
BENCHMARK_CAPTURE(BM_vwma_carried, cold, true)->Arg(14);
BENCHMARK_CAPTURE(BM_trima, cold, true)->Arg(14)->Arg(200);
BENCHMARK_CAPTURE(BM_trima_carried, cold, true)->Arg(14)->Arg(200);
BENCHMARK_CAPTURE(BM_cog, cold, true)->Arg(10);
BENCHMARK_CAPTURE(BM_cog_carried, cold, true)->Arg(10);
BENCHMARK_CAPTURE(BM_wma, warm, false)->Arg(14);
BENCHMARK_CAPTURE(BM_wma_carried, warm, false)->Arg(14);
BENCHMARK_CAPTURE(BM_trima, warm, false)->Arg(14);
BENCHMARK_CAPTURE(BM_trima_carried, warm, false)->Arg(14);
