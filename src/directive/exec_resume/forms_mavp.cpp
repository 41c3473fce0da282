// The state form of mavp, the moving average whose period each bar picks.
//
// Its state: [the rows seen, up to the first with a value], then a part for
// each period the batch has started, from the row where it starts it: the
// average's own state (exec::ma_typed_layout). The longer periods start
// first (their warm-ups reach further back), so the started ones are the
// range's last, one more at most for each row seen: the state grows with the
// rows, whatever the range. Kaufman's periods place their blocks of changes
// alike (a block starts at the rows a multiple of its length after the
// first seen), so that once every period has started the periods of one
// block length share their sums of changes: the state then ends with a
// level for each length (kama_level_len).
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
  std::size_t part() const { return exec::ma_typed_layout(lo, code); }
  // The floats of the periods at places from .. span.
  std::size_t parts(std::size_t from) const {
    const auto count = static_cast<std::size_t>(span() - std::min<std::uint64_t>(span(), from)) + (from <= span());
    return sat_mul(count, part());
  }
  // f(first, last, at) for each block length of Kaufman's periods: its
  // periods first .. last, its level `at` floats into the levels.
  template <class F>
  void each_level(F&& f) const {
    std::size_t at = 0;
    for (std::uint64_t q = lo; q != 0 && q <= hi;) {
      const std::uint64_t b = std::bit_floor(q), last = b > hi / 2 ? hi : std::min(hi, 2 * b - 1);
      f(static_cast<std::size_t>(q), static_cast<std::size_t>(last), at);
      at = sat_add(at, ind::kama::kama_level_len(static_cast<std::size_t>(last)));
      q = last + 1;
    }
  }
  // The levels' floats: Kaufman's, once every period has started.
  std::size_t levels() const {
    std::size_t n = 0;
    if (code == 6) each_level([&](std::size_t, std::size_t last, std::size_t) { n = sat_add(n, ind::kama::kama_level_len(last)); });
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
  // 1 + the started periods' parts, then the levels once all have.
  std::size_t len(std::size_t seen) const {
    return sat_add(sat_add(1, parts(started(seen))), seen >= first ? levels() : 0);
  }
  // Where a period's blocks place the first row it sees: Kaufman's all
  // stand alike from the first row the state has seen.
  std::size_t placed(std::uint64_t q) const { return static_cast<std::size_t>(offset(q)); }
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
// a type (the counts and stands of nothing taken), but where Kaufman's
// blocks stand.
struct Initial {
  Vec own;
  const Mavp& m;

  explicit Initial(const Mavp& mv) : m(mv) {
    const auto st = exec::ma_typed_with_state(Span(), m.lo, m.code).state;
    if (st) own = *st;
  }
  void put(std::uint64_t q, std::span<double> out) const {
    if (m.code == 6) {
      const auto st = ind::kama::kama_placed_state(static_cast<std::size_t>(q), m.placed(q));
      std::copy(st.begin(), st.end(), out.begin());
      return;
    }
    std::fill(out.begin(), out.end(), 0.0);
    std::copy(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(own.size(), out.size())), out.begin());
  }
};

// The part of period q after its rows from 0 (values and part, from one
// pass).
compute::BatchState first_part(const Mavp& m, std::uint64_t q, Span series, std::span<double> out) {
  compute::BatchState r = m.code == 6 ? ind::kama::kama_placed(series, static_cast<std::size_t>(q), m.placed(q))
                                      : exec::ma_typed_with_state(series, q, m.code);
  if (r.state && r.state->size() <= out.size()) std::copy(r.state->begin(), r.state->end(), out.begin());
  return r;
}

// Period q's series (x from its first row) over rows start.. from its part
// before them, in one pass: the values, the part after them into `next`.
// None where the continuation refuses the part.
Resumed next_part(const Mavp& m, std::uint64_t q, Span series, std::size_t start, Span own,
                  std::span<double> next) {
  auto r = exec::ma_typed_continue(series, q, m.code, start, own);
  if (!r) return std::nullopt;
  std::copy(r->state.begin(), r->state.end(), next.begin());
  return r;
}

