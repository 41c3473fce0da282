// Single-stage moving averages.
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

namespace pelmo::compute::indicators::ma {

namespace k = kernels;
using detail::kNaN;
using detail::nan_vec;

// ---- ema / smma -----------------------------------------------------------

core::RowVec<double> ema(Values x, std::size_t p) { return k::ema_seeded(x, p, k::ema_alpha(p)); }

core::RowVec<double> smma(Values x, std::size_t p) { return k::wilder(x, p); }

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

}  // namespace

BatchState ema_with_state(Values x, std::size_t p) { return seeded_with_state(x, p, k::SeededStep::ema(k::ema_alpha(p))); }
std::optional<ResumeResult> ema_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return seeded_continue(x, p, k::SeededStep::ema(k::ema_alpha(p)), start, state);
}
BatchState smma_with_state(Values x, std::size_t p) { return seeded_with_state(x, p, k::SeededStep::wilder(p)); }
std::optional<ResumeResult> smma_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return seeded_continue(x, p, k::SeededStep::wilder(p), start, state);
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

// A saved first-present stand that reads no row before the first one given.
std::optional<blocks::Lead> read_lead(double saved, std::size_t p, std::size_t start) {
  const auto at = blocks::Lead::read(saved, p);
  if (!at || at->back(p) > start) return std::nullopt;
  return at;
}

// Halves round away from zero here (std::round), not to even.
std::size_t hull_root(std::size_t p) { return static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(p)))); }

// The Hull average of rows [start, n) from its state before start (see
// trend.h), the state then the state after the last row. The averages of
// the input are taken from the row the last average reads back to, where
// the state keeps theirs.
void hma_run(Values x, std::size_t p, std::size_t start, blocks::Lead half, blocks::Lead whole, std::size_t lag,
             blocks::Lead last, double* o, State& next) {
  const std::size_t n = x.size();
  const std::size_t s = hull_root(p), a = start - lag;
  // The rows the last average reads back to after the new rows.
  const std::size_t keep = std::min(lag + (n - start), s - 1), cut = n - keep;
  core::RowVec<double> h(n - a), w(n - a);
  const blocks::Lead half_cut = wma_run(x.first(cut), p / 2, a, half, h.data());
  const blocks::Lead whole_cut = wma_run(x.first(cut), p, a, whole, w.data());
  wma_run(x, p / 2, cut, half_cut, h.data() + (cut - a));
  wma_run(x, p, cut, whole_cut, w.data() + (cut - a));
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = (h[i] + h[i]) - w[i];
  const blocks::Lead after = wma_run(h, s, lag, last, o);
  next = State{half_cut.saved(p / 2), whole_cut.saved(p), static_cast<double>(keep), after.saved(s)};
}

}  // namespace

blocks::Lead wma_run(Values x, std::size_t p, std::size_t start, blocks::Lead at, double* o) {
  // Blocks from the first present row; a missing value after it ends the
  // series.
  return blocks::lead_rows(x, p, start, at, o, [&](std::size_t from, std::size_t phase, double* r) {
    return wma_rows(x, p, from, x.size(), phase, r);
  });
}

core::RowVec<double> wma(Values x, std::size_t p) { return wma_with_state(x, p).values; }

BatchState wma_with_state(Values x, std::size_t p) {
  return k::stand_with_state<blocks::Lead>(x.size(), p, [&](std::size_t start, blocks::Lead at, double* o) {
    return wma_run(x, p, start, at, o);
  });
}

std::optional<ResumeResult> wma_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  return k::stand_continue<blocks::Lead>(x.size(), p, start, state, [&](std::size_t from, blocks::Lead at, double* o) {
    return wma_run(x, p, from, at, o);
  });
}

bool wma_skip(std::size_t p, std::size_t start, std::span<double> state, const blocks::Missing& missing) {
  if (state.size() != 1) return false;
  const auto at = blocks::Lead::read(state[0], p);
  if (!at || at->back(p) > start || start > missing.end()) return false;
  state[0] = blocks::lead_skip(*at, p, start, missing).saved(p);
  return true;
}

std::optional<double> wma_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (state.size() != 1 || index >= x.size()) return std::nullopt;
  const auto at = blocks::Lead::read(state[0], p);
  if (!at || at->back(p) > index) return std::nullopt;
  double v = 0.0;
  state[0] = wma_run(x.first(index + 1), p, index, *at, &v).saved(p);
  return v;
}

core::RowVec<double> hma(Values x, std::size_t p) { return hma_with_state(x, p).values; }

BatchState hma_with_state(Values x, std::size_t p) {
  const std::size_t n = x.size();
  State none{-1.0, -1.0, 0.0, -1.0};
  if (p == 0) return {nan_vec(n), std::move(none)};
  if (p == 1) return {core::RowVec<double>(x.begin(), x.end()), std::move(none)};
  BatchState r{core::RowVec<double>(n), State{}};
  hma_run(x, p, 0, blocks::Lead{}, blocks::Lead{}, 0, blocks::Lead{}, r.values.data(), *r.state);
  return r;
}

