#include "compute/indicators/volume.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::volume {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;

struct Bars {
  core::RowVec<double> bh, bl, bv;
  std::span<const double> h, l, c, v;
  Bars(std::span<const double> high, std::span<const double> low, std::span<const double> close,
       std::span<const double> volume)
      : h(fit(high, close.size(), bh)), l(fit(low, close.size(), bl)), c(close), v(fit(volume, close.size(), bv)) {}
  Bars(const Bars&) = delete;  // the views may point into the member buffers
  Bars& operator=(const Bars&) = delete;
};

// A zero, negative or missing range adds nothing.
inline double flow_of(double h, double l, double c, double v) {
  const double hl = h - l;
  if (!(hl > 0.0)) return 0.0;
  return ((c - l) - (h - c)) / hl * v;
}
inline double flow(const Bars& b, std::size_t i) { return flow_of(b.h[i], b.l[i], b.c[i], b.v[i]); }

// Whether row i is inside all four inputs.
inline bool in_bars(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                    std::span<const double> volume, std::size_t i) {
  return i < close.size() && i < high.size() && i < low.size() && i < volume.size();
}

inline double state_at(std::span<const double> state, std::size_t k) {
  return k < state.size() ? state[k] : kNaN;
}

// +1, -1 or 0 (equal, or a missing close on either side), as a float;
// without branches, which a random walk of closes would mispredict.
inline double obv_sign(double prev, double cur) {
  return static_cast<double>(static_cast<int>(cur > prev) - static_cast<int>(cur < prev));
}

inline double ad_alpha(std::size_t period) { return 2.0 / (static_cast<double>(period) + 1.0); }

}  // namespace

core::RowVec<double> ad(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                       std::span<const double> volume) {
  const Bars b(high, low, close, volume);
  const std::size_t n = close.size();
  core::RowVec<double> out(n);
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s = s + flow(b, i);
    out[i] = s;
  }
  return out;
}

std::optional<core::RowVec<double>> ad_final_state(std::span<const double> high, std::span<const double> low,
                                                  std::span<const double> close,
                                                  std::span<const double> volume) {
  if (close.empty()) return std::nullopt;
  const Bars b(high, low, close, volume);
  double s = 0.0;
  for (std::size_t i = 0; i < close.size(); ++i) s = s + flow(b, i);
  return core::RowVec<double>{s};
}

ResumeResult ad_resume(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                       std::span<const double> volume, std::size_t start, std::span<const double> state) {
  const std::size_t n = close.size();
  start = std::min(start, n);
  const Bars b(high, low, close, volume);
  core::RowVec<double> out(n - start);
  double s = state_at(state, 0);
  for (std::size_t i = start; i < n; ++i) {
    s = s + flow(b, i);
    out[i - start] = s;
  }
  return {std::move(out), core::RowVec<double>{s}};
}

std::optional<double> ad_resume_one(std::span<const double> high, std::span<const double> low,
                                    std::span<const double> close, std::span<const double> volume,
                                    std::size_t row, std::span<const double> state) {
  if (row >= close.size() || state.empty()) return std::nullopt;
  const Bars b(high, low, close, volume);
  return state[0] + flow(b, row);
}

std::optional<double> ad_step_in_place(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, std::span<const double> volume,
                                       std::size_t row, std::span<double> state) {
  if (!in_bars(high, low, close, volume, row) || state.empty()) return std::nullopt;
  state[0] = state[0] + flow_of(high[row], low[row], close[row], volume[row]);
  return state[0];
}

core::RowVec<double> obv(std::span<const double> close, std::span<const double> volume) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const auto v = fit(volume, n, bv);
  core::RowVec<double> out(n);
  if (n == 0) return out;
  double o = v[0];
  out[0] = o;
  for (std::size_t i = 1; i < n; ++i) {
    o = o + obv_sign(close[i - 1], close[i]) * v[i];
    out[i] = o;
  }
  return out;
}

std::optional<core::RowVec<double>> obv_final_state(std::span<const double> close,
                                                   std::span<const double> volume) {
  const std::size_t n = close.size();
  if (n == 0) return std::nullopt;
  core::RowVec<double> bv;
  const auto v = fit(volume, n, bv);
  double o = v[0];
  for (std::size_t i = 1; i < n; ++i) o = o + obv_sign(close[i - 1], close[i]) * v[i];
  return core::RowVec<double>{o, close[n - 1]};
}

ResumeResult obv_resume(std::span<const double> close, std::span<const double> volume, std::size_t start,
                        std::span<const double> state) {
  const std::size_t n = close.size();
  start = std::min(start, n);
  core::RowVec<double> bv;
  const auto v = fit(volume, n, bv);
  core::RowVec<double> out(n - start);
  double o = state_at(state, 0);
  double prev = state_at(state, 1);
  for (std::size_t i = start; i < n; ++i) {
    o = o + obv_sign(prev, close[i]) * v[i];
    prev = close[i];
    out[i - start] = o;
  }
  return {std::move(out), core::RowVec<double>{o, prev}};
}

