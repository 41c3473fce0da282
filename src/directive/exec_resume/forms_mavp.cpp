// The state form of mavp, the moving average whose period each bar picks.
//
// Its state: [the rows seen, up to the first with a value], then a part for
// each period the batch has started, from the row where it starts it: the
// average's own state (exec::ma_typed_layout), or for Kaufman's the state
// carried with what lets a step form its volatility from a few additions
// (kama_carried_len). The longer periods start first (their warm-ups reach
// further back), so the started ones are the range's last, one more at most
// for each row seen: the state grows with the rows, whatever the range.
//
// A bar reads one period's value. The simple, weighted and triangular
// averages keep where their windows stand, which the rows move on without
// forming their values: only the period a bar picks forms one, from its
// window's rows. The recursions (the exponential family, Kaufman's) step
// every started period, one step each a bar.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "compute/window_stand.h"
#include "directive/exec.h"
#include "directive/exec/stage.h"
#include "directive/exec_resume/common.h"
#include "directive/exec_resume/forms.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace blk = compute::blocks;
namespace kern = compute::kernels;
using Span = std::span<const double>;
using Resumed = std::optional<compute::ResumeResult>;

// The most floats a state of mavp's periods keeps where no frame trims.
constexpr std::size_t kStateCap = std::size_t{1} << 16;

struct Mavp {
  std::uint64_t lo, hi, code;
  std::uint64_t first;  // the first row with a value

  static Mavp of(const CommandView& v) { return {u(v, 0), u(v, 1), u(v, 2), lookback::ma_lookback(u(v, 1), u(v, 2))}; }

  std::uint64_t offset(std::uint64_t q) const { return first - std::min(first, lookback::ma_lookback(q, code)); }
  // The periods it keeps apart, less one: the MESA average (type 7) reads
  // no period, so every period's series is the least one's.
  std::uint64_t span() const { return code == 7 ? 0 : hi - lo; }
  // A bar's place among the periods it keeps.
  std::size_t place(double p) const {
    return static_cast<std::size_t>(exec::stage::bar_period(p, lo, lo + span()) - lo);
  }
  // Whether its periods keep only where their windows stand.
  bool stands() const { return code == 0 || code == 2 || code == 5; }
  // A period's floats.
  std::size_t part(std::uint64_t q) const {
    return code == 6 ? ind::kama::kama_carried_len(static_cast<std::size_t>(q)) : exec::ma_typed_layout(q, code);
  }
  // The last period from q on whose part is as long as q's, up to `end`:
  // Kaufman's parts grow with the bit width of the period less one.
  std::uint64_t band_end(std::uint64_t q, std::uint64_t end) const {
    if (code != 6) return end;
    const auto w = std::bit_width(q - 1);
    return std::min<std::uint64_t>(end, w == 0 ? 1 : std::uint64_t{1} << w);
  }
  // The floats of the periods at places from .. span.
  std::size_t parts(std::size_t from) const {
    const std::uint64_t end = lo + span();
    std::size_t n = 0;
    for (std::uint64_t q = lo + from; q <= end;) {
      const std::uint64_t last = band_end(q, end);
      n = sat_add(n, static_cast<std::size_t>(last - q + 1) * part(q));
      q = last + 1;
    }
    return n;
  }
  // The place of the least period started once `seen` rows have been (the
  // ones from it on are: a longer period starts no later).
  std::size_t started(std::size_t seen) const {
    std::size_t a = 0, b = static_cast<std::size_t>(span()) + 1;
    while (a < b) {
      const std::size_t k = a + (b - a) / 2;
      if (offset(lo + k) > seen)
        a = k + 1;
      else
        b = k;
    }
    return a;
  }
  // 1 + the started periods' parts.
  std::size_t len(std::size_t seen) const { return sat_add(1, parts(started(seen))); }
  // The rows before a new one its continuation reads: its longest period's.
  std::size_t reach() const { return exec::ma_typed_reach(lo + span(), code); }
  // Whether its state costs more than its batch: the recursions step every
  // period at each refresh, over more than 512 periods or more floats than a
  // state carries. A frame that trims keeps it all the same (its rows before
  // the margin are gone once cut); any other keeps none and computes it
  // again from its rows, over every row. The stands keep theirs over any
  // range (two floats a period at most): a bar moves each on in a few
  // instructions, where the batch would grow with the frame.
  bool wide() const {
    if (stands()) return false;
    return span() >= 512 || len(static_cast<std::size_t>(first)) > kStateCap;
  }
};

