// State forms of the composites: typed averages over derived series and
// channels over recursions.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/kdj.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/regression.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/trend.h"
#include "compute/window_stand.h"
#include "directive/exec.h"
#include "directive/exec/stage.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace gb = ind::group_b;
namespace sto = ind::stochastic;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// ---- states led by the rows seen ---------------------------------------------------

// A form whose own state does not tell how many rows it has seen leads it
// with that count, up to the rows it reads back: its continuation then
// refuses a start before which no frame holds the rows it reads.
using First = compute::BatchState (*)(const core::DataFrame&, const CommandView&);
using Next = Resumed (*)(const core::DataFrame&, const CommandView&, Span, std::size_t, std::size_t);
using ReachOf = std::size_t (*)(const CommandView&);

template <First F, ReachOf R>
compute::BatchState counted_first(const core::DataFrame& frame, const CommandView& v) {
  compute::BatchState r = F(frame, v);
  r.state->insert(r.state->begin(), static_cast<double>(std::min(frame.height(), R(v))));
  return r;
}

template <Next N, ReachOf R>
Resumed counted_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                     std::size_t cut) {
  const std::size_t reach = R(v);
  const auto seen = state.empty() ? std::nullopt : whole(state[0], reach);
  if (!seen || *seen > start || start > frame.height()) return std::nullopt;
  auto r = N(frame, v, state.subspan(1), start, cut);
  if (r) r->state.insert(r->state.begin(), static_cast<double>(*seen + std::min(reach - *seen, frame.height() - start)));
  return r;
}

template <First F, Next N, ReachOf R>
Form counted(std::size_t layout, const CommandView& v) {
  return Form{sat_add(layout, 1), R(v), &counted_first<F, R>, &counted_next<N, R>};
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

// ---- typed averages ----------------------------------------------------------------

// A moving average of a type code: its state and the rows it reads back are
// its own (ma_typed_with_state's after any row).
struct Typed {
  std::uint64_t period, code;

  std::size_t own() const { return exec::ma_typed_layout(period, code); }
  std::size_t back() const { return exec::ma_typed_reach(period, code); }
  // The inputs it keeps over a series it carries: the ones it reads back; a
  // simple average its whole window, by block position (see below).
  std::size_t keep() const { return code == 0 ? static_cast<std::size_t>(period) : back(); }
  // Over a series the continuation forms itself: its state, then the count
  // of inputs it keeps and their room (the most it keeps, once full).
  std::size_t carried() const { return keep() == 0 ? own() : sat_add(own(), sat_add(keep(), 1)); }
  // The floats of a carried part that keeps `count` inputs.
  std::size_t carried(std::size_t count) const { return keep() == 0 ? own() : own() + 1 + window_room(count, keep()); }
};

Typed typed(const CommandView& v, std::size_t period_at, std::size_t code_at) { return {u(v, period_at), u(v, code_at)}; }

compute::BatchState typed_first(Span x, Typed a) { return exec::ma_typed_with_state(x, a.period, a.code); }

Resumed typed_next(Span x, Typed a, std::size_t start, Span state) {
  if (state.size() != a.own()) return std::nullopt;
  return exec::ma_typed_continue(x, a.period, a.code, start, state);
}

// The carried form: the average's state, then the count of its last
// inputs it keeps, up to the ones it keeps once full, and the room they lie
// in (window_room: filled up from the front, zeros after them, so a live
// step adds a row in place). An average reads back no more rows than it has
// taken, so a series shorter than its window keeps the rows it has: the
// state grows with the rows, never past twice them. A simple average keeps
// its window by block position, slot j the last input at position j of its
// block (the count of rows modulo the period, as its stand has it): while
// the window fills, that is oldest first; once full, a new row takes the
// slot of the one that leaves, and the window's two blocks lie in order, so
// a step neither moves the others nor reads them out of turn.
struct Kept {
  Typed a;

  // The block position of the row after the last (a full simple window's).
  std::optional<std::size_t> phase(Span own) const {
    const auto at = compute::blocks::Stand::read(own[0], static_cast<std::size_t>(a.period));
    if (!at) return std::nullopt;
    return at->phase;
  }

  // The floats of the carried part at the front of `state`; none for one
  // it cannot read.
  std::optional<std::size_t> part(Span state) const {
    const std::size_t own = a.own();
    if (state.size() < own) return std::nullopt;
    if (a.keep() == 0) return own;
    if (state.size() == own) return std::nullopt;
    const auto count = whole(state[own], a.keep());
    if (!count || state.size() - own - 1 < window_room(*count, a.keep())) return std::nullopt;
    return a.carried(*count);
  }

  // The kept inputs of a carried part, oldest first; none unless a simple
  // average has taken as many rows as it keeps.
  std::optional<Vec> oldest_first(Span part) const {
    const std::size_t own = a.own();
    if (a.keep() == 0) return Vec{};
    const auto count = static_cast<std::size_t>(part[own]);
    const Span kept = part.subspan(own + 1, count);
    Vec out(kept.begin(), kept.end());
    if (a.code != 0) return out;
    const auto at = compute::blocks::Stand::read(part[0], static_cast<std::size_t>(a.period));
    if (!at || at->seen != count) return std::nullopt;
    if (count < a.keep()) return out;
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at->phase), out.end());
    return out;
  }

  // The last inputs of x (oldest first) as kept, after `own`.
  bool append(Vec& state, Span x) const {
    if (a.keep() == 0) return true;
    const std::size_t have = std::min(a.keep(), x.size());
    state.push_back(static_cast<double>(have));
    const std::size_t at = state.size();
    state.insert(state.end(), x.end() - static_cast<std::ptrdiff_t>(have), x.end());
    if (a.code == 0 && have > 0 && have == a.keep()) {
      const auto ph = phase(Span(state).first(a.own()));
      if (!ph) return false;
      const auto first = state.begin() + static_cast<std::ptrdiff_t>(at);
      std::rotate(first, state.end() - static_cast<std::ptrdiff_t>(*ph), state.end());
    }
    state.insert(state.end(), window_room(have, a.keep()) - have, 0.0);
    return true;
  }
};

