#include "compute/indicators/volume.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/indicators/saved.h"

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

// +1, -1 or 0 (equal, or a missing close on either side), as a float;
// without branches, which a random walk of closes would mispredict.
inline double obv_sign(double prev, double cur) {
  return static_cast<double>(static_cast<int>(cur > prev) - static_cast<int>(cur < prev));
}

inline double ad_alpha(std::size_t period) { return 2.0 / (static_cast<double>(period) + 1.0); }

}  // namespace

// ---- accumulation/distribution ------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the line after row start - 1; returns
// the line after the last row.
double ad_run(const Bars& b, std::size_t start, double s, double* o) {
  for (std::size_t i = start; i < b.c.size(); ++i) {
    s = s + flow(b, i);
    o[i - start] = s;
  }
  return s;
}

ResumeResult ad_from(Values high, Values low, Values close, Values volume, std::size_t start,
                     std::span<const double> state) {
  const Bars b(high, low, close, volume);
  // The state is made before the run, so that no value the run keeps in a
  // register lives across a call to the allocator (which would keep it in
  // memory through the loop).
  core::RowVec<double> next(kAdStateLen), out(close.size() - start);
  next[0] = ad_run(b, start, state[0], out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> ad(Values high, Values low, Values close, Values volume) {
  return std::move(ad_with_state(high, low, close, volume).values);
}

BatchState ad_with_state(Values high, Values low, Values close, Values volume) {
  const double initial[kAdStateLen] = {0.0};
  return saved::as_batch(ad_from(high, low, close, volume, 0, initial));
}

std::optional<ResumeResult> ad_resume(Values high, Values low, Values close, Values volume, std::size_t start,
                                      std::span<const double> state) {
  if (start > close.size() || state.size() != kAdStateLen) return std::nullopt;
  return ad_from(high, low, close, volume, start, state);
}

std::optional<double> ad_step_in_place(Values high, Values low, Values close, Values volume, std::size_t row,
                                       std::span<double> state) {
  if (!in_bars(high, low, close, volume, row) || state.size() != kAdStateLen) return std::nullopt;
  state[0] = state[0] + flow_of(high[row], low[row], close[row], volume[row]);
  return state[0];
}

// ---- on-balance volume ------------------------------------------------------------

namespace {

// Rows start.. into o[0 ..) from the state, updated in place: the first
// bar's volume, then the signed volumes added.
void obv_run(Values close, Values v, std::size_t start, double* st, double* o) {
  const std::size_t n = close.size();
  double ob = st[1], prev = st[2];
  std::size_t i = start;
  if (st[0] == 0.0 && i < n) {
    o[0] = ob = v[i];
    prev = close[i];
    st[0] = 1.0;
    ++i;
  }
  for (; i < n; ++i) {
    ob = ob + obv_sign(prev, close[i]) * v[i];
    prev = close[i];
    o[i - start] = ob;
  }
  st[1] = ob;
  st[2] = prev;
}

bool obv_fits(std::span<const double> state) {
  bool seen = false;
  return state.size() == kObvStateLen && saved::read_flag(state[0], seen);
}

ResumeResult obv_from(Values close, Values volume, std::size_t start, std::span<const double> state) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const auto v = fit(volume, n, bv);
  core::RowVec<double> next(state.begin(), state.end()), out(n - start);
  obv_run(close, v, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> obv(Values close, Values volume) { return std::move(obv_with_state(close, volume).values); }

BatchState obv_with_state(Values close, Values volume) {
  const double initial[kObvStateLen] = {0.0, 0.0, kNaN};
  return saved::as_batch(obv_from(close, volume, 0, initial));
}

std::optional<ResumeResult> obv_resume(Values close, Values volume, std::size_t start, std::span<const double> state) {
  if (start > close.size() || !obv_fits(state)) return std::nullopt;
  return obv_from(close, volume, start, state);
}

std::optional<double> obv_step_in_place(Values close, Values volume, std::size_t row, std::span<double> state) {
  if (row >= close.size() || row >= volume.size() || !obv_fits(state)) return std::nullopt;
  if (state[0] == 1.0) {
    // After the first row, a live bar's usual case: the step itself.
    const double ob = state[1] + obv_sign(state[2], close[row]) * volume[row];
    state[1] = ob;
    state[2] = close[row];
    return ob;
  }
  double out = 0.0;
  obv_run(close.first(row + 1), volume, row, state.data(), &out);
  return out;
}

// ---- the oscillator of the AD line ----------------------------------------------------

namespace {

struct AdoscRun {
  double ad, fast, slow;
};

// The first bar with a value: max(fast, slow) - 1, bar 0 when both are
// below 2.
inline std::size_t adosc_first(std::size_t fast, std::size_t slow) {
  return std::max<std::size_t>(std::max(fast, slow), 1) - 1;
}

// The bars seen that the state counts: up to the first with a value, and at
// least 1 (the first bar starts the averages).
inline std::size_t adosc_cap(std::size_t fast, std::size_t slow) {
  return std::max<std::size_t>(adosc_first(fast, slow), 1);
}

// The shared recurrence: one flow added, then one fused step per average.
inline void adosc_step(AdoscRun& r, double f, double kf, double ks) {
  r.ad = r.ad + f;
  r.fast = std::fma(r.ad - r.fast, kf, r.fast);
  r.slow = std::fma(r.ad - r.slow, ks, r.slow);
}

// Rows start.. into o[0 ..) from the state, updated in place: the first
// bar's flow starts the line and both averages; bars before the first with
// a value are NaN.
PELMO_FMA_CLONES
void adosc_run(const Bars& b, std::size_t fast, std::size_t slow, std::size_t start, double* st, double* o) {
  const std::size_t n = b.c.size();
  const double kf = ad_alpha(fast), ks = ad_alpha(slow);
  const std::size_t first = adosc_first(fast, slow), cap = adosc_cap(fast, slow);
  auto seen = static_cast<std::size_t>(st[0]);
  AdoscRun r{st[1], st[2], st[3]};
  std::size_t i = start;
  if (seen == 0 && i < n) {
    const double f0 = flow(b, i);
    r = {f0, f0, f0};
    o[0] = first == 0 ? r.fast - r.slow : kNaN;
    seen = 1;
    ++i;
  }
  for (; i < n && seen < first; ++i, ++seen) {
    adosc_step(r, flow(b, i), kf, ks);
    o[i - start] = kNaN;
  }
  for (; i < n; ++i) {
    adosc_step(r, flow(b, i), kf, ks);
    o[i - start] = r.fast - r.slow;
  }
  st[0] = static_cast<double>(std::min(seen, cap));
  st[1] = r.ad;
  st[2] = r.fast;
  st[3] = r.slow;
}

bool adosc_fits(std::span<const double> state, std::size_t fast, std::size_t slow) {
  std::size_t seen = 0;
  return state.size() == kAdoscStateLen && saved::read_count(state[0], adosc_cap(fast, slow), seen);
}

ResumeResult adosc_from(Values high, Values low, Values close, Values volume, std::size_t fast, std::size_t slow,
                        std::size_t start, std::span<const double> state) {
  const Bars b(high, low, close, volume);
  core::RowVec<double> next(state.begin(), state.end()), out(close.size() - start);
  adosc_run(b, fast, slow, start, next.data(), out.data());
  return {std::move(out), std::move(next)};
}

}  // namespace

core::RowVec<double> adosc(Values high, Values low, Values close, Values volume, std::size_t fast, std::size_t slow) {
  return std::move(adosc_with_state(high, low, close, volume, fast, slow).values);
}

BatchState adosc_with_state(Values high, Values low, Values close, Values volume, std::size_t fast,
                            std::size_t slow) {
  const double initial[kAdoscStateLen] = {0.0, 0.0, 0.0, 0.0};
  return saved::as_batch(adosc_from(high, low, close, volume, fast, slow, 0, initial));
}

std::optional<ResumeResult> adosc_resume(Values high, Values low, Values close, Values volume, std::size_t fast,
                                         std::size_t slow, std::size_t start, std::span<const double> state) {
  if (start > close.size() || !adosc_fits(state, fast, slow)) return std::nullopt;
  return adosc_from(high, low, close, volume, fast, slow, start, state);
}

std::optional<double> adosc_step_in_place(Values high, Values low, Values close, Values volume, std::size_t fast,
                                          std::size_t slow, std::size_t row, std::span<double> state) {
  if (!in_bars(high, low, close, volume, row) || !adosc_fits(state, fast, slow)) return std::nullopt;
  const Bars b(high.first(row + 1), low.first(row + 1), close.first(row + 1), volume.first(row + 1));
  double out = 0.0;
  adosc_run(b, fast, slow, row, state.data(), &out);
  return out;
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
