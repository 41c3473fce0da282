// State forms of the commands built from typed moving averages over series
// they compute themselves (MACD of any averages, the stochastics, the
// stochastic RSI's %D, the variable-period average) and of the composites of
// recursive parts (the Keltner channel width, the stochastic momentum index,
// Connors' RSI).
//
// A typed average over such a series keeps its own state followed by the
// last inputs it reads again: the continuation is handed only the series'
// new rows, so what the batch reads behind them travels in the state. Each
// part of a composite state is stored after its length.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "compute/indicators/group_a.h"
#include "compute/indicators/group_b.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/stochastic.h"
#include "compute/indicators/trend.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"
#include "directive/exec/stage.h"
#include "directive/exec_resume/common.h"
#include "directive/lookback.h"

namespace pelmo::directive::exec_resume {

namespace {

namespace ind = compute::indicators;
namespace kern = compute::kernels;
using compute::ResumeResult;
using resume::Continued;
using Span = std::span<const double>;

// The state of each type's average and the inputs it reads again.
struct AverageParts {
  std::size_t own;   // the average's own state
  std::size_t past;  // inputs read again
};

// The MESA recursion's state (the layout of `ma` of type 7).
constexpr std::size_t kMesaStateLen = exec::kMesaStateLen;

// A table of fixed sizes: average_layout, average_state, average_continue and average_step all
// split a state by it, so a size changed here changes every stored state. With type 0 and period 5
// the state is 1 + 5 = 6 floats. Period 0 is refused first, which also keeps period - 1 of type 5
// from wrapping.
std::optional<AverageParts> average_parts(Average a) noexcept {
  if (a.period == 0) return std::nullopt;
  switch (a.type) {
    case 0: return AverageParts{1, a.period};
    case 1: return AverageParts{kern::kSeededLen, 0};
    case 2: return AverageParts{1, a.period};
    case 3: return AverageParts{2 * kern::kSeededLen, 0};
    case 4: return AverageParts{3 * kern::kSeededLen, 0};
    case 5: return AverageParts{2, a.period - 1};
    case 6: return AverageParts{ind::kama::kStateLen, a.period};
    case 7: return AverageParts{kMesaStateLen, 9};
    case 8: return AverageParts{6 * kern::kSeededLen, 0};
    default: return std::nullopt;
  }
}

// The recursive types, whose state is kept after any row: a series shorter
// than the inputs they read again is led by missing rows (which stand for
// rows before its first, where these averages had seen nothing).
bool kept_from_the_first_row(Average a) noexcept {
  // Types 1, 3, 4 and 8 read no inputs again, so the length test this exempts them from could not
  // fail anyway; the exemption matters for type 6.
  return a.type == 1 || a.type == 3 || a.type == 4 || a.type == 6 || a.type == 8;
}

// The last `past` inputs of x, led by missing rows where x is shorter.
void append_past(Vec& state, Span x, std::size_t past) {
  // With past = 5 and three rows in x, the state gains two NaN and then the three rows: the newest
  // input is last whatever the length of x.
  const std::size_t have = std::min(past, x.size());
  state.insert(state.end(), past - have, kNaN);
  state.insert(state.end(), x.end() - static_cast<std::ptrdiff_t>(have), x.end());
}

// The inputs read again followed by the new ones.
Vec joined(Span past, Span fresh) {
  // The first new row lands at index past.size(), which is the start row the resume kernels are
  // given along with this buffer.
  Vec buf(past.size() + fresh.size());
  std::copy(past.begin(), past.end(), buf.begin());
  std::copy(fresh.begin(), fresh.end(), buf.begin() + static_cast<std::ptrdiff_t>(past.size()));
  return buf;
}

// ---- parts of a composite state ---------------------------------------------------

void put(Vec& out, Span part) {
  // The length goes in as a double in front of the part, so {7, 8} is stored as 2, 7, 8. An empty
  // part still takes its length slot.
  out.push_back(static_cast<double>(part.size()));
  out.insert(out.end(), part.begin(), part.end());
}

// Reads the parts back in order; none past the end or at a length that does
// not fit.
class Parts {
 public:
  // Keeps a view and copies nothing: the state passed in must outlive this reader and each span
  // that next() hands out.
  explicit Parts(Span s) : s_(s) {}
  std::optional<Span> next() {
    if (at_ >= s_.size()) return std::nullopt;
    const double len = s_[at_];
    // Written as a negation so that a NaN length is refused too. The subtraction cannot wrap,
    // since at_ is below the size here: with four floats and at_ = 0 a part may hold at most
    // three.
    if (!(len >= 0.0) || len > static_cast<double>(s_.size() - at_ - 1)) return std::nullopt;
    const auto n = static_cast<std::size_t>(len);
    const Span out = s_.subspan(at_ + 1, n);
    at_ += 1 + n;
    return out;
  }
  // The continuations ask this after their last part, so a state with floats left over is refused
  // rather than read in part.
  bool done() const noexcept { return at_ == s_.size(); }

