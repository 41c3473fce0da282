#include "compute/indicators/momentum.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include "compute/indicators/detail.h"
#include "compute/indicators/volatility.h"
#include "compute/indicators/window_extreme.h"
#include "compute/indicators/window_resume.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"

namespace pelmo::compute::indicators::momentum {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

// ---- Shift family -------------------------------------------------------------

template <class F>
core::RowVec<double> shifted(Values x, std::size_t n, F f) {
  const std::size_t len = x.size();
  core::RowVec<double> out(len);
  if (n >= len) {
    std::fill(out.begin(), out.end(), kNaN);
    return out;
  }
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), kNaN);
  const double* xp = x.data();
  double* o = out.data();
  for (std::size_t i = n; i < len; ++i) o[i] = f(xp[i], xp[i - n]);
  return out;
}

// ---- TRIX ---------------------------------------------------------------------

inline double rate(double cur, double prev) { return prev == 0.0 ? 0.0 : (cur / prev - 1.0) * 100.0; }

// The rows of the seeding phase, from the first present one on: 3n - 2
// (saturating; no frame reaches it then).
std::size_t trix_seeding_rows(std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return n - 1 > (kMax - 1) / 3 ? kMax : 3 * (n - 1) + 1;
}

// Whether st is a TRIX state for period n (the layout in momentum.h).
bool trix_state_ok(std::span<const double> st, std::size_t n) {
  if (st.size() != kTrixStateLen || n == 0) return false;
  const double r = st[0];
  if (!(r >= 0.0) || r > static_cast<double>(trix_seeding_rows(n)) || r != std::floor(r)) return false;
  const double pf = k::period_f64(n);
  return k::seeded_state_ok(st.data() + 1, pf) && k::seeded_state_ok(st.data() + 3, pf) &&
         k::seeded_state_ok(st.data() + 5, pf);
}

// Bars [from, to) from the state st (left as the state after bar to - 1),
// each bar's rate to o[bar - from]. The seeding phase runs over the first
// 3n - 2 bars from the first present one: each stage counts and sums the
// present values it receives and seeds with their mean at the n-th; a seeded
// stage steps without tests. A stage still unseeded after it starts from 0.
// Every bar of the phase is NaN; each bar after it is the rate of the third
// stage.
PELMO_FMA_CLONES
void trix_rows(Values x, std::size_t n, std::size_t from, std::size_t to, double* st, double* o) {
  if (n == 0) {
    std::fill(o, o + (to - from), kNaN);
    return;
  }
  const std::size_t e = trix_seeding_rows(n);
  const double pf = k::period_f64(n), alpha = k::ema_alpha(n);
  const k::EmaStep step{alpha};
  auto r = static_cast<std::size_t>(st[0]);
  double t[3] = {st[1], st[3], st[5]}, s[3] = {st[2], st[4], st[6]};
  std::size_t i = from;
  for (; i < to && r < e; ++i) {
    o[i - from] = kNaN;
    double v = x[i];
    if (r == 0 && std::isnan(v)) continue;  // before the first present bar
    for (std::size_t j = 0; j < 3; ++j) v = k::seeded_feed(t[j], s[j], pf, v, step);
    if (++r < e) continue;
    for (std::size_t j = 0; j < 3; ++j) {
      if (t[j] != pf) s[j] = 0.0;
      t[j] = pf;
    }
  }
  for (; i < to; ++i) {
    s[0] = k::ema_step(s[0], x[i], alpha);
    s[1] = k::ema_step(s[1], s[0], alpha);
    const double s3 = k::ema_step(s[2], s[1], alpha);
    o[i - from] = rate(s3, s[2]);
    s[2] = s3;
  }
  st[0] = static_cast<double>(r);
  for (std::size_t j = 0; j < 3; ++j) st[1 + 2 * j] = t[j], st[2 + 2 * j] = s[j];
}

// ---- Bar oscillators ------------------------------------------------------------

inline double typical(double h, double l, double c) { return (h + l + c) / 3.0; }

// x where c holds, else 0: a select on the bits, not a branch (whether a
// price rose is a coin toss that a branch would mispredict half the time).
inline double take_if(bool c, double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & (std::uint64_t{0} - static_cast<std::uint64_t>(c)));
}