compute::BatchState carried_first(Span x, Typed a) {
  compute::BatchState r = typed_first(x, a);
  if (!Kept{a}.append(*r.state, x)) return {Vec(x.size(), kNaN), Vec{}};
  return r;
}

Resumed carried_next(Span fresh, Typed a, Span state) {
  const Kept k{a};
  const auto len = k.part(state);
  if (!len || *len != state.size()) return std::nullopt;
  auto buf = k.oldest_first(state);
  if (!buf) return std::nullopt;
  const std::size_t have = buf->size();
  buf->insert(buf->end(), fresh.begin(), fresh.end());
  auto r = exec::ma_typed_continue(*buf, a.period, a.code, have, state.first(a.own()));
  if (!r || !k.append(r->state, *buf)) return std::nullopt;
  return r;
}

// A state of parts in a fixed order.
Vec joined(std::initializer_list<Span> parts) {
  Vec out;
  for (Span p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// apo and ppo: [fast][slow], both over the input.
compute::BatchState apo_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const auto fast = typed_first(x, typed(v, 0, 2)), slow = typed_first(x, typed(v, 1, 2));
  Vec out = v.name == "apo" ? exec::stage::difference(fast.values, slow.values)
                            : exec::stage::percent_difference(fast.values, slow.values);
  return {std::move(out), joined({*fast.state, *slow.state})};
}

Resumed apo_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const Typed a = typed(v, 0, 2), b = typed(v, 1, 2);
  if (state.size() != a.own() + b.own()) return std::nullopt;
  auto [x] = read(frame, v, C);
  const auto fast = typed_next(x, a, start, state.first(a.own()));
  const auto slow = typed_next(x, b, start, state.subspan(a.own()));
  if (!fast || !slow) return std::nullopt;
  Vec out = v.name == "apo" ? exec::stage::difference(fast->values, slow->values)
                            : exec::stage::percent_difference(fast->values, slow->values);
  return compute::ResumeResult{std::move(out), joined({fast->state, slow->state})};
}

// macdext: [fast][slow], then for the signal and the histogram [signal,
// carried over the line] (the state's last part, as long as the line's rows
// it keeps).
Typed macd_fast(const CommandView& v) { return typed(v, 0, 1); }
Typed macd_slow(const CommandView& v) { return typed(v, 2, 3); }
Typed macd_signal(const CommandView& v) { return typed(v, 4, 5); }