// The rows seen that a state leads with; none for one that does not fit.
std::optional<std::size_t> seen_of(const Mavp& m, Span state) {
  if (m.lo > m.hi || state.empty() || m.first > (std::uint64_t{1} << 52)) return std::nullopt;
  const auto seen = whole(state[0], static_cast<std::size_t>(m.first));
  if (!seen || state.size() != m.len(*seen)) return std::nullopt;
  return seen;
}

// The part of a period before its first row: the same for every period of
// a type (the counts and stands of nothing taken), its extras 0.
struct Initial {
  Vec own;

  explicit Initial(const Mavp& m) {
    const auto st = exec::ma_typed_with_state(Span(), m.lo, m.code).state;
    if (st) own = *st;
  }
  void put(std::span<double> out) const {
    std::fill(out.begin(), out.end(), 0.0);
    std::copy(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(own.size(), out.size())), out.begin());
  }
};

// The part of period q after its rows from 0 (values and part, from one
// pass): the batch, Kaufman's carried state formed after it.
compute::BatchState first_part(const Mavp& m, std::uint64_t q, Span series, std::span<double> out) {
  compute::BatchState r = exec::ma_typed_with_state(series, q, m.code);
  if (!r.state || r.state->size() > out.size()) return r;
  if (m.code == 6)
    ind::kama::kama_carried_of(series, static_cast<std::size_t>(q), series.size(), *r.state, out);
  else
    std::copy(r.state->begin(), r.state->end(), out.begin());
  return r;
}

// Period q's series (x from its first row) over rows start.. from its part
// before them, in one pass: the values, the part after them into `next`.
// None where the continuation refuses the part.
Resumed next_part(const Mavp& m, std::uint64_t q, Span series, std::size_t start, Span own,
                  std::span<double> next) {
  const std::size_t kept = m.code == 6 ? ind::kama::kStateLen : own.size();
  auto r = exec::ma_typed_continue(series, q, m.code, start, own.first(kept));
  if (!r) return std::nullopt;
  if (m.code == 6) {
    if (!ind::kama::kama_carried_of(series, static_cast<std::size_t>(q), series.size(), r->state, next))
      return std::nullopt;
  } else {
    std::copy(r->state.begin(), r->state.end(), next.begin());
  }
  return r;
}

// Whether period q's part can be stepped at row i of its series (n rows),
// read as each step reads it.
bool ready(const Mavp& m, std::uint64_t q, std::size_t n, std::size_t i, Span part) {
  const auto p = static_cast<std::size_t>(q);
  const double pf = kern::period_f64(p);
  if (i >= n) return false;
  switch (m.code) {
    case 0: {
      const auto at = blk::Stand::read(part[0], p);
      return at && at->back(p) <= i;
    }
    case 2: {
      const auto at = blk::Lead::read(part[0], p);
      return at && at->back(p) <= i;
    }
    case 5: {
      // Once its windows have filled, the bare phases of its inner window
      // (p - p / 2 rows) and its outer one (p / 2 + 1), its p - 1 rows back.
      std::size_t inner = 0, outer = 0;
      if (part[0] >= 0.0)
        return blk::read_phase(part[0], p - p / 2, inner) && blk::read_phase(part[1], p / 2 + 1, outer) && p - 1 <= i;
      return ind::cascade::trima_state_fits(p, i, part);
    }
    case 6: return ind::kama::kama_carried_ready(n, p, i, part);
    case 7: return true;  // one period: its step leaves it whole when it fails
    default:
      // The exponential family: seeded stages.
      if (p == 0) return false;
      for (std::size_t s = 0; s + 1 < part.size(); s += kern::kSeededLen)
        if (!kern::seeded_state_ok(part.data() + s, pf)) return false;
      return true;
  }
}

