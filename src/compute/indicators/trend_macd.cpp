// MACD: the difference of two exponential averages, its signal line and
// histogram.
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::macd {

namespace k = kernels;
using detail::kNaN;
using detail::nan_vec;

namespace {

// Both averages seeded independently, each exactly as ma::ema, so that the
// line is ema(fast) - ema(slow) bit for bit whichever period is longer.
struct EmaPair {
  k::SeededEmaStage f, s;
  EmaPair(std::size_t fast, std::size_t slow) : f(fast, k::ema_alpha(fast)), s(slow, k::ema_alpha(slow)) {}
};

// Runs both seeds from row 0 until both are seeded; returns the row where the
// later one seeded (x.size() when never). The averages hold their values at that row.
std::size_t seed_pair(Values x, EmaPair& e) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    e.f.feed(x[i]);
    e.s.feed(x[i]);
    if (e.f.seeded && e.s.seeded) return i;
  }
  return x.size();
}

// One row of a continuation from [f, s]: both averages advanced, the line returned.
inline double line_step(double& f, double& s, double x, double af, double as) {
  f = k::ema_step(f, x, af);
  s = k::ema_step(s, x, as);
  return f - s;
}

// macd_line, with the two averages after the last row when they seed.
PELMO_FMA_CLONES
core::RowVec<double> line_with_emas(Values x, std::size_t fast, std::size_t slow, std::optional<State>& emas) {
  const std::size_t n = x.size();
  if (fast == 0 || slow == 0) return nan_vec(n);
  EmaPair e(fast, slow);
  const std::size_t c = seed_pair(x, e);
  if (c == n) return nan_vec(n);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), c, kNaN);
  double f = e.f.y, s = e.s.y;
  out[c] = f - s;
  const double af = e.f.alpha, as = e.s.alpha;
  for (std::size_t i = c + 1; i < n; ++i) out[i] = line_step(f, s, x[i], af, as);
  emas = State{f, s};
  return out;
}

}  // namespace

core::RowVec<double> macd_line(Values x, std::size_t fast, std::size_t slow) {
  std::optional<State> emas;
  return line_with_emas(x, fast, slow, emas);
}

core::RowVec<double> macd(Values x, std::size_t fast, std::size_t slow) { return macd_line(x, fast, slow); }

core::RowVec<double> macd_signal(Values x, std::size_t fast, std::size_t slow, std::size_t signal) {
  const core::RowVec<double> line = macd_line(x, fast, slow);
  return k::ema_seeded(line, signal, k::ema_alpha(signal));
}

core::RowVec<double> macd_histogram(Values x, std::size_t fast, std::size_t slow, std::size_t signal) {
  const core::RowVec<double> line = macd_line(x, fast, slow);
  core::RowVec<double> out = k::ema_seeded(line, signal, k::ema_alpha(signal));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = line[i] - out[i];
  return out;
}

PELMO_FMA_CLONES
std::optional<std::pair<double, double>> macd_emas_final(Values x, std::size_t fast, std::size_t slow) {
  if (fast == 0 || slow == 0) return std::nullopt;
  EmaPair e(fast, slow);
  const std::size_t c = seed_pair(x, e);
  if (c == x.size()) return std::nullopt;
  double f = e.f.y, s = e.s.y;
  for (std::size_t i = c + 1; i < x.size(); ++i) line_step(f, s, x[i], e.f.alpha, e.s.alpha);
  return std::pair{f, s};
}

std::optional<State> macd_final_state(Values x, std::size_t fast, std::size_t slow) {
  const auto fs = macd_emas_final(x, fast, slow);
  if (!fs) return std::nullopt;
  return State{fs->first, fs->second};
}

PELMO_FMA_CLONES
ResumeResult macd_resume(Values x, std::size_t fast, std::size_t slow, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (start > n || state.size() < 2) return detail::resume_guard(n, start, state);
  const double af = k::ema_alpha(fast), as = k::ema_alpha(slow);
  double f = state[0], s = state[1];
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) values[i - start] = line_step(f, s, x[i], af, as);
  return {std::move(values), State{f, s}};
}

