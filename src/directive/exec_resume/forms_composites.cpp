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

// A whole number 0..top held in a state's float; none for anything else.
std::optional<std::size_t> whole(double x, std::size_t top) {
  if (!(x >= 0.0) || x > static_cast<double>(top) || x != std::floor(x)) return std::nullopt;
  return static_cast<std::size_t>(x);
}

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
  // Over a series the continuation forms itself: its state, then the last
  // inputs it reads back (missing before the series' first).
  std::size_t carried() const { return sat_add(own(), back()); }
};

Typed typed(const CommandView& v, std::size_t period_at, std::size_t code_at) { return {u(v, period_at), u(v, code_at)}; }

// The most floats a state keeps of the inputs a later stage reads again:
// past it a composite forms its first stage's series again (lagged_len).
constexpr std::size_t kCarriedCap = std::size_t{1} << 16;

compute::BatchState typed_first(Span x, Typed a) { return exec::ma_typed_with_state(x, a.period, a.code); }

Resumed typed_next(Span x, Typed a, std::size_t start, Span state) {
  if (state.size() != a.own()) return std::nullopt;
  return exec::ma_typed_continue(x, a.period, a.code, start, state);
}

// The carried form: the average's state followed by its last inputs.
void append_last(Vec& state, Span x, std::size_t count) {
  const std::size_t have = std::min(count, x.size());
  state.insert(state.end(), count - have, kNaN);
  state.insert(state.end(), x.end() - static_cast<std::ptrdiff_t>(have), x.end());
}

compute::BatchState carried_first(Span x, Typed a) {
  compute::BatchState r = typed_first(x, a);
  append_last(*r.state, x, a.back());
  return r;
}

Resumed carried_next(Span fresh, Typed a, Span state) {
  if (state.size() != a.carried()) return std::nullopt;
  const std::size_t own = a.own(), back = a.back();
  Vec buf(state.begin() + static_cast<std::ptrdiff_t>(own), state.end());
  buf.insert(buf.end(), fresh.begin(), fresh.end());
  auto r = exec::ma_typed_continue(buf, a.period, a.code, back, state.first(own));
  if (!r) return std::nullopt;
  append_last(r->state, buf, back);
  return r;
}