// Row i of period q's series, its part stepped in place; none, the part as
// it was, for a part it cannot step.
PELMO_FMA_CLONES
std::optional<double> step_part(const Mavp& m, std::uint64_t q, Span series, std::size_t i, std::span<double> part) {
  namespace cc = ind::cascade;
  const auto p = static_cast<std::size_t>(q);
  switch (m.code) {
    case 0: {
      auto r = kern::sma_continue(series.first(i + 1), p, i, part);
      if (!r) return std::nullopt;
      part[0] = r->state[0];
      return r->values[0];
    }
    case 1: {
      const double pf = kern::period_f64(p);
      if (p == 0 || i >= series.size() || !kern::seeded_state_ok(part.data(), pf)) return std::nullopt;
      return kern::seeded_feed(part[0], part[1], pf, series[i], kern::EmaStep{kern::ema_alpha(p)});
    }
    case 2: return ind::ma::wma_step_in_place(series, p, i, part);
    case 3: return cc::dema_step_in_place(series, p, i, part);
    case 4: return cc::tema_step_in_place(series, p, i, part);
    case 5: return cc::trima_step_in_place(series, p, i, part);
    case 6: return ind::kama::kama_carried_step(series, p, i, part);
    case 7: return exec::mesa_step_in_place(series, i, part);
    default: return cc::t3_step_in_place(series, p, 0.7, i, part);
  }
}

// Period q's stand moved over rows [start, end) of x without their values,
// in place: the count of rows alone moves a simple average's; the others
// read where `missing` (over those rows of x) found missing values. False
// where the continuation refuses the part, its series holding `back` rows
// before start.
bool skip_part(const Mavp& m, std::uint64_t q, std::size_t back, std::size_t start, std::size_t end,
               std::span<double> part, const blk::Missing* missing) {
  const auto p = static_cast<std::size_t>(q);
  switch (m.code) {
    case 0: {
      const auto at = blk::Stand::read(part[0], p);
      if (!at || at->back(p) > back) return false;
      part[0] = at->after(end - start, p).saved(p);
      return true;
    }
    case 2: {
      const auto at = blk::Lead::read(part[0], p);
      return at && at->back(p) <= back && ind::ma::wma_skip(p, start, part, *missing);
    }
    default: return ind::cascade::trima_state_fits(p, back, part) && ind::cascade::trima_skip(p, start, part, *missing);
  }
}

// f(q, part) for every period of the range in order, over a state that
// holds them all; false as soon as f is.
template <class F>
bool each_part(const Mavp& m, std::span<double> state, F&& f) {
  const std::uint64_t end = m.lo + m.span();
  double* at = state.data() + 1;
  for (std::uint64_t q = m.lo; q <= end;) {
    const std::uint64_t last = m.band_end(q, end);
    const std::size_t len = m.part(q);
    for (; q <= last; ++q, at += len)
      if (!f(q, std::span<double>(at, len))) return false;
  }
  return true;
}

