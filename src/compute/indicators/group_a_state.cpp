// The resumable volume and flow composites: force index, price volume trend,
// volume indices, true strength index and mass index.
#include <algorithm>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::group_a {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;
using detail::resume_guard;

namespace {

// The one arithmetic of each recursion, shared by batch, final state and
// continuation.
inline double force(double close, double prev_close, double volume) { return (close - prev_close) * volume; }
inline double pvt_term(double close, double prev_close, double volume) {
  return (close - prev_close) / prev_close * volume;
}
inline bool volume_condition(double volume, double prev_volume, bool negative) {
  return negative ? prev_volume > volume : volume > prev_volume;
}
inline double index_factor(double close, double prev_close) { return (close - prev_close) / prev_close + 1.0; }

// The mass index's fixed smoothing: period 9, alpha 2 / (9 + 1) = 0.2.
constexpr std::size_t kMassEmaPeriod = 9;

// One step of the four TSI averages from the change c; returns the value.
struct TsiRun {
  double e1, e2, a1, a2;
  double step(double c, double ar, double as) {
    e1 = k::ema_step(e1, c, ar);
    e2 = k::ema_step(e2, e1, as);
    a1 = k::ema_step(a1, std::fabs(c), ar);
    a2 = k::ema_step(a2, a1, as);
    return (e2 * 100.0) / a2;
  }
};

}  // namespace

// ---- force index ------------------------------------------------------------

core::RowVec<double> efi_raw(Values close, Values volume) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  core::RowVec<double> out(n);
  if (n == 0) return out;
  out[0] = kNaN;
  for (std::size_t i = 1; i < n; ++i) out[i] = force(close[i], close[i - 1], v[i]);
  return out;
}

core::RowVec<double> efi(Values close, Values volume, std::size_t n) {
  return k::ema_seeded(efi_raw(close, volume), n, k::ema_alpha(n));
}

std::optional<State> efi_final_state(Values close, Values volume, std::size_t n) {
  if (n == 0 || close.size() <= n) return std::nullopt;  // fewer than n raw values
  const auto e = ma::ema_final_state(efi_raw(close, volume), n);
  if (!e) return std::nullopt;
  return State{(*e)[0], close.back()};
}

PELMO_FMA_CLONES
ResumeResult efi_resume(Values close, Values volume, std::size_t n, std::size_t start, const State& state) {
  const std::size_t len = close.size();
  if (start > len || state.size() < 2) return resume_guard(len, start, state);
  core::RowVec<double> bv;
  const Values v = fit(volume, len, bv);
  const double alpha = k::ema_alpha(n);
  double y = state[0], prev = state[1];
  core::RowVec<double> out(len - start);
  for (std::size_t i = start; i < len; ++i) {
    out[i - start] = y = k::ema_step(y, force(close[i], prev, v[i]), alpha);
    prev = close[i];
  }
  return {std::move(out), State{y, prev}};
}

std::optional<double> efi_resume_one(Values close, Values volume, std::size_t n, std::size_t i, const State& state) {
  if (i == 0 || i >= close.size() || state.size() < 2) return std::nullopt;
  const double vol = i < volume.size() ? volume[i] : kNaN;
  return k::ema_step(state[0], force(close[i], state[1], vol), k::ema_alpha(n));
}

PELMO_FMA_CLONES
std::optional<double> efi_step_in_place(Values close, Values volume, std::size_t n, std::size_t i,
                                        std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || state.size() < 2) return std::nullopt;
  state[0] = k::ema_step(state[0], force(close[i], state[1], volume[i]), k::ema_alpha(n));
  state[1] = close[i];
  return state[0];
}

// ---- price volume trend -----------------------------------------------------

core::RowVec<double> pvt(Values close, Values volume) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  core::RowVec<double> out(n);
  if (n == 0) return out;
  double t = 0.0;
  out[0] = t;
  for (std::size_t i = 1; i < n; ++i) out[i] = t = t + pvt_term(close[i], close[i - 1], v[i]);
  return out;
}

std::optional<State> pvt_final_state(Values close, Values volume) {
  const std::size_t n = close.size();
  if (n == 0) return std::nullopt;
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  double t = 0.0;
  for (std::size_t i = 1; i < n; ++i) t = t + pvt_term(close[i], close[i - 1], v[i]);
  return State{t, close[n - 1]};
}

ResumeResult pvt_resume(Values close, Values volume, std::size_t start, const State& state) {
  const std::size_t n = close.size();
  if (start > n || state.size() < 2) return resume_guard(n, start, state);
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  double t = state[0], prev = state[1];
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    out[i - start] = t = t + pvt_term(close[i], prev, v[i]);
    prev = close[i];
  }
  return {std::move(out), State{t, prev}};
}