// A state of parts in a fixed order.
Vec joined(std::initializer_list<Span> parts) {
  Vec out;
  for (Span p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- a later average over a long window: its series formed again ------------------

// A composite whose later average reads back more inputs than a state
// carries keeps instead [the rows seen, up to the inputs the average reads
// back; the first stage's state after the row before the first of them; the
// average's own state], and its continuation forms the first stage's series
// again from there: a row costs the window, whatever the frame's length.
// `stage(start, end, state)` continues the first stage over rows
// [start, end) from its state after row start - 1.
std::size_t lagged_len(std::size_t first_own, Typed b) { return sat_add(sat_add(first_own, 1), b.own()); }

// The first stage's series over rows [from, rows) and its state after row
// snap - 1 (from <= snap <= rows).
template <class Stage>
std::optional<std::pair<Vec, Vec>> stage_rows(const Stage& stage, std::size_t from, std::size_t snap,
                                              std::size_t rows, Span state) {
  auto head = stage(from, snap, state);
  if (!head) return std::nullopt;
  auto tail = stage(snap, rows, head->state);
  if (!tail) return std::nullopt;
  Vec series(head->values.begin(), head->values.end());
  series.insert(series.end(), tail->values.begin(), tail->values.end());
  return std::pair<Vec, Vec>{std::move(series), Vec(head->state.begin(), head->state.end())};
}

// The batch and its state; `series`, when given, receives the first
// stage's series.
template <class Stage>
compute::BatchState lagged_first(const Stage& stage, Span first_initial, Typed b, std::size_t rows,
                                 Vec* series = nullptr) {
  const std::size_t seen = std::min(rows, b.back());
  auto s = stage_rows(stage, 0, rows - seen, rows, first_initial);
  if (!s) return {Vec(rows, kNaN), Vec{}};
  auto later = typed_first(s->first, b);
  if (series != nullptr) *series = s->first;
  return {std::move(later.values), joined({Vec{static_cast<double>(seen)}, s->second, *later.state})};
}

// Rows start.. and the state after them; `fresh`, when given, receives the
// first stage's series over those rows.
template <class Stage>
Resumed lagged_next(const Stage& stage, std::size_t first_own, Typed b, std::size_t rows, Span state,
                    std::size_t start, Vec* fresh = nullptr) {
  if (state.size() != lagged_len(first_own, b) || start > rows) return std::nullopt;
  const std::size_t back = b.back();
  const auto seen = whole(state[0], back);
  if (!seen || *seen > start) return std::nullopt;
  const std::size_t after = *seen + std::min(back - *seen, rows - start);
  auto s = stage_rows(stage, start - *seen, rows - after, rows, state.subspan(1, first_own));
  if (!s || s->second.size() != first_own) return std::nullopt;
  // The average from its state, the inputs it reads before start (missing
  // before the series' first) from the series formed again.
  Vec carried(state.end() - static_cast<std::ptrdiff_t>(b.own()), state.end());
  carried.insert(carried.end(), back - *seen, kNaN);
  carried.insert(carried.end(), s->first.begin(), s->first.begin() + static_cast<std::ptrdiff_t>(*seen));
  auto later = carried_next(Span(s->first).subspan(*seen), b, carried);
  if (!later) return std::nullopt;
  if (fresh != nullptr) fresh->assign(s->first.begin() + static_cast<std::ptrdiff_t>(*seen), s->first.end());
  return compute::ResumeResult{std::move(later->values),
                               joined({Vec{static_cast<double>(after)}, s->second, Span(later->state).first(b.own())})};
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
// carried over the line].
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
  if (state.size() != (v.sub ? own + macd_signal(v).carried() : own)) return std::nullopt;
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

// Over a signal window too long to carry: [rows seen, the line's two
// averages' states, the signal's].
std::size_t macd_lagged_reach(const CommandView& v) {
  return sat_add(std::max(macd_fast(v).back(), macd_slow(v).back()), macd_signal(v).back());
}

auto macd_line_stage(Span x, const CommandView& v) {
  return [x, a = macd_fast(v), b = macd_slow(v)](std::size_t start, std::size_t end, Span st) -> Resumed {
    const auto fast = typed_next(x.first(end), a, start, st.first(a.own()));
    const auto slow = typed_next(x.first(end), b, start, st.subspan(a.own()));
    if (!fast || !slow) return std::nullopt;
    return compute::ResumeResult{exec::stage::difference(fast->values, slow->values), joined({fast->state, slow->state})};
  };
}

compute::BatchState macdext_lagged_first(const core::DataFrame& frame, const CommandView& v) {
  auto [x] = read(frame, v, C);
  const Typed a = macd_fast(v), b = macd_slow(v);
  const Vec initial = joined({*typed_first(Span(), a).state, *typed_first(Span(), b).state});
  Vec line;
  auto r = lagged_first(macd_line_stage(x, v), initial, macd_signal(v), x.size(), &line);
  if (is(v.sub, "histogram")) r.values = exec::stage::difference(line, r.values);
  return r;
}

Resumed macdext_lagged_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                            std::size_t) {
  auto [x] = read(frame, v, C);
  const Typed a = macd_fast(v), b = macd_slow(v);
  Vec line;
  auto r = lagged_next(macd_line_stage(x, v), a.own() + b.own(), macd_signal(v), x.size(), state, start, &line);
  if (r && is(v.sub, "histogram")) r->values = exec::stage::difference(line, r->values);
  return r;
}

// ---- the stochastics -------------------------------------------------------------------

// stoch (k: [slow %K]; d: [slow %K][slow %D, carried over the slow %K]) and
// stochf.d ([fast %D]): the first average runs over the fast %K, which the
// continuation forms again over the rows it reads back.
struct Stoch {
  std::size_t kp;
  Typed first;
  std::optional<Typed> second;
};

Stoch stoch_of(const CommandView& v) {
  if (v.name == "stochf") return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), std::nullopt};
  if (is(v.sub, "d")) return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), typed(v, 3, 4)};
  return {static_cast<std::size_t>(u(v, 0)), typed(v, 1, 2), std::nullopt};
}

