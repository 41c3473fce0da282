// State forms of the composites: typed averages over derived series and
// channels over recursions.

#include <algorithm>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/trend.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace gb = ind::group_b;
namespace sto = ind::stochastic;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// A whole number 0..top held in a state's float; none for anything else.
std::optional<std::size_t> whole(double x, std::size_t top) {
  if (!(x >= 0.0) || x > static_cast<double>(top) || x != std::floor(x)) return std::nullopt;
  return static_cast<std::size_t>(x);
}

// ---- the fast %K ---------------------------------------------------------------

// The fast %K: the close within the extremes of its own window.
Vec fastk(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  return sto::stoch_fastk(h, l, c, u(v, 0));
}

compute::BatchState fastk_first(const core::DataFrame& frame, const CommandView& v) { return {fastk(frame, v), Vec{}}; }

Resumed fastk_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const std::size_t reach = static_cast<std::size_t>(u(v, 0)) - 1;
  return local_rows(frame, state, reach, start, [&](const core::DataFrame& rows) { return fastk(rows, v); });
}

// ---- the Keltner channel's width and the stochastic momentum index ---------------

compute::BatchState kcw_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  return gb::kcw_with_full_state(c, h, l, f(v, 2), u(v, 0), u(v, 1));
}

Resumed kcw_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  return gb::kcw_resume_full(c, h, l, f(v, 2), u(v, 0), u(v, 1), start, state);
}

// The line's four recursions, then the signal's exponential average of the
// line.
constexpr std::size_t kMomentumLen = gb::kStochMomentumStateLen;

compute::BatchState momentum_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  compute::BatchState line = gb::stoch_momentum_with_full_state(h, l, c, u(v, 0), u(v, 1));
  if (!v.sub) return line;
  compute::BatchState signal = ind::ma::ema_with_state(line.values, u(v, 2));
  line.state->insert(line.state->end(), signal.state->begin(), signal.state->end());
  return {std::move(signal.values), std::move(line.state)};
}

Resumed momentum_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                      std::size_t) {
  const std::size_t own = std::min(state.size(), kMomentumLen);
  if (state.size() != (v.sub ? kMomentumLen + compute::kernels::kSeededLen : kMomentumLen)) return std::nullopt;
  auto [h, l, c] = read(frame, v, HLC);
  auto line = gb::stoch_momentum_resume_full(h, l, c, u(v, 0), u(v, 1), start, state.first(own));
  if (!line || !v.sub) return line;
  auto signal = ind::ma::ema_continue(line->values, u(v, 2), 0, state.subspan(own));
  if (!signal) return std::nullopt;
  line->state.insert(line->state.end(), signal->state.begin(), signal->state.end());
  return compute::ResumeResult{std::move(signal->values), std::move(line->state)};
}

// ---- KDJ and Connors' RSI ----------------------------------------------------------

// The line and its initial value: K's arguments (n, m1, init), D's and J's
// (n, m1, m2, init).
ind::kdj::KdjLine kdj_line(const CommandView& v) {
  using ind::kdj::KdjLine;
  return is(v.sub, "k") ? KdjLine::K : is(v.sub, "d") ? KdjLine::D : KdjLine::J;
}

compute::BatchState kdj_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  const auto line = kdj_line(v);
  const bool k = line == ind::kdj::KdjLine::K;
  return ind::kdj::kdj_with_state(h, l, c, f(v, k ? 2 : 3), u(v, 0), u(v, 1), k ? 3 : u(v, 2), line);
}

Resumed kdj_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const auto line = kdj_line(v);
  const bool k = line == ind::kdj::KdjLine::K;
  if (state.size() != (k ? 1u : 2u)) return std::nullopt;
  auto [h, l, c] = read(frame, v, HLC);
  return ind::kdj::kdj_resume(h, l, c, u(v, 0), u(v, 1), k ? 3 : u(v, 2), line, start, Vec(state.begin(), state.end()));
}

compute::BatchState crsi_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  return ind::group_a::crsi_with_full_state(x, u(v, 0), u(v, 1), u(v, 2));
}

