// Single-stage moving averages.
#include <algorithm>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::ma {

namespace k = kernels;
using detail::kNaN;
using detail::nan_vec;

// ---- ema / smma -----------------------------------------------------------

core::RowVec<double> ema(Values x, std::size_t p) { return k::ema_seeded(x, p, k::ema_alpha(p)); }

std::optional<State> ema_final_state(Values x, std::size_t p) {
  const auto y = k::sma_seeded_final(x, p, k::SeededStep::ema(k::ema_alpha(p)));
  if (!y) return std::nullopt;
  return State{*y};
}

PELMO_FMA_CLONES
ResumeResult ema_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (start > n || state.empty()) return detail::resume_guard(n, start, state);
  const double alpha = k::ema_alpha(p);
  ResumeResult r{core::RowVec<double>(n - start), State{state[0]}};
  double y = state[0];
  for (std::size_t i = start; i < n; ++i) r.values[i - start] = y = k::ema_step(y, x[i], alpha);
  r.state[0] = y;
  return r;
}

core::RowVec<double> smma(Values x, std::size_t p) { return k::wilder(x, p); }

std::optional<State> smma_final_state(Values x, std::size_t p) {
  const auto y = k::sma_seeded_final(x, p, k::SeededStep::wilder(p));
  if (!y) return std::nullopt;
  return State{*y};
}

PELMO_FMA_CLONES
ResumeResult smma_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (start > n || state.empty()) return detail::resume_guard(n, start, state);
  const k::WilderCoef c = k::wilder_coef(p);
  ResumeResult r{core::RowVec<double>(n - start), State{state[0]}};
  double y = state[0];
  for (std::size_t i = start; i < n; ++i) r.values[i - start] = y = k::wilder_step(y, x[i], c);
  r.state[0] = y;
  return r;
}

// ---- wma / hma --------------------------------------------------------------

namespace {

// p(p+1)/2 as an integer, halving the even factor first.
double wma_divisor(std::size_t p) {
  return static_cast<double>((p % 2 == 0) ? (p / 2) * (p + 1) : p * ((p + 1) / 2));
}

// The batch from the first present row on, its rows written to `out` when
// given; the weighted and the plain sum after the last row, none when fewer
// than p rows are present from the first.
std::optional<std::pair<double, double>> wma_run(Values x, std::size_t p, double* out) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return std::nullopt;
  const std::size_t f = detail::first_present(x);
  if (n - f < p) return std::nullopt;
  const double* d = x.data() + f;
  double* o = out ? out + f : nullptr;
  const std::size_t m = n - f;
  const double D = wma_divisor(p);
  const double pf = static_cast<double>(p);
  double S = 0.0, T = 0.0;
  for (std::size_t kk = 1; kk <= p; ++kk) {
    S = S + static_cast<double>(kk) * d[kk - 1];
    T = T + d[kk - 1];
  }
  if (o) o[p - 1] = S / D;
  // The weighted sum moves by the newest value times p minus the plain sum.
  for (std::size_t j = 0; j + p < m; ++j) {
    const double y = d[p + j];
    S = S + (y * pf - T);
    if (o) o[p + j] = S / D;
    T = T + (y - d[j]);
  }
  return std::pair{S, T};
}

}  // namespace

core::RowVec<double> wma(Values x, std::size_t p) {
  core::RowVec<double> out = nan_vec(x.size());
  wma_run(x, p, out.data());
  return out;
}

std::optional<State> wma_final_state(Values x, std::size_t p) {
  const auto s = wma_run(x, p, nullptr);
  if (!s) return std::nullopt;
  return State{s->first, s->second};
}

std::optional<ResumeResult> wma_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (p == 0 || start < p || start > n || state.size() < 2) return std::nullopt;
  const double D = wma_divisor(p);
  const double pf = static_cast<double>(p);
  double S = state[0], T = state[1];
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    const double y = x[i];
    S = S + (y * pf - T);
    out[i - start] = S / D;
    T = T + (y - x[i - p]);
  }
  return ResumeResult{std::move(out), State{S, T}};
}

core::RowVec<double> hma(Values x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return nan_vec(n);
  if (p == 1) return core::RowVec<double>(x.begin(), x.end());
  const core::RowVec<double> h = wma(x, p / 2);
  const core::RowVec<double> w = wma(x, p);
  core::RowVec<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = (h[i] + h[i]) - w[i];
  // Halves round away from zero here (std::round), not to even.
  const auto s = static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p))));
  return wma(r, s);
}

// ---- alma / swma / vwma / bbi -------------------------------------------------

core::RowVec<double> alma(Values x, std::size_t p, double offset, double sigma) {
  const std::size_t n = x.size();
  core::RowVec<double> out = nan_vec(n);
  if (p == 0 || p > n) return out;
  const double pf = static_cast<double>(p);
  const double m = (pf - 1.0) * offset;
  const double s = pf / sigma;
  const double dd = s * (s + s);
  core::RowVec<double> w(p);
  double W = 0.0;
  for (std::size_t kk = 0; kk < p; ++kk) {
    const double t = static_cast<double>(kk) - m;
    w[kk] = std::exp((t * (-t)) / dd);
    W = W + w[kk];
  }
  for (double& e : w) e = e / W;
  const double* d = x.data();
  for (std::size_t i = p - 1; i < n; ++i) {
    const double* win = d + (i + 1 - p);
    double acc = 0.0;
    for (std::size_t j = 0; j < p; ++j) acc = acc + w[j] * win[j];
    out[i] = acc;
  }
  return out;
}

core::RowVec<double> swma(Values x) {
  const std::size_t n = x.size();
  core::RowVec<double> out = nan_vec(n);
  for (std::size_t i = 3; i < n; ++i)
    out[i] = ((x[i - 3] / 6.0 + (2.0 * x[i - 2]) / 6.0) + (2.0 * x[i - 1]) / 6.0) + x[i] / 6.0;
  return out;
}

core::RowVec<double> vwma(Values close, Values volume, std::size_t p) {
  const std::size_t n = close.size();
  const std::size_t m = std::min(n, volume.size());
  core::RowVec<double> out = nan_vec(n);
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

core::RowVec<double> bbi(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4) {
  const core::RowVec<double> s1 = k::sma(x, p1), s2 = k::sma(x, p2), s3 = k::sma(x, p3), s4 = k::sma(x, p4);
  core::RowVec<double> out(x.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (((s1[i] + s2[i]) + s3[i]) + s4[i]) * 0.25;
  return out;
}

}  // namespace pelmo::compute::indicators::ma