compute::BatchState stoch_first(const core::DataFrame& frame, const CommandView& v) {
  const Stoch s = stoch_of(v);
  auto [h, l, c] = read(frame, v, HLC);
  auto a = typed_first(sto::stoch_fastk(h, l, c, s.kp), s.first);
  if (!s.second) return a;
  auto b = carried_first(a.values, *s.second);
  return {std::move(b.values), joined({*a.state, *b.state})};
}

// The fast %K's window behind the first average's.
std::size_t stoch_reach(const CommandView& v) {
  const Stoch s = stoch_of(v);
  return sat_add(s.first.back(), std::max<std::size_t>(s.kp, 1) - 1);
}

Resumed stoch_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const Stoch s = stoch_of(v);
  const std::size_t own = s.first.own();
  if (state.size() != (s.second ? own + s.second->carried() : own)) return std::nullopt;
  auto [h, l, c] = read(frame, v, HLC);
  if (start > c.size()) return std::nullopt;
  // The fast %K of the rows the average reads back and of the new ones.
  const std::size_t at = std::min(start, s.first.back());
  const std::size_t from = start - at - std::min(start - at, s.kp - 1);
  const Vec k = sto::stoch_fastk(Span(h).subspan(from), Span(l).subspan(from), Span(c).subspan(from), s.kp);
  auto a = typed_next(Span(k).subspan(start - at - from), s.first, at, state.first(own));
  if (!a || !s.second) return a;
  auto b = carried_next(a->values, *s.second, state.subspan(own));
  if (!b) return std::nullopt;
  return compute::ResumeResult{std::move(b->values), joined({a->state, b->state})};
}

// stoch.d over a %D window too long to carry: [rows seen up to the rows
// read back; rows seen up to %D's window, the slow %K's state, %D's].
auto slow_k_stage(Span h, Span l, Span c, const Stoch& s) {
  return [h, l, c, s](std::size_t start, std::size_t end, Span st) -> Resumed {
    const std::size_t at = std::min(start, s.first.back());
    const std::size_t from = start - at - std::min(start - at, s.kp - 1);
    const auto rows = [&](Span x) { return x.first(end).subspan(from); };
    const Vec k = sto::stoch_fastk(rows(h), rows(l), rows(c), s.kp);
    return typed_next(Span(k).subspan(start - at - from), s.first, at, st);
  };
}

compute::BatchState stoch_lagged_first(const core::DataFrame& frame, const CommandView& v) {
  const Stoch s = stoch_of(v);
  auto [h, l, c] = read(frame, v, HLC);
  return lagged_first(slow_k_stage(h, l, c, s), *typed_first(Span(), s.first).state, *s.second, c.size());
}

Resumed stoch_lagged_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                          std::size_t) {
  const Stoch s = stoch_of(v);
  auto [h, l, c] = read(frame, v, HLC);
  if (h.size() != c.size() || l.size() != c.size()) return std::nullopt;
  return lagged_next(slow_k_stage(h, l, c, s), s.first.own(), *s.second, c.size(), state, start);
}

// The slow %K's rows behind %D's window.
std::size_t stoch_lagged_reach(const CommandView& v) { return sat_add(stoch_reach(v), stoch_of(v).second->back()); }

// stochrsi.k: [the RSI's full state, the rows of its series from its first
// value (up to the window), its last kp - 1 values]; stochrsi.d: then
// [%D, carried over %K]. %K reads the window of RSI values from the RSI's
// first value on.
constexpr std::size_t kRsiLen = 3;

std::size_t rsi_k_len(std::size_t kp) { return sat_add(kRsiLen + 1, std::max<std::size_t>(kp, 1) - 1); }