// {x when a < b, else 0; x when b < a, else 0}: both selects in one
// two-lane compare on the bits.
inline std::array<double, 2> split_by_move(double a, double b, double x) {
  using V2 = double __attribute__((vector_size(16)));
  using M2 = long long __attribute__((vector_size(16)));
  const M2 up = V2{a, b} < V2{b, a};  // all ones where true
  const V2 v = std::bit_cast<V2>(std::bit_cast<M2>(V2{x, x}) & up);
  return {v[0], v[1]};
}

// The first row from `from` on that holds a missing value (the length when
// none does).
std::size_t first_missing(Values x, std::size_t from) {
  while (from < x.size() && !std::isnan(x[from])) ++from;
  return from;
}

// The window sums below are each window's own (see compute/window_blocks.h):
// a bar that has left a window leaves nothing in it. The missing-value rules
// of sums carried from bar to bar (a missing value that enters a sum stays
// in it) are kept by noting the first such bar instead.

// CCI: a window whose typical prices all sit on their mean, or a bar on the
// mean, reads 0. The window sits on its mean when its mean deviation md (the
// sum of the n distances) is within the rounding of its typical prices:
// each is (high + low + close) / 3 to about 2 units in its last place, so
// typical prices that are equal but for that rounding leave distances of a
// few units in the last place of the window's level `level` (a typical
// price of the window). The test follows the unit of the prices; an exactly
// flat window has md = 0.
inline bool cci_on_mean(double md, double dev, double level, double nf) {
  return md <= 16.0 * std::numeric_limits<double>::epsilon() * nf * std::fabs(level) || dev == 0.0;
}
inline double cci_value(double dev, double md, double level, double nf) {
  return cci_on_mean(md, dev, level, nf) ? 0.0 : dev / ((md / nf) * 0.015);
}

// MFI from the positive flow and the total (positive + negative) of a
// window: 0 where there is no flow to divide by. Flows of positive prices
// and volumes are never negative and the window's sums hold its own bars
// only, so the total is 0 exactly when no bar of the window moved, at any
// unit of the prices and volumes (a total below 0, of negative prices or
// volumes, reads 0 as well). A missing total fails the test and gives NaN.
inline bool no_flow(double total) { return total <= 0.0; }
inline double mfi_value(double pos, double total) { return no_flow(total) ? 0.0 : pos * 100.0 / total; }

// Ultimate oscillator: a window without a true range adds no term. True
// ranges are never negative and each window's sum holds its own bars only,
// so the sum is 0 exactly when every bar of the window is flat with the
// close before it, at any unit of the prices. A missing sum adds no term.
inline bool range_too_small(double tr_sum) { return !(std::fabs(tr_sum) > 0.0); }
// The running value a with the window's term added.
inline double ultosc_term(double bp_sum, double tr_sum, double weight, double a) {
  return range_too_small(tr_sum) ? a : bp_sum / tr_sum * weight + a;
}

inline double willr_value(double h, double l, double c) {
  const double r = h - l;
  return r == 0.0 ? 0.0 : (-100.0 / r) * (h - c);
}

// Aroon value from the distance of the extreme to the current bar.
inline double aroon_value(double scale, double nf, std::size_t i, std::size_t p) {
  return scale * (nf - static_cast<double>(i - p));
}

}  // namespace

core::RowVec<double> mom(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return mom_at(x, b); });
}
core::RowVec<double> roc(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return roc_at(x, b); });
}
core::RowVec<double> rocp(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocp_at(x, b); });
}
core::RowVec<double> rocr(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocr_at(x, b); });
}
core::RowVec<double> rocr100(Values values, std::size_t n) {
  return shifted(values, n, [](double x, double b) { return rocr100_at(x, b); });
}

BatchState trix_with_state(Values values, std::size_t n) {
  BatchState r{core::RowVec<double>(values.size()), State(kTrixStateLen, 0.0)};
  trix_rows(values, n, 0, values.size(), r.state->data(), r.values.data());
  return r;
}

core::RowVec<double> trix(Values values, std::size_t n) { return trix_with_state(values, n).values; }

std::optional<ResumeResult> trix_resume(Values values, std::size_t n, std::size_t start,
                                        std::span<const double> state) {
  if (start > values.size() || !trix_state_ok(state, n)) return std::nullopt;
  ResumeResult r{core::RowVec<double>(values.size() - start), State(state.begin(), state.end())};
  trix_rows(values, n, start, values.size(), r.state.data(), r.values.data());
  return r;
}

std::optional<double> trix_step_in_place(Values values, std::size_t n, std::size_t index, std::span<double> state) {
  if (index >= values.size() || !trix_state_ok(state, n)) return std::nullopt;
  double v = 0.0;
  trix_rows(values, n, index, index + 1, state.data(), &v);
  return v;
}