compute::BatchState macdext_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const auto fast = typed_first(x, macd_fast(v)), slow = typed_first(x, macd_slow(v));
  Vec line = exec::stage::difference(fast.values, slow.values);
  if (!v.sub) return {std::move(line), joined({*fast.state, *slow.state})};
  auto signal = carried_first(line, macd_signal(v));
  Vec out = is(v.sub, "signal") ? std::move(signal.values) : exec::stage::difference(line, signal.values);
  return {std::move(out), joined({*fast.state, *slow.state, *signal.state})};
}

Resumed macdext_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                     std::size_t) {
  const Typed a = macd_fast(v), b = macd_slow(v);
  const std::size_t own = a.own() + b.own();
  if (v.sub ? state.size() < own : state.size() != own) return std::nullopt;
  auto [x] = read(frame, v, C);
  const auto fast = typed_next(x, a, start, state.first(a.own()));
  const auto slow = typed_next(x, b, start, state.subspan(a.own(), b.own()));
  if (!fast || !slow) return std::nullopt;
  Vec line = exec::stage::difference(fast->values, slow->values);
  if (!v.sub) return compute::ResumeResult{std::move(line), joined({fast->state, slow->state})};
  auto signal = carried_next(line, macd_signal(v), state.subspan(own));
  if (!signal) return std::nullopt;
  Vec out = is(v.sub, "signal") ? std::move(signal->values) : exec::stage::difference(line, signal->values);
  return compute::ResumeResult{std::move(out), joined({fast->state, slow->state, signal->state})};
}

// ---- the stochastics -------------------------------------------------------------------

// stoch.k and stochf.d: [the first average carried over the fast %K];
// stoch.d: then [%D carried over the slow %K]. Each part keeps the inputs
// its average reads back, or the rows there have been when fewer, so a row
// costs the new fast %K (whose window the continuation reads from the
// frame) and the averages' steps over what they carry.
struct Stoch {
  std::size_t kp;
  Typed first;
  std::optional<Typed> second;

  std::size_t layout() const { return second ? sat_add(first.carried(), second->carried()) : first.carried(); }
};

Stoch stoch_of(const CommandView& v) {
  if (v.name == "stochf") return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), std::nullopt};
  if (is(v.sub, "d")) return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), typed(v, 3, 4)};
  return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), std::nullopt};
}

compute::BatchState stoch_first(const core::DataFrame& frame, const CommandView& v) {
  const Stoch s = stoch_of(v);
  auto [h, l, c] = read(frame, v, HLC);
  auto a = carried_first(sto::stoch_fastk(h, l, c, s.kp), s.first);
  if (!s.second) return a;
  auto b = carried_first(a.values, *s.second);
  return {std::move(b.values), joined({*a.state, *b.state})};
}

// The fast %K's window.
std::size_t stoch_reach(const CommandView& v) { return std::max<std::size_t>(stoch_of(v).kp, 1) - 1; }

Resumed stoch_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const Stoch s = stoch_of(v);
  const auto klen = Kept{s.first}.part(state);
  if (!klen || (!s.second && *klen != state.size())) return std::nullopt;
  auto [h, l, c] = read(frame, v, HLC);
  if (start > c.size() || h.size() != c.size() || l.size() != c.size()) return std::nullopt;
  // The fast %K of the new rows, from the bars their windows read.
  const std::size_t from = start - std::min(start, s.kp - 1);
  const auto rows = [&](Span x) { return x.subspan(from); };
  const Vec k = sto::stoch_fastk(rows(h), rows(l), rows(c), s.kp);
  auto a = carried_next(Span(k).subspan(start - from), s.first, state.first(*klen));
  if (!a || !s.second) return a;
  auto b = carried_next(a->values, *s.second, state.subspan(*klen));
  if (!b) return std::nullopt;
  return compute::ResumeResult{std::move(b->values), joined({a->state, b->state})};
}