// %K over the RSI values `fresh` after the kp - 1 before them, `carried`
// (missing before its first): `rows` counts the RSI's rows from its first
// value up to kp before them and after them on return. Where the RSI had no
// value before, from its first value on, as the batch forms it (the rows
// before it have no value); the carried values are then all missing, and
// %K is formed over the fresh ones alone.
Vec rsi_k_rows(Span carried, Span fresh, std::size_t kp, std::size_t& rows) {
  const std::size_t back = kp - 1;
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

// The last kp - 1 of carried ++ fresh (carried holds kp - 1).
void append_window(Vec& state, Span carried, Span fresh, std::size_t kp) {
  const std::size_t back = kp - 1, from_fresh = std::min(back, fresh.size());
  state.insert(state.end(), carried.end() - static_cast<std::ptrdiff_t>(back - from_fresh), carried.end());
  state.insert(state.end(), fresh.end() - static_cast<std::ptrdiff_t>(from_fresh), fresh.end());
}

// The RSI's rows from its first value, up to kp, after `values`.
std::size_t rsi_rows_after(std::size_t rows, Span values, std::size_t kp) {
  for (const double r : values)
    if (rows > 0 || !std::isnan(r)) rows = std::min(kp, rows + 1);
  return rows;
}

// Rows start.. of %K from its state (none for one it cannot read).
Resumed rsi_k_next(Span x, std::size_t n, std::size_t kp, std::size_t start, Span state) {
  if (kp == 0 || state.size() != rsi_k_len(kp)) return std::nullopt;
  auto rows = whole(state[kRsiLen], kp);
  if (!rows) return std::nullopt;
  auto rsi = ind::oscillators::rsi_resume_full(x, n, start, state.first(kRsiLen));
  if (!rsi) return std::nullopt;
  const Span carried = state.subspan(kRsiLen + 1);
  compute::ResumeResult r{rsi_k_rows(carried, rsi->values, kp, *rows), std::move(rsi->state)};
  r.state.push_back(static_cast<double>(*rows));
  append_window(r.state, carried, rsi->values, kp);
  return r;
}

// Over a %K window too long to carry its RSI values: [rows seen, up to the
// kp - 1 RSI values the window reads back; the RSI's full state after the
// row before the first of them; the RSI's rows from its first value there].
// The continuation forms the RSI's series again over those rows: a row
// costs the window, whatever the frame's length.
constexpr std::size_t kRsiKLaggedLen = kRsiLen + 2;

Resumed rsi_k_lagged_next(Span x, std::size_t n, std::size_t kp, std::size_t start, Span state) {
  if (kp == 0 || state.size() != kRsiKLaggedLen || start > x.size()) return std::nullopt;
  const std::size_t back = kp - 1;
  const auto seen = whole(state[0], back);
  auto rows = whole(state[kRsiLen + 1], kp);
  if (!seen || *seen > start || !rows) return std::nullopt;
  // The RSI over the rows the window reads back and the new ones, split
  // where the next state's window starts.
  const std::size_t from = start - *seen, len = x.size();
  const std::size_t after = std::min(back, len), snap = len - after;
  auto head = ind::oscillators::rsi_resume_full(x.first(snap), n, from, state.subspan(1, kRsiLen));
  if (!head) return std::nullopt;
  auto tail = ind::oscillators::rsi_resume_full(x, n, snap, head->state);
  if (!tail) return std::nullopt;
  Vec buf(back - *seen, kNaN);
  buf.insert(buf.end(), head->values.begin(), head->values.end());
  buf.insert(buf.end(), tail->values.begin(), tail->values.end());
  const Span series = Span(buf).subspan(back - *seen);
  std::size_t at_start = rsi_rows_after(*rows, series.first(*seen), kp);
  Vec values = rsi_k_rows(Span(buf).first(back), Span(buf).subspan(back), kp, at_start);
  const std::size_t at_snap = rsi_rows_after(*rows, series.first(snap - from), kp);
  Vec next{static_cast<double>(after)};
  next.insert(next.end(), head->state.begin(), head->state.end());
  next.push_back(static_cast<double>(at_snap));
  return compute::ResumeResult{std::move(values), std::move(next)};
}

// How stochrsi keeps its stages: %K carries its RSI values where the state
// leaves room for them (and %D's part), else it forms them again; %D
// carries its %K values where there is room, else it forms them again too.
struct RsiShape {
  std::size_t n, kp;
  bool k_carried;
  std::optional<Typed> d;
  bool d_lagged = false;

  std::size_t k_own() const { return k_carried ? rsi_k_len(kp) : kRsiKLaggedLen; }
  std::size_t k_reach() const { return k_carried ? 1 : kp; }
  std::size_t layout() const {
    if (!d) return k_own();
    return d_lagged ? lagged_len(k_own(), *d) : sat_add(k_own(), d->carried());
  }
  std::size_t reach() const { return d && d_lagged ? sat_add(d->back(), k_reach()) : k_reach(); }

  // %K over rows [start, end) from its state after row start - 1.
  Resumed k_next(Span x, std::size_t start, std::size_t end, Span state) const {
    return k_carried ? rsi_k_next(x.first(end), n, kp, start, state)
                     : rsi_k_lagged_next(x.first(end), n, kp, start, state);
  }
  Vec k_initial() const {
    Vec state = *ind::oscillators::rsi_with_full_state(Span(), n).state;
    if (!k_carried) state.insert(state.begin(), 0.0);
    state.push_back(0.0);
    if (k_carried) state.insert(state.end(), kp - 1, kNaN);
    return state;
  }
};

std::optional<RsiShape> rsi_shape(const CommandView& v) {
  if (u(v, 1) == 0) return std::nullopt;
  RsiShape s{u(v, 0), u(v, 1), true, std::nullopt};
  if (is(v.sub, "d")) s.d = typed(v, 2, 3);
  else if (!is(v.sub, "k")) return std::nullopt;
  // The cheapest that fits: both carried, %D formed again over carried %K,
  // carried %D over %K formed again, both formed again.
  constexpr std::pair<bool, bool> kOrder[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const auto& [k, lagged] : kOrder) {
    if (!s.d && lagged) continue;
    s.k_carried = k;
    s.d_lagged = lagged;
    if (s.layout() <= kCarriedCap) return s;
  }
  return std::nullopt;
}

compute::BatchState stochrsi_first(const core::DataFrame& frame, const CommandView& v) {
  const auto s = rsi_shape(v);
  auto [x] = read(frame, v, C);
  if (!s) return {Vec(x.size(), kNaN), Vec{}};
  const auto stage = [&](std::size_t start, std::size_t end, Span st) { return s->k_next(x, start, end, st); };
  const Vec initial = s->k_initial();
  if (s->d && s->d_lagged) return lagged_first(stage, initial, *s->d, x.size());
  auto k = stage(0, x.size(), initial);
  if (!k) k = compute::ResumeResult{Vec(x.size(), kNaN), initial};
  if (!s->d) return {std::move(k->values), std::move(k->state)};
  auto d = carried_first(k->values, *s->d);
  return {std::move(d.values), joined({k->state, *d.state})};
}

Resumed stochrsi_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start,
                      std::size_t) {
  const auto s = rsi_shape(v);
  if (!s || state.size() != s->layout()) return std::nullopt;
  auto [x] = read(frame, v, C);
  const auto stage = [&](std::size_t from, std::size_t end, Span st) { return s->k_next(x, from, end, st); };
  if (s->d && s->d_lagged) return lagged_next(stage, s->k_own(), *s->d, x.size(), state, start);
  auto k = stage(start, x.size(), state.first(s->k_own()));
  if (!k || !s->d) return k;
  auto d = carried_next(k->values, *s->d, state.subspan(s->k_own()));
  if (!d) return std::nullopt;
  return compute::ResumeResult{std::move(d->values), joined({k->state, d->state})};
}