core::RowVec<double> bop(Values open_in, Values high_in, Values low_in, Values close) {
  const std::size_t len = close.size();
  core::RowVec<double> bo, bh, bl;
  const Values open = fit(open_in, len, bo), high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = bop_at(open[i], high[i], low[i], close[i]);
  }
  return out;
}

namespace {

// CCI over the rows of its inputs, the first at position `lead` of its
// block; ended once a typical price is missing.
detail::WindowRun cci_run(Values high_in, Values low_in, Values close, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  detail::WindowRun r{nan_vec(len), false};
  if (n == 0) return r;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> tp(len);
  for (std::size_t i = 0; i < len; ++i) tp[i] = typical(high[i], low[i], close[i]);
  // A missing typical price ends the series.
  const std::size_t end = first_missing(tp, 0);
  r.ended = end < len;
  if (n - 1 >= len || end < n) return r;
  const double nf = k::period_f64(n);
  const double* t = tp.data();
  double* o = r.values.data();
  // Each window's typical prices as deviations from its block's shift: the
  // mean deviation is formed about the window's own mean of them.
  blocks::SumsScratch<1, 0> sc(n);
  blocks::walk_sums<1, 0>(
      [t](std::size_t r) { return blocks::shift_of(t[r]); },
      [t](std::size_t r, double shift) { return std::array<double, 1>{t[r] - shift}; }, n, n - 1, end,
      detail::first_window_phase(n, lead), sc, [&](std::size_t i, double shift, const blocks::Sums<1, 0>& s) {
        const double mean = s.s[0] / nf;
        double md = 0.0;
        for (std::size_t j = i + 1 - n; j <= i; ++j) md += std::fabs((t[j] - shift) - mean);
        o[i] = cci_value((t[i] - shift) - mean, md, shift, nf);
      });
  return r;
}

// IMI over the rows of its inputs, the first at position `lead` of its
// block; ended once an open or a close is missing.
detail::WindowRun imi_run(Values open_in, Values close, std::size_t n, std::size_t lead) {
  const std::size_t len = close.size();
  detail::WindowRun r{nan_vec(len), false};
  if (n == 0) return r;
  core::RowVec<double> bo;
  const Values open = fit(open_in, len, bo);
  // A missing open or close ends the series.
  std::size_t end = 0;
  while (end < len && !std::isnan(open[end]) && !std::isnan(close[end])) ++end;
  r.ended = end < len;
  if (n - 1 >= len || end < n) return r;
  const double* op = open.data();
  const double* cp = close.data();
  double* o = r.values.data();
  // The bar's up and down body; a flat bar adds 0 to both.
  blocks::SumsScratch<2, 0> sc(n);
  blocks::walk_sums<2, 0>(
      [](std::size_t) { return 0.0; },
      [op, cp](std::size_t r, double) {
        const bool up = cp[r] > op[r];
        return std::array<double, 2>{take_if(up, cp[r] - op[r]), take_if(!up, op[r] - cp[r])};
      },
      n, n - 1, end, detail::first_window_phase(n, lead), sc,
      [o](std::size_t i, double, const blocks::Sums<2, 0>& s) { o[i] = s.s[0] / (s.s[0] + s.s[1]) * 100.0; });
  return r;
}

}  // namespace

core::RowVec<double> cci(Values high, Values low, Values close, std::size_t n) {
  return std::move(cci_run(high, low, close, n, 0).values);
}

BatchState cci_with_state(Values high, Values low, Values close, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, p - 1,
                                   [&](std::size_t, std::size_t) { return cci_run(high, low, close, n, 0); });
}

std::optional<ResumeResult> cci_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_resume_over<3>(
      {high, low, close}, close.size(), p, p - 1, start, state,
      [n](const auto& x, std::size_t lead) { return cci_run(x[0], x[1], x[2], n, lead); });
}

core::RowVec<double> imi(Values open, Values close, std::size_t n) { return std::move(imi_run(open, close, n, 0).values); }

BatchState imi_with_state(Values open, Values close, std::size_t n) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_with_state(close.size(), p, p - 1,
                                   [&](std::size_t, std::size_t) { return imi_run(open, close, n, 0); });
}

std::optional<ResumeResult> imi_resume(Values open, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state) {
  const std::size_t p = std::max<std::size_t>(n, 1);
  return detail::window_resume_over<2>(
      {open, close}, close.size(), p, p - 1, start, state,
      [n](const auto& x, std::size_t lead) { return imi_run(x[0], x[1], n, lead); });
}