// Whether period q's part can be stepped at row i of its series (n rows),
// read as each step reads it. Kaufman's periods step over their levels
// (step_all), never one by one.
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
// it was, for a part it cannot step (and for Kaufman's, as ready says).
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
    case 7: return exec::mesa_step_in_place(series, i, part);
    case 8: return cc::t3_step_in_place(series, p, 0.7, i, part);
    default: return std::nullopt;  // Kaufman's steps over its levels (step_all)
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
  const std::size_t len = m.part();
  double* at = state.data() + 1;
  for (std::uint64_t q = m.lo; q <= end; ++q, at += len)
    if (!f(q, std::span<double>(at, len))) return false;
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
  const std::size_t pick = m.place(periods[i]);
  const std::uint64_t picked = m.lo + pick;
  if (m.code == 6) {
    // Kaufman's: each block length's periods over their level.
    const std::span<double> parts = state.subspan(1, m.parts(0)), levels = state.subspan(1 + m.parts(0));
    constexpr std::size_t len = ind::kama::kStateLen;
    const auto own = [&](std::size_t a, std::size_t b) { return parts.subspan((a - m.lo) * len, (b - a + 1) * len); };
    const auto level = [&](std::size_t b, std::size_t at) { return levels.subspan(at, ind::kama::kama_level_len(b)); };
    bool ok = true;
    m.each_level([&](std::size_t a, std::size_t b, std::size_t at) {
      ok = ok && ind::kama::kama_level_ready(n, a, b, i, level(b, at), own(a, b));
    });
    if (!ok) return std::nullopt;
    double value = kNaN;
    m.each_level([&](std::size_t a, std::size_t b, std::size_t at) {
      const double v = ind::kama::kama_level_step(x, a, b, i, static_cast<std::size_t>(picked), level(b, at), own(a, b));
      if (picked >= a && picked <= b) value = v;
    });
    return value;
  }
  if (m.code == 3 || m.code == 4 || m.code == 8) {
    // The cascades once every stage of every period has seeded, as a bar
    // mostly finds them: in one pass.
    namespace cc = ind::cascade;
    const auto lo = static_cast<std::size_t>(m.lo), hi = static_cast<std::size_t>(m.hi);
    const std::span<double> parts = state.subspan(1, m.parts(0));
    const std::optional<double> v = m.code == 3 ? cc::dema_seeded_each(x[i], lo, hi, picked, parts)
                                    : m.code == 4 ? cc::tema_seeded_each(x[i], lo, hi, picked, parts)
                                                  : cc::t3_seeded_each(x[i], 0.7, lo, hi, picked, parts);
    if (v) return v;
  }
  if (!each_part(m, state, [&](std::uint64_t q, std::span<double> part) { return ready(m, q, n, i, part); }))
    return std::nullopt;
  const blk::Missing missing(x.first(i + 1), i);
  const std::size_t pick_at = 1 + m.parts(0) - m.parts(pick);
  const auto value = step_part(m, picked, x, i, state.subspan(pick_at, m.part()));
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
  const auto result = [&] {
    compute::ResumeResult r{Vec(rows, kNaN), Vec(m.len(seen_after))};
    r.state[0] = static_cast<double>(seen_after);
    return r;
  };
  // One row once every period has started, and Kaufman's rows one by one
  // over their levels: every part stepped in place.
  if (*seen == cap && (rows == 1 || m.code == 6)) {
    compute::ResumeResult r = result();
    std::copy(state.begin() + 1, state.end(), r.state.begin() + 1);
    for (std::size_t j = 0; j < rows; ++j) {
      const auto v = step_all(x, periods, m, start + j, r.state);
      if (!v) return std::nullopt;
      r.values[j] = *v;
    }
    return r;
  }
  // The periods started before these rows keep their parts; the others
  // stand where they were made.
  const std::size_t was_started = m.started(*seen), now_started = m.started(seen_after);
  // The rows before the first with a value show none.
  const std::size_t lead = std::min(cap - std::min(cap, *seen), rows);
  // The rows from the first with a value on (j, at start + j), grouped by
  // the place they pick, in order: place k's are by[from[k]] ..
  // by[from[k + 1] - 1]. Every period has started once such a row is seen.
  const std::size_t picked_rows = rows - lead;
  std::vector<std::uint32_t> pick(picked_rows);
  std::vector<std::size_t> from(picked_rows > 0 ? static_cast<std::size_t>(m.span()) + 2 : 1, 0);
  std::vector<std::size_t> by(picked_rows);
  if (picked_rows > 0) {
    for (std::size_t j = 0; j < picked_rows; ++j) {
      pick[j] = static_cast<std::uint32_t>(m.place(periods[start + lead + j]));
      ++from[pick[j] + 1];
    }
    for (std::size_t k = 1; k < from.size(); ++k) from[k] += from[k - 1];
    std::vector<std::size_t> next(from.begin(), from.end() - 1);
    for (std::size_t j = 0; j < picked_rows; ++j) by[next[pick[j]]++] = lead + j;
  }
  // The result comes after the grouping's buffers: released below it, they
  // leave room the next call takes again, where above it they would go back
  // to the system and be faulted in anew.
  compute::ResumeResult r = result();
  std::optional<blk::Missing> missing;
  if (m.code == 2 || m.code == 5) missing.emplace(x, start);
  const Initial initial(m);
  std::size_t in = 1, out = 1;
  const std::size_t len = m.part();
  for (std::size_t k = now_started; k <= m.span(); ++k) {
    const std::uint64_t q = m.lo + k;
    const auto off = static_cast<std::size_t>(m.offset(q));
    const std::span<double> next(r.state.data() + out, len);
    out += len;
    Span own;
    if (k >= was_started) {
      own = state.subspan(in, len);
      in += len;
    }
    const std::span<const std::size_t> want =
        k + 1 < from.size() ? std::span<const std::size_t>(by).subspan(from[k], from[k + 1] - from[k])
                            : std::span<const std::size_t>();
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
      // The recursions step over a few rows in place (not Kaufman's, which
      // steps over its levels once every period has started); over more,
      // and the windowed averages, continue over the rows in one pass.
      const bool steps = !m.stands() && m.code != 7 && m.code != 6 && rows <= 8;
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
      initial.put(q, next);
      continue;
    }
    if (m.stands() && want.empty()) {
      initial.put(q, next);
      skip_part(m, q, 0, start + shift, n, next, missing ? &*missing : nullptr);
      continue;
    }
    const auto c = first_part(m, q, x.subspan(start + shift), next);
    for (const std::size_t j : want)
      if (j >= shift) r.values[j] = c.values[j - shift];
  }
  // Every period started: Kaufman's levels, formed from the rows where their
  // periods' blocks stand.
  if (m.code == 6 && seen_after == cap) {
    const std::span<double> levels = std::span<double>(r.state).subspan(1 + m.parts(0));
    m.each_level([&](std::size_t a, std::size_t b, std::size_t at) {
      const double* part = r.state.data() + 1 + (a - m.lo) * len;
      const double placed = part[0] > static_cast<double>(a) ? part[2] : part[2] - 1.0;
      const auto phase = whole(placed, ind::kama::block_len(b) - 1);
      const std::span<double> level = levels.subspan(at, ind::kama::kama_level_len(b));
      if (phase) ind::kama::kama_level_of(x, b, *phase, level);
      else std::fill(level.begin(), level.end(), kNaN);
    });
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
    initial.put(m.lo + k, std::span<double>(state.data() + at, m.part()));
    at += m.part();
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
