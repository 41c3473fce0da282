// Cascaded averages: chains of seeded exponential stages, and the triangular
// average (an average of averages).
#include <array>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::cascade {

namespace k = kernels;
using detail::nan_vec;

namespace {

template <std::size_t N>
using Stages = std::array<double, N>;

// Advances every stage by one row once all are seeded: each stage is fed
// with the new value of the stage before it.
template <std::size_t N>
inline void chain_step(Stages<N>& e, double x, double alpha) {
  e[0] = k::ema_step(e[0], x, alpha);
  for (std::size_t s = 1; s < N; ++s) e[s] = k::ema_step(e[s], e[s - 1], alpha);
}

// Runs the seeding of all N stages from row 0; returns the first row after
// the one where the last stage seeded (n + 1 when it never does). `on_seed`
// is called with that row and the stage values.
template <std::size_t N, class OnSeed>
std::size_t seed_stages(Values x, std::size_t p, double alpha, Stages<N>& e, OnSeed on_seed) {
  std::array<k::SeededEmaStage, N> st;
  for (auto& s : st) s = k::SeededEmaStage(p, alpha);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    for (auto& s : st) v = s.feed(v);
    if (st[N - 1].seeded) {
      for (std::size_t s = 0; s < N; ++s) e[s] = st[s].y;
      on_seed(i, e);
      return i + 1;
    }
  }
  return x.size() + 1;
}

// The series, and with `final` the stages after the last row (none when
// the last stage never seeds): what final_state gives, from the same pass.
template <std::size_t N, class Combine>
PELMO_FMA_CLONES
core::RowVec<double> batch(Values x, std::size_t p, Combine comb, std::optional<State>* final = nullptr) {
  const std::size_t n = x.size();
  core::RowVec<double> out = nan_vec(n);
  if (final) final->reset();
  if (p == 0) return out;
  const double alpha = k::ema_alpha(p);
  Stages<N> e{};
  std::size_t i = seed_stages<N>(x, p, alpha, e, [&](std::size_t row, const Stages<N>& v) { out[row] = comb(v); });
  const bool seeded = i <= n;
  for (; i < n; ++i) {
    chain_step<N>(e, x[i], alpha);
    out[i] = comb(e);
  }
  if (final && seeded) *final = State(e.begin(), e.end());
  return out;
}

template <std::size_t N, class Combine>
BatchState batch_with_state(Values x, std::size_t p, Combine comb) {
  BatchState r;
  r.values = batch<N>(x, p, comb, &r.state);
  return r;
}

template <std::size_t N>
PELMO_FMA_CLONES
std::optional<State> final_state(Values x, std::size_t p) {
  if (p == 0) return std::nullopt;
  const double alpha = k::ema_alpha(p);
  Stages<N> e{};
  std::size_t i = seed_stages<N>(x, p, alpha, e, [](std::size_t, const Stages<N>&) {});
  if (i > x.size()) return std::nullopt;
  for (; i < x.size(); ++i) chain_step<N>(e, x[i], alpha);
  return State(e.begin(), e.end());
}

template <std::size_t N, class Combine>
PELMO_FMA_CLONES
ResumeResult resume(Values x, std::size_t p, std::size_t start, const State& state, Combine comb) {
  const std::size_t n = x.size();
  if (start > n || state.size() < N) return detail::resume_guard(n, start, state);
  const double alpha = k::ema_alpha(p);
  Stages<N> e;
  for (std::size_t s = 0; s < N; ++s) e[s] = state[s];
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) {
    chain_step<N>(e, x[i], alpha);
    values[i - start] = comb(e);
  }
  return {std::move(values), State(e.begin(), e.end())};
}

template <std::size_t N, class Combine>
std::optional<double> resume_one(Values x, std::size_t p, std::size_t index, const State& state, Combine comb) {
  if (index >= x.size() || state.size() < N) return std::nullopt;
  Stages<N> e;
  for (std::size_t s = 0; s < N; ++s) e[s] = state[s];
  chain_step<N>(e, x[index], k::ema_alpha(p));
  return comb(e);
}

template <std::size_t N, class Combine>
PELMO_FMA_CLONES std::optional<double> step_in_place(Values x, std::size_t p, std::size_t index,
                                                     std::span<double> state, Combine comb) {
  if (index >= x.size() || state.size() < N) return std::nullopt;
  Stages<N> e;
  for (std::size_t s = 0; s < N; ++s) e[s] = state[s];
  chain_step<N>(e, x[index], k::ema_alpha(p));
  for (std::size_t s = 0; s < N; ++s) state[s] = e[s];
  return comb(e);
}

// The same expressions, in the same order, in every form. Function objects
// rather than functions, so that the loops call them directly.
struct DemaValue {
  double operator()(const Stages<2>& e) const { return 2.0 * e[0] - e[1]; }
};
struct TemaValue {
  double operator()(const Stages<3>& e) const { return (e[0] * 3.0 - e[1] * 3.0) + e[2]; }
};
inline constexpr DemaValue dema_value{};
inline constexpr TemaValue tema_value{};

struct T3Coef {
  double c1, c2, c3, c4;
  explicit T3Coef(double v) {
    const double vv = v * v;
    c1 = vv * (-v);
    c2 = (vv - c1) * 3.0;
    c3 = vv * (-6.0) - (v - c1) * 3.0;
    c4 = vv * 3.0 + ((v * 3.0 + 1.0) - c1);
  }
  double operator()(const Stages<6>& e) const { return c4 * e[2] + (c3 * e[3] + (c2 * e[4] + c1 * e[5])); }
};

}  // namespace