namespace {

// The money flow index over bars start.. into o[0 ..), from its state
// [position of the next flow in its block, flows taken so far (at most n),
// -1 before the first bar], or [NaN, NaN] once a missing flow has ended the
// series; returns the state after the last bar. The flow of bar j needs the
// typical price of bar j - 1, so the windows ahead read the n bars before
// `start` again. The flows go to window sums in blocks of n from bar 1 on.
State mfi_run(Values high, Values low, Values close, Values volume, std::size_t n, std::size_t start,
              std::span<const double> state, double* o) {
  const std::size_t len = close.size();
  const auto ended = [&](std::size_t from) {
    std::fill(o + (from - start), o + (len - start), kNaN);
    return State{kNaN, kNaN};
  };
  if (std::isnan(state[0])) return ended(start);
  auto q = static_cast<std::size_t>(state[0]);
  const bool none = state[1] < 0.0;
  std::size_t fed = none ? 0 : static_cast<std::size_t>(state[1]);
  std::size_t j = start;
  if (none) {
    // Bar 0 has no bar before it, so no flow.
    if (j == len) return State(state.begin(), state.end());
    o[0] = kNaN;
    ++j;
  }
  if (fed + (len - j) < n) {
    // No window fills before the last bar: only the count moves (and no
    // scratch the size of the period is made).
    std::fill(o + (j - start), o + (len - start), kNaN);
    fed += len - j;
    return State{static_cast<double>((q + (len - j)) % n), static_cast<double>(fed)};
  }
  const auto tp = [&](std::size_t r) { return typical(high[r], low[r], close[r]); };
  const auto flow = [&](std::size_t r) {
    const double t = tp(r);
    return split_by_move(tp(r - 1), t, t * volume[r]);
  };
  blocks::SumsScratch<2, 0> sc(n);
  blocks::RowSums<2> sums(n, sc);
  if (!none) {
    // The block before this one holds flows once n of them were taken.
    sums.restart(
        q, [&](std::size_t m) { return fed >= n ? flow(j - q - n + m) : std::array<double, 2>{}; },
        [&](std::size_t m) { return flow(j - q + m); });
  }
  double prev = tp(j - 1);
  for (; j < len; ++j) {
    const double t = tp(j);
    const auto s = sums.push(split_by_move(prev, t, t * volume[j]));
    prev = t;
    q = q + 1 == n ? 0 : q + 1;
    if (fed < n) ++fed;
    if (fed < n) {
      o[j - start] = kNaN;
      continue;
    }
    const double total = s[0] + s[1];
    // A missing flow in the window ends the series (the window before held
    // none).
    if (std::isnan(total)) return ended(j);
    o[j - start] = mfi_value(s[0], total);
  }
  return State{static_cast<double>(q), static_cast<double>(fed)};
}

}  // namespace

BatchState mfi_with_state(Values high_in, Values low_in, Values close, Values volume_in, std::size_t n) {
  const std::size_t len = close.size();
  if (n == 0) return {nan_vec(len), State{kNaN, kNaN}};
  core::RowVec<double> bh, bl, bv;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl), volume = fit(volume_in, len, bv);
  core::RowVec<double> out(len);
  const double initial[2] = {0.0, -1.0};
  State st = mfi_run(high, low, close, volume, n, 0, initial, out.data());
  return {std::move(out), std::move(st)};
}

core::RowVec<double> mfi(Values high, Values low, Values close, Values volume, std::size_t n) {
  return mfi_with_state(high, low, close, volume, n).values;
}

std::optional<ResumeResult> mfi_resume(Values high_in, Values low_in, Values close, Values volume_in, std::size_t n,
                                       std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size();
  if (n == 0 || state.size() != 2 || start > len) return std::nullopt;
  std::size_t phase = 0;
  if (!std::isnan(state[0])) {
    // A flow count of -1 (no bar yet) only before the first bar; else a
    // count up to n, n once the first block is full.
    if (!blocks::read_phase(state[0], n, phase)) return std::nullopt;
    if (state[1] == -1.0 ? phase != 0 : !(state[1] >= 0.0 && state[1] <= static_cast<double>(n) &&
                                         state[1] == std::floor(state[1]) &&
                                         (state[1] == static_cast<double>(n) || state[1] == static_cast<double>(phase))))
      return std::nullopt;
    if (state[1] >= 0.0 && start == 0) return std::nullopt;
  }
  core::RowVec<double> bh, bl, bv;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl), volume = fit(volume_in, len, bv);
  core::RowVec<double> out(len - start);
  State st = mfi_run(high, low, close, volume, n, start, state, out.data());
  return ResumeResult{std::move(out), std::move(st)};
}