// One row over every started period's part at once, the state stepped in
// place: the picked period's value. Every part is read before any is
// written, and the picked period (whose step may allocate) is stepped
// first: a part that cannot be stepped leaves every part as it was (the
// MESA average, one period, is left whole by its own step). The state has
// seen the rows before the first value (every period started).
PELMO_FMA_CLONES
std::optional<double> step_all(Span x, Span periods, const Mavp& m, std::size_t i, std::span<double> state) {
  const std::size_t n = x.size();
  if (i >= n || periods.size() < n || m.lo > m.hi || m.first > (std::uint64_t{1} << 52) || i < m.reach())
    return std::nullopt;
  const auto cap = static_cast<std::size_t>(m.first);
  if (state.empty() || state[0] != static_cast<double>(cap) || state.size() != m.len(cap)) return std::nullopt;
  const std::span<double> parts = state.subspan(1);
  if (m.code == 6 ? !ind::kama::kama_carried_ready_each(n, m.lo, m.hi, i, parts)
                  : !each_part(m, state, [&](std::uint64_t q, std::span<double> part) { return ready(m, q, n, i, part); }))
    return std::nullopt;
  const std::size_t pick = m.place(periods[i]);
  const std::uint64_t picked = m.lo + pick;
  const blk::Missing missing(x.first(i + 1), i);
  const std::size_t pick_at = 1 + m.parts(0) - m.parts(pick);
  const auto value = step_part(m, picked, x, i, state.subspan(pick_at, m.part(picked)));
  if (!value) return std::nullopt;
  const double xi = x[i];
  switch (m.code) {
    case 0:
    case 2:
    case 5:
      each_part(m, state, [&](std::uint64_t q, std::span<double> part) {
        if (q == picked) return true;
        // A stand whose windows have filled, over a present row: the bare
        // phase one on (the triangular average's two: of its inner window
        // of q - q / 2 rows and its outer of q / 2 + 1).
        if (!std::isnan(xi) && part[0] >= 0.0) {
          const auto one_on = [](double phase, std::uint64_t of) {
            return phase + 1.0 == static_cast<double>(of) ? 0.0 : phase + 1.0;
          };
          if (m.code != 5) {
            part[0] = one_on(part[0], q);
          } else {
            part[0] = one_on(part[0], q - q / 2);
            part[1] = one_on(part[1], q / 2 + 1);
          }
          return true;
        }
        skip_part(m, q, i, i, i + 1, part, &missing);
        return true;
      });
      break;
    case 1:
      each_part(m, state, [&](std::uint64_t q, std::span<double> part) {
        if (q == picked) return true;
        const auto p = static_cast<std::size_t>(q);
        kern::seeded_feed(part[0], part[1], kern::period_f64(p), xi, kern::EmaStep{kern::ema_alpha(p)});
        return true;
      });
      break;
    case 6: ind::kama::kama_carried_step_each(x, m.lo, m.hi, i, picked, parts); break;
    default:
      each_part(m, state, [&](std::uint64_t q, std::span<double> part) {
        if (q != picked) step_part(m, q, x, i, part);
        return true;
      });
  }
  return value;
}

// Rows start.. from the state; none for one it cannot read.
Resumed mavp_rows(Span x, Span periods, const Mavp& m, std::size_t start, Span state) {
  const std::size_t n = x.size();
  const auto seen = start > n || periods.size() < n ? std::nullopt : seen_of(m, state);
  if (!seen) return std::nullopt;
  const auto cap = static_cast<std::size_t>(m.first);
  const std::size_t rows = n - start;
  const std::size_t seen_after = *seen + std::min(cap - *seen, rows);
  compute::ResumeResult r{Vec(rows, kNaN), Vec(m.len(seen_after))};
  r.state[0] = static_cast<double>(seen_after);
  // One row once every period has started: every part stepped in place.
  if (rows == 1 && *seen == cap) {
    std::copy(state.begin() + 1, state.end(), r.state.begin() + 1);
    const auto v = step_all(x, periods, m, start, r.state);
    if (!v) return std::nullopt;
    r.values[0] = *v;
    return r;
  }
  // The periods started before these rows keep their parts; the others
  // stand where they were made.
  const std::size_t was_started = m.started(*seen), now_started = m.started(seen_after);
  // The rows before the first with a value show none.
  const std::size_t lead = std::min(cap - std::min(cap, *seen), rows);
  // The rows from the first with a value on, by the place they pick, in
  // order.
  struct Pick {
    std::size_t place, row;  // row: j, at start + j
  };
  std::vector<Pick> picks;
  picks.reserve(rows - lead);
  for (std::size_t j = lead; j < rows; ++j) picks.push_back({m.place(periods[start + j]), j});
  std::stable_sort(picks.begin(), picks.end(), [](const Pick& a, const Pick& b) { return a.place < b.place; });
  std::optional<blk::Missing> missing;
  if (m.code == 2 || m.code == 5) missing.emplace(x, start);
  const Initial initial(m);
  std::size_t pk = 0;
  std::size_t in = 1, out = 1;
  std::vector<std::size_t> want;
  for (std::size_t k = now_started; k <= m.span(); ++k) {
    const std::uint64_t q = m.lo + k;
    const auto off = static_cast<std::size_t>(m.offset(q));
    const std::size_t len = m.part(q);
    const std::span<double> next(r.state.data() + out, len);
    out += len;
    Span own;
    if (k >= was_started) {
      own = state.subspan(in, len);
      in += len;
    }
    want.clear();
    while (pk < picks.size() && picks[pk].place < k) ++pk;
    for (; pk < picks.size() && picks[pk].place == k; ++pk) want.push_back(picks[pk].row);
    if (k >= was_started) {
      // Started before these rows: its series from its first row, the rows
      // before start it has (all the frame's once every period has
      // started, whose first rows a windowed frame may have cut).
      const std::size_t back = *seen == cap ? start : std::min(*seen - off, start);
      const Span series = x.subspan(start - back);
      std::copy(own.begin(), own.end(), next.begin());
      if (m.stands() && want.empty()) {
        if (!skip_part(m, q, back, start, n, next, missing ? &*missing : nullptr)) return std::nullopt;
        continue;
      }
      // The recursions step over a few rows in place (Kaufman's while that
      // costs less than its window); over more, and the windowed averages,
      // continue over the rows in one pass.
      const bool steps = !m.stands() && m.code != 7 && rows <= (m.code == 6 ? std::min<std::size_t>(64, q / 8) : 8);
      if (steps) {
        std::size_t w = 0;
        for (std::size_t j = 0; j < rows; ++j) {
          const auto v = step_part(m, q, series, back + j, next);
          if (!v) return std::nullopt;
          if (w < want.size() && want[w] == j) r.values[want[w++]] = *v;
        }
        continue;
      }
      const auto c = next_part(m, q, series, back, own, next);
      if (!c) return std::nullopt;
      for (const std::size_t j : want) r.values[j] = c->values[j];
      continue;
    }
    // Starts among these rows, or at the next (made here).
    const std::size_t shift = off - *seen;
    if (shift >= rows) {
      initial.put(next);
      continue;
    }
    if (m.stands() && want.empty()) {
      initial.put(next);
      skip_part(m, q, 0, start + shift, n, next, missing ? &*missing : nullptr);
      continue;
    }
    const auto c = first_part(m, q, x.subspan(start + shift), next);
    for (const std::size_t j : want)
      if (j >= shift) r.values[j] = c.values[j - shift];
  }
  return r;
}