// ---- dema -------------------------------------------------------------------

core::RowVec<double> dema(Values x, std::size_t p) { return batch<2>(x, p, dema_value); }
std::optional<State> dema_final_state(Values x, std::size_t p) { return final_state<2>(x, p); }
BatchState dema_with_state(Values x, std::size_t p) { return batch_with_state<2>(x, p, dema_value); }
ResumeResult dema_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  return resume<2>(x, p, start, state, dema_value);
}

// ---- tema -------------------------------------------------------------------

core::RowVec<double> tema(Values x, std::size_t p) { return batch<3>(x, p, tema_value); }
std::optional<State> tema_final_state(Values x, std::size_t p) { return k::ema_cascade_final(x, p); }
BatchState tema_with_state(Values x, std::size_t p) { return batch_with_state<3>(x, p, tema_value); }
ResumeResult tema_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  return resume<3>(x, p, start, state, tema_value);
}
std::optional<double> tema_resume_one(Values x, std::size_t p, std::size_t index, const State& state) {
  return resume_one<3>(x, p, index, state, tema_value);
}

// ---- t3 ---------------------------------------------------------------------

core::RowVec<double> t3(Values x, std::size_t p, double v) { return batch<6>(x, p, T3Coef(v)); }
std::optional<State> t3_final_state(Values x, std::size_t p) { return final_state<6>(x, p); }
BatchState t3_with_state(Values x, std::size_t p, double v) { return batch_with_state<6>(x, p, T3Coef(v)); }
ResumeResult t3_resume(Values x, std::size_t p, double v, std::size_t start, const State& state) {
  return resume<6>(x, p, start, state, T3Coef(v));
}
std::optional<double> t3_resume_one(Values x, std::size_t p, double v, std::size_t index, const State& state) {
  return resume_one<6>(x, p, index, state, T3Coef(v));
}

std::optional<double> dema_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return step_in_place<2>(x, p, index, state, dema_value);
}
std::optional<double> tema_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return step_in_place<3>(x, p, index, state, tema_value);
}
std::optional<double> t3_step_in_place(Values x, std::size_t p, double v, std::size_t index, std::span<double> state) {
  return step_in_place<6>(x, p, index, state, T3Coef(v));
}

// ---- trima ------------------------------------------------------------------

namespace {

// The batch from the first present row on, its rows written to `out` when
// given. The state after the last row, [S, T, the last h + 1 inner means
// oldest first], once it has given a value; none before.
std::optional<State> trima_run(Values x, std::size_t p, double* out) {
  const std::size_t n = x.size();
  if (p == 0 || p > n) return std::nullopt;
  const std::size_t f = detail::first_present(x);
  if (f == n) return std::nullopt;
  const std::size_t h = p / 2, m = p - h;
  const double mf = static_cast<double>(m), hf1 = static_cast<double>(h + 1);
  // The last h + 1 inner means; their running total is T.
  core::RowVec<double> ring(h + 1, 0.0);
  std::size_t w = 0, c = 0;
  double S = 0.0, T = 0.0;
  const double* d = x.data() + f;
  double* o = out ? out + f : nullptr;
  for (std::size_t l = 0; l < n - f; ++l) {
    S = S + d[l];
    if (l >= m) S = S - d[l - m];
    if (l + 1 < m) continue;
    const double inner = S / mf;
    T = T + inner;
    if (c > h) T = T - ring[w];
    ring[w] = inner;
    w = (w == h) ? 0 : w + 1;
    ++c;
    if (o && c > h) o[l] = T / hf1;
  }
  if (c <= h) return std::nullopt;
  State st(h + 3);
  st[0] = S;
  st[1] = T;
  for (std::size_t j = 0; j <= h; ++j) st[2 + j] = ring[(w + j) % (h + 1)];
  return st;
}

}  // namespace

core::RowVec<double> trima(Values x, std::size_t p) {
  core::RowVec<double> out = nan_vec(x.size());
  trima_run(x, p, out.data());
  return out;
}

std::optional<State> trima_final_state(Values x, std::size_t p) { return trima_run(x, p, nullptr); }

std::optional<ResumeResult> trima_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (p == 0) return std::nullopt;
  const std::size_t h = p / 2, m = p - h;
  if (start < m || start > n || state.size() != h + 3) return std::nullopt;
  const double mf = static_cast<double>(m), hf1 = static_cast<double>(h + 1);
  double S = state[0], T = state[1];
  core::RowVec<double> ring(state.begin() + 2, state.end());
  std::size_t w = 0;
  core::RowVec<double> out(n - start);
  for (std::size_t i = start; i < n; ++i) {
    S = S + x[i];
    S = S - x[i - m];
    const double inner = S / mf;
    T = T + inner;
    T = T - ring[w];
    ring[w] = inner;
    w = (w == h) ? 0 : w + 1;
    out[i - start] = T / hf1;
  }
  State st(h + 3);
  st[0] = S;
  st[1] = T;
  for (std::size_t j = 0; j <= h; ++j) st[2 + j] = ring[(w + j) % (h + 1)];
  return ResumeResult{std::move(out), std::move(st)};
}

}  // namespace pelmo::compute::indicators::cascade