std::optional<ResumeResult> hma_continue(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  const std::size_t n = x.size();
  if (p == 0 || state.size() != 4 || start > n) return std::nullopt;
  if (p == 1) return ResumeResult{core::RowVec<double>(x.begin() + static_cast<std::ptrdiff_t>(start), x.end()),
                                  State(state.begin(), state.end())};
  const std::size_t s = hull_root(p);
  const double lag = state[2];
  if (!(lag >= 0.0 && lag <= static_cast<double>(std::min(s - 1, start)) && lag == std::floor(lag)))
    return std::nullopt;
  const auto back = static_cast<std::size_t>(lag);
  const auto half = read_lead(state[0], p / 2, start - back), whole = read_lead(state[1], p, start - back);
  const auto last = read_lead(state[3], s, back);
  if (!half || !whole || !last) return std::nullopt;
  ResumeResult r{core::RowVec<double>(n - start), {}};
  hma_run(x, p, start, *half, *whole, back, *last, r.values.data(), r.state);
  return r;
}

// ---- alma / swma / vwma / bbi -------------------------------------------------

namespace {

// A saved count of rows taken, up to `cap`: none unless a whole number in
// [0, cap] no larger than the rows before the first one given.
std::optional<std::size_t> read_count(double saved, std::size_t cap, std::size_t start) {
  if (!(saved >= 0.0 && saved <= static_cast<double>(std::min(cap, start))) || saved != std::floor(saved))
    return std::nullopt;
  return static_cast<std::size_t>(saved);
}

// The weighted sums of the windows of p rows ending at rows [from, to) to
// o[0 ..), each added up from its first row. Four rows at a time, their
// four chains of additions side by side: a row's own chain waits on each
// addition, and the rows overlap only as far as the processor runs ahead
// across the short inner loop, which its branch predictor decides (and so
// where the code lands). Each row's sum is formed in its own order, so its
// bits do not depend on its neighbours.
void weighted_rows(const double* __restrict d, const double* __restrict w, std::size_t p, std::size_t from,
                   std::size_t to, double* __restrict o) {
  std::size_t i = from;
  for (; i + 4 <= to; i += 4) {
    const double* win = d + (i + 1 - p);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double wj = w[j];
      a0 = a0 + wj * win[j];
      a1 = a1 + wj * win[j + 1];
      a2 = a2 + wj * win[j + 2];
      a3 = a3 + wj * win[j + 3];
    }
    o[i - from] = a0;
    o[i + 1 - from] = a1;
    o[i + 2 - from] = a2;
    o[i + 3 - from] = a3;
  }
  for (; i < to; ++i) {
    const double* win = d + (i + 1 - p);
    double acc = 0.0;
    for (std::size_t j = 0; j < p; ++j) acc = acc + w[j] * win[j];
    o[i - from] = acc;
  }
}

// The Arnaud Legoux averages of rows [start, n) after `seen` rows (up to
// p - 1): NaN until a window fills, each window's weighted sum from its own
// rows. Returns the rows seen after the last, up to p - 1.
std::size_t alma_run(Values x, std::size_t p, double offset, double sigma, std::size_t start, std::size_t seen,
                     double* o) {
  const std::size_t n = x.size();
  const std::size_t lead = std::min(p - 1 - seen, n - start);
  std::fill(o, o + lead, kNaN);
  if (start + lead < n) {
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
    weighted_rows(x.data(), w.data(), p, start + lead, n, o + lead);
  }
  return std::min(p - 1, seen + (n - start));
}

// The fixed four-row average of rows [start, n) after `seen` rows (up to 3).
std::size_t swma_run(Values x, std::size_t start, std::size_t seen, double* o) {
  const std::size_t n = x.size();
  const std::size_t lead = std::min<std::size_t>(3 - seen, n - start);
  std::fill(o, o + lead, kNaN);
  for (std::size_t i = start + lead; i < n; ++i)
    o[i - start] = ((x[i - 3] / 6.0 + (2.0 * x[i - 2]) / 6.0) + (2.0 * x[i - 1]) / 6.0) + x[i] / 6.0;
  return std::min<std::size_t>(3, seen + (n - start));
}

}  // namespace

core::RowVec<double> alma(Values x, std::size_t p, double offset, double sigma) {
  return alma_with_state(x, p, offset, sigma).values;
}

BatchState alma_with_state(Values x, std::size_t p, double offset, double sigma) {
  if (p == 0) return {nan_vec(x.size()), std::nullopt};
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  r.state = State{static_cast<double>(alma_run(x, p, offset, sigma, 0, 0, r.values.data()))};
  return r;
}

std::optional<ResumeResult> alma_continue(Values x, std::size_t p, double offset, double sigma, std::size_t start,
                                          std::span<const double> state) {
  if (p == 0 || state.size() != 1 || start > x.size()) return std::nullopt;
  const auto seen = read_count(state[0], p - 1, start);
  if (!seen) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  r.state = State{static_cast<double>(alma_run(x, p, offset, sigma, start, *seen, r.values.data()))};
  return r;
}

core::RowVec<double> swma(Values x) { return swma_with_state(x).values; }

