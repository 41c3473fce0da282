#include "compute/indicators/oscillators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::oscillators {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

// ---- RSI --------------------------------------------------------------------

// The averages of an RSI: n and n - 1 as floats, rounded once.
struct RsiCoef {
  double n;
  double n1;
  explicit RsiCoef(std::size_t p) : n(k::period_f64(p)), n1(k::period_f64(p) - 1.0) {}
};

struct Moves {
  double gain;
  double loss;
};

// Gain and loss of a change; a missing change fails d > 0 and so lands in the
// loss as NaN.
inline Moves rsi_moves(double d) { return d > 0.0 ? Moves{d, 0.0} : Moves{0.0, -d}; }

inline void rsi_step(Moves& avg, double d, RsiCoef c) {
  const Moves m = rsi_moves(d);
  avg.gain = (m.gain + c.n1 * avg.gain) / c.n;
  avg.loss = (m.loss + c.n1 * avg.loss) / c.n;
}

inline double rsi_value(Moves avg) {
  const double v = 100.0 - 100.0 / (avg.gain / avg.loss + 1.0);
  return std::fabs(avg.loss) < 1e-10 ? 100.0 : v;
}

// Runs the RSI over every bar of x (x.size() > n > 0), writing the values of
// bars n.. to out when given; returns the averages after the last bar.
Moves rsi_run(Values x, std::size_t n, double* out) {
  Moves sum{0.0, 0.0};
  for (std::size_t i = 1; i <= n; ++i) {
    const Moves m = rsi_moves(x[i] - x[i - 1]);
    sum.gain += m.gain;
    sum.loss += m.loss;
  }
  const RsiCoef c(n);
  Moves avg{sum.gain / c.n, sum.loss / c.n};
  if (out) out[n] = rsi_value(avg);
  const std::size_t len = x.size();
  if (out) {
    for (std::size_t i = n + 1; i < len; ++i) {
      rsi_step(avg, x[i] - x[i - 1], c);
      out[i] = rsi_value(avg);
    }
  } else {
    for (std::size_t i = n + 1; i < len; ++i) rsi_step(avg, x[i] - x[i - 1], c);
  }
  return avg;
}

// ---- CMO --------------------------------------------------------------------

inline double cmo_value(double g, double l) {
  const double s = g + l;
  return s < 1e-14 ? 0.0 : (g - l) * 100.0 / s;
}

// Gain and loss of the state forms: a missing change counts as no move.
inline Moves cmo_moves(double d) { return {d > 0.0 ? d : 0.0, d < 0.0 ? -d : 0.0}; }

}  // namespace

core::RowVec<double> rsi(Values values, std::size_t n) {
  core::RowVec<double> out = nan_vec(values.size());
  if (n == 0 || values.size() <= n) return out;
  rsi_run(values, n, out.data());
  return out;
}

std::optional<State> rsi_final_state(Values values, std::size_t n) {
  if (n == 0 || values.size() <= n) return std::nullopt;
  const Moves avg = rsi_run(values, n, nullptr);
  return State{avg.gain, avg.loss};
}

std::optional<ResumeResult> rsi_resume(Values values, std::size_t n, std::size_t start, const State& state) {
  if (start == 0 || n == 0 || state.size() < 2) return std::nullopt;
  const std::size_t len = values.size();
  if (start >= len) return ResumeResult{core::RowVec<double>{}, state};
  const RsiCoef c(n);
  Moves avg{state[0], state[1]};
  core::RowVec<double> out(len - start);
  for (std::size_t i = start; i < len; ++i) {
    rsi_step(avg, values[i] - values[i - 1], c);
    out[i - start] = rsi_value(avg);
  }
  return ResumeResult{std::move(out), State{avg.gain, avg.loss}};
}

std::optional<double> rsi_resume_one(Values values, std::size_t n, std::size_t index, const State& state) {
  if (index == 0 || index >= values.size() || n == 0 || state.size() < 2) return std::nullopt;
  Moves avg{state[0], state[1]};
  rsi_step(avg, values[index] - values[index - 1], RsiCoef(n));
  return rsi_value(avg);
}