// stochrsi.k: [the RSI's full state, the rows of its series from its first
// value (up to the window), the count L of RSI values carried, the slot of
// the next row, the room of its last L values (kp - 1, or as many as there
// have been rows; window_room)]; stochrsi.d: then [%D, carried over %K].
// %K reads the window of RSI values from the RSI's first value on. The
// values lie by position, slot j the last of the rows whose count is j
// modulo kp - 1: oldest first while the window fills, and once full a new
// value takes the slot of the one that leaves.
constexpr std::size_t kRsiLen = 3;
constexpr std::size_t kRsiKHead = kRsiLen + 3;

// %K over the RSI values `fresh` after those before them, `carried` (the
// kp - 1 before them, missing before its first, or all there are when the
// series has fewer rows): `rows` counts the RSI's rows from its first value
// up to kp before them and after them on return. Where the RSI had no
// value before, from its first value on, as the batch forms it (the rows
// before it have no value); the carried values are then all missing, and
// %K is formed over the fresh ones alone.
Vec rsi_k_rows(Span carried, Span fresh, std::size_t kp, std::size_t& rows) {
  const std::size_t back = carried.size();
  Vec joined;
  Span buf = fresh;  // the series %K is formed over, `skip` values into carried ++ fresh
  std::size_t skip = back;
  if (rows > 0 || std::any_of(carried.begin(), carried.end(), [](double v) { return !std::isnan(v); })) {
    joined.assign(carried.begin(), carried.end());
    joined.insert(joined.end(), fresh.begin(), fresh.end());
    buf = joined;
    skip = 0;
  }
  const std::size_t first = rows == 0 ? ind::detail::first_present(buf) : 0;
  const Vec k = first < buf.size() ? sto::rsi_fastk(buf.subspan(first), kp) : Vec();
  // Row j's %K, once its window holds kp rows (from then on it always does).
  const auto at = [&](std::size_t j) { return static_cast<std::ptrdiff_t>(j + back - skip - first); };
  Vec out(fresh.size(), kNaN);
  std::size_t j = 0;
  for (; j < out.size() && rows < kp; ++j) {
    if (rows > 0 || !std::isnan(fresh[j])) ++rows;
    if (rows == kp) out[j] = k[static_cast<std::size_t>(at(j))];
  }
  if (j < out.size()) std::copy(k.begin() + at(j), k.end(), out.begin() + static_cast<std::ptrdiff_t>(j));
  return out;
}

// The count of the last kp - 1 of carried ++ fresh (oldest first), the
// slot of the row after them (`slot` that of the first fresh one), then
// those values by position.
void append_window(Vec& state, Span carried, Span fresh, std::size_t kp, std::size_t slot) {
  const std::size_t back = kp - 1, from_fresh = std::min(back, fresh.size());
  const std::size_t from_carried = std::min(back - from_fresh, carried.size());
  const std::size_t next = back == 0 ? 0 : (slot + fresh.size() % back) % back;
  state.push_back(static_cast<double>(from_carried + from_fresh));
  state.push_back(static_cast<double>(next));
  const std::size_t at = state.size();
  state.insert(state.end(), carried.end() - static_cast<std::ptrdiff_t>(from_carried), carried.end());
  state.insert(state.end(), fresh.end() - static_cast<std::ptrdiff_t>(from_fresh), fresh.end());
  if (back > 0 && from_carried + from_fresh == back)
    std::rotate(state.begin() + static_cast<std::ptrdiff_t>(at), state.end() - static_cast<std::ptrdiff_t>(next),
                state.end());
  state.insert(state.end(), window_room(from_carried + from_fresh, back) - (from_carried + from_fresh), 0.0);
}

// The floats %K's part of a state holds (none for one it cannot read).
std::optional<std::size_t> rsi_k_part(Span state, std::size_t kp) {
  if (kp == 0 || state.size() < kRsiKHead) return std::nullopt;
  const auto carried = whole(state[kRsiLen + 1], kp - 1);
  const auto slot = whole(state[kRsiLen + 2], kp - 1);
  if (!carried || !slot || state.size() - kRsiKHead < window_room(*carried, kp - 1)) return std::nullopt;
  // While the window fills its values lie oldest first; a full one's slots
  // are below kp - 1.
  if (*carried < kp - 1 ? *slot != *carried : kp > 1 && *slot >= kp - 1) return std::nullopt;
  return kRsiKHead + window_room(*carried, kp - 1);
}