compute::BatchState mavp_first(const core::DataFrame& frame, const CommandView& v) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series periods = exec::series_f64_required(frame, v.inputs);
  const Mavp m = Mavp::of(v);
  if (m.wide() && !initial_state::TrimmingFrame::active())
    return {exec::stage::mavp(x, periods, m.lo, m.hi, m.code), std::nullopt};
  // The state before the first row: the periods that start at it.
  Vec state(m.len(0));
  state[0] = 0.0;
  const Initial initial(m);
  std::size_t at = 1;
  for (std::size_t k = m.started(0); k <= m.span(); ++k) {
    const std::size_t len = m.part(m.lo + k);
    initial.put(std::span<double>(state.data() + at, len));
    at += len;
  }
  auto r = mavp_rows(x, periods, m, 0, state);
  if (!r) return {Vec(x.size(), kNaN), std::move(state)};
  return {std::move(r->values), std::move(r->state)};
}

Resumed mavp_next(const core::DataFrame& frame, const CommandView& v, Span state, std::size_t start, std::size_t) {
  const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
  const exec::Series periods = exec::series_f64_required(frame, v.inputs);
  return mavp_rows(x, periods, Mavp::of(v), start, state);
}

}  // namespace

std::optional<Form> mavp_form(const CommandView& v) {
  if (v.name != "mavp") return std::nullopt;
  const Mavp m = Mavp::of(v);
  if (m.lo > m.hi) return std::nullopt;
  return Form{m.len(static_cast<std::size_t>(m.first)), m.reach(), &mavp_first, &mavp_next, false, true};
}

std::optional<std::size_t> mavp_steady_len(std::uint64_t lo, std::uint64_t hi, std::uint64_t code) {
  const Mavp m{lo, hi, code, lookback::ma_lookback(hi, code)};
  if (lo > hi || m.first > (std::uint64_t{1} << 52)) return std::nullopt;
  return m.len(static_cast<std::size_t>(m.first));
}

std::optional<double> mavp_step_in_place(std::span<const double> x, std::span<const double> periods,
                                         std::uint64_t lo, std::uint64_t hi, std::uint64_t code, std::size_t i,
                                         std::span<double> state) {
  return step_all(x, periods, Mavp{lo, hi, code, lookback::ma_lookback(hi, code)}, i, state);
}

}  // namespace pelmo::directive::exec_resume