PELMO_FMA_CLONES
core::RowVec<double> cmo(Values values, std::size_t n) {
  const std::size_t len = values.size();
  core::RowVec<double> out = nan_vec(len);
  if (n == 0 || len <= n) return out;
  // The gains and the losses are missing at the same bars, so both Wilder
  // averages seed at one bar: one pass over the changes does both.
  k::SmaSeed gs{n, 0, 0.0}, ls{n, 0, 0.0};
  std::size_t i = 1;
  for (; i < len; ++i) {
    const double d = values[i] - values[i - 1];
    if (std::isnan(d)) continue;
    const Moves m = cmo_moves(d);
    gs.feed(m.gain);
    if (ls.feed(m.loss)) break;
  }
  if (i >= len) return out;
  double g = gs.value(), l = ls.value();
  out[i] = cmo_value(g, l);
  const k::WilderCoef wc = k::wilder_coef(n);
  for (++i; i < len; ++i) {
    const double d = values[i] - values[i - 1];
    // A missing change is NaN in both vectors and stays in both averages.
    const Moves m = std::isnan(d) ? Moves{d, d} : cmo_moves(d);
    g = k::wilder_step(g, m.gain, wc);
    l = k::wilder_step(l, m.loss, wc);
    out[i] = cmo_value(g, l);
  }
  return out;
}

PELMO_FMA_CLONES
std::optional<State> cmo_final_state(Values values, std::size_t n) {
  const std::size_t len = values.size();
  if (n == 0 || len <= n) return std::nullopt;
  k::SmaSeed gs{n, 0, 0.0}, ls{n, 0, 0.0};
  for (std::size_t i = 1; i <= n; ++i) {
    const Moves m = cmo_moves(values[i] - values[i - 1]);
    gs.feed(m.gain);
    ls.feed(m.loss);
  }
  double g = gs.value(), l = ls.value();
  const k::WilderCoef wc = k::wilder_coef(n);
  for (std::size_t i = n + 1; i < len; ++i) {
    const Moves m = cmo_moves(values[i] - values[i - 1]);
    g = k::wilder_step(g, m.gain, wc);
    l = k::wilder_step(l, m.loss, wc);
  }
  return State{g, l};
}

PELMO_FMA_CLONES
std::optional<ResumeResult> cmo_resume(Values values, std::size_t n, std::size_t start, const State& state) {
  if (start == 0 || n == 0 || state.size() < 2) return std::nullopt;
  const std::size_t len = values.size();
  if (start >= len) return ResumeResult{core::RowVec<double>{}, state};
  const k::WilderCoef wc = k::wilder_coef(n);
  double g = state[0], l = state[1];
  core::RowVec<double> out(len - start);
  for (std::size_t i = start; i < len; ++i) {
    const Moves m = cmo_moves(values[i] - values[i - 1]);
    g = k::wilder_step(g, m.gain, wc);
    l = k::wilder_step(l, m.loss, wc);
    out[i - start] = cmo_value(g, l);
  }
  return ResumeResult{std::move(out), State{g, l}};
}

// ---- Window extremes --------------------------------------------------------

core::RowVec<double> hhv(Values values, std::size_t n) { return k::rolling_max(values, n); }

core::RowVec<double> rsv(Values high_in, Values low_in, Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len, 0.0);
  if (n == 0 || n > len) return out;
  const core::RowVec<double> hh = k::rolling_max(high, n), ll = k::rolling_min(low, n);
  for (std::size_t i = n - 1; i < len; ++i) {
    const double r = hh[i] - ll[i];
    if (std::fabs(r) > 1e-10) out[i] = ((close[i] - ll[i]) / r) * 100.0;
  }
  return out;
}

namespace {
core::RowVec<double> mid_of(Values high, Values low_in, std::size_t n) {
  core::RowVec<double> bl;
  const Values low = fit(low_in, high.size(), bl);
  core::RowVec<double> out = k::rolling_max(high, n);
  if (n == 0 || n > high.size()) return out;
  const core::RowVec<double> ll = k::rolling_min(low, n);
  for (std::size_t i = n - 1; i < out.size(); ++i) out[i] = (out[i] + ll[i]) * 0.5;
  return out;
}
}  // namespace

core::RowVec<double> donchian(Values high, Values low, std::size_t n) { return mid_of(high, low, n); }
core::RowVec<double> midprice(Values high, Values low, std::size_t n) { return mid_of(high, low, n); }
core::RowVec<double> midpoint(Values values, std::size_t n) { return mid_of(values, values, n); }

}  // namespace pelmo::compute::indicators::oscillators