Resumed crsi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [x] = read(frame, v, C);
  return ind::group_a::crsi_resume_full(x, u(v, 0), u(v, 1), u(v, 2), start, state);
}

// ---- the squeeze ---------------------------------------------------------------------

// Both lines read windows of `period` rows whose simple averages (and the
// variance) cut their rows into blocks from the first row. Their state
// keeps where the next row stands among those blocks and the rows seen (up
// to a period), so that a continuation recomputes them over real rows that
// start on a block's first row: [phase, seen, ...].
struct Blocks {
  std::size_t p, phase, seen;

  static std::optional<Blocks> read(Span st, std::size_t p) {
    if (p == 0 || st.size() < 2) return std::nullopt;
    const auto phase = whole(st[0], p - 1), seen = whole(st[1], p);
    if (!phase || !seen || (*seen < p && *phase != *seen)) return std::nullopt;
    return Blocks{p, *phase, *seen};
  }
  // After `rows` more rows.
  Blocks after(std::size_t rows) const {
    return {p, static_cast<std::size_t>((phase + rows % p) % p), seen + std::min(rows, p - seen)};
  }
  // The latest row at or before start - back that starts a block (the first
  // row when fewer rows than a period were seen). A frame that holds fewer
  // rows before start than a continuation reads holds them all from the
  // first: its first row then.
  std::size_t origin(std::size_t start, std::size_t back) const {
    std::size_t r = seen;
    if (seen == p) {
      r = phase;
      if (back > r) r += (back - r + p - 1) / p * p;
    }
    return start - std::min(r, start);
  }
};

Blocks blocks_after(std::size_t p, std::size_t rows) { return Blocks{p, 0, 0}.after(rows); }

// on: [phase, seen, 1 once a missing close has ended the variance for good].
constexpr std::size_t kOnLen = 3;

Vec squeeze_on(const CommandView& v, Span h, Span l, Span c) {
  return gb::ttm_squeeze_on(h, l, c, f(v, 1), f(v, 2), u(v, 0));
}

compute::BatchState on_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1);
  const Blocks b = blocks_after(p, c.size());
  const bool ended = ind::detail::first_missing(c, 0) < c.size();
  return {squeeze_on(v, h, l, c), Vec{static_cast<double>(b.phase), static_cast<double>(b.seen), ended ? 1.0 : 0.0}};
}

Resumed on_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1), n = c.size();
  const auto b = Blocks::read(state, p);
  if (state.size() != kOnLen || !b || (state[2] != 0.0 && state[2] != 1.0) || start > n) return std::nullopt;
  // Recomputed from a block's first row whose true range no window of a new
  // row reads (it has no close before it here).
  const std::size_t from = b->origin(start, p);
  const bool ended = state[2] == 1.0 || ind::detail::first_missing(c, start) < n;
  const Blocks next = b->after(n - start);
  compute::ResumeResult r{Vec(n - start, kNaN),
                          Vec{static_cast<double>(next.phase), static_cast<double>(next.seen), ended ? 1.0 : 0.0}};
  if (state[2] == 1.0) return r;  // the variance, and so the mark, is NaN for good
  const Vec all = squeeze_on(v, Span(h).subspan(from), Span(l).subspan(from), Span(c).subspan(from));
  std::copy(all.begin() + static_cast<std::ptrdiff_t>(start - from), all.end(), r.values.begin());
  return r;
}

// momentum: [phase, seen, 1 once the distance has had a value, the
// regression's state over the distance from its first present row].
constexpr std::size_t kLineLen = ind::statistic::kLineStateLen;
constexpr std::size_t kMomentumSqueezeLen = 3 + kLineLen;

Vec initial_line_state(std::size_t p) {
  return *ind::statistic::linreg_with_state(Span(), p, ind::statistic::LineOutput::Value).state;
}

// The regression over d[at ..] of a distance that had no value before row
// `at`, its values into out: from its first present row on, from the
// regression's initial state. Whether it started, and its state.
bool line_from_first(Span d, std::size_t at, std::size_t p, double* out, Vec& line) {
  const std::size_t first = at + ind::detail::first_present(d.subspan(at));
  if (first == d.size()) return false;
  auto r = ind::statistic::linreg_with_state(d.subspan(first), p, ind::statistic::LineOutput::Value);
  std::copy(r.values.begin(), r.values.end(), out + (first - at));
  line = std::move(*r.state);
  return true;
}