std::optional<double> macd_resume_one(Values x, std::size_t fast, std::size_t slow, std::size_t index,
                                      const State& state) {
  if (index == 0 || index >= x.size() || state.size() < 2) return std::nullopt;
  double f = state[0], s = state[1];
  return line_step(f, s, x[index], k::ema_alpha(fast), k::ema_alpha(slow));
}

PELMO_FMA_CLONES
std::optional<State> macd_signal_final_state(Values x, std::size_t fast, std::size_t slow, std::size_t signal) {
  if (fast == 0 || slow == 0 || signal == 0) return std::nullopt;
  EmaPair e(fast, slow);
  const std::size_t c = seed_pair(x, e);
  const std::size_t n = x.size();
  if (c == n) return std::nullopt;
  double f = e.f.y, s = e.s.y;
  // The signal average seeds over the line exactly as macd_signal does.
  k::SeededEmaStage g(signal, k::ema_alpha(signal));
  g.feed(f - s);
  std::size_t i = c + 1;
  for (; i < n && !g.seeded; ++i) g.feed(line_step(f, s, x[i], e.f.alpha, e.s.alpha));
  if (!g.seeded) return std::nullopt;
  double y = g.y;
  for (; i < n; ++i) y = k::ema_step(y, line_step(f, s, x[i], e.f.alpha, e.s.alpha), g.alpha);
  return State{f, s, y};
}


BatchState macd_with_state(Values x, std::size_t fast, std::size_t slow) {
  BatchState r;
  r.values = line_with_emas(x, fast, slow, r.state);
  return r;
}

BatchState macd_signal_with_state(Values x, std::size_t fast, std::size_t slow, std::size_t signal, bool histogram) {
  std::optional<State> emas;
  const core::RowVec<double> line = line_with_emas(x, fast, slow, emas);
  BatchState r{k::ema_seeded(line, signal, k::ema_alpha(signal)), std::nullopt};
  // The signal average is seeded once `signal` present line values are seen.
  if (emas && signal != 0) {
    const auto present = static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](double v) { return !std::isnan(v); }));
    if (present >= signal) r.state = State{(*emas)[0], (*emas)[1], r.values.back()};
  }
  if (histogram)
    for (std::size_t i = 0; i < r.values.size(); ++i) r.values[i] = line[i] - r.values[i];
  return r;
}

namespace {

inline double signal_step(double& f, double& s, double& g, double x, double af, double as, double ag,
                          bool histogram) {
  const double m = line_step(f, s, x, af, as);
  g = k::ema_step(g, m, ag);
  return histogram ? m - g : g;
}

}  // namespace

PELMO_FMA_CLONES
ResumeResult macd_signal_resume(Values x, std::size_t fast, std::size_t slow, std::size_t signal, bool histogram,
                                std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (start > n || state.size() < 3) return detail::resume_guard(n, start, state);
  const double af = k::ema_alpha(fast), as = k::ema_alpha(slow), ag = k::ema_alpha(signal);
  double f = state[0], s = state[1], g = state[2];
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) values[i - start] = signal_step(f, s, g, x[i], af, as, ag, histogram);
  return {std::move(values), State{f, s, g}};
}

PELMO_FMA_CLONES
std::optional<double> macd_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t index,
                                         std::span<double> state) {
  if (index == 0 || index >= x.size() || state.size() < 2) return std::nullopt;
  return line_step(state[0], state[1], x[index], k::ema_alpha(fast), k::ema_alpha(slow));
}

PELMO_FMA_CLONES
std::optional<double> macd_signal_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                                bool histogram, std::size_t index, std::span<double> state) {
  if (index == 0 || index >= x.size() || state.size() < 3) return std::nullopt;
  return signal_step(state[0], state[1], state[2], x[index], k::ema_alpha(fast), k::ema_alpha(slow),
                     k::ema_alpha(signal), histogram);
}

std::optional<double> macd_signal_resume_one(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                             bool histogram, std::size_t index, const State& state) {
  if (index == 0 || index >= x.size() || state.size() < 3) return std::nullopt;
  double f = state[0], s = state[1], g = state[2];
  return signal_step(f, s, g, x[index], k::ema_alpha(fast), k::ema_alpha(slow), k::ema_alpha(signal), histogram);
}

}  // namespace pelmo::compute::indicators::macd
