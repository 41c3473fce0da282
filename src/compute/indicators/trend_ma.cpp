// Single-stage moving averages.
#include <algorithm>
#include <array>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"

// Vectors of lanes live within the walks, which are always inlined: no
// function boundary passes one, so the note that their calling convention
// depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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

namespace {

BatchState seeded_with_state(Values x, std::size_t p, k::SeededStep step) {
  BatchState r{core::RowVec<double>(x.size()), State{0.0, 0.0}};
  k::sma_seeded_rows(x, p, step, 0, *r.state, r.values.data());
  return r;
}

std::optional<ResumeResult> seeded_continue(Values x, std::size_t p, k::SeededStep step, std::size_t start,
                                            std::span<const double> state) {
  if (start > x.size()) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), State(state.begin(), state.end())};
  if (!k::sma_seeded_rows(x, p, step, start, r.state, r.values.data())) return std::nullopt;
  return r;
}

std::optional<double> seeded_step(Values x, std::size_t p, k::SeededStep step, std::size_t index,
                                  std::span<double> state) {
  double v = 0.0;
  if (index >= x.size() || !k::sma_seeded_rows(x.first(index + 1), p, step, index, state, &v)) return std::nullopt;
  return v;
}

}  // namespace

BatchState ema_with_state(Values x, std::size_t p) { return seeded_with_state(x, p, k::SeededStep::ema(k::ema_alpha(p))); }
std::optional<ResumeResult> ema_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return seeded_continue(x, p, k::SeededStep::ema(k::ema_alpha(p)), start, state);
}
std::optional<double> ema_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return seeded_step(x, p, k::SeededStep::ema(k::ema_alpha(p)), index, state);
}
BatchState smma_with_state(Values x, std::size_t p) { return seeded_with_state(x, p, k::SeededStep::wilder(p)); }
std::optional<ResumeResult> smma_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return seeded_continue(x, p, k::SeededStep::wilder(p), start, state);
}
std::optional<double> smma_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return seeded_step(x, p, k::SeededStep::wilder(p), index, state);
}

// ---- wma / hma --------------------------------------------------------------

namespace {

// p(p+1)/2 as an integer, halving the even factor first.
double wma_divisor(std::size_t p) {
  return static_cast<double>((p % 2 == 0) ? (p / 2) * (p + 1) : p * ((p + 1) / 2));
}

// The weighted averages of the windows ending at rows [from, to) into
// o[0 ..), the rows cut into blocks from from - phase (rows from - p + 1 on
// are read; the caller has found none of those before `from` missing).
// Returns the first missing row of [from, to) (`to` when none): the values
// from that row on are to be discarded. Each window's weighted sum is formed
// from its own rows about the first value k of its block: the weights 1..p
// are the positions 0..p-1 plus one, so the weighted sum of the deviations
// is their position-weighted sum plus their plain sum, and the average is
// (k D + that) / D (exact where the sums are, as on whole numbers). One row
// is the row itself: no weight of 0 meets an infinite value.
PELMO_LANES_CLONES
std::size_t wma_rows(Values x, std::size_t p, std::size_t from, std::size_t to, std::size_t phase, double* o) {
  if (p == 1) {
    std::copy(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to), o);
    return detail::first_missing(x.first(to), from);
  }
  const double D = wma_divisor(p);
  const double* d = x.data();
  blocks::LanesScratch<1, 1> sc(p);
  blocks::walk_lanes<1, 1, 1>(
      {d}, 0, p, from, to, phase, sc,
      [](const auto& in, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(in[0])>;
        return std::array<T, 1>{in[0] - k[0]};
      },
      [D](const auto& s, const auto& m, const auto& k)
          __attribute__((always_inline)) { return (k[0] * D + (m[0] + s[0])) / D; },
      o);
  return blocks::count_missing(d + from, to - from) == 0 ? to : detail::first_missing(x.first(to), from);
}

}  // namespace

core::RowVec<double> wma(Values x, std::size_t p) {
  // Blocks start at the first present row; a missing value after it ends
  // the series.
  return detail::ended_by_missing(
      x, p, [&](std::size_t first, double* o) { return wma_rows(x, p, first, x.size(), p - 1, o); });
}