// mavp: [the rows seen, up to the first with a value], then each period's
// average from the row where the batch starts it.
struct Mavp {
  std::uint64_t lo, hi, code;
  std::uint64_t first;  // the first row with a value

  std::uint64_t offset(std::uint64_t q) const { return first - std::min(first, lookback::ma_lookback(q, code)); }
  // The periods it keeps apart, less one: the MESA average (type 7) reads
  // no period, so every period's series is the least one's.
  std::uint64_t span() const { return code == 7 ? 0 : hi - lo; }
  // A bar's place among the periods it keeps.
  std::uint32_t place(double p) const {
    return static_cast<std::uint32_t>(exec::stage::bar_period(p, lo, lo + span()) - lo);
  }
  // The periods it keeps, in order.
  template <class F>
  void each(F&& f) const {
    for (std::uint64_t k = 0; k <= span(); ++k) f(Typed{lo + k, code});
  }
  // Whether its state costs more than its batch: every period is formed and
  // moved on by each refresh, over more than 512 periods but for the simple
  // average, whose periods no row picks cost a refresh next to nothing, or
  // over more floats than a state carries. A frame that trims keeps it all
  // the same (its rows before the margin are gone once cut); any other keeps
  // none and recomputes it from its rows.
  bool wide() const {
    if ((code != 0 && span() >= 512) || span() >= kCarriedCap) return true;
    std::size_t n = 1;
    each([&](Typed a) { n = sat_add(n, a.own()); });
    return n > kCarriedCap;
  }
};