std::optional<double> obv_resume_one(std::span<const double> close, std::span<const double> volume,
                                     std::size_t row, std::span<const double> state) {
  if (row == 0 || row >= close.size() || state.size() < 2) return std::nullopt;
  const double vol = row < volume.size() ? volume[row] : kNaN;
  return state[0] + obv_sign(state[1], close[row]) * vol;
}

namespace {

struct AdoscRun {
  double ad, fast, slow;
};

// The first bar with a value: max(fast, slow) - 1, bar 0 when both are
// below 2. The state runs from bar 0 on; bars before this one stay NaN in
// every form, so a column continued from a short frame reads as the batch.
inline std::size_t adosc_first(std::size_t fast, std::size_t slow) {
  return std::max<std::size_t>(std::max(fast, slow), 1) - 1;
}

// The shared recurrence of batch, final state and continuation: one flow
// added, then one fused step per average.
inline void adosc_step(AdoscRun& r, double f, double kf, double ks) {
  r.ad = r.ad + f;
  r.fast = std::fma(r.ad - r.fast, kf, r.fast);
  r.slow = std::fma(r.ad - r.slow, ks, r.slow);
}

}  // namespace

core::RowVec<double> adosc(std::span<const double> high, std::span<const double> low,
                          std::span<const double> close, std::span<const double> volume, std::size_t fast,
                          std::size_t slow) {
  return std::move(adosc_with_state(high, low, close, volume, fast, slow).values);
}

PELMO_FMA_CLONES
BatchState adosc_with_state(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, std::span<const double> volume, std::size_t fast,
                            std::size_t slow) {
  const std::size_t n = close.size();
  BatchState result{core::RowVec<double>(n, kNaN), std::nullopt};
  core::RowVec<double>& out = result.values;
  if (n == 0) return result;
  const Bars b(high, low, close, volume);
  const double kf = ad_alpha(fast), ks = ad_alpha(slow);
  const std::size_t first = adosc_first(fast, slow);
  const double f0 = flow(b, 0);
  AdoscRun r{f0, f0, f0};
  if (first == 0) out[0] = r.fast - r.slow;
  for (std::size_t i = 1; i < n; ++i) {
    adosc_step(r, flow(b, i), kf, ks);
    if (i >= first) out[i] = r.fast - r.slow;
  }
  result.state = core::RowVec<double>{r.ad, r.fast, r.slow};
  return result;
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> adosc_final_state(std::span<const double> high, std::span<const double> low,
                                                     std::span<const double> close,
                                                     std::span<const double> volume, std::size_t fast,
                                                     std::size_t slow) {
  const std::size_t n = close.size();
  if (n == 0) return std::nullopt;
  const Bars b(high, low, close, volume);
  const double kf = ad_alpha(fast), ks = ad_alpha(slow);
  const double f0 = flow(b, 0);
  AdoscRun r{f0, f0, f0};
  for (std::size_t i = 1; i < n; ++i) adosc_step(r, flow(b, i), kf, ks);
  return core::RowVec<double>{r.ad, r.fast, r.slow};
}

PELMO_FMA_CLONES
ResumeResult adosc_resume(
    std::span<const double> high, std::span<const double> low, std::span<const double> close,
    std::span<const double> volume, std::size_t fast, std::size_t slow, std::size_t start,
    std::span<const double> state) {
  const std::size_t n = close.size();
  start = std::min(start, n);
  const Bars b(high, low, close, volume);
  const double kf = ad_alpha(fast), ks = ad_alpha(slow);
  const std::size_t first = adosc_first(fast, slow);
  AdoscRun r{state_at(state, 0), state_at(state, 1), state_at(state, 2)};
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    adosc_step(r, flow(b, i), kf, ks);
    out[i - start] = i >= first ? r.fast - r.slow : kNaN;
  }
  return {std::move(out), core::RowVec<double>{r.ad, r.fast, r.slow}};
}

PELMO_FMA_CLONES
std::optional<double> adosc_step_in_place(std::span<const double> high, std::span<const double> low,
                                          std::span<const double> close, std::span<const double> volume,
                                          std::size_t fast, std::size_t slow, std::size_t row,
                                          std::span<double> state) {
  if (!in_bars(high, low, close, volume, row) || state.size() < 3) return std::nullopt;
  AdoscRun r{state[0], state[1], state[2]};
  adosc_step(r, flow_of(high[row], low[row], close[row], volume[row]), ad_alpha(fast), ad_alpha(slow));
  state[0] = r.ad;
  state[1] = r.fast;
  state[2] = r.slow;
  return row >= adosc_first(fast, slow) ? r.fast - r.slow : kNaN;
}

core::RowVec<double> iii(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::span<const double> volume) {
  const Bars b(high, low, close, volume);
  const std::size_t n = close.size();
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hl = b.h[i] - b.l[i];
    // A missing range fails the comparison and comes out NaN. The range is
    // one difference of two prices, zero exactly when they are equal,
    // whatever their unit.
    out[i] = hl <= 0.0 ? 0.0 : ((b.c[i] + b.c[i] - b.h[i]) - b.l[i]) / hl * b.v[i];
  }
  return out;
}

}  // namespace pelmo::compute::indicators::volume