namespace {

// Rows start.. into o[0 ..) of a command over the extremes of windows of w
// rows that carry them from row to row, from its state [rows seen up to w,
// then each extreme's place (see detail::CarriedPlace)]; returns the state
// after the last row. make(lo) gives the carried extremes over the inputs
// from row lo on (a tuple of detail::CarriedExtreme), value(j, i, lines) the
// value of row i (row j of those inputs). The windows ahead read the w - 1
// rows before start.
template <class Make, class Value>
State carried_rows(std::size_t len, std::size_t w, std::size_t start, std::span<const double> state, Make&& make,
                   Value&& value, double* o) {
  const auto seen = static_cast<std::size_t>(state[0]);
  const bool any = seen >= w;  // a window ended before start
  const std::size_t first = start + (w - 1 - std::min(seen, w - 1));
  State next(state.begin(), state.end());
  next[0] = static_cast<double>(std::min(seen + std::min(len - start, w), w));
  std::fill(o, o + (std::min(first, len) - start), kNaN);
  if (first >= len) return next;
  const std::size_t lo = first + 1 - w;
  auto lines = make(lo);
  std::apply(
      [&](auto&... e) {
        std::size_t at = 1;
        ((detail::restore_carried(e, detail::CarriedPlace{state[at], state[at + 1]}, first - lo, w, any), at += 2),
         ...);
      },
      lines);
  for (std::size_t i = first; i < len; ++i) o[i - start] = value(i - lo, i, lines);
  std::apply(
      [&](auto&... e) {
        std::size_t at = 1;
        ((next[at] = detail::carried_place(e.kept(), len - lo).offset, next[at + 1] = e.kept().value, at += 2), ...);
      },
      lines);
  return next;
}

// The state before the first row of a command over K carried extremes.
State carried_initial(std::size_t k) {
  State s(1 + 2 * k);
  s[0] = 0.0;
  for (std::size_t i = 0; i < k; ++i) s[1 + 2 * i] = detail::kNoWindowYet.offset, s[2 + 2 * i] = detail::kNoWindowYet.value;
  return s;
}

// Whether a saved state of a command over K carried extremes of windows of w
// rows reads back, with `start` rows before the next one.
bool carried_readable(std::span<const double> state, std::size_t k, std::size_t w, std::size_t start) {
  if (state.size() != 1 + 2 * k) return false;
  const double seen = state[0];
  if (!(seen >= 0.0) || seen > static_cast<double>(w) || seen != std::floor(seen)) return false;
  const bool any = seen >= static_cast<double>(w);
  for (std::size_t i = 0; i < k; ++i)
    if (!detail::read_carried_place(state[1 + 2 * i], w, any)) return false;
  return std::min(static_cast<std::size_t>(seen), w - 1) <= start;
}

// Rows start.. of a command over K carried extremes of windows of w rows
// from a saved state: run(o) writes them and returns the state after; none
// for a state that does not read back.
template <class Run>
std::optional<ResumeResult> carried_resume(std::size_t len, std::size_t k, std::size_t w, std::size_t start,
                                           std::span<const double> state, Run&& run) {
  if (w == 0 || start > len || !carried_readable(state, k, w, start)) return std::nullopt;
  core::RowVec<double> out(len - start);
  State st = run(out.data());
  return ResumeResult{std::move(out), std::move(st)};
}

using HighestHigh = detail::CarriedExtreme<true, false>;
using LowestLow = detail::CarriedExtreme<false, false>;

State willr_run(Values high, Values low, Values close, std::size_t n, std::size_t start, std::span<const double> state,
                double* o) {
  return carried_rows(
      close.size(), n, start, state,
      [&](std::size_t lo) { return std::tuple{HighestHigh(high.subspan(lo), n), LowestLow(low.subspan(lo), n)}; },
      [&](std::size_t j, std::size_t i, auto& lines) {
        const double hh = std::get<0>(lines).next(j).value;
        return willr_value(hh, std::get<1>(lines).next(j).value, close[i]);
      },
      o);
}

constexpr std::size_t kUltoscLayout = 10;

// The rows the ultimate oscillator counts up to: past every rule's reach.
std::size_t ultosc_cap(std::size_t big) { return big == std::numeric_limits<std::size_t>::max() ? big : big + 1; }

// The rows of an Aroon window: n + 1 (a period no frame reaches stays so).
std::size_t aroon_window(std::size_t n) { return n == std::numeric_limits<std::size_t>::max() ? n : n + 1; }

// The ultimate oscillator over rows start.. into o[0 ..), from its state:
// [the position of the next bar in the blocks of each period's sums (blocks
// from bar 1 on, bar 0 having no close before it), the rows seen up to the
// largest period + 1, whether a missing pressure has reached each period's
// sums, whether a missing true range has]; returns the state after the last
// row. The sums ahead read the largest period's rows before start again.
State ultosc_run(Values high, Values low, Values close, const std::array<std::size_t, 3>& per, std::size_t start,
                 std::span<const double> state, double* o) {
  const std::size_t len = close.size();
  const std::size_t big = std::max({per[0], per[1], per[2]}), cap = ultosc_cap(big);
  std::array<std::size_t, 3> q{};
  bool lost_bp[3], lost_tr[3];
  for (std::size_t w = 0; w < 3; ++w) {
    q[w] = static_cast<std::size_t>(state[w]);
    lost_bp[w] = state[4 + w] != 0.0;
    lost_tr[w] = state[7 + w] != 0.0;
  }
  const auto seen = static_cast<std::size_t>(state[3]);
  // Buying pressure and true range of bar j.
  const auto bar = [&](std::size_t j) {
    const double pc = close[j - 1], l = low[j];
    // The smaller of low and the previous close, a missing one passed over.
    const double true_low = std::isnan(l) ? pc : (std::isnan(pc) ? l : std::min(l, pc));
    return std::array<double, 2>{close[j] - true_low, volatility::true_range_at(high[j], l, pc)};
  };
  // The row of the first value among the new ones, if any: its sums, the
  // size of its periods, are formed only then.
  const bool values = start < len && std::min(seen + (len - 1 - start), cap) >= big;
  std::optional<blocks::SumsScratch<2, 0>> sc[3];
  std::optional<blocks::RowSums<2>> sums[3];
  if (values) {
    const std::size_t fed = seen == 0 ? 0 : seen - 1;  // bars pushed before start
    for (std::size_t w = 0; w < 3; ++w) {
      sc[w].emplace(per[w]);
      sums[w].emplace(per[w], *sc[w]);
      if (fed == 0) continue;
      // The block before this one is whole once a period's bars were pushed.
      const std::size_t p = per[w], at = q[w];
      sums[w]->restart(
          at, [&](std::size_t m) { return fed >= p ? bar(start - at - p + m) : std::array<double, 2>{}; },
          [&](std::size_t m) { return bar(start - at + m); });
    }
  }
  for (std::size_t j = start; j < len; ++j) {
    // The row's place from the first, up to `cap` (past every rule's reach).
    const std::size_t row = std::min(seen + (j - start), cap);
    if (row == 0) {
      o[j - start] = kNaN;
      continue;
    }
    const std::array<double, 2> v = bar(j);
    for (std::size_t w = 0; w < 3; ++w) q[w] = q[w] + 1 == per[w] ? 0 : q[w] + 1;
    if (std::isnan(v[0]) || std::isnan(v[1])) [[unlikely]] {
      // A missing pressure or range that has reached a window's sums keeps
      // them missing from its bar on; the p-bar sums take in every bar after
      // bar big - p.
      for (std::size_t w = 0; w < 3; ++w) {
        if (row + per[w] <= big) continue;
        lost_bp[w] = lost_bp[w] || std::isnan(v[0]);
        lost_tr[w] = lost_tr[w] || std::isnan(v[1]);
      }
    }
    if (!values) {
      o[j - start] = kNaN;
      continue;
    }
    const std::array<double, 2> s[3] = {sums[0]->push(v), sums[1]->push(v), sums[2]->push(v)};
    // The terms in argument order, weights 4, 2, 1; a term without a true
    // range is unknown, not zero.
    if (row < big || lost_tr[0] || lost_tr[1] || lost_tr[2]) {
      o[j - start] = kNaN;
      continue;
    }
    double a = 0.0;
    a = ultosc_term(lost_bp[0] ? kNaN : s[0][0], s[0][1], 4.0, a);
    a = ultosc_term(lost_bp[1] ? kNaN : s[1][0], s[1][1], 2.0, a);
    a = ultosc_term(lost_bp[2] ? kNaN : s[2][0], s[2][1], 1.0, a);
    o[j - start] = a / 7.0 * 100.0;
  }
  State next(kUltoscLayout);
  for (std::size_t w = 0; w < 3; ++w) {
    next[w] = static_cast<double>(q[w]);
    next[4 + w] = lost_bp[w] ? 1.0 : 0.0;
    next[7 + w] = lost_tr[w] ? 1.0 : 0.0;
  }
  next[3] = static_cast<double>(std::min(seen + (len - start), cap));
  return next;
}

template <bool Max>
using AroonLine = detail::CarriedExtreme<Max, true>;

// Aroon up (Max) or down over rows start.. into o[0 ..) from its state;
// returns the state after the last row. Its windows hold n + 1 rows.
template <bool Max>
State aroon_run(Values x, std::size_t n, std::size_t start, std::span<const double> state, double* o) {
  const double nf = k::period_f64(n), scale = 100.0 / nf;
  return carried_rows(
      x.size(), aroon_window(n), start, state,
      [&](std::size_t lo) { return std::tuple{AroonLine<Max>(x.subspan(lo), aroon_window(n))}; },
      [&](std::size_t j, std::size_t, auto& lines) { return aroon_value(scale, nf, j, std::get<0>(lines).next(j).pos); },
      o);
}

State aroonosc_run(Values high, Values low, std::size_t n, std::size_t start, std::span<const double> state,
                   double* o) {
  const double scale = 100.0 / k::period_f64(n);
  return carried_rows(
      high.size(), aroon_window(n), start, state,
      [&](std::size_t lo) {
        return std::tuple{AroonLine<true>(high.subspan(lo), aroon_window(n)),
                          AroonLine<false>(low.subspan(lo), aroon_window(n))};
      },
      [&](std::size_t j, std::size_t, auto& lines) {
        const std::size_t ph = std::get<0>(lines).next(j).pos, pl = std::get<1>(lines).next(j).pos;
        return scale * (static_cast<double>(ph) - static_cast<double>(pl));
      },
      o);
}

}  // namespace