 private:
  Span s_;
  // Index of the next length slot; it never passes the end, because next() checks the length
  // before moving on.
  std::size_t at_ = 0;
};

// The length of a state of parts of the given lengths; none when one is none.
std::optional<std::size_t> parts_layout(std::initializer_list<std::optional<std::size_t>> parts) {
  // Each part costs its own length plus one slot for that length. Two simple averages of periods
  // 12 and 26 take (13 + 1) + (27 + 1) = 42 floats. The sum saturates, so a huge period cannot
  // wrap round to a small layout.
  std::size_t n = 0;
  for (const auto& p : parts) {
    if (!p) return std::nullopt;
    n = sat_add(n, sat_add(*p, 1));
  }
  return n;
}

// Takes pointers because an initializer list would copy the vectors themselves. The first part
// that is none makes the whole state none, so a composite state is complete or absent.
std::optional<Vec> of_parts(std::initializer_list<const std::optional<Vec>*> parts) {
  Vec out;
  for (const auto* p : parts) {
    if (!*p) return std::nullopt;
    put(out, **p);
  }
  return out;
}

std::optional<Continued> values_of(Vec values, Vec state) {
  return Continued{core::Column::f64(std::move(values)), std::move(state)};
}

// A start past the end gives an empty span; subspan with such an offset would be undefined.
Span tail_of(Span x, std::size_t start) { return x.subspan(std::min(start, x.size())); }

// Rows start.. of the fast %K over whole inputs, from the kp - 1 rows before
// start on (the extremes are exact, so the rows equal the batch's).
std::optional<Vec> fastk_rows(Span h, Span l, Span c, std::size_t kp, std::size_t start) {
  // start + 1 < kp means the first window would begin before row 0. A start equal to the length
  // passes and yields no rows. The highs and lows may be longer than the closes, but not shorter,
  // as they are cut to the closes' length below.
  if (kp == 0 || start + 1 < kp || start > c.size() || h.size() < c.size() || l.size() < c.size())
    return std::nullopt;
  // With kp = 9, start = 100 and 103 rows, the pass begins at row 92 and covers 11 rows; dropping
  // the first 8, whose windows are cut off by the slice, leaves rows 100 to 102.
  const std::size_t from = start + 1 - kp;
  const Vec fk = ind::stochastic::stoch_fastk(h.subspan(from, c.size() - from), l.subspan(from, c.size() - from),
                                              c.subspan(from), kp);
  return Vec(fk.begin() + static_cast<std::ptrdiff_t>(kp - 1), fk.end());
}

Average avg(const CommandView& v, std::size_t period_at, std::size_t type_at) { return {u(v, period_at), u(v, type_at)}; }

// ---- the commands ---------------------------------------------------------------

// macdext: [fast][slow], and [signal] for the signal line and the histogram.
std::optional<Vec> macdext_state(Span x, const CommandView& v) {
  const Average fast = avg(v, 0, 1), slow = avg(v, 2, 3);
  const auto fs = average_state(x, fast), ss = average_state(x, slow);
  if (!v.sub) return of_parts({&fs, &ss});
  // Leaves before the two full averages below are run for a line whose state could not be stored
  // anyway.
  if (!fs || !ss) return std::nullopt;
  const Vec line = exec::stage::difference(exec::ma_typed(x, fast.period, fast.type),
                                           exec::ma_typed(x, slow.period, slow.type));
  // The signal's state is taken over the whole line, with the leading rows where the averages have
  // no value yet, so it must see the same series as the batch's signal does.
  const auto gs = average_state(line, avg(v, 4, 5));
  return of_parts({&fs, &ss, &gs});
}

// macdext's series and the state macdext_state derives, from one pass of
// each average.
compute::BatchState macdext_with_state(Span x, const CommandView& v) {
  const Average fast = avg(v, 0, 1), slow = avg(v, 2, 3);
  auto f = average_with_state(x, fast);
  auto s = average_with_state(x, slow);
  compute::BatchState r;
  // The line is formed whether or not the averages gave a state: the values are returned in either
  // case and only the state can be none.
  Vec line = exec::stage::difference(f.values, s.values);
  if (!v.sub) {
    r.state = of_parts({&f.state, &s.state});
    r.values = std::move(line);
    return r;
  }
  auto g = average_with_state(line, avg(v, 4, 5));
  if (f.state && s.state) r.state = of_parts({&f.state, &s.state, &g.state});
  // The line is still needed here for the histogram, which is the line minus its signal.
  r.values = is(v.sub, "signal") ? std::move(g.values) : exec::stage::difference(line, g.values);
  return r;
}

std::optional<Continued> macdext_continue(Span x, const CommandView& v, Span state, std::size_t start) {
  Parts parts(state);
  // The declarators are evaluated from left to right, so the parts come back in the order
  // macdext_state stored them: fast, slow, then the signal's further down.
  const auto fs = parts.next(), ss = parts.next();
  if (!fs || !ss) return std::nullopt;
  // The averages are given the new rows only; whatever they read before those rows is in their
  // parts.
  const Span fresh = tail_of(x, start);
  auto f = average_continue(*fs, fresh, avg(v, 0, 1));
  auto s = average_continue(*ss, fresh, avg(v, 2, 3));
  if (!f || !s) return std::nullopt;
  // Holds one value for each new row, and so serves as the new input of the signal's average
  // below.
  Vec line = exec::stage::difference(f->values, s->values);
  Vec next;
  put(next, f->state);
  put(next, s->state);
  if (!v.sub) {
    // Without a sub-command the state has two parts; a third means that it was stored for the
    // signal or the histogram, and it is refused.
    if (!parts.done()) return std::nullopt;
    return values_of(std::move(line), std::move(next));
  }
  const auto gs = parts.next();
  if (!gs || !parts.done()) return std::nullopt;
  auto g = average_continue(*gs, line, avg(v, 4, 5));
  if (!g) return std::nullopt;
  put(next, g->state);
  if (is(v.sub, "signal")) return values_of(std::move(g->values), std::move(next));
  return values_of(exec::stage::difference(line, g->values), std::move(next));
}

// stoch: [slow %K], and [slow %D] for the D line; stochf.d: [fast %D].
struct StochForm {
  std::size_t kp;
  Average first;
  // None when the line is the first average itself; otherwise this average runs over the first
  // one's output.
  std::optional<Average> second;
};

// Argument 0 is the window of the fast %K, and arguments 1 and 2 the average over it. Only the d
// line of stoch goes on to arguments 3 and 4.
std::optional<StochForm> stoch_form(const CommandView& v) {
  const bool d = is(v.sub, "d");
  if (v.name == "stochf") {
    if (!d) return std::nullopt;  // the fast %K reads a bounded window
    return StochForm{u(v, 0), avg(v, 1, 2), std::nullopt};
  }
  if (d) return StochForm{u(v, 0), avg(v, 1, 2), avg(v, 3, 4)};
  return StochForm{u(v, 0), avg(v, 1, 2), std::nullopt};
}

std::optional<Vec> stoch_state(Span h, Span l, Span c, const StochForm& s) {
  const Vec fastk = ind::stochastic::stoch_fastk(h, l, c, s.kp);
  const auto a = average_state(fastk, s.first);
  if (!s.second) return of_parts({&a});
  if (!a) return std::nullopt;
  // The second average's state comes from the full output of the first, which is computed again
  // here because average_state returns no values.
  const auto b = average_state(exec::ma_typed(fastk, s.first.period, s.first.type), *s.second);
  return of_parts({&a, &b});
}

// The stochastic's line and the state stoch_state derives, from one pass of
// each average. The batch's default-argument fast paths are this same
// composition, so their values are these too.
compute::BatchState stoch_with_state(Span h, Span l, Span c, const StochForm& s) {
  const Vec fastk = ind::stochastic::stoch_fastk(h, l, c, s.kp);
  auto a = average_with_state(fastk, s.first);
  compute::BatchState r;
  if (!s.second) {
    r.state = of_parts({&a.state});
    r.values = std::move(a.values);
    return r;
  }
  // The first average's values are the second's input, so they are passed on before its state is
  // stored; a missing state in either leaves the values intact.
  auto b = average_with_state(a.values, *s.second);
  if (a.state) r.state = of_parts({&a.state, &b.state});
  r.values = std::move(b.values);
  return r;
}

std::optional<Continued> stoch_continue(Span h, Span l, Span c, const StochForm& s, Span state, std::size_t start) {
  Parts parts(state);
  const auto as = parts.next();
  if (!as) return std::nullopt;
  // The fast %K has no part in the state. Its new rows are formed again from the price rows before
  // start, so the caller must supply those rows as well as the new ones.
  const auto fastk = fastk_rows(h, l, c, s.kp, start);
  if (!fastk) return std::nullopt;
  auto a = average_continue(*as, *fastk, s.first);
  if (!a) return std::nullopt;
  Vec next;
  put(next, a->state);
  if (!s.second) {
    if (!parts.done()) return std::nullopt;
    return values_of(std::move(a->values), std::move(next));
  }
  const auto bs = parts.next();
  if (!bs || !parts.done()) return std::nullopt;
  auto b = average_continue(*bs, a->values, *s.second);
  if (!b) return std::nullopt;
  put(next, b->state);
  return values_of(std::move(b->values), std::move(next));
}

// stochrsi.d: [the %K's state: RSI averages and its window][%D].
std::optional<Vec> stochrsi_d_state(Span x, const CommandView& v) {
  const auto k = ind::oscillators::stochrsi_final_state(x, u(v, 0), u(v, 1), false, 0);
  if (!k) return std::nullopt;
  // The %D part is the state of an average over the whole %K series, computed apart from the %K
  // state above.
  const auto d = average_state(ind::stochastic::stochrsi_fastk(x, u(v, 0), u(v, 1)), avg(v, 2, 3));
  return of_parts({&k, &d});
}

std::optional<Continued> stochrsi_d_continue(Span x, const CommandView& v, Span state, std::size_t start) {
  Parts parts(state);
  const auto ks = parts.next(), ds = parts.next();
  if (!ks || !ds || !parts.done()) return std::nullopt;
  // Unlike the averages, this takes the whole input and the start row, and its own copy of the
  // state. Its values are the new rows of %K, which then feed the %D average.
  const auto k = ind::oscillators::stochrsi_resume(x, u(v, 0), u(v, 1), false, 0, start, Vec(ks->begin(), ks->end()));
  if (!k) return std::nullopt;
  auto d = average_continue(*ds, k->values, avg(v, 2, 3));
  if (!d) return std::nullopt;
  Vec next;
  put(next, k->state);
  put(next, d->state);
  return values_of(std::move(d->values), std::move(next));
}

// mavp: one part per period of its range, each the average the batch runs
// for that period (from its own first row).
constexpr std::size_t kMavpStateCap = std::size_t{1} << 16;

// The row at which a period's average begins so that its first value falls on row `start`. If
// start is 29 and the period's lookback 9, it begins at row 20. The minimum keeps the unsigned
// subtraction from wrapping: a lookback above start gives row 0.
std::uint64_t mavp_offset(std::uint64_t start, std::uint64_t period, std::uint64_t type) {
  return start - std::min<std::uint64_t>(start, lookback::ma_lookback(period, type));
}

std::optional<std::size_t> mavp_layout(const CommandView& v) {
  const std::uint64_t lo = u(v, 0), hi = u(v, 1), type = u(v, 2);
  // At most 512 periods, since each adds a part and an average to run. The order test comes first,
  // so hi - lo cannot wrap.
  if (lo > hi || hi - lo >= 512) return std::nullopt;
  std::size_t n = 0;
  for (std::uint64_t q = lo; q <= hi; ++q) {
    const auto p = average_layout({q, type});
    if (!p) return std::nullopt;
    // For type 0 and periods 2 to 4 the averages take 3, 4 and 5 floats and three length slots, 15
    // in all. One period without a layout, such as 0, leaves the command without a state.
    n = sat_add(n, sat_add(*p, 1));
  }
  if (n > kMavpStateCap) return std::nullopt;
  return n;
}

std::optional<Vec> mavp_state(Span x, const CommandView& v) {
  const std::uint64_t lo = u(v, 0), hi = u(v, 1), type = u(v, 2);
  const std::uint64_t first = lookback::ma_lookback(hi, type);
  // Without a row at which the longest period has a value there is nothing to continue. The test
  // also keeps every subspan below within x, as no offset exceeds `first`.
  if (first >= x.size()) return std::nullopt;
  Vec out;
  for (std::uint64_t q = lo; q <= hi; ++q) {
    // Each period must start from its own offset, as in mavp_with_state; started from row 0, an
    // average that depends on its first row would keep another state.
    const auto st = average_state(x.subspan(mavp_offset(first, q, type)), {q, type});
    if (!st) return std::nullopt;
    put(out, *st);
  }
  return out;
}

// mavp's series and the state mavp_state derives: every period's average
// once (the batch computes those its bars ask for), each with its state.
compute::BatchState mavp_with_state(Span x, Span periods, const CommandView& v) {
  const std::uint64_t lo = u(v, 0), hi = u(v, 1), type = u(v, 2);
  const std::size_t n = x.size();
  compute::BatchState r{Vec(n, std::numeric_limits<double>::quiet_NaN()), std::nullopt};
  const std::uint64_t first = lookback::ma_lookback(hi, type);
  if (first >= n) return r;
  std::vector<Vec> values;
  Vec state;
  bool derived = true;
  // The averages are stored in order of period, so the one for q is at index q - lo. The loop goes
  // on after a missing state, because the values of all periods may still be asked for.
  for (std::uint64_t q = lo; q <= hi; ++q) {
    auto a = average_with_state(x.subspan(mavp_offset(first, q, type)), {q, type});
    if (a.state) put(state, *a.state);
    else derived = false;
    values.push_back(std::move(a.values));
  }
  for (std::size_t i = first; i < n; ++i) {
    // With lo = 5 and hi = 30, a bar asking for 9.7 reads period 9 at index 4, one asking for 40
    // reads period 30 at index 25, and NaN reads period 5 at index 0. Row i of the frame is row i
    // less the offset in that period's series.
    const std::uint64_t q = exec::stage::bar_period(periods[i], lo, hi);
    r.values[i] = values[q - lo][i - mavp_offset(first, q, type)];
  }
  if (derived) r.state = std::move(state);
  return r;
}

std::optional<Continued> mavp_continue(Span x, Span periods, const CommandView& v, Span state, std::size_t start) {
  const std::uint64_t lo = u(v, 0), hi = u(v, 1), type = u(v, 2);
  // Each new bar looks up its own period by frame row, so the periods must reach as far as the
  // input.
  if (periods.size() < x.size()) return std::nullopt;
  const Span fresh = tail_of(x, start);
  Parts parts(state);
  std::vector<Vec> values;
  Vec next;
  // Every period of the range is carried over the new rows, even one that no new bar asks for: a
  // later bar may, and its state must then be up to date.
  for (std::uint64_t q = lo; q <= hi; ++q) {
    const auto st = parts.next();
    if (!st) return std::nullopt;
    auto r = average_continue(*st, fresh, {q, type});
    if (!r) return std::nullopt;
    put(next, r->state);
    values.push_back(std::move(r->values));
  }
  if (!parts.done()) return std::nullopt;
  Vec out(fresh.size());
  // The averages hold the new rows alone and are indexed by i, while the periods cover the whole
  // frame and are indexed by start + i. No offsets are needed, since each average goes on from its
  // state.
  for (std::size_t i = 0; i < fresh.size(); ++i)
    out[i] = values[exec::stage::bar_period(periods[start + i], lo, hi) - lo][i];
  return values_of(std::move(out), std::move(next));
}

}  // namespace

// ---- a typed average over a series -------------------------------------------------

std::optional<std::size_t> average_layout(Average a) noexcept {
  const auto p = average_parts(a);
  if (!p) return std::nullopt;
  // The length that average_continue and average_step demand exactly: the average's own floats,
  // then the inputs it reads again.
  return sat_add(p->own, p->past);
}

// Asks the type's kernel for its own state and then appends the raw inputs. Callers get none, not
// a partial state, when the type is unknown, the kernel has none or the series is too short.
std::optional<Vec> average_state(Span x, Average a) {
  const auto parts = average_parts(a);
  if (!parts) return std::nullopt;
  const std::size_t p = a.period;
  std::optional<Vec> own;
  switch (a.type) {
    case 0:
      if (const auto s = kern::sma_final_phase(x, p)) own = Vec{*s};
      break;
    case 1: own = ind::ma::ema_with_state(x, p).state; break;
    case 2: own = ind::ma::wma_final_state(x, p); break;
    case 3: own = ind::cascade::dema_final_state(x, p); break;
    case 4: own = ind::cascade::tema_final_state(x, p); break;
    case 5: own = ind::cascade::trima_final_state(x, p); break;
    case 6: own = ind::kama::kama_final_state(x, p); break;
    case 7: own = exec::mesa_final_state(x); break;
    case 8: own = ind::cascade::t3_final_state(x, p); break;
    default: break;
  }
  // A state of another length than the table's would shift the inputs stored after it. A simple
  // average of period 5 over three rows is refused here, while type 6 with the same numbers is
  // kept and its inputs are led by two NaN.
  if (!own || own->size() != parts->own || (x.size() < parts->past && !kept_from_the_first_row(a)))
    return std::nullopt;
  append_past(*own, x, parts->past);
  return own;
}

AverageRun average_with_state(Span x, Average a) {
  // The values are handed back even where no state can be kept, so a caller can use the series and
  // check the state apart.
  compute::BatchState r = exec::ma_typed_with_state(x, a.period, a.type);
  AverageRun out{std::move(r.values), std::nullopt};
  const auto parts = average_parts(a);
  if (!parts || !r.state || r.state->size() != parts->own ||
      (x.size() < parts->past && !kept_from_the_first_row(a)))
    return out;
  out.state = std::move(r.state);
  append_past(*out.state, x, parts->past);
  return out;
}

// Cuts the state into the average's own floats and the saved inputs, resumes the type's kernel
// over the new rows and puts the new state together in the same layout, so the result can be
// passed straight back in with the rows that follow.
std::optional<ResumeResult> average_continue(Span state, Span fresh, Average a) {
  const auto parts = average_parts(a);
  if (!parts || state.size() != parts->own + parts->past) return std::nullopt;
  const std::size_t p = a.period;
  const Vec own(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(parts->own));
  const Span past = state.subspan(parts->own);
  std::optional<ResumeResult> r;
  switch (a.type) {
    case 0: {
      const Vec buf = joined(past, fresh);
      // The p saved inputs fill rows 0 to p - 1 of the buffer, so the first new row is row p. The
      // single own float is the block phase of the window sums.
      r = kern::sma_resume(buf, p, p, own[0]);
      break;
    }
    // Nothing is read again for this type, so the new rows are the whole input and start at row 0;
    // types 3, 4 and 8 work the same way.
    case 1: r = ind::ma::ema_continue(fresh, p, 0, own); break;
    case 2: {
      const Vec buf = joined(past, fresh);
      r = ind::ma::wma_resume(buf, p, p, own);
      break;
    }
    case 3: r = ind::cascade::dema_resume(fresh, p, 0, own); break;
    case 4: r = ind::cascade::tema_resume(fresh, p, 0, own); break;
    case 5: {
      const Vec buf = joined(past, fresh);
      r = ind::cascade::trima_resume(buf, p, parts->past, own);
      break;
    }
    case 6: {
      const Vec buf = joined(past, fresh);
      r = ind::kama::kama_resume(buf, p, parts->past, own);
      break;
    }
    case 7: {
      // Its detrender reads the nine inputs before the row.
      const Vec buf = joined(past, fresh);
      r = exec::mesa_resume(buf, parts->past, own);
      break;
    }
    // The 0.7 must be the same here and in average_step, or the two ways of advancing one state
    // would part.
    case 8: r = ind::cascade::t3_resume(fresh, p, 0.7, 0, own); break;
    default: return std::nullopt;
  }
  // One value for each new row and an own state of the table's length: callers pair the values
  // with rows by index, and the inputs appended below must begin right after the own floats.
  if (!r || r->values.size() != fresh.size() || r->state.size() != parts->own) return std::nullopt;
  if (parts->past > 0) {
    // The last inputs, from the saved ones where fewer new rows came.
    const Vec buf = joined(past, fresh);
    // With five saved inputs and two new rows, the last three saved and the two new ones are kept.
    // The buffer holds at least the saved inputs, so the iterator stays inside it.
    r->state.insert(r->state.end(), buf.end() - static_cast<std::ptrdiff_t>(parts->past), buf.end());
  }
  return r;
}

// Advances a state by one row in place and returns that row's value, for any type average_parts
// knows. The state must have the full layout, own floats first.
std::optional<double> average_step(std::span<double> state, double x, Average a) {
  const auto parts = average_parts(a);
  if (!parts || state.size() != parts->own + parts->past) return std::nullopt;
  switch (a.type) {
    case 0: {
      // The window of the inputs read again and the new one, its sum formed
      // as the batch forms it from the block phase the state keeps.
      const std::size_t p = a.period;
      std::size_t phase = 0;
      if (!compute::blocks::read_phase(state[0], p, phase)) return std::nullopt;
      const std::span<double> past = state.subspan(1);
      // Rows 0 to p - 1 are the saved inputs and row p is the new one. The lambda reads the state
      // itself, so the value must be formed before the inputs are shifted below.
      const auto row = [&](std::size_t r) { return r < p ? past[r] : x; };
      const double v = compute::blocks::window_at<false>(row, p, p, phase).s1 / kern::period_f64(p);
      // The phase runs from 0 to p - 1 and then starts over: with p = 5, a phase of 4 is followed
      // by 0.
      state[0] = static_cast<double>(phase + 1 == p ? 0 : phase + 1);
      // Drops the oldest input by moving the rest one place down, then puts the new one last.
      // Copying forward suits this overlap, as the target lies before the source.
      std::copy(past.begin() + 1, past.end(), past.begin());
      past[p - 1] = x;
      return v;
    }
    case 1: return ind::ma::ema_step_in_place(Span(&x, 1), a.period, 0, state);
    case 3: return ind::cascade::dema_step_in_place(Span(&x, 1), a.period, 0, state);
    case 4: return ind::cascade::tema_step_in_place(Span(&x, 1), a.period, 0, state);
    case 8: return ind::cascade::t3_step_in_place(Span(&x, 1), a.period, 0.7, 0, state);
    default: {
      // The other types through their continuation over the one row.
      auto r = average_continue(state, Span(&x, 1), a);
      // The state is overwritten only after the result has passed these checks, so on this path a
      // failed step leaves it as it was.
      if (!r || r->values.size() != 1 || r->state.size() != state.size()) return std::nullopt;
      std::copy(r->state.begin(), r->state.end(), state.begin());
      return r->values[0];
    }
  }
}

// ---- the commands' layouts, states and continuations ---------------------------------

bool is_composite(std::string_view name) noexcept {
  // stochrsi is not in this list, although composite_layout and the functions after it accept its
  // d line.
  for (std::string_view c : {"macdext", "stoch", "stochf", "mavp", "kcw", "crsi", "stoch_momentum"})
    if (name == c) return true;
  return false;
}

// The gate for the functions below: each of them gives none where this does, and
// continue_composite also demands exactly this many floats. Names and sub-commands without a
// composite state end as none.
std::optional<std::size_t> composite_layout(const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  switch (*id) {
    case command_id("macdext"): {
      const auto f = average_layout(avg(v, 0, 1)), s = average_layout(avg(v, 2, 3));
      if (!v.sub) return parts_layout({f, s});
      if (!is(v.sub, "signal") && !is(v.sub, "histogram")) return std::nullopt;
      return parts_layout({f, s, average_layout(avg(v, 4, 5))});
    }
    case command_id("stoch"):
    case command_id("stochf"): {
      const auto s = stoch_form(v);
      if (!s) return std::nullopt;
      if (!s->second) return parts_layout({average_layout(s->first)});
      return parts_layout({average_layout(s->first), average_layout(*s->second)});
    }
    case command_id("stochrsi"): {
      if (!is(v.sub, "d")) return std::nullopt;
      // The window part is its length less one, on top of two floats: a window of 14 gives 2 + 13
      // = 15. Raising a zero to 1 first keeps the subtraction from wrapping.
      const std::size_t k = sat_add(2, std::max<std::uint64_t>(u(v, 1), 1) - 1);
      return parts_layout({k, average_layout(avg(v, 2, 3))});
    }
    case command_id("mavp"): return mavp_layout(v);
    case command_id("kcw"): return 2;
    case command_id("crsi"): return 5;
    case command_id("stoch_momentum"): {
      // The line's four floats, then the signal's exponential average.
      if (!v.sub) return 4;
      const auto signal = average_layout(Average{u(v, 2), 1});
      if (!signal) return std::nullopt;
      // No length slots here: the line's part is four floats whatever the arguments, so the
      // signal's part is found at offset 4.
      return sat_add(4, *signal);
    }
    default: return std::nullopt;
  }
}

// Computes the command's values and its state together. None means that the command has no such
// form; a result whose state is none still carries the values.
std::optional<compute::BatchState> composite_with_state(const core::DataFrame& frame, const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id || !composite_layout(v)) return std::nullopt;
  if (*id == command_id("macdext")) {
    auto [x] = read(frame, v, C);
    return macdext_with_state(x, v);
  }
  if (*id == command_id("stoch_momentum")) {
    auto [h, l, c] = read(frame, v, HLC);
    compute::BatchState line = ind::group_b::stoch_momentum_with_state(h, l, c, u(v, 0), u(v, 1));
    if (!v.sub) return line;
    // The signal: an exponential average of the line, its state after the line's.
    auto signal = average_with_state(line.values, Average{u(v, 2), 1});
    compute::BatchState r{std::move(signal.values), std::nullopt};
    if (line.state && signal.state) {
      // The line's state must come first and the signal's directly after it, which is how
      // continue_composite cuts them apart.
      r.state = std::move(line.state);
      r.state->insert(r.state->end(), signal.state->begin(), signal.state->end());
    }
    return r;
  }
  if (*id == command_id("mavp")) {
    const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
    const exec::Series periods = exec::series_f64_required(frame, v.inputs);
    if (periods.size() < x.size()) return std::nullopt;
    return mavp_with_state(x, periods, v);
  }
  if (*id == command_id("crsi")) {
    auto [x] = read(frame, v, C);
    return ind::group_a::crsi_with_state(x, u(v, 0), u(v, 1), u(v, 2));
  }
  if (*id == command_id("kcw")) {
    auto [h, l, c] = read(frame, v, HLC);
    // The kernel takes the close first, unlike the order in which the inputs are read.
    return ind::group_b::kcw_with_state(c, h, l, f(v, 2), u(v, 0), u(v, 1));
  }
  if (*id == command_id("stochrsi")) {
    // %D: the average of %K (the default-argument fast path is the same).
    auto [x] = read(frame, v, C);
    compute::BatchState k = ind::oscillators::stochrsi_k_with_state(x, u(v, 0), u(v, 1));
    auto d = average_with_state(k.values, avg(v, 2, 3));
    compute::BatchState r;
    if (k.state) r.state = of_parts({&k.state, &d.state});
    r.values = std::move(d.values);
    return r;
  }
  if (*id == command_id("stoch") || *id == command_id("stochf")) {
    const auto form = stoch_form(v);
    if (!form) return std::nullopt;
    auto [h, l, c] = read(frame, v, HLC);
    return stoch_with_state(h, l, c, *form);
  }
  return std::nullopt;
}