// Rows start.. of %K from its state (none for one it cannot read).
Resumed rsi_k_next(Span x, std::size_t n, std::size_t kp, std::size_t start, Span state) {
  const auto len = rsi_k_part(state, kp);
  if (!len || *len != state.size()) return std::nullopt;
  auto rows = whole(state[kRsiLen], kp);
  if (!rows) return std::nullopt;
  auto rsi = ind::oscillators::rsi_resume_full(x, n, start, state.first(kRsiLen));
  if (!rsi) return std::nullopt;
  // The carried values oldest first.
  const auto slot = static_cast<std::size_t>(state[kRsiLen + 2]);
  const auto count = static_cast<std::size_t>(state[kRsiLen + 1]);
  Vec carried(state.begin() + static_cast<std::ptrdiff_t>(kRsiKHead),
              state.begin() + static_cast<std::ptrdiff_t>(kRsiKHead + count));
  if (carried.size() == kp - 1) std::rotate(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(slot), carried.end());
  compute::ResumeResult r{rsi_k_rows(carried, rsi->values, kp, *rows), std::move(rsi->state)};
  r.state.push_back(static_cast<double>(*rows));
  append_window(r.state, carried, rsi->values, kp, slot);
  return r;
}

// stochrsi's stages: %K, then %D over the %K values it carries (the
// state's last part, as many as there have been rows, up to its window).
struct RsiShape {
  std::size_t n, kp;
  std::optional<Typed> d;

  std::size_t layout() const {
    const std::size_t k = sat_add(kRsiKHead, kp - 1);
    return d ? sat_add(k, d->carried()) : k;
  }

  Vec k_initial() const {
    Vec state = *ind::oscillators::rsi_with_full_state(Span(), n).state;
    state.insert(state.end(), {0.0, 0.0, 0.0});
    state.insert(state.end(), window_room(0, kp - 1), 0.0);
    return state;
  }
};

std::optional<RsiShape> rsi_shape(const CommandView& v) {
  if (u(v, 1) == 0) return std::nullopt;
  RsiShape s{u(v, 0), u(v, 1), std::nullopt};
  if (is(v.sub, "d")) s.d = typed(v, 2, 3);
  else if (!is(v.sub, "k")) return std::nullopt;
  return s;
}

compute::BatchState stochrsi_first(const core::DataFrame& frame, const CommandView& v) {
  const auto s = rsi_shape(v);
  auto [x] = read(frame, v, C);
  if (!s) return {Vec(x.size(), kNaN), Vec{}};
  const Vec initial = s->k_initial();
  auto k = rsi_k_next(x, s->n, s->kp, 0, initial);
  if (!k) k = compute::ResumeResult{Vec(x.size(), kNaN), initial};
  if (!s->d) return {std::move(k->values), std::move(k->state)};
  auto d = carried_first(k->values, *s->d);
  return {std::move(d.values), joined({k->state, *d.state})};
}

Resumed stochrsi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                      std::size_t) {
  const auto s = rsi_shape(v);
  if (!s) return std::nullopt;
  const auto klen = rsi_k_part(state, s->kp);
  if (!klen || (!s->d && *klen != state.size())) return std::nullopt;
  auto [x] = read(frame, v, C);
  auto k = rsi_k_next(x, s->n, s->kp, start, state.first(*klen));
  if (!k || !s->d) return k;
  auto d = carried_next(k->values, *s->d, state.subspan(*klen));
  if (!d) return std::nullopt;
  return compute::ResumeResult{std::move(d->values), joined({k->state, d->state})};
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

std::size_t period_reach(const CommandView& v) { return std::max<std::size_t>(u(v, 0), 1) - 1; }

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
// keeps the phase of the next row among those blocks and the rows seen, up
// to the rows the continuation reads back: until then it recomputes them
// from the first row, which the frame still holds. [phase, seen, ...].
struct Blocks {
  std::size_t p, cap, phase, seen;

  static std::optional<Blocks> read(Span st, std::size_t p, std::size_t cap, std::size_t start) {
    if (p == 0 || st.size() < 2) return std::nullopt;
    const auto phase = whole(st[0], p - 1), seen = whole(st[1], cap);
    if (!phase || !seen || (*seen < cap && *phase != *seen % p) || *seen > start) return std::nullopt;
    return Blocks{p, cap, *phase, *seen};
  }
  // After `rows` more rows.
  Blocks after(std::size_t rows) const {
    return {p, cap, (phase + rows % p) % p, seen + std::min(rows, cap - seen)};
  }
  Vec saved() const { return {static_cast<double>(phase), static_cast<double>(seen)}; }
};

Blocks blocks_after(std::size_t p, std::size_t cap, std::size_t rows) { return Blocks{p, cap, 0, 0}.after(rows); }

// on: [phase, seen (up to the period), 1 once a missing close has ended the
// variance for good].
constexpr std::size_t kOnLen = 3;

compute::BatchState on_first(const core::DataFrame& frame, const CommandView& v) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1);
  Vec state = blocks_after(p, p, c.size()).saved();
  state.push_back(ind::detail::first_missing(c, 0) < c.size() ? 1.0 : 0.0);
  return {gb::ttm_squeeze_on(h, l, c, f(v, 1), f(v, 2), u(v, 0)), std::move(state)};
}