std::optional<double> pvt_resume_one(Values close, Values volume, std::size_t i, const State& state) {
  if (i == 0 || i >= close.size() || state.size() < 2) return std::nullopt;
  const double vol = i < volume.size() ? volume[i] : kNaN;
  return state[0] + pvt_term(close[i], state[1], vol);
}

std::optional<double> pvt_step_in_place(Values close, Values volume, std::size_t i, std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || state.size() < 2) return std::nullopt;
  state[0] = state[0] + pvt_term(close[i], state[1], volume[i]);
  state[1] = close[i];
  return state[0];
}

// ---- volume indices ---------------------------------------------------------

core::RowVec<double> volume_index(Values close, Values volume, bool negative) {
  const std::size_t n = close.size();
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  core::RowVec<double> out(n);
  if (n == 0) return out;
  double x = 1000.0;
  out[0] = x;
  for (std::size_t i = 1; i < n; ++i) {
    if (volume_condition(v[i], v[i - 1], negative)) x = x * index_factor(close[i], close[i - 1]);
    out[i] = x;
  }
  return out;
}

std::optional<State> volume_index_final_state(Values close, Values volume, bool negative) {
  const std::size_t n = close.size();
  if (n == 0) return std::nullopt;
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  double x = 1000.0;
  for (std::size_t i = 1; i < n; ++i)
    if (volume_condition(v[i], v[i - 1], negative)) x = x * index_factor(close[i], close[i - 1]);
  return State{x, close[n - 1], v[n - 1]};
}

ResumeResult volume_index_resume(Values close, Values volume, std::size_t start, const State& state,
                                 bool negative) {
  const std::size_t n = close.size();
  if (start > n || state.size() < 3) return resume_guard(n, start, state);
  core::RowVec<double> bv;
  const Values v = fit(volume, n, bv);
  double x = state[0], pc = state[1], pv = state[2];
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    if (volume_condition(v[i], pv, negative)) x = x * index_factor(close[i], pc);
    out[i - start] = x;
    pc = close[i];
    pv = v[i];
  }
  return {std::move(out), State{x, pc, pv}};
}

namespace {
std::optional<double> volume_index_one(Values close, Values volume, std::size_t i, const State& state,
                                       bool negative) {
  if (i == 0 || i >= close.size() || state.size() < 3) return std::nullopt;
  const double vol = i < volume.size() ? volume[i] : kNaN;
  if (!volume_condition(vol, state[2], negative)) return state[0];
  return state[0] * index_factor(close[i], state[1]);
}
}  // namespace

std::optional<double> nvi_resume_one(Values close, Values volume, std::size_t i, const State& state) {
  return volume_index_one(close, volume, i, state, true);
}
std::optional<double> pvi_resume_one(Values close, Values volume, std::size_t i, const State& state) {
  return volume_index_one(close, volume, i, state, false);
}

std::optional<double> volume_index_step_in_place(Values close, Values volume, bool negative, std::size_t i,
                                                 std::span<double> state) {
  if (i >= close.size() || i >= volume.size() || state.size() < 3) return std::nullopt;
  if (volume_condition(volume[i], state[2], negative)) state[0] = state[0] * index_factor(close[i], state[1]);
  state[1] = close[i];
  state[2] = volume[i];
  return state[0];
}

// ---- true strength index ----------------------------------------------------

core::RowVec<double> tsi(Values close, std::size_t r, std::size_t s) {
  return std::move(tsi_with_state(close, r, s).values);
}

PELMO_FMA_CLONES
BatchState tsi_with_state(Values close, std::size_t r, std::size_t s) {
  const std::size_t n = close.size();
  BatchState result{nan_vec(n), std::nullopt};
  core::RowVec<double>& out = result.values;
  if (n == 0 || r == 0 || s == 0) return result;
  const double ar = k::ema_alpha(r), as = k::ema_alpha(s);
  k::SeededEmaStage e1(r, ar), e2(s, as), a1(r, ar), a2(s, as);
  // Until all four averages are seeded each seeds on its own; afterwards they
  // step together without tests.
  std::size_t i = 1;
  for (; i < n; ++i) {
    const double c = close[i] - close[i - 1];
    const double y2 = e2.feed(e1.feed(c));
    const double b2 = a2.feed(a1.feed(std::fabs(c)));
    if (e2.seeded && a2.seeded) {
      out[i] = (100.0 * y2) / b2;
      ++i;
      break;
    }
  }
  if (!(e2.seeded && a2.seeded)) return result;
  TsiRun run{e1.y, e2.y, a1.y, a2.y};
  for (; i < n; ++i) out[i] = run.step(close[i] - close[i - 1], ar, as);
  result.state = State{run.e1, run.e2, run.a1, run.a2, close[n - 1]};
  return result;
}