// Gives the state alone, in the layout composite_with_state gives it. The layout test at the top
// also ensures that stoch_form has a value when it is dereferenced below.
std::optional<Vec> derive_composite(const core::DataFrame& frame, const CommandView& v) {
  const auto id = spec::command_index(v.name);
  if (!id || !composite_layout(v)) return std::nullopt;
  switch (*id) {
    case command_id("macdext"): {
      auto [x] = read(frame, v, C);
      return macdext_state(x, v);
    }
    case command_id("stoch"):
    case command_id("stochf"): {
      auto [h, l, c] = read(frame, v, HLC);
      return stoch_state(h, l, c, *stoch_form(v));
    }
    case command_id("stochrsi"): {
      auto [x] = read(frame, v, C);
      return stochrsi_d_state(x, v);
    }
    case command_id("mavp"): {
      const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
      // The column of periods is not read: the state covers every period of the range, so it does
      // not depend on which ones the bars ask for.
      return mavp_state(x, v);
    }
    case command_id("kcw"): {
      auto [h, l, c] = read(frame, v, HLC);
      // Argument 2, which the continuation passes to its kernel, is not needed here: the state
      // does not depend on it.
      return ind::group_b::kcw_final_state(c, h, l, u(v, 0), u(v, 1));
    }
    case command_id("crsi"): {
      auto [x] = read(frame, v, C);
      return ind::group_a::crsi_final_state(x, u(v, 0), u(v, 1), u(v, 2));
    }
    case command_id("stoch_momentum"): {
      auto [h, l, c] = read(frame, v, HLC);
      auto own = ind::group_b::stoch_momentum_final_state(h, l, c, u(v, 0), u(v, 1));
      if (!own || !v.sub) return own;
      const auto signal =
          average_state(ind::group_b::stoch_momentum(h, l, c, u(v, 0), u(v, 1)), Average{u(v, 2), 1});
      if (!signal) return std::nullopt;
      own->insert(own->end(), signal->begin(), signal->end());
      return own;
    }
    default: return std::nullopt;
  }
}