Mavp mavp_of(const CommandView& v) { return {u(v, 0), u(v, 1), u(v, 2), lookback::ma_lookback(u(v, 1), u(v, 2))}; }

// 1 + every period's own floats: at most 100,000 periods of a few floats.
std::optional<std::size_t> mavp_layout(const Mavp& m) {
  if (m.lo > m.hi) return std::nullopt;
  std::size_t n = 1;
  m.each([&](Typed a) { n = sat_add(n, a.own()); });
  return n;
}

// Rows start.. from the state; none for one it cannot read.
Resumed mavp_rows(Span x, Span periods, const Mavp& m, std::size_t start, Span state) {
  const auto layout = mavp_layout(m);
  const std::size_t n = x.size();
  if (!layout || state.size() != *layout || start > n || periods.size() < n || m.first > (std::uint64_t{1} << 52))
    return std::nullopt;
  const auto cap = static_cast<std::size_t>(m.first);
  const auto seen = whole(state[0], cap);
  if (!seen) return std::nullopt;
  const std::size_t rows = n - start;
  // Each row's period (as its place in the range), read once.
  std::vector<std::uint32_t> pick(rows);
  for (std::size_t j = 0; j < rows; ++j)
    pick[j] = m.place(periods[start + j]);
  // The rows before the first with a value.
  const std::size_t lead = std::min(cap - std::min(cap, *seen), rows);
  // The rows from the first with a value on, grouped by the period they
  // pick, in order: period k's are by[from[k]] .. by[from[k + 1] - 1].
  const auto kept = static_cast<std::size_t>(m.span()) + 1;
  std::vector<std::size_t> from(kept + 1, 0);
  for (std::size_t j = lead; j < rows; ++j) ++from[pick[j] + 1];
  for (std::size_t k = 0; k < kept; ++k) from[k + 1] += from[k];
  std::vector<std::size_t> by(rows - lead);
  {
    std::vector<std::size_t> next(from.begin(), from.end() - 1);
    for (std::size_t j = lead; j < rows; ++j) by[next[pick[j]]++] = j;
  }
  compute::ResumeResult r{Vec(rows, kNaN), Vec{static_cast<double>(*seen + std::min(cap - *seen, rows))}};
  std::size_t at = 1;
  for (std::size_t k = 0; k < kept; ++k) {
    const std::uint64_t q = m.lo + k;
    const Typed a{q, m.code};
    const Span own = state.subspan(at, a.own());
    at += a.own();
    const auto off = static_cast<std::size_t>(m.offset(q));
    // A simple average's state is where its windows stand, which the count
    // of rows alone moves: a period no row picks moves on without forming
    // its values.
    if (m.code == 0 && from[k + 1] == from[k]) {
      double stand = own[0];
      if (*seen >= off) {
        // As the continuation would, from the rows it reads back.
        const std::size_t d = *seen == cap ? start : std::min(*seen - off, start);
        const auto was = compute::blocks::Stand::read(stand, q);
        if (!was || was->back(q) > d) return std::nullopt;
        stand = was->after(rows, q).saved(q);
      } else if (off - *seen < rows) {
        stand = compute::blocks::Stand{}.after(n - (start + (off - *seen)), q).saved(q);
      }
      r.state.push_back(stand);
      continue;
    }
    // Its values, values[j - shift] at row start + j.
    Vec values;
    std::size_t shift = 0;
    Vec next(own.begin(), own.end());
    if (*seen >= off) {
      // Started: from the rows of its series its continuation reads.
      const std::size_t d = *seen == cap ? start : std::min(*seen - off, start);
      auto c = typed_next(x.subspan(start - d), a, d, own);
      if (!c) return std::nullopt;
      values = std::move(c->values);
      next = std::move(c->state);
    } else if (off - *seen < rows) {
      // Starts among the new rows.
      shift = off - *seen;
      auto c = typed_first(x.subspan(start + shift), a);
      values = std::move(c.values);
      next = std::move(*c.state);
    }
    r.state.insert(r.state.end(), next.begin(), next.end());
    for (std::size_t i = from[k]; i < from[k + 1]; ++i) {
      const std::size_t j = by[i];
      if (j >= shift && j - shift < values.size()) r.values[j] = values[j - shift];
    }
  }
  return r;
}

