// Cascaded averages: chains of seeded exponential stages, and the triangular
// average (an average of averages).
#include <algorithm>
#include <array>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"
#include "compute/window_stand.h"

// Vectors of lanes live within the walks, which are always inlined: no
// function boundary passes one, so the note that their calling convention
// depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// Whether st holds N seeded stages' states for the period p.
template <std::size_t N>
bool stages_ok(std::span<const double> st, std::size_t p) {
  if (st.size() != 2 * N) return false;
  for (std::size_t s = 0; s < N; ++s)
    if (!k::seeded_state_ok(st.data() + 2 * s, k::period_f64(p))) return false;
  return true;
}

// Rows [from, to) of N chained seeded exponential stages of period p from
// their state st ([taken, value] of each stage, the first stage's first;
// left as the state after row to - 1), comb(stage values) into o[row -
// from] once the last stage is seeded, NaN before. A stage that seeds
// skips the NaN of the stage before it, which is NaN until it seeds; a
// missing value after the first seed runs NaN down the chain for good.
template <std::size_t N, class Combine>
PELMO_FMA_CLONES void chain_rows(Values x, std::size_t p, std::size_t from, std::size_t to, double* st,
                                 const Combine& comb, double* o) {
  if (p == 0) {
    std::fill(o, o + (to - from), detail::kNaN);
    return;
  }
  const double pf = k::period_f64(p), alpha = k::ema_alpha(p);
  const k::EmaStep step{alpha};
  Stages<N> t, e;
  for (std::size_t s = 0; s < N; ++s) t[s] = st[2 * s], e[s] = st[2 * s + 1];
  std::size_t i = from;
  for (; i < to && t[N - 1] != pf; ++i) {
    double v = x[i];
    for (std::size_t s = 0; s < N; ++s) v = k::seeded_feed(t[s], e[s], pf, v, step);
    o[i - from] = t[N - 1] == pf ? comb(e) : detail::kNaN;
  }
  for (; i < to; ++i) {
    chain_step<N>(e, x[i], alpha);
    o[i - from] = comb(e);
  }
  for (std::size_t s = 0; s < N; ++s) st[2 * s] = t[s], st[2 * s + 1] = e[s];
}

template <std::size_t N, class Combine>
BatchState with_state(Values x, std::size_t p, const Combine& comb) {
  BatchState r{core::RowVec<double>(x.size()), State(2 * N, 0.0)};
  chain_rows<N>(x, p, 0, x.size(), r.state->data(), comb, r.values.data());
  return r;
}

template <std::size_t N, class Combine>
std::optional<ResumeResult> resume(Values x, std::size_t p, std::size_t start, std::span<const double> state,
                                   const Combine& comb) {
  if (start > x.size() || !stages_ok<N>(state, p)) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), State(state.begin(), state.end())};
  chain_rows<N>(x, p, start, x.size(), r.state.data(), comb, r.values.data());
  return r;
}

// One row from a state whose every stage has seeded: chain_rows' plain step
// (inlined into the live steps, each compiled for FMA).
template <std::size_t N, class Combine>
[[gnu::always_inline]] inline double seeded_row(double x, std::size_t p, double* st, const Combine& comb) {
  Stages<N> e;
  for (std::size_t s = 0; s < N; ++s) e[s] = st[2 * s + 1];
  chain_step<N>(e, x, k::ema_alpha(p));
  for (std::size_t s = 0; s < N; ++s) st[2 * s + 1] = e[s];
  return comb(e);
}

template <std::size_t N, class Combine>
[[gnu::always_inline]] inline std::optional<double> step_in_place(Values x, std::size_t p, std::size_t index,
                                                                  std::span<double> state, const Combine& comb) {
  if (index >= x.size()) return std::nullopt;
  if (state.size() == 2 * N && p != 0) {
    // Seeded, a live bar's usual case: every stage's count is the period.
    const double pf = k::period_f64(p);
    bool seeded = true;
    for (std::size_t s = 0; s < N; ++s) seeded = seeded && state[2 * s] == pf;
    if (seeded) return seeded_row<N>(x[index], p, state.data(), comb);
  }
  if (!stages_ok<N>(state, p)) return std::nullopt;
  double v = 0.0;
  chain_rows<N>(x, p, index, index + 1, state.data(), comb, &v);
  return v;
}