compute::BatchState squeeze_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1), n = h.size();
  const Vec d = gb::ttm_squeeze_distance(h, l, c, p);
  compute::BatchState r{Vec(n, kNaN), std::nullopt};
  Vec line = initial_line_state(p);
  const bool started = line_from_first(d, 0, p, r.values.data(), line);
  const Blocks b = blocks_after(p, n);
  r.state = Vec{static_cast<double>(b.phase), static_cast<double>(b.seen), started ? 1.0 : 0.0};
  r.state->insert(r.state->end(), line.begin(), line.end());
  return r;
}

Resumed squeeze_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                     std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1), n = h.size();
  const auto b = Blocks::read(state, p);
  if (state.size() != kMomentumSqueezeLen || !b || (state[2] != 0.0 && state[2] != 1.0) || start > n)
    return std::nullopt;
  const bool started = state[2] == 1.0;
  // The distance of the rows the regression reads again (none before it
  // started) and of the new ones, from a block's first row a window
  // earlier.
  const std::size_t back = started ? p - 1 : 0;
  const std::size_t from = b->origin(start, sat_add(back, p - 1));
  const Vec d = gb::ttm_squeeze_distance(Span(h).subspan(from), Span(l).subspan(from), Span(c).subspan(from), p);
  const std::size_t at = start - from;
  if (at < back) return std::nullopt;
  const Blocks next = b->after(n - start);
  compute::ResumeResult r{Vec(n - start, kNaN), Vec{static_cast<double>(next.phase),
                                                    static_cast<double>(next.seen), state[2]}};
  Vec line(state.begin() + 3, state.end());
  if (started) {
    auto lr = ind::statistic::linreg_resume(Span(d).subspan(at - back), p, ind::statistic::LineOutput::Value, back,
                                            line);
    if (!lr) return std::nullopt;
    r.values = std::move(lr->values);
    line = std::move(lr->state);
  } else if (line_from_first(d, at, p, r.values.data(), line)) {
    r.state[2] = 1.0;
  }
  r.state.insert(r.state.end(), line.begin(), line.end());
  return r;
}

}  // namespace

std::optional<Form> composites_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto period = [&](std::size_t i) { return static_cast<std::size_t>(u(v, i)); };
  const auto less_one = [&](std::size_t i) { return std::max<std::size_t>(period(i), 1) - 1; };
  switch (*id) {
    case command_id("stochf"):
      if (is(v.sub, "k")) return Form{0, less_one(0), &fastk_first, &fastk_next};
      return std::nullopt;
    case command_id("kcw"): return Form{gb::kKeltnerStateLen, 1, &kcw_first, &kcw_next};
    case command_id("kdj"):
      if (!is(v.sub, "k") && !is(v.sub, "d") && !is(v.sub, "j")) return std::nullopt;
      return Form{is(v.sub, "k") ? 1u : 2u, less_one(0), &kdj_first, &kdj_next};
    case command_id("crsi"): return Form{ind::group_a::kCrsiStateLen, sat_add(period(2), 1), &crsi_first, &crsi_next};
    case command_id("stoch_momentum"):
      if (v.sub && !is(v.sub, "signal")) return std::nullopt;
      return Form{v.sub ? kMomentumLen + compute::kernels::kSeededLen : kMomentumLen, less_one(0), &momentum_first,
                  &momentum_next};
    case command_id("ttm_squeeze"):
      // on reads a window and, for its true range, the close before it, from
      // a block's first row up to a period earlier; the momentum the
      // distance's windows behind the regression's.
      if (is(v.sub, "on")) return Form{kOnLen, sat_add(period(0), less_one(0)), &on_first, &on_next, true};
      if (v.sub) return std::nullopt;
      return Form{kMomentumSqueezeLen, sat_add(sat_add(less_one(0), less_one(0)), less_one(0)), &squeeze_first,
                  &squeeze_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