std::optional<State> wma_final_state(Values x, std::size_t p) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return std::nullopt;
  const std::size_t f = detail::first_present(x);
  if (n - f < p) return std::nullopt;
  return State{detail::first_missing(x, f) == n ? static_cast<double>(blocks::phase_of(n, f, p)) : kNaN};
}

std::optional<ResumeResult> wma_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  return detail::resume_by_phase(x.size(), p, start, state, [&](std::size_t phase, double* o) {
    return wma_rows(x, p, start, x.size(), phase, o);
  });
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

namespace {

// The first row of [from, to) where the close or the volume is missing (`to`
// when none).
std::size_t first_missing_pair(const double* c, const double* v, std::size_t from, std::size_t to) {
  if (blocks::count_missing(c + from, to - from) == 0 && blocks::count_missing(v + from, to - from) == 0) return to;
  std::size_t k = from;
  while (k < to && !std::isnan(c[k]) && !std::isnan(v[k])) ++k;
  return k;
}

// The volume-weighted averages of the windows ending at rows [from, to) of
// the close c and the volume v into o[0 ..), the rows cut into blocks from
// from - phase (rows from - p + 1 on are read; the caller has found none of
// those before `from` missing). Each window's sums from its own rows, the
// prices about the first close k of the window's block: with A the
// volume-weighted sum of the deviations and V the volume, the average is
// (k V + A) / V, NaN where V is 0. Returns the first row of [from, to) with a
// missing close or volume (`to` when none): the values from there on are to
// be discarded.
PELMO_LANES_CLONES
std::size_t vwma_rows(const double* c, const double* v, std::size_t p, std::size_t from, std::size_t to,
                      std::size_t phase, double* o) {
  blocks::LanesScratch<2, 0> sc(p);
  // The prices about the close's shift; the volume is not shifted.
  blocks::walk_lanes<2, 2, 0>(
      {c, v}, 0, p, from, to, phase, sc,
      [](const auto& in, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(in[0])>;
        return std::array<T, 2>{in[1] * (in[0] - k[0]), in[1]};
      },
      [](const auto& s, const auto&, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(s[0])>;
        const T volume = s[1], average = (k[0] * volume + s[0]) / volume;
        return volume == 0.0 ? T{} + kNaN : average;
      },
      o);
  return first_missing_pair(c, v, from, to);
}

}  // namespace

core::RowVec<double> vwma(Values close, Values volume, std::size_t p) {
  const std::size_t n = close.size();
  const std::size_t m = std::min(n, volume.size());
  if (p == 0 || p > m) return nan_vec(n);
  // A missing close or volume from row 0 on ends the series.
  if (first_missing_pair(close.data(), volume.data(), 0, p - 1) < p - 1) return nan_vec(n);
  core::RowVec<double> out = detail::nan_head_vec(n, p - 1);
  const std::size_t k = vwma_rows(close.data(), volume.data(), p, p - 1, m, p - 1, out.data() + (p - 1));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), kNaN);
  return out;
}

std::optional<State> vwma_final_state(Values close, Values volume, std::size_t p) {
  const std::size_t n = close.size();
  const std::size_t m = std::min(n, volume.size());
  if (p == 0 || p > m) return std::nullopt;
  const bool ended = m < n || first_missing_pair(close.data(), volume.data(), 0, m) < m;
  return State{ended ? kNaN : static_cast<double>(blocks::phase_of(n, 0, p))};
}

std::optional<ResumeResult> vwma_resume(Values close, Values volume, std::size_t p, std::size_t start,
                                        const State& state) {
  const std::size_t m = std::min(close.size(), volume.size());
  return detail::resume_by_phase(close.size(), p, start, state, [&](std::size_t phase, double* o) {
    // Rows past the volume's end are read as missing.
    return start < m ? vwma_rows(close.data(), volume.data(), p, start, m, phase, o) : start;
  });
}

core::RowVec<double> bbi(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4) {
  const core::RowVec<double> s1 = k::sma(x, p1), s2 = k::sma(x, p2), s3 = k::sma(x, p3), s4 = k::sma(x, p4);
  core::RowVec<double> out(x.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (((s1[i] + s2[i]) + s3[i]) + s4[i]) * 0.25;
  return out;
}

}  // namespace pelmo::compute::indicators::ma