Resumed on_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1), n = c.size();
  if (state.size() != kOnLen || (state[2] != 0.0 && state[2] != 1.0) || start > n) return std::nullopt;
  const auto b = Blocks::read(state, p, p, start);
  if (!b) return std::nullopt;
  compute::ResumeResult r{Vec(), b->after(n - start).saved()};
  r.state.push_back(state[2] == 1.0 || ind::detail::first_missing(c, start) < n ? 1.0 : 0.0);
  if (b->seen < p) {
    // Inside the first windows: the batch from the first row.
    const std::size_t from = start - b->seen;
    const Vec all = gb::ttm_squeeze_on(Span(h).subspan(from), Span(l).subspan(from), Span(c).subspan(from), f(v, 1),
                                       f(v, 2), u(v, 0));
    r.values.assign(all.begin() + static_cast<std::ptrdiff_t>(b->seen), all.end());
    return r;
  }
  auto rows = gb::ttm_squeeze_on_rows(h, l, c, f(v, 1), f(v, 2), p, start, b->phase, state[2] == 1.0);
  if (!rows) return std::nullopt;
  r.values = std::move(*rows);
  return r;
}

// momentum: [phase, seen (up to the 2 (period - 1) rows it reads back), 1
// once the distance has had a value, the regression's state over the
// distance from its first present row].
constexpr std::size_t kLineLen = ind::statistic::kLineStateLen;
constexpr std::size_t kMomentumSqueezeLen = 3 + kLineLen;

std::size_t squeeze_reach(std::size_t p) { return sat_add(p - 1, p - 1); }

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
  Vec line = *ind::statistic::linreg_with_state(Span(), p, ind::statistic::LineOutput::Value).state;
  const bool started = line_from_first(d, 0, p, r.values.data(), line);
  r.state = blocks_after(p, squeeze_reach(p), n).saved();
  r.state->push_back(started ? 1.0 : 0.0);
  r.state->insert(r.state->end(), line.begin(), line.end());
  return r;
}

Resumed squeeze_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                     std::size_t) {
  auto [h, l, c] = read(frame, v, HLC);
  const std::size_t p = std::max<std::size_t>(u(v, 0), 1), n = h.size();
  if (state.size() != kMomentumSqueezeLen || (state[2] != 0.0 && state[2] != 1.0) || start > n) return std::nullopt;
  const auto b = Blocks::read(state, p, squeeze_reach(p), start);
  if (!b) return std::nullopt;
  const bool started = state[2] == 1.0;
  // The distance of the rows the regression reads again (none before it
  // started) and of the new ones: from the first row inside the first
  // windows, else from the phase of the first of them.
  const std::size_t back = started ? std::min(p - 1, b->seen) : 0;
  Vec d;
  if (b->seen < b->cap) {
    const std::size_t from = start - b->seen;
    const Vec all = gb::ttm_squeeze_distance(Span(h).subspan(from), Span(l).subspan(from), Span(c).subspan(from), p);
    d.assign(all.begin() + static_cast<std::ptrdiff_t>(b->seen - back), all.end());
  } else {
    auto rows = gb::ttm_squeeze_distance_rows(h, l, c, p, start - back, (b->phase + p - back % p) % p);
    if (!rows) return std::nullopt;
    d = std::move(*rows);
  }
  compute::ResumeResult r{Vec(n - start, kNaN), b->after(n - start).saved()};
  r.state.push_back(state[2]);
  Vec line(state.begin() + 3, state.end());
  if (started) {
    auto lr = ind::statistic::linreg_resume(d, p, ind::statistic::LineOutput::Value, back, line);
    if (!lr) return std::nullopt;
    r.values = std::move(lr->values);
    line = std::move(lr->state);
  } else if (line_from_first(d, 0, p, r.values.data(), line)) {
    r.state[2] = 1.0;
  }
  r.state.insert(r.state.end(), line.begin(), line.end());
  return r;
}

}  // namespace