namespace {

// Williams %R over every row, with its state after the last when asked for.
BatchState willr_pass(Values high_in, Values low_in, Values close, std::size_t n, bool with_state) {
  const std::size_t len = close.size();
  BatchState r{nan_vec(len), carried_initial(2)};
  if (n == 0) return r;
  if (n - 1 >= len) {
    (*r.state)[0] = static_cast<double>(len);
    return r;
  }
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  double* o = r.values.data();
  const double* c = close.data();
  if (detail::block_extremes(high, low, n, [&](std::size_t i, double h, double l) { o[i] = willr_value(h, l, c[i]); })) {
    if (!with_state) return r;
    // Without a missing value or a negative zero, the extremes the batch
    // carries from row to row follow from its last rows.
    const detail::Kept hh = detail::carried_final<true>(high, n), ll = detail::carried_final<false>(low, n);
    const detail::CarriedPlace ph = detail::carried_place(hh, len), pl = detail::carried_place(ll, len);
    r.state = State{static_cast<double>(n), ph.offset, ph.value, pl.offset, pl.value};
    return r;
  }
  r.state = willr_run(high, low, close, n, 0, carried_initial(2), o);
  return r;
}

}  // namespace

BatchState willr_with_state(Values high, Values low, Values close, std::size_t n) {
  return willr_pass(high, low, close, n, true);
}