BatchState swma_with_state(Values x) {
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  r.state = State{static_cast<double>(swma_run(x, 0, 0, r.values.data()))};
  return r;
}

std::optional<ResumeResult> swma_continue(Values x, std::size_t start, std::span<const double> state) {
  if (state.size() != 1 || start > x.size()) return std::nullopt;
  const auto seen = read_count(state[0], 3, start);
  if (!seen) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  r.state = State{static_cast<double>(swma_run(x, start, *seen, r.values.data()))};
  return r;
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

namespace {

// The volume-weighted averages of rows [start, n) from where their windows
// stood before start (blocks from row 0; none once a missing close or
// volume has ended the series); rows past the volume's end read as missing.
// Returns where they stand after the last row.
blocks::Ending vwma_run(Values close, Values volume, std::size_t p, std::size_t start, blocks::Ending before,
                        double* o) {
  const std::optional<blocks::Stand>& at = before.at;
  const std::size_t n = close.size();
  const std::size_t m = std::min(n, volume.size());
  const double* c = close.data();
  const double* v = volume.data();
  // The values are NaN from row k on: from start where the series has
  // ended or a missing close or volume falls in the rest of its first
  // window, else from the first missing one the walk over the windows finds.
  std::size_t k = start;
  blocks::Ending after{std::nullopt};
  if (at) {
    const std::size_t first = start + std::min(at->lead(p), n - start), warm = std::min(first, m);
    const std::size_t missing = start < warm ? first_missing_pair(c, v, start, warm) : std::max(start, warm);
    if (missing == warm) {
      k = m;
      const blocks::Stand s = blocks::stand_rows(p, start, n, *at, o, [&](std::size_t from, std::size_t phase, double* r) {
        if (from < m) k = vwma_rows(c, v, p, from, m, phase, r);
      });
      if (k == n) after.at = s;
    }
  }
  std::fill(o + (k - start), o + (n - start), kNaN);
  return after;
}

}  // namespace

core::RowVec<double> vwma(Values close, Values volume, std::size_t p) { return vwma_with_state(close, volume, p).values; }

BatchState vwma_with_state(Values close, Values volume, std::size_t p) {
  return k::stand_with_state<blocks::Ending>(close.size(), p, [&](std::size_t start, blocks::Ending at, double* o) {
    return vwma_run(close, volume, p, start, at, o);
  });
}

std::optional<ResumeResult> vwma_continue(Values close, Values volume, std::size_t p, std::size_t start,
                                          std::span<const double> state) {
  return k::stand_continue<blocks::Ending>(close.size(), p, start, state,
                                           [&](std::size_t from, blocks::Ending at, double* o) {
                                             return vwma_run(close, volume, p, from, at, o);
                                           });
}

namespace {

// The four simple averages of the bull-bear index over rows [start, n),
// each from where its windows stood (`at`), combined; `at` then holds where
// they stand after the last row.
void bbi_run(Values x, const std::array<std::size_t, 4>& p, std::size_t start, std::array<blocks::Stand, 4>& at,
             double* o) {
  const std::size_t len = x.size() - start;
  std::array<core::RowVec<double>, 3> s{core::RowVec<double>(len), core::RowVec<double>(len),
                                        core::RowVec<double>(len)};
  at[0] = k::sma_run(x, p[0], start, at[0], s[0].data());
  at[1] = k::sma_run(x, p[1], start, at[1], s[1].data());
  at[2] = k::sma_run(x, p[2], start, at[2], s[2].data());
  at[3] = k::sma_run(x, p[3], start, at[3], o);
  for (std::size_t i = 0; i < len; ++i) o[i] = (((s[0][i] + s[1][i]) + s[2][i]) + o[i]) * 0.25;
}

State saved_stands(const std::array<blocks::Stand, 4>& at, const std::array<std::size_t, 4>& p) {
  return State{at[0].saved(p[0]), at[1].saved(p[1]), at[2].saved(p[2]), at[3].saved(p[3])};
}

}  // namespace

core::RowVec<double> bbi(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4) {
  return bbi_with_state(x, p1, p2, p3, p4).values;
}

BatchState bbi_with_state(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4) {
  const std::array<std::size_t, 4> p{p1, p2, p3, p4};
  if (p1 == 0 || p2 == 0 || p3 == 0 || p4 == 0) return {nan_vec(x.size()), std::nullopt};
  std::array<blocks::Stand, 4> at{};
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  bbi_run(x, p, 0, at, r.values.data());
  r.state = saved_stands(at, p);
  return r;
}

std::optional<ResumeResult> bbi_continue(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4,
                                         std::size_t start, std::span<const double> state) {
  const std::array<std::size_t, 4> p{p1, p2, p3, p4};
  if (state.size() != 4 || start > x.size()) return std::nullopt;
  std::array<blocks::Stand, 4> at{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto s = blocks::Stand::read(state[i], p[i]);
    if (!s || s->back(p[i]) > start) return std::nullopt;
    at[i] = *s;
  }
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  bbi_run(x, p, start, at, r.values.data());
  r.state = saved_stands(at, p);
  return r;
}

}  // namespace pelmo::compute::indicators::ma