// Each period of lo .. hi one seeded row on (see trend.h).
template <std::size_t N, class Combine>
[[gnu::always_inline]] inline std::optional<double> seeded_each(double x, std::size_t lo, std::size_t hi,
                                                                std::size_t pick, std::span<double> states,
                                                                const Combine& comb) {
  if (lo == 0 || lo > hi || pick < lo || pick > hi || states.size() % (2 * N) != 0 ||
      states.size() / (2 * N) != hi - lo + 1)
    return std::nullopt;
  bool all = true;
  for (std::size_t q = lo; q <= hi; ++q)
    for (std::size_t s = 0; s < N; ++s) all &= states[(q - lo) * 2 * N + 2 * s] == k::period_f64(q);
  if (!all) return std::nullopt;
  double* st = states.data();
  for (std::size_t q = lo; q < pick; ++q, st += 2 * N) seeded_row<N>(x, q, st, comb);
  const double value = seeded_row<N>(x, pick, st, comb);
  st += 2 * N;
  for (std::size_t q = pick + 1; q <= hi; ++q, st += 2 * N) seeded_row<N>(x, q, st, comb);
  return value;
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

core::RowVec<double> dema(Values x, std::size_t p) { return with_state<2>(x, p, dema_value).values; }
BatchState dema_with_state(Values x, std::size_t p) { return with_state<2>(x, p, dema_value); }
std::optional<ResumeResult> dema_resume(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return resume<2>(x, p, start, state, dema_value);
}

// ---- tema -------------------------------------------------------------------

core::RowVec<double> tema(Values x, std::size_t p) { return with_state<3>(x, p, tema_value).values; }
BatchState tema_with_state(Values x, std::size_t p) { return with_state<3>(x, p, tema_value); }
std::optional<ResumeResult> tema_resume(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return resume<3>(x, p, start, state, tema_value);
}

// ---- t3 ---------------------------------------------------------------------

core::RowVec<double> t3(Values x, std::size_t p, double v) { return with_state<6>(x, p, T3Coef(v)).values; }
BatchState t3_with_state(Values x, std::size_t p, double v) { return with_state<6>(x, p, T3Coef(v)); }
std::optional<ResumeResult> t3_resume(Values x, std::size_t p, double v, std::size_t start,
                                      std::span<const double> state) {
  return resume<6>(x, p, start, state, T3Coef(v));
}

PELMO_FMA_CLONES
std::optional<double> dema_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return step_in_place<2>(x, p, index, state, dema_value);
}
PELMO_FMA_CLONES
std::optional<double> tema_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  return step_in_place<3>(x, p, index, state, tema_value);
}
PELMO_FMA_CLONES
std::optional<double> t3_step_in_place(Values x, std::size_t p, double v, std::size_t index, std::span<double> state) {
  return step_in_place<6>(x, p, index, state, T3Coef(v));
}

PELMO_FMA_CLONES
std::optional<double> dema_seeded_each(double x, std::size_t lo, std::size_t hi, std::size_t pick,
                                       std::span<double> states) {
  return seeded_each<2>(x, lo, hi, pick, states, dema_value);
}
PELMO_FMA_CLONES
std::optional<double> tema_seeded_each(double x, std::size_t lo, std::size_t hi, std::size_t pick,
                                       std::span<double> states) {
  return seeded_each<3>(x, lo, hi, pick, states, tema_value);
}
PELMO_FMA_CLONES
std::optional<double> t3_seeded_each(double x, double v, std::size_t lo, std::size_t hi, std::size_t pick,
                                     std::span<double> states) {
  return seeded_each<6>(x, lo, hi, pick, states, T3Coef(v));
}

// ---- trima ------------------------------------------------------------------