PELMO_FMA_CLONES
std::optional<State> tsi_final_state(Values close, std::size_t r, std::size_t s) {
  const std::size_t n = close.size();
  if (n < 2 || r == 0 || s == 0) return std::nullopt;
  // The first stage over the whole input, then the second stage's last value
  // by the exponential average's own final state.
  core::RowVec<double> e1(n), a1(n);
  const double ar = k::ema_alpha(r);
  k::SeededEmaStage se(r, ar), sa(r, ar);
  e1[0] = a1[0] = kNaN;
  for (std::size_t i = 1; i < n; ++i) {
    const double c = close[i] - close[i - 1];
    e1[i] = se.feed(c);
    a1[i] = sa.feed(std::fabs(c));
  }
  const auto e2 = ma::ema_final_state(e1, s);
  const auto a2 = ma::ema_final_state(a1, s);
  if (!e2 || !a2) return std::nullopt;
  return State{e1[n - 1], (*e2)[0], a1[n - 1], (*a2)[0], close[n - 1]};
}

PELMO_FMA_CLONES
ResumeResult tsi_resume(Values close, std::size_t r, std::size_t s, std::size_t start, const State& state) {
  const std::size_t n = close.size();
  if (start > n || state.size() < 5) return resume_guard(n, start, state);
  const double ar = k::ema_alpha(r), as = k::ema_alpha(s);
  TsiRun run{state[0], state[1], state[2], state[3]};
  double prev = state[4];
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    out[i - start] = run.step(close[i] - prev, ar, as);
    prev = close[i];
  }
  return {std::move(out), State{run.e1, run.e2, run.a1, run.a2, prev}};
}

std::optional<double> tsi_resume_one(Values close, std::size_t r, std::size_t s, std::size_t i, const State& state) {
  if (i == 0 || i >= close.size() || state.size() < 5) return std::nullopt;
  TsiRun run{state[0], state[1], state[2], state[3]};
  return run.step(close[i] - state[4], k::ema_alpha(r), k::ema_alpha(s));
}

PELMO_FMA_CLONES
std::optional<double> tsi_step_in_place(Values close, std::size_t r, std::size_t s, std::size_t i,
                                        std::span<double> state) {
  if (i >= close.size() || state.size() < 5) return std::nullopt;
  TsiRun run{state[0], state[1], state[2], state[3]};
  const double v = run.step(close[i] - state[4], k::ema_alpha(r), k::ema_alpha(s));
  state[0] = run.e1;
  state[1] = run.e2;
  state[2] = run.a1;
  state[3] = run.a2;
  state[4] = close[i];
  return v;
}

// ---- mass index -------------------------------------------------------------

namespace {

// The ratio of the single to the double exponential average of the range,
// NaN until both are seeded.
PELMO_FMA_CLONES
core::RowVec<double> mass_ratios(Values high, Values low, double& e1_last, double& e2_last) {
  const std::size_t n = high.size();
  core::RowVec<double> bl;
  const Values l = fit(low, n, bl);
  const double alpha = k::ema_alpha(kMassEmaPeriod);
  k::SeededEmaStage s1(kMassEmaPeriod, alpha), s2(kMassEmaPeriod, alpha);
  core::RowVec<double> q(n);
  std::size_t i = 0;
  for (; i < n && !s2.seeded; ++i) {
    const double y2 = s2.feed(s1.feed(high[i] - l[i]));
    q[i] = s1.y / y2;
  }
  double e1 = s1.y, e2 = s2.y;
  for (; i < n; ++i) {
    e1 = k::ema_step(e1, high[i] - l[i], alpha);
    e2 = k::ema_step(e2, e1, alpha);
    q[i] = e1 / e2;
  }
  e1_last = e1;
  e2_last = e2;
  return q;
}

// One continuation step of the two averages; returns the ratio.
struct MassRun {
  double e1, e2;
  double step(double range, double alpha) {
    e1 = k::ema_step(e1, range, alpha);
    e2 = k::ema_step(e2, e1, alpha);
    return e1 / e2;
  }
};

bool mass_state_fits(const State& state, std::size_t n) { return n != 0 && state.size() >= 3 && state.size() - 3 >= n; }

// [e1, e2, the average's phase, the last n ratios].
State mass_state(double e1, double e2, double phase, std::span<const double> ratios, std::size_t n) {
  State st(n + 3);
  st[0] = e1;
  st[1] = e2;
  st[2] = phase;
  std::copy(ratios.end() - static_cast<std::ptrdiff_t>(n), ratios.end(), st.begin() + 3);
  return st;
}

}  // namespace