core::RowVec<double> willr(Values high, Values low, Values close, std::size_t n) {
  return std::move(willr_pass(high, low, close, n, false).values);
}

std::optional<ResumeResult> willr_resume(Values high_in, Values low_in, Values close, std::size_t n, std::size_t start,
                                         std::span<const double> state) {
  const std::size_t len = close.size();
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  return carried_resume(len, 2, n, start, state,
                        [&](double* o) { return willr_run(high, low, close, n, start, state, o); });
}

namespace {

bool ultosc_periods(std::size_t p1, std::size_t p2, std::size_t p3) { return p1 != 0 && p2 != 0 && p3 != 0; }

State ultosc_initial() { return State(kUltoscLayout, 0.0); }

}  // namespace

BatchState ultosc_with_state(Values high_in, Values low_in, Values close, std::size_t p1, std::size_t p2,
                             std::size_t p3) {
  const std::size_t len = close.size();
  if (!ultosc_periods(p1, p2, p3)) return {nan_vec(len), ultosc_initial()};
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len);
  State st = ultosc_run(high, low, close, {p1, p2, p3}, 0, ultosc_initial(), out.data());
  return {std::move(out), std::move(st)};
}

core::RowVec<double> ultosc(Values high, Values low, Values close, std::size_t p1, std::size_t p2, std::size_t p3) {
  return std::move(ultosc_with_state(high, low, close, p1, p2, p3).values);
}