namespace {

// The sums of the windows of q rows of `x` ending at rows [from, to) into
// o[0 ..), divided by `divisor` with Divide, the rows cut into blocks from
// from - phase (rows from - q + 1 on are read): with k the first value of the
// window's block and s the sum of the window's deviations from it, formed
// from its own rows, k q + s (exact where the sum is, as on whole numbers).
// With Search, returns the first missing row of [from, to) (`to` when none),
// each run of rows searched while in cache; else `to`.
template <bool Divide, bool Search>
PELMO_ROW_INLINE std::size_t window_sums(const double* x, std::size_t q, std::size_t from, std::size_t to,
                                         std::size_t phase, double divisor, double* o) {
  const double qf = static_cast<double>(q);
  blocks::LanesScratch<1, 0> sc(q);
  blocks::walk_lanes<1, 1, 0>(
      {x}, 0, q, from, to, phase, sc,
      [](const auto& in, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(in[0])>;
        return std::array<T, 1>{in[0] - k[0]};
      },
      [qf, divisor](const auto& s, const auto&, const auto& k) __attribute__((always_inline)) {
        if constexpr (Divide) return (k[0] * qf + s[0]) / divisor;
        return k[0] * qf + s[0];
      },
      o);
  if constexpr (Search)
    if (blocks::count_missing(x + from, to - from) != 0) return detail::first_missing(std::span(x, to), from);
  return to;
}

// The triangular averages of rows [from, to) into o[0 ..): the sums over
// h + 1 rows of the inner sums over m rows, divided by m (h + 1) (the mean of
// the inner means, rounded once), rows from - p + 1 on read (the caller has
// found none of those before `from` missing). `inner` is the phase of row
// from - h among the inner blocks, `outer` that of row from among the outer
// ones. Returns the first missing row of [from, to) (`to` when none): the
// values from there on are to be discarded.
PELMO_LANES_CLONES
std::size_t trima_rows(Values x, std::size_t p, std::size_t from, std::size_t to, std::size_t inner,
                       std::size_t outer, double* o) {
  if (from >= to) return to;
  const std::size_t h = p / 2, m = p - h;
  const double divisor = static_cast<double>(m * (h + 1));
  // A stretch of rows at a time: its inner sums (and the h before it, formed
  // again as the stretch before formed them), then its outer ones; each walk
  // continues from its phase at the stretch's first row.
  const std::size_t stretch = std::max<std::size_t>(16384, 8 * p);
  core::RowVec<double> sums(std::min(to - from, stretch) + h);
  for (std::size_t a = from; a < to;) {
    const std::size_t b = std::min(to, a + stretch);
    const std::size_t missing =
        window_sums<false, true>(x.data(), m, a - h, b, (inner + (a - from)) % m, 1.0, sums.data());
    window_sums<true, false>(sums.data(), h + 1, h, b - a + h, (outer + (a - from)) % (h + 1), divisor,
                             o + (a - from));
    if (missing < b) return missing;
    a = b;
  }
  return to;
}

// (a + b) mod q for a < q, without overflow.
std::size_t add_mod(std::size_t a, std::size_t b, std::size_t q) {
  const std::size_t r = b % q;
  return a >= q - r ? a - (q - r) : a + r;
}

// Where a triangular average stands: its first-present stand over the
// period, and the phases of the next row among the inner blocks (from the
// first present row) and the outer ones (from the first inner sum).
struct TrimaAt {
  blocks::Lead lead;
  std::size_t inner = 0, outer = 0;
};

// Rows [start, n) from where the average stood before start; returns where
// it stands after the last row.
TrimaAt trima_run(Values x, std::size_t p, std::size_t start, TrimaAt at, double* o) {
  const std::size_t n = x.size(), h = p / 2, m = p - h;
  std::size_t j = start;
  if (at.lead.kind == blocks::Lead::Kind::Before) {
    while (j < n && std::isnan(x[j])) o[j++ - start] = detail::kNaN;
    if (j == n) return at;
    // The first inner sum is m - 1 rows on: the outer blocks start there.
    at = TrimaAt{blocks::Lead{blocks::Lead::Kind::Running, {}}, 0, (h + 1 - (m - 1) % (h + 1)) % (h + 1)};
  }
  const blocks::Lead lead =
      blocks::lead_rows(x, p, j, at.lead, o + (j - start), [&](std::size_t from, std::size_t, double* r) {
        // The inner sums from row from - h on.
        const std::size_t inner = add_mod(add_mod(at.inner, from - j, m), m - h % m, m);
        return trima_rows(x, p, from, n, inner, add_mod(at.outer, from - j, h + 1), r);
      });
  if (lead.kind != blocks::Lead::Kind::Running) return TrimaAt{lead};
  return TrimaAt{lead, add_mod(at.inner, n - j, m), add_mod(at.outer, n - j, h + 1)};
}

// Saved as [-1, 0] before the first present row, [NaN, NaN] once ended,
// [the stand's float, 0] while the first window fills (the phases follow
// from the rows taken), else [inner, outer]: the phases alone, as a
// continuation from a full window has always kept them.
void save_trima(const TrimaAt& at, std::size_t p, double* out) {
  switch (at.lead.kind) {
    case blocks::Lead::Kind::Before: out[0] = -1.0, out[1] = 0.0; return;
    case blocks::Lead::Kind::Ended: out[0] = detail::kNaN, out[1] = detail::kNaN; return;
    default:
      if (at.lead.at.seen < p) {
        out[0] = at.lead.saved(p), out[1] = 0.0;
        return;
      }
      out[0] = static_cast<double>(at.inner), out[1] = static_cast<double>(at.outer);
  }
}

State saved_trima(const TrimaAt& at, std::size_t p) {
  State out(2);
  save_trima(at, p, out.data());
  return out;
}

std::optional<TrimaAt> read_trima(std::span<const double> state, std::size_t p) {
  const std::size_t h = p / 2, m = p - h;
  TrimaAt at;
  if (std::isnan(state[0]) || std::isnan(state[1])) return TrimaAt{blocks::Lead{blocks::Lead::Kind::Ended, {}}};
  if (state[0] >= 0.0) {
    if (!blocks::read_phase(state[0], m, at.inner) || !blocks::read_phase(state[1], h + 1, at.outer))
      return std::nullopt;
    at.lead = blocks::Lead{blocks::Lead::Kind::Running, blocks::Stand{p, 0}};
    return at;
  }
  const auto lead = blocks::Lead::read(state[0], p);
  if (!lead || state[1] != 0.0) return std::nullopt;
  at.lead = *lead;
  if (lead->kind == blocks::Lead::Kind::Running) {
    // The phases of the next row after that many rows from the first
    // present one (the outer blocks start m - 1 rows on).
    at.inner = lead->at.seen % m;
    at.outer = add_mod((h + 1 - (m - 1) % (h + 1)) % (h + 1), lead->at.seen, h + 1);
  }
  return at;
}

}  // namespace