std::size_t carried_len(std::uint64_t period, std::uint64_t code, std::size_t count) {
  return Typed{period, code}.carried(count);
}

std::size_t carried_keep(std::uint64_t period, std::uint64_t code) { return Typed{period, code}.keep(); }

std::optional<Form> composites_form(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto period = [&](std::size_t i) { return static_cast<std::size_t>(u(v, i)); };
  const auto less_one = [&](std::size_t i) { return std::max<std::size_t>(period(i), 1) - 1; };
  switch (*id) {
    case command_id("stochf"):
      if (is(v.sub, "k")) return Form{0, less_one(0), &fastk_first, &fastk_next};
      if (!is(v.sub, "d")) return std::nullopt;
      [[fallthrough]];
    case command_id("stoch"): {
      if (!is(v.sub, "k") && !is(v.sub, "d")) return std::nullopt;
      return Form{sat_add(stoch_of(v).layout(), 1), stoch_reach(v), &counted_first<&stoch_first, &stoch_reach>,
                  &counted_next<&stoch_next, &stoch_reach>, false, true};
    }
    case command_id("stochrsi"): {
      const auto s = rsi_shape(v);
      if (!s) return std::nullopt;
      return Form{s->layout(), 1, &stochrsi_first, &stochrsi_next, false, true};
    }
    case command_id("apo"):
    case command_id("ppo"): {
      const Typed a = typed(v, 0, 2), b = typed(v, 1, 2);
      return Form{a.own() + b.own(), std::max(a.back(), b.back()), &apo_first, &apo_next};
    }
    case command_id("macdext"): {
      if (v.sub && !is(v.sub, "signal") && !is(v.sub, "histogram")) return std::nullopt;
      const Typed a = macd_fast(v), b = macd_slow(v);
      const std::size_t layout = sat_add(a.own() + b.own(), v.sub ? macd_signal(v).carried() : 0);
      return Form{layout, std::max(a.back(), b.back()), &macdext_first, &macdext_next, false, v.sub.has_value()};
    }
    case command_id("kcw"): return Form{gb::kKeltnerStateLen, 1, &kcw_first, &kcw_next};
    case command_id("kdj"):
      if (!is(v.sub, "k") && !is(v.sub, "d") && !is(v.sub, "j")) return std::nullopt;
      return counted<&kdj_first, &kdj_next, &period_reach>(is(v.sub, "k") ? 1u : 2u, v);
    case command_id("crsi"): return Form{ind::group_a::kCrsiStateLen, sat_add(period(2), 1), &crsi_first, &crsi_next};
    case command_id("stoch_momentum"):
      if (v.sub && !is(v.sub, "signal")) return std::nullopt;
      return counted<&momentum_first, &momentum_next, &period_reach>(
          v.sub ? kMomentumLen + compute::kernels::kSeededLen : kMomentumLen, v);
    case command_id("ttm_squeeze"):
      // on reads a window and, for its true range, the close before it; the
      // momentum the distance's windows behind the regression's.
      if (is(v.sub, "on")) return Form{kOnLen, std::max<std::size_t>(period(0), 1), &on_first, &on_next};
      if (v.sub) return std::nullopt;
      return Form{kMomentumSqueezeLen, squeeze_reach(std::max<std::size_t>(period(0), 1)), &squeeze_first,
                  &squeeze_next};
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