core::RowVec<double> mass_index(Values high, Values low, std::size_t n) {
  double e1 = 0.0, e2 = 0.0;
  core::RowVec<double> out = k::sma(mass_ratios(high, low, e1, e2), n);
  const double nf = k::period_f64(n);
  for (double& v : out) v = v * nf;
  return out;
}

namespace {

// Whether the ratios hold a full window from their first value on: the
// averages that make them are seeded, and the state can continue them.
bool mass_seeded(const core::RowVec<double>& q, std::size_t n) {
  const std::size_t f = detail::first_present(q);
  return f < q.size() && q.size() - f >= n;
}

}  // namespace

BatchState mass_index_with_state(Values high, Values low, std::size_t n) {
  double e1 = 0.0, e2 = 0.0;
  const core::RowVec<double> q = mass_ratios(high, low, e1, e2);
  std::optional<double> phase;
  BatchState r{k::sma_with_phase(q, n, &phase), std::nullopt};
  const double nf = k::period_f64(n);
  for (double& v : r.values) v = v * nf;
  if (phase && mass_seeded(q, n)) r.state = mass_state(e1, e2, *phase, q, n);
  return r;
}

std::optional<State> mass_index_final_state(Values high, Values low, std::size_t n) {
  double e1 = 0.0, e2 = 0.0;
  const core::RowVec<double> q = mass_ratios(high, low, e1, e2);
  const auto phase = k::sma_final_phase(q, n);
  if (!phase || !mass_seeded(q, n)) return std::nullopt;
  return mass_state(e1, e2, *phase, q, n);
}

PELMO_FMA_CLONES
ResumeResult mass_index_resume(Values high, Values low, std::size_t n, std::size_t start, const State& state) {
  const std::size_t len = high.size();
  if (start > len || !mass_state_fits(state, n)) return resume_guard(len, start, state);
  core::RowVec<double> bl;
  const Values l = fit(low, len, bl);
  const double alpha = k::ema_alpha(kMassEmaPeriod);
  // The saved ratios, then the new ones: the average continues over them.
  core::RowVec<double> q(n + (len - start));
  std::copy(state.begin() + 3, state.begin() + 3 + static_cast<std::ptrdiff_t>(n), q.begin());
  MassRun run{state[0], state[1]};
  for (std::size_t i = start; i < len; ++i) q[n + (i - start)] = run.step(high[i] - l[i], alpha);
  auto avg = k::sma_resume(q, n, n, state[2]);
  if (!avg) return resume_guard(len, start, state);
  const double nf = k::period_f64(n);
  for (double& v : avg->values) v = v * nf;
  return {std::move(avg->values), mass_state(run.e1, run.e2, avg->state[0], q, n)};
}

std::optional<double> mass_index_resume_one(Values high, Values low, std::size_t n, std::size_t i,
                                            const State& state) {
  std::size_t phase = 0;
  if (i >= high.size() || !mass_state_fits(state, n) || !blocks::read_phase(state[2], n, phase)) return std::nullopt;
  const double lo = i < low.size() ? low[i] : kNaN;
  MassRun run{state[0], state[1]};
  const double q = run.step(high[i] - lo, k::ema_alpha(kMassEmaPeriod));
  // The window of the saved ratios after the oldest, then the new one.
  const auto w = blocks::window_at<false>([&](std::size_t r) { return r + 1 < n ? state[4 + r] : q; }, n, n - 1, phase);
  const double nf = k::period_f64(n);
  return (w.s1 / nf) * nf;
}

PELMO_FMA_CLONES
std::optional<double> mass_index_step_in_place(Values high, Values low, std::size_t n, std::size_t i,
                                               std::span<double> state) {
  std::size_t phase = 0;
  if (i >= high.size() || i >= low.size() || n == 0 || state.size() != n + 3 ||
      !blocks::read_phase(state[2], n, phase))
    return std::nullopt;
  MassRun run{state[0], state[1]};
  const double q = run.step(high[i] - low[i], k::ema_alpha(kMassEmaPeriod));
  // The window of the saved ratios after the oldest, then the new one.
  const double* saved = state.data() + 3;
  const auto w = blocks::window_at<false>([&](std::size_t r) { return r + 1 < n ? saved[r + 1] : q; }, n, n - 1, phase);
  const double nf = k::period_f64(n);
  state[0] = run.e1;
  state[1] = run.e2;
  state[2] = static_cast<double>(phase + 1 == n ? 0 : phase + 1);
  std::copy(state.begin() + 4, state.end(), state.begin() + 3);
  state.back() = q;
  return (w.s1 / nf) * nf;
}

}  // namespace pelmo::compute::indicators::group_a