core::RowVec<double> trima(Values x, std::size_t p) { return trima_with_state(x, p).values; }

BatchState trima_with_state(Values x, std::size_t p) {
  if (p == 0) return {core::RowVec<double>(x.size(), detail::kNaN), std::nullopt};
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  r.state = saved_trima(trima_run(x, p, 0, TrimaAt{}, r.values.data()), p);
  return r;
}

std::optional<double> trima_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (p == 0 || state.size() != 2 || index >= x.size()) return std::nullopt;
  const auto at = read_trima(state, p);
  if (!at || at->lead.back(p) > index) return std::nullopt;
  double v = 0.0;
  const State next = saved_trima(trima_run(x.first(index + 1), p, index, *at, &v), p);
  std::copy(next.begin(), next.end(), state.begin());
  return v;
}

bool trima_state_fits(std::size_t p, std::size_t start, std::span<const double> state) {
  if (p == 0 || state.size() != 2) return false;
  const auto at = read_trima(state, p);
  return at && at->lead.back(p) <= start;
}

bool trima_skip(std::size_t p, std::size_t start, std::span<double> state, const blocks::Missing& missing) {
  if (!trima_state_fits(p, start, state) || start > missing.end()) return false;
  TrimaAt at = *read_trima(state, p);
  const std::size_t n = missing.end(), h = p / 2, m = p - h;
  std::size_t j = start;
  // As trima_run leaves it.
  if (at.lead.kind == blocks::Lead::Kind::Before) {
    j = missing.first_present(start);
    if (j >= n) return true;
    at = TrimaAt{blocks::Lead{blocks::Lead::Kind::Running, {}}, 0, (h + 1 - (m - 1) % (h + 1)) % (h + 1)};
  }
  const blocks::Lead lead = blocks::lead_skip(at.lead, p, j, missing);
  const TrimaAt after = lead.kind != blocks::Lead::Kind::Running
                            ? TrimaAt{lead}
                            : TrimaAt{lead, add_mod(at.inner, n - j, m), add_mod(at.outer, n - j, h + 1)};
  save_trima(after, p, state.data());
  return true;
}

std::optional<ResumeResult> trima_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  if (p == 0 || state.size() != 2 || start > x.size()) return std::nullopt;
  const auto at = read_trima(state, p);
  if (!at || at->lead.back(p) > start) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  r.state = saved_trima(trima_run(x, p, start, *at, r.values.data()), p);
  return r;
}

}  // namespace pelmo::compute::indicators::cascade