Vec mavp_initial(const Mavp& m) {
  Vec state{0.0};
  m.each([&](Typed a) {
    const auto st = typed_first(Span(), a).state;
    state.insert(state.end(), st->begin(), st->end());
  });
  return state;
}

compute::BatchState mavp_first(const core::DataFrame& frame, const CommandView& v) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series periods = exec::series_f64_required(frame, v.inputs);
  const Mavp m = mavp_of(v);
  if (m.wide() && !initial_state::TrimmingFrame::active())
    return {exec::stage::mavp(x, periods, m.lo, m.hi, m.code), std::nullopt};
  Vec state = mavp_initial(m);
  auto r = mavp_rows(x, periods, m, 0, state);
  if (!r) return {Vec(x.size(), kNaN), std::move(state)};
  return {std::move(r->values), std::move(r->state)};
}

Resumed mavp_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series periods = exec::series_f64_required(frame, v.inputs);
  return mavp_rows(x, periods, mavp_of(v), start, state);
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
      const Stoch s = stoch_of(v);
      const std::size_t layout = s.second ? sat_add(s.first.own(), s.second->carried()) : s.first.own();
      if (layout <= kCarriedCap) return counted<&stoch_first, &stoch_next, &stoch_reach>(layout, v);
      if (!s.second || lagged_len(s.first.own(), *s.second) > kCarriedCap) return std::nullopt;
      return counted<&stoch_lagged_first, &stoch_lagged_next, &stoch_lagged_reach>(
          lagged_len(s.first.own(), *s.second), v);
    }
    case command_id("stochrsi"): {
      const auto s = rsi_shape(v);
      if (!s) return std::nullopt;
      return Form{s->layout(), s->reach(), &stochrsi_first, &stochrsi_next};
    }
    case command_id("mavp"): {
      const Mavp m = mavp_of(v);
      const auto layout = mavp_layout(m);
      if (!layout) return std::nullopt;
      std::size_t reach = 0;
      m.each([&](Typed a) { reach = std::max(reach, a.back()); });
      return Form{*layout, reach, &mavp_first, &mavp_next};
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
      if (layout <= kCarriedCap) return Form{layout, std::max(a.back(), b.back()), &macdext_first, &macdext_next};
      if (!v.sub || lagged_len(a.own() + b.own(), macd_signal(v)) > kCarriedCap) return std::nullopt;
      return Form{lagged_len(a.own() + b.own(), macd_signal(v)), macd_lagged_reach(v), &macdext_lagged_first,
                  &macdext_lagged_next};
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