std::optional<ResumeResult> ultosc_resume(Values high_in, Values low_in, Values close, std::size_t p1, std::size_t p2,
                                          std::size_t p3, std::size_t start, std::span<const double> state) {
  const std::size_t len = close.size();
  if (!ultosc_periods(p1, p2, p3) || start > len || state.size() != kUltoscLayout) return std::nullopt;
  const std::array<std::size_t, 3> per{p1, p2, p3};
  const std::size_t big = std::max({p1, p2, p3});
  const double seen = state[3];
  if (!(seen >= 0.0) || seen > static_cast<double>(ultosc_cap(big)) || seen != std::floor(seen)) return std::nullopt;
  const auto rows = static_cast<std::size_t>(seen);
  for (std::size_t w = 0; w < 3; ++w) {
    std::size_t phase = 0;
    if (!blocks::read_phase(state[w], per[w], phase)) return std::nullopt;
    // Below the cap the rows seen put each period's next bar.
    if (rows <= big && phase != (rows == 0 ? 0 : (rows - 1) % per[w])) return std::nullopt;
    for (const double flag : {state[4 + w], state[7 + w]})
      if (flag != 0.0 && flag != 1.0) return std::nullopt;
  }
  if (std::min(rows, big) > start) return std::nullopt;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  core::RowVec<double> out(len - start);
  State st = ultosc_run(high, low, close, per, start, state, out.data());
  return ResumeResult{std::move(out), std::move(st)};
}

namespace {

template <bool Max>
BatchState aroon_line_with_state(Values x, std::size_t n) {
  const std::size_t len = x.size();
  BatchState r{nan_vec(len), carried_initial(1)};
  if (n == 0) return r;
  r.state = aroon_run<Max>(x, n, 0, *r.state, r.values.data());
  return r;
}

template <bool Max>
std::optional<ResumeResult> aroon_line_resume(Values x, std::size_t n, std::size_t start,
                                              std::span<const double> state) {
  if (n == 0) return std::nullopt;
  return carried_resume(x.size(), 1, aroon_window(n), start, state,
                        [&](double* o) { return aroon_run<Max>(x, n, start, state, o); });
}

}  // namespace

core::RowVec<double> aroon_up(Values high, std::size_t n) { return std::move(aroon_line_with_state<true>(high, n).values); }
core::RowVec<double> aroon_down(Values low, std::size_t n) {
  return std::move(aroon_line_with_state<false>(low, n).values);
}
BatchState aroon_up_with_state(Values high, std::size_t n) { return aroon_line_with_state<true>(high, n); }
BatchState aroon_down_with_state(Values low, std::size_t n) { return aroon_line_with_state<false>(low, n); }
std::optional<ResumeResult> aroon_up_resume(Values high, std::size_t n, std::size_t start,
                                            std::span<const double> state) {
  return aroon_line_resume<true>(high, n, start, state);
}
std::optional<ResumeResult> aroon_down_resume(Values low, std::size_t n, std::size_t start,
                                              std::span<const double> state) {
  return aroon_line_resume<false>(low, n, start, state);
}

BatchState aroonosc_with_state(Values high, Values low_in, std::size_t n) {
  const std::size_t len = high.size();
  BatchState r{nan_vec(len), carried_initial(2)};
  if (n == 0) return r;
  core::RowVec<double> bl;
  const Values low = fit(low_in, len, bl);
  r.state = aroonosc_run(high, low, n, 0, *r.state, r.values.data());
  return r;
}

core::RowVec<double> aroonosc(Values high, Values low, std::size_t n) {
  return std::move(aroonosc_with_state(high, low, n).values);
}

std::optional<ResumeResult> aroonosc_resume(Values high, Values low_in, std::size_t n, std::size_t start,
                                            std::span<const double> state) {
  if (n == 0) return std::nullopt;
  core::RowVec<double> bl;
  const Values low = fit(low_in, high.size(), bl);
  return carried_resume(high.size(), 2, aroon_window(n), start, state,
                        [&](double* o) { return aroonosc_run(high, low, n, start, state, o); });
}

}  // namespace pelmo::compute::indicators::momentum