std::optional<Continued> continue_composite(const core::DataFrame& frame, const CommandView& v, Span state,
                                            std::size_t start) {
  const auto id = spec::command_index(v.name);
  if (!id) return std::nullopt;
  const auto need = composite_layout(v);
  // The state describes the row before start, so a start of 0 has nothing to continue from. The
  // exact length test lets the branches below cut the state without checking again.
  if (!need || state.size() != *need || start == 0) return std::nullopt;
  // A start equal to the length is allowed and gives no new rows; one beyond it would leave a gap
  // between the state and the input.
  const auto guard = [&](std::size_t len) { return start <= len; };
  switch (*id) {
    case command_id("macdext"): {
      auto [x] = read(frame, v, C);
      if (!guard(x.size())) return std::nullopt;
      return macdext_continue(x, v, state, start);
    }
    case command_id("stoch"):
    case command_id("stochf"): {
      auto [h, l, c] = read(frame, v, HLC);
      if (!guard(c.size())) return std::nullopt;
      return stoch_continue(h, l, c, *stoch_form(v), state, start);
    }
    case command_id("stochrsi"): {
      auto [x] = read(frame, v, C);
      if (!guard(x.size())) return std::nullopt;
      return stochrsi_d_continue(x, v, state, start);
    }
    case command_id("mavp"): {
      const exec::Series x = exec::series_f64(frame, v.inputs, 0, "close");
      const exec::Series p = exec::series_f64_required(frame, v.inputs);
      if (!guard(x.size())) return std::nullopt;
      return mavp_continue(x, p, v, state, start);
    }
    case command_id("kcw"): {
      auto [h, l, c] = read(frame, v, HLC);
      auto r = ind::group_b::kcw_resume(c, h, l, f(v, 2), u(v, 0), u(v, 1), start, Vec(state.begin(), state.end()));
      if (!r) return std::nullopt;
      return values_of(std::move(r->values), std::move(r->state));
    }
    case command_id("crsi"): {
      auto [x] = read(frame, v, C);
      auto r = ind::group_a::crsi_resume(x, u(v, 0), u(v, 1), u(v, 2), start, Vec(state.begin(), state.end()));
      if (!r) return std::nullopt;
      return values_of(std::move(r->values), std::move(r->state));
    }
    case command_id("stoch_momentum"): {
      auto [h, l, c] = read(frame, v, HLC);
      // The first four floats belong to the line; with a sub-command the rest belong to the
      // signal's average.
      auto r = ind::group_b::stoch_momentum_resume(h, l, c, u(v, 0), u(v, 1), start, Vec(state.begin(), state.begin() + 4));
      if (!r) return std::nullopt;
      if (!v.sub) return values_of(std::move(r->values), std::move(r->state));
      // The signal goes on over the line's new values, so the line must be resumed first. Its
      // state is then appended to the line's, which restores the layout that came in.
      auto g = average_continue(state.subspan(4), r->values, Average{u(v, 2), 1});
      if (!g) return std::nullopt;
      r->state.insert(r->state.end(), g->state.begin(), g->state.end());
      return values_of(std::move(g->values), std::move(r->state));
    }
    default: return std::nullopt;
  }
}

}  // namespace pelmo::directive::exec_resume
