#include "compute/indicators/regression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "compute/indicators/detail.h"
#include "compute/indicators/saved.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"
#include "compute/window_stand.h"
#include "core/rescale.h"

namespace pelmo::compute::indicators::statistic {
namespace {

// The walks and the loops that finish runs of rows: on x86-64 an AVX2 copy
// is chosen at load time where the processor has it (the lanes of a walk
// four wide; division and square root round alike in every width).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__)
#define PELMO_REGRESSION_LANES __attribute__((target_clones("avx2", "default")))
#else
#define PELMO_REGRESSION_LANES
#endif

// Vectors of lanes live within the walks, which are always inlined: no
// function boundary passes one, so the note that their calling convention
// depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace k = kernels;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;

// f of each lane of v (of v itself for a double).
template <class T, class F>
PELMO_ROW_INLINE T each_lane(const T& v, F&& f) {
  if constexpr (std::is_same_v<T, double>) {
    return f(v);
  } else {
    return T{f(v[0]), f(v[1]), f(v[2]), f(v[3])};
  }
}

// ---- degenerate windows ---------------------------------------------------------

// A spread p * sum(d^2) - (sum d)^2 of a window's deviations d is flat when
// it is within the rounding of the sums it is formed from: at most
// `flat_share(p)` of p * sum(d^2). A flat window's deviations from one of its
// own values are all 0, so its spread is exactly 0; a window that moves, at
// any unit of its values, keeps a spread far above the share.
PELMO_ROW_INLINE double flat_share(std::size_t p) { return 32.0 * static_cast<double>(p) * 0x1p-52; }

// A window either of whose series is flat has no defined correlation: it
// reads as 0. vx and vy are the spreads over p (sum(d^2) - (sum d)^2 / p),
// sx2 and sy2 the sums of the squared deviations. A window holding a missing
// value is never flat, though the other series be: it stays NaN, and so
// shows the missing value that ends the series at the row it enters.
template <class T>
PELMO_ROW_INLINE auto flat_pair(const T& vx, const T& vy, const T& sx2, const T& sy2, double share) {
  return ((vx <= share * sx2) | (vy <= share * sy2)) & (vx == vx) & (vy == vy);
}

// Returns of the first series without spread: no slope, read as 0. `den` is
// n * sum(d^2) - (sum d)^2, `sq` is n * sum(d^2) and `num` the co-spread,
// missing where the window holds a missing return of either series.
template <class T>
PELMO_ROW_INLINE auto flat_returns(const T& den, const T& sq, const T& num, double share) {
  return (den <= share * sq) & (num == num);
}

// A price too close to zero to take a return from: at most 1e-10 of the
// price after it (a zero price among them), in each lane. The return is
// then 0.
template <class T>
PELMO_ROW_INLINE auto near_zero_price(const T& base, const T& now) {
  return blocks::lanes::magnitude(base) <= 1e-10 * blocks::lanes::magnitude(now);
}

// The root of the product of two spreads vx * vy = g: the root of g, except
// where g has left the normal doubles (the product overflows for prices far
// above 1 and underflows far below it, where the correlation itself is an
// ordinary number): there the product of their roots.
template <class T>
PELMO_ROW_INLINE T root_of_product(const T& g, const T& vx, const T& vy) {
  constexpr double kLeast = 0x1p-1022, kMost = std::numeric_limits<double>::max();
  T root = each_lane(g, [](double v) { return std::sqrt(v); });
  const auto off = (g < kLeast) | (g > kMost);
  if constexpr (std::is_same_v<T, double>) {
    if (off) root = std::sqrt(vx) * std::sqrt(vy);
  } else if (off[0] | off[1] | off[2] | off[3]) {
    // Every lane's, then picked: lanes off by turns (a column of zeros, or
    // one that moves by steps past the squares' reach) would each take a
    // branch of their own.
    const T alt = each_lane(vx, [](double v) { return std::sqrt(v); }) *
                  each_lane(vy, [](double v) { return std::sqrt(v); });
    root = off ? alt : root;
  }
  return root;
}

// ---- shared pieces ------------------------------------------------------------------

// Sum of t^2 for t = 0..p-1, exact: the 64-bit product overflows for
// windows beyond about two million rows, 128 bits do not.
double sum_of_squares(std::size_t p) {
  const unsigned __int128 q = p;
  return static_cast<double>((q - 1) * q * (2 * q - 1) / 6);
}

// The first row in [from, to) where any of the columns is missing (to when
// none): counted a run at a time, several lanes wide, then looked for in the
// run that holds one.
template <std::size_t N>
std::size_t first_missing_of(const std::array<const double*, N>& cols, std::size_t from, std::size_t to) {
  constexpr std::size_t kRun = 1024;
  std::size_t k = from;
  for (; k < to; k += kRun) {
    const std::size_t m = std::min(kRun, to - k);
    std::size_t missing = 0;
    for (const double* c : cols) missing += blocks::count_missing(c + k, m);
    if (missing != 0) break;
  }
  for (; k < to; ++k)
    for (const double* c : cols)
      if (std::isnan(c[k])) return k;
  return to;
}

// The first missing row at or after `from` (the length when none).
std::size_t first_missing(std::span<const double> values, std::size_t from) {
  return first_missing_of<1>({values.data()}, from, values.size());
}

// ---- statistics whose series a missing value ends -------------------------------
//
// Their windows are walked a chunk of rows at a time (chunks end at block
// boundaries; a chunk's walk starts at the phase of its first row, so it
// forms the same sums as one walk over all rows would). A window that holds
// a missing value has a missing value; only where one shows are the rows
// searched for it. A source gives
//   rows(from, to, phase, out): the windows ending at rows [from, to), the
//     first in block position `phase`, to out[0 ..), and how many of them
//     are missing;
//   first_missing(check, hi): the first missing row in [check, hi) (hi when
//     none); rows(lo, hi, ...) was the last call, and check >= lo - p + 1.

// Rows of a chunk: a whole number of blocks, enough that the rows a walk
// reads again at its start and walks one block at a time (fewer than 6p)
// cost little.
std::size_t chunk_rows(std::size_t p) {
  constexpr std::size_t kRows = 8192;
  const std::size_t want = p > kRows / 64 ? (p > std::numeric_limits<std::size_t>::max() / 128 ? p : 64 * p) : kRows;
  return want / p * p;
}

// The windows ending at rows [from, to), the first at block position
// `phase`, to out[0 ..), rows from `check` on checked for a missing value;
// stops at the first missing row and returns it (to when none).
template <class Source>
std::size_t walk_to_missing(Source& src, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
                            std::size_t check, double* out) {
  const std::size_t chunk = chunk_rows(p);
  for (std::size_t lo = from, ph = phase; lo < to; ph = 0) {
    const std::size_t hi = lo + std::min(chunk - ph, to - lo);
    if (src.rows(lo, hi, ph, out + (lo - from)) != 0) {
      const std::size_t k = src.first_missing(check, hi);
      if (k < hi) return k;
    }
    check = lo = hi;
  }
  return to;
}

// Such a statistic over its rows: its period p, the row of its first
// value, and the rows at the front that hold no value a missing input
// could reach (beta's first row has no return).
struct Ended {
  std::size_t p;
  std::size_t first;
  std::size_t lead;
  // The block position of row 0: blocks start lead rows after it.
  std::size_t phase0() const { return (p - lead % p) % p; }
};

// Its state: [the phase of the next row within the windows' blocks, or NaN
// once a missing value has ended the series; the rows seen, up to the row
// of the first value]. Read back with the rows a continuation from `start`
// reads before it; false for one that does not fit (an ended series keeps
// [NaN, 0]).
struct EndedState {
  bool ended = false;
  std::size_t phase = 0;
  std::size_t seen = 0;
};
bool ended_read(std::span<const double> state, const Ended& e, std::size_t start, EndedState& out) {
  if (e.p == 0 || state.size() != kLineStateLen) return false;
  if (std::isnan(state[0])) {
    out.ended = true;
    return state[1] == 0.0;
  }
  if (!blocks::read_phase(state[0], e.p, out.phase) || !saved::read_count(state[1], e.first, out.seen)) return false;
  // Until the first value the phase follows from the rows seen.
  if (out.seen < e.first && out.phase != (e.phase0() + out.seen) % e.p) return false;
  return start >= out.seen;
}

core::RowVec<double> ended_state(const EndedState& s) {
  if (s.ended) return core::RowVec<double>{kNaN, 0.0};
  return core::RowVec<double>{static_cast<double>(s.phase), static_cast<double>(s.seen)};
}

// Rows start.. of such a statistic from its state, and the state after the
// last row: rows before its first value are NaN (a missing value among them
// ends the series all the same), then the windows from the phase the state
// keeps, walked until a missing value ends the series. Start 0 from the
// initial state is the batch. `src` also gives first_missing_row(from, to):
// the first row in [from, to) whose value a missing input reaches, to when
// none (read straight from the inputs).
template <class Source>
ResumeResult ended_run(Source& src, std::size_t len, const Ended& e, std::size_t start, EndedState s) {
  core::RowVec<double> out(len - start);
  if (s.ended) {
    std::fill(out.begin(), out.end(), kNaN);
    return {std::move(out), ended_state(s)};
  }
  const std::size_t p = e.p;
  const std::size_t first = start + std::min(e.first - s.seen, len - start);
  std::fill_n(out.data(), first - start, kNaN);
  // The rows a missing value is looked for from: those before start were.
  const std::size_t check = std::min(start + (s.seen < e.lead ? e.lead - s.seen : 0), len);
  const std::size_t end =
      first == len ? src.first_missing_row(check, len)
                   : walk_to_missing(src, p, first, len, (s.phase + (first - start)) % p, check,
                                     out.data() + (first - start));
  if (end < len) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(std::max(end, first) - start), out.end(), kNaN);
    return {std::move(out), ended_state(EndedState{true, 0, 0})};
  }
  s.phase = (s.phase + (len - start) % p) % p;
  s.seen += first - start;
  return {std::move(out), ended_state(s)};
}

// The batch and its state: the run from the state before any row.
template <class Source>
BatchState ended_batch(Source&& src, std::size_t len, const Ended& e) {
  if (e.p == 0) return {core::RowVec<double>(len, kNaN), core::RowVec<double>{0.0, 0.0}};
  return saved::as_batch(ended_run(src, len, e, 0, EndedState{false, e.phase0(), 0}));
}

// The continuation over rows start..; none unless the state can be read.
template <class Source>
std::optional<ResumeResult> ended_resume(Source&& src, std::size_t len, const Ended& e, std::size_t start,
                                         std::span<const double> state) {
  EndedState s;
  if (start > len || !ended_read(state, e, start, s)) return std::nullopt;
  return ended_run(src, len, e, start, s);
}

// ---- the least-squares line -------------------------------------------------------

// The constants of a line over p rows at positions t = 0 .. p-1: n, the sum
// of t and n * (sum of t^2) - (sum of t)^2.
struct LineConstants {
  double n, sum_t, spread;
  explicit LineConstants(std::size_t p)
      : n(static_cast<double>(p)), sum_t(n * (n - 1.0) * 0.5), spread(n * sum_of_squares(p) - sum_t * sum_t) {}
};

// Each series of the line of one window from the sums of its values'
// deviations from the shift (s) and of those weighted by position (m), the
// one definition the batch and the continuation share. The slope's
// numerator n m - (sum of t) s is the positions' co-spread with the
// deviations: no level enters it. A level is the shift plus a value formed
// among the deviations (`base`: the intercept's deviation from the shift),
// so that it moves with the prices by exactly their shift.
template <LineOutput V, class T>
PELMO_ROW_INLINE T line_output(const LineConstants& c, const T& shift, const T& s, const T& m) {
  const T slope = (c.n * m - c.sum_t * s) / c.spread;
  if constexpr (V == LineOutput::Slope) return slope;
  if constexpr (V == LineOutput::Angle) {
    return each_lane(slope, [](double v) { return std::atan(v); }) * 57.29577951308232;
  }
  const T base = (s - c.sum_t * slope) / c.n;
  if constexpr (V == LineOutput::Intercept) return shift + base;
  if constexpr (V == LineOutput::Value) return shift + ((c.n - 1.0) * slope + base);
  if constexpr (V == LineOutput::Forecast) return shift + (c.n * slope + base);
}

template <LineOutput V>
PELMO_ROW_INLINE void line_walk(const double* x, std::size_t p, std::size_t from, std::size_t to,
                                std::size_t phase, blocks::LanesScratch<1, 1>& sc, const LineConstants& c, double* o) {
  blocks::walk_lanes<1, 1, 1>(
      {x}, 0, p, from, to, phase, sc,
      [](const auto& raw, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(raw[0])>;
        return std::array<T, 1>{raw[0] - k[0]};
      },
      [c](const auto& s, const auto& m, const auto& k) __attribute__((always_inline)) {
        return line_output<V>(c, k[0], s[0], m[0]);
      },
      [](auto& s, auto& m, const auto& n, const auto& at, const auto& d) __attribute__((always_inline)) {
        s[0] = s[0] + n * d[0];
        m[0] = m[0] + at * d[0];
      },
      o);
}

// The series `what` of the windows ending at rows [from, to) to o[0 ..):
// each window's deviations from its block's first value, plain and weighted
// by position.
PELMO_REGRESSION_LANES
void line_rows(const double* x, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
               blocks::LanesScratch<1, 1>& sc, const LineConstants& c, LineOutput what, double* o) {
  switch (what) {
    case LineOutput::Slope: return line_walk<LineOutput::Slope>(x, p, from, to, phase, sc, c, o);
    case LineOutput::Intercept: return line_walk<LineOutput::Intercept>(x, p, from, to, phase, sc, c, o);
    case LineOutput::Angle: return line_walk<LineOutput::Angle>(x, p, from, to, phase, sc, c, o);
    case LineOutput::Forecast: return line_walk<LineOutput::Forecast>(x, p, from, to, phase, sc, c, o);
    default: return line_walk<LineOutput::Value>(x, p, from, to, phase, sc, c, o);
  }
}

// The line over one column.
struct LineSource {
  std::span<const double> x;
  std::size_t p;
  LineOutput what;
  LineConstants c{p};
  blocks::LanesScratch<1, 1> sc{p};

  std::size_t rows(std::size_t from, std::size_t to, std::size_t phase, double* o) {
    line_rows(x.data(), p, from, to, phase, sc, c, what, o);
    return blocks::count_missing(o, to - from);
  }
  std::size_t first_missing(std::size_t check, std::size_t hi) const {
    return first_missing_of<1>({x.data()}, check, hi);
  }
  std::size_t first_missing_row(std::size_t from, std::size_t to) const { return first_missing(from, to); }
};

// The line's first value is at row p - 1, its blocks from row 0.
Ended line_rule(std::size_t p) { return Ended{p, p == 0 ? 0 : p - 1, 0}; }

core::RowVec<double> line_batch(std::span<const double> x, std::size_t p, LineOutput what) {
  return std::move(ended_batch(LineSource{x, p, what}, x.size(), line_rule(p)).values);
}

}  // namespace

std::pair<core::RowVec<double>, core::RowVec<double>> linreg_fit(std::span<const double> values,
                                                               std::size_t period) {
  return {line_batch(values, period, LineOutput::Slope), line_batch(values, period, LineOutput::Intercept)};
}

core::RowVec<double> linearreg(std::span<const double> values, std::size_t period) {
  return line_batch(values, period, LineOutput::Value);
}

core::RowVec<double> linearreg_slope(std::span<const double> values, std::size_t period) {
  return line_batch(values, period, LineOutput::Slope);
}

core::RowVec<double> linearreg_intercept(std::span<const double> values, std::size_t period) {
  return line_batch(values, period, LineOutput::Intercept);
}

core::RowVec<double> linearreg_angle(std::span<const double> values, std::size_t period) {
  return line_batch(values, period, LineOutput::Angle);
}

core::RowVec<double> tsf(std::span<const double> values, std::size_t period) {
  return line_batch(values, period, LineOutput::Forecast);
}

BatchState linreg_with_state(std::span<const double> values, std::size_t period, LineOutput what) {
  return ended_batch(LineSource{values, period, what}, values.size(), line_rule(period));
}

std::optional<ResumeResult> linreg_resume(std::span<const double> values, std::size_t period, LineOutput what,
                                          std::size_t start, std::span<const double> state) {
  return ended_resume(LineSource{values, period, what}, values.size(), line_rule(period), start, state);
}

namespace {

// The population variance of rows [from, to) into out[0 ..), the rows cut
// into blocks from from - phase; with `deviation`, multiplier * its square
// root instead. The caller keeps missing values out of [from, to).
void variance_rows(std::span<const double> values, std::size_t p, std::size_t from, std::size_t to, std::size_t phase,
                   double* out, const double* multiplier) {
  const blocks::SpreadBounds b(p);
  const auto load = [values](std::size_t r) -> decltype(auto) { return values[r]; };
  blocks::SpreadScratch sc(p);
  blocks::walk_spread(load, p, from, to, phase, sc, [&](const blocks::SpreadRun& run) {
    double* o = out + (run.row - from);
    blocks::finish_spreads(
        load, p, run, b, sc,
        [&](const blocks::SpreadRun& x) {
          double* to = out + (x.row - from);
          return multiplier ? blocks::deviation(x, b, *multiplier, to) : blocks::variance(x, b, to);
        },
        [&](std::size_t t, const blocks::Spread& s) {
          o[t] = multiplier ? blocks::deviation_in_unit(s, *multiplier) : blocks::variance_in_unit(s);
        });
  });
}

// The rolling variance (with `multiplier`, the deviation) of rows
// [start, n) from where its windows stood before start (blocks from row 0;
// ended once a missing value has made every later row NaN); returns where
// they stand after the last row.
blocks::SpreadEnding variance_run(std::span<const double> values, std::size_t period, const double* multiplier,
                                  std::size_t start, blocks::SpreadEnding before, double* out) {
  const std::size_t len = values.size();
  const std::size_t k = before.at ? first_missing(values, start) : start;
  std::fill(out + (k - start), out + (len - start), kNaN);
  if (!before.at) return before;
  const blocks::SpreadStand after =
      blocks::stand_rows(period, start, k, *before.at, out, [&](std::size_t from, std::size_t phase, double* o) {
        variance_rows(values, period, from, k, phase, o, multiplier);
      });
  return blocks::SpreadEnding{k < len ? std::nullopt : std::optional<blocks::SpreadStand>(after)};
}

// The rolling variance (or deviation) with its state: [the phase of the row
// after the last one], or [NaN] once a missing value has made every later
// row NaN.
core::RowVec<double> variance_batch(std::span<const double> values, std::size_t period, const double* multiplier) {
  const std::size_t len = values.size();
  if (period == 0) return core::RowVec<double>(len, kNaN);
  core::RowVec<double> out(len);
  variance_run(values, period, multiplier, 0, blocks::SpreadEnding{}, out.data());
  return out;
}

BatchState variance_with_state(std::span<const double> values, std::size_t period, const double* multiplier) {
  return k::stand_with_state<blocks::SpreadEnding>(values.size(), period,
                                                   [&](std::size_t start, blocks::SpreadEnding at, double* o) {
    return variance_run(values, period, multiplier, start, at, o);
  });
}

std::optional<ResumeResult> variance_continue(std::span<const double> values, std::size_t period,
                                              const double* multiplier, std::size_t start,
                                              std::span<const double> state) {
  return k::stand_continue<blocks::SpreadEnding>(values.size(), period, start, state,
                                                 [&](std::size_t from, blocks::SpreadEnding at, double* o) {
                                             return variance_run(values, period, multiplier, from, at, o);
                                           });
}

}  // namespace

core::RowVec<double> rolling_var(std::span<const double> values, std::size_t period) {
  return variance_batch(values, period, nullptr);
}

core::RowVec<double> stddev(std::span<const double> values, std::size_t period, double multiplier) {
  return variance_batch(values, period, &multiplier);
}

BatchState rolling_var_with_state(std::span<const double> values, std::size_t period) {
  return variance_with_state(values, period, nullptr);
}

std::optional<ResumeResult> rolling_var_continue(std::span<const double> values, std::size_t period, std::size_t start,
                                                 std::span<const double> state) {
  return variance_continue(values, period, nullptr, start, state);
}

BatchState stddev_with_state(std::span<const double> values, std::size_t period, double multiplier) {
  return variance_with_state(values, period, &multiplier);
}

std::optional<ResumeResult> stddev_continue(std::span<const double> values, std::size_t period, double multiplier,
                                            std::size_t start, std::span<const double> state) {
  return variance_continue(values, period, &multiplier, start, state);
}

std::optional<ResumeResult> stddev_resume(std::span<const double> values, std::size_t period, double multiplier,
                                          std::size_t start, std::span<const double> state) {
  if (period == 0 || start + 1 < period || state.empty()) return std::nullopt;
  return stddev_continue(values, period, multiplier, start, state.first(1));
}

namespace {

// One row of variance_continue in place (with `multiplier`, of the
// deviation's).
std::optional<double> variance_step(std::span<const double> values, std::size_t period, const double* multiplier,
                                    std::size_t index, std::span<double> state) {
  if (index >= values.size() || state.size() != 1) return std::nullopt;
  // A missing value has ended the series, or ends it here.
  if (std::isnan(state[0])) return kNaN;
  const auto at = blocks::SpreadStand::read(state[0], period);
  if (!at || at->back(period) > index) return std::nullopt;
  if (std::isnan(values[index])) {
    state[0] = kNaN;
    return kNaN;
  }
  blocks::SpreadStand next = at->next(period);
  state[0] = next.saved(period);
  if (at->lead(period) > 0) return kNaN;
  const auto s = blocks::spread_at_rows(values.data(), period, index, at->phase, next.hint);
  state[0] = next.saved(period);
  return multiplier ? blocks::deviation_in_unit(s, *multiplier) : blocks::variance_in_unit(s);
}

}  // namespace

std::optional<double> stddev_step_in_place(std::span<const double> values, std::size_t period, double multiplier,
                                           std::size_t index, std::span<double> state) {
  return variance_step(values, period, &multiplier, index, state);
}

std::optional<double> rolling_var_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                                std::span<double> state) {
  return variance_step(values, period, nullptr, index, state);
}

// ---- correlation and beta -----------------------------------------------------------

namespace {

// The correlation of a window from the co-sums of its deviations d from
// one value per series ([dx, dy, dx^2, dy^2, dx dy]): 0 when either series
// is flat, else as the sums give it, which rounding can push just past
// [-1, 1] (the rows are held within it after their walk, out of the loop
// that waits on the division). kNormal: the product of the spreads is known
// to be a normal number (or the window flat or missing), so its root is
// taken as it is.
template <bool kNormal, class T>
PELMO_ROW_INLINE T correl_of(const std::array<T, 5>& s, double e, double share) {
  const T vx = s[2] - e * (s[0] * s[0]);
  const T vy = s[3] - e * (s[1] * s[1]);
  const T g = vy * vx;
  T root;
  if constexpr (kNormal)
    root = each_lane(g, [](double v) { return std::sqrt(v); });
  else
    root = root_of_product(g, vx, vy);
  const T r = (s[4] - e * (s[0] * s[1])) / root;
  return flat_pair(vx, vy, s[2], s[3], share) ? T{} : r;
}

// The co-sums s of n rows' deviations ([dx, dy, dx^2, dy^2, dx dy], or
// without dy^2) taken about values d lower: each deviation grows by d.
template <class T, std::size_t K>
PELMO_ROW_INLINE void move_co_sums(std::array<T, K>& s, const T& n, const std::array<T, 2>& d) {
  const T x = s[0] + n * d[0], y = s[1] + n * d[1];
  s[2] = s[2] + d[0] * (s[0] + x);
  if constexpr (K == 5) s[3] = s[3] + d[1] * (s[1] + y);
  s[K - 1] = s[K - 1] + d[0] * s[1] + d[1] * x;
  s[0] = x;
  s[1] = y;
}

// Marks a window to be formed again from its scaled rows: no correlation
// reads it.
constexpr double kScaleAgain = std::numeric_limits<double>::infinity();

// Whether the values v[0 .. n) (a NaN passed over) have ordinary magnitudes
// for windows of p rows: within a range of 2^250 / p and at least 2^-100
// from 0. Then every sum of squared deviations from a value of a window is
// at most 2^501 / p, and either at least 2^-304 (a deviation that is not 0
// is at least 2^-152) or 0 about a value far from 0, so its squares hold
// its spread (blocks::square_sums_hold); and the product of two spreads
// that are not flat (above 2^-47 of their sums of squares) lies within
// [2^-702, 2^1002]. The windows of such rows need no test of their own.
PELMO_REGRESSION_LANES
bool ordinary_magnitudes(const double* v, std::size_t n, std::size_t p) {
  // The least and the largest value, several chains wide: a chain of
  // minima waits on each one before it.
  using V = blocks::lanes::Lanes;
  constexpr std::size_t kW = blocks::lanes::kLanes, kChains = 4;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  V lo[kChains], hi[kChains];
  for (std::size_t c = 0; c < kChains; ++c) lo[c] = V{} + kInf, hi[c] = V{} - kInf;
  std::size_t i = 0;
  for (; i + kW * kChains <= n; i += kW * kChains) {
#pragma GCC unroll 4
    for (std::size_t c = 0; c < kChains; ++c) {
      V x;
      std::memcpy(&x, v + i + c * kW, sizeof x);
      lo[c] = x < lo[c] ? x : lo[c];
      hi[c] = x > hi[c] ? x : hi[c];
    }
  }
  double least = kInf, most = -kInf;
  for (std::size_t c = 0; c < kChains; ++c)
    for (std::size_t l = 0; l < kW; ++l) {
      least = lo[c][l] < least ? lo[c][l] : least;
      most = hi[c][l] > most ? hi[c][l] : most;
    }
  for (; i < n; ++i) {
    least = v[i] < least ? v[i] : least;
    most = v[i] > most ? v[i] : most;
  }
  if (!(most - least <= 0x1p250 / static_cast<double>(p))) return false;
  constexpr double kNearest = 0x1p-100;
  if (least >= kNearest || most <= -kNearest) return true;
  for (std::size_t j = 0; j < n; ++j)
    if (std::fabs(v[j]) < kNearest) return false;
  return true;
}

// o[i] held within [-1, 1] for i < n; returns how many are missing (one
// pass, in place of the count every walk makes; four rows at a time, which
// the compiler would not do with the picks). `one` is 1, passed at run time
// so that each pick is one max or min (core::rescale::within).
PELMO_REGRESSION_LANES
std::size_t within_unit_counting_missing(double* o, std::size_t n, double one) {
  using V = blocks::lanes::Lanes;
  using Mask = decltype(V{} != V{});
  constexpr std::size_t kW = blocks::lanes::kLanes;
  const V bound = V{} + one;
  Mask missing{};  // minus the count per lane
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    V v;
    std::memcpy(&v, o + i, sizeof v);
    v = core::rescale::within(v, bound);
    std::memcpy(o + i, &v, sizeof v);
    missing += v != v;
  }
  std::size_t m = 0;
  for (std::size_t l = 0; l < kW; ++l) m -= static_cast<std::size_t>(missing[l]);
  for (; i < n; ++i) {
    o[i] = core::rescale::within(o[i], one);
    m += o[i] != o[i] ? 1 : 0;
  }
  return m;
}

// The correlation of the windows ending at rows [from, to) to o[0 ..),
// from the co-sums of each window's deviations from its block's first
// values: [dx, dy, dx^2, dy^2, dx dy]. Checked, a window of finite values
// whose squares do not hold its spread (values beyond about 1e150 or below
// about 1e-135 in their spread) reads kScaleAgain; unchecked, the
// windows' rows have ordinary magnitudes (ordinary_magnitudes): the
// same values without the tests.
template <bool kChecked>
PELMO_ROW_INLINE void correl_walk(const double* x, const double* y, std::size_t p, std::size_t from, std::size_t to,
                                  std::size_t phase, blocks::LanesScratch<5, 0>& sc, double* o) {
  const double e = 1.0 / static_cast<double>(p);
  const double share = flat_share(p);
  // Sums of squares up to this keep the square of the deviations' sum (at
  // most p times theirs) finite.
  const double most = std::numeric_limits<double>::max() / static_cast<double>(p);
  blocks::walk_lanes<2, 5, 0>(
      {x, y}, 0, p, from, to, phase, sc,
      [](const auto& raw, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(raw[0])>;
        const T dx = raw[0] - k[0], dy = raw[1] - k[1];
        return std::array<T, 5>{dx, dy, dx * dx, dy * dy, dx * dy};
      },
      [e, share, most](const auto& s, const auto&, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(s[0])>;
        const T r = correl_of<!kChecked>(s, e, share);
        if constexpr (!kChecked) {
          return r;
        } else {
          const auto hold =
              blocks::square_sums_hold(s[2], k[0], most) & blocks::square_sums_hold(s[3], k[1], most);
          // Sums of deviations that are finite: the window holds no missing
          // or infinite value.
          const auto finite = (s[0] - s[0] == T{}) & (s[1] - s[1] == T{});
          return hold ? r : (finite ? T{} + kScaleAgain : r);
        }
      },
      [](auto& s, auto&, const auto& n, const auto&, const auto& d) __attribute__((always_inline)) {
        move_co_sums(s, n, d);
      },
      o);
}

PELMO_REGRESSION_LANES
void correl_rows(const double* x, const double* y, std::size_t p, std::size_t from, std::size_t to,
                 std::size_t phase, blocks::LanesScratch<5, 0>& sc, bool checked, double* o) {
  if (checked)
    correl_walk<true>(x, y, p, from, to, phase, sc, o);
  else
    correl_walk<false>(x, y, p, from, to, phase, sc, o);
}

// The correlation of the window ending at row r, whose values are finite,
// from its deviations from its first values, each series' scaled by 2^-e (e
// the exponent of its largest): exact, so that the squares are normal
// numbers wherever the spread is; 0 when a series is flat.
double correl_scaled(const double* x, const double* y, std::size_t p, std::size_t r) {
  namespace rs = core::rescale;
  const double* wx = x + (r + 1 - p);
  const double* wy = y + (r + 1 - p);
  const double tx = rs::largest_deviation(wx, p, 1, wx[0]), ty = rs::largest_deviation(wy, p, 1, wy[0]);
  if (tx == 0.0 || ty == 0.0) return 0.0;
  const auto ex = rs::exponent_of(tx), ey = rs::exponent_of(ty);
  if (!ex || !ey) return kNaN;  // deviations past the largest double
  const rs::CoSums c = rs::co_sums(wx, wy, p, 1, wx[0], wy[0], *ex, *ey);
  return rs::within_unit(
      correl_of<false>(std::array<double, 5>{c.x, c.y, c.xx, c.yy, c.xy}, 1.0 / static_cast<double>(p), flat_share(p)));
}

struct CorrelSource {
  std::span<const double> x, y;
  std::size_t p;
  blocks::LanesScratch<5, 0> sc{p};
  // 1, formed at run time (p / p) for within_unit_counting_missing.
  double one = static_cast<double>(p) / static_cast<double>(p);

  // Each window's correlation depends on its rows alone, so the batch and
  // every continuation read the same bits. The windows are walked without
  // their tests, then their magnitudes are read (from the rows the walk
  // has just brought into the cache): those of a chunk that are not all
  // ordinary are walked again with them.
  std::size_t rows(std::size_t from, std::size_t to, std::size_t phase, double* o) {
    const std::size_t lo = from + 1 - p;
    correl_rows(x.data(), y.data(), p, from, to, phase, sc, false, o);
    if (!ordinary_magnitudes(x.data() + lo, to - lo, p) ||
        !ordinary_magnitudes(y.data() + lo, to - lo, p)) {
      correl_rows(x.data(), y.data(), p, from, to, phase, sc, true, o);
      // A window where one series holds only zeros (a column stuck at 0)
      // is flat about its first value, a sum of squares of 0 that its
      // squares cannot tell from an underflow: it reads the 0 that
      // correl_scaled finds for it, told in O(1) a window.
      blocks::ZeroRows zx(p), zy(p);
      const auto at_x = [this](std::size_t r) { return x[r]; };
      const auto at_y = [this](std::size_t r) { return y[r]; };
      for (std::size_t r = from; r < to; ++r)
        if (o[r - from] == kScaleAgain)
          o[r - from] = zx.all_zero(at_x, r) || zy.all_zero(at_y, r) ? 0.0 : correl_scaled(x.data(), y.data(), p, r);
    }
    return within_unit_counting_missing(o, to - from, one);
  }
  std::size_t first_missing(std::size_t check, std::size_t hi) const {
    return first_missing_of<2>({x.data(), y.data()}, check, hi);
  }
  std::size_t first_missing_row(std::size_t from, std::size_t to) const { return first_missing(from, to); }
};

// The return of a price `now` on the one before it (each lane's, for T
// lanes: the quotient is formed in every lane, and not read where the price
// is near zero).
template <class T>
PELMO_ROW_INLINE T one_row_return(const T& base, const T& now) {
  const T r = (now - base) / base;
  return near_zero_price(base, now) ? T{} : r;
}

// o[i] = the return of a[i] on a[i - 1], for i < n; four rows at a time,
// which the compiler would not do with the test.
PELMO_REGRESSION_LANES
void returns_of(double* __restrict o, const double* a, std::size_t n) {
  using V = blocks::lanes::Lanes;
  constexpr std::size_t kW = blocks::lanes::kLanes;
  std::size_t i = 0;
  for (; i + kW <= n; i += kW) {
    V base, now;
    std::memcpy(&base, a + i - 1, sizeof base);
    std::memcpy(&now, a + i, sizeof now);
    const V r = one_row_return(base, now);
    std::memcpy(o + i, &r, sizeof r);
  }
  for (; i < n; ++i) o[i] = one_row_return(a[i - 1], a[i]);
}

// Beta of the windows ending at rows [from, to) to o[0 ..), from the
// co-sums of each window's returns' deviations from its block's first
// returns: [dx, dy, dx^2, dx dy]; rx[r - at] and ry[r - at] are the returns
// of row r.
PELMO_REGRESSION_LANES
void beta_rows(const double* rx, const double* ry, std::size_t at, std::size_t p, std::size_t from, std::size_t to,
               std::size_t phase, blocks::LanesScratch<4, 0>& sc, double* o) {
  const double n = static_cast<double>(p);
  const double share = flat_share(p);
  blocks::walk_lanes<2, 4, 0>(
      {rx, ry}, at, p, from, to, phase, sc,
      [](const auto& raw, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(raw[0])>;
        const T dx = raw[0] - k[0], dy = raw[1] - k[1];
        return std::array<T, 4>{dx, dy, dx * dx, dx * dy};
      },
      [n, share](const auto& s, const auto&, const auto&) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(s[0])>;
        const T num = n * s[3] - s[0] * s[1];
        const T sq = n * s[2];
        const T den = sq - s[0] * s[0];
        return flat_returns(den, sq, num, share) ? T{} : num / den;
      },
      [](auto& s, auto&, const auto& n, const auto&, const auto& d) __attribute__((always_inline)) {
        move_co_sums(s, n, d);
      },
      o);
}

// The window of row j holds the returns of rows j - p + 1 .. j; a chunk
// forms the returns its walk reads (those of the p - 1 rows before it
// again).
struct BetaSource {
  std::span<const double> x, y;
  std::size_t p;
  std::size_t base = 0;  // the row of rx[0], ry[0]
  core::RowVec<double> rx{}, ry{};
  blocks::LanesScratch<4, 0> sc{p};

  std::size_t rows(std::size_t from, std::size_t to, std::size_t phase, double* o) {
    base = from + 1 - p;
    const std::size_t m = to - base;
    if (rx.size() < m) {
      rx.resize(m);
      ry.resize(m);
    }
    returns_of(rx.data(), x.data() + base, m);
    returns_of(ry.data(), y.data() + base, m);
    beta_rows(rx.data(), ry.data(), base, p, from, to, phase, sc, o);
    return blocks::count_missing(o, to - from);
  }
  // The returns of the last rows' call are still there.
  std::size_t first_missing(std::size_t check, std::size_t hi) const {
    return base + first_missing_of<2>({rx.data(), ry.data()}, check - base, hi - base);
  }
  // Rows from 1 on: their returns formed one at a time.
  std::size_t first_missing_row(std::size_t from, std::size_t to) const {
    for (std::size_t r = from; r < to; ++r)
      if (std::isnan(one_row_return(x[r - 1], x[r])) || std::isnan(one_row_return(y[r - 1], y[r]))) return r;
    return to;
  }
};

// Beta's first value is at row p (its window holds the returns of rows
// 1..p), its blocks of returns from row 1.
Ended beta_rule(std::size_t p) { return Ended{p, p, 1}; }

}  // namespace

core::RowVec<double> correl(std::span<const double> x, std::span<const double> y, std::size_t period) {
  return correl_with_state(x, y, period).values;
}


BatchState correl_with_state(std::span<const double> x, std::span<const double> y_in, std::size_t period) {
  const std::size_t len = x.size();
  core::RowVec<double> buf;
  return ended_batch(CorrelSource{x, fit(y_in, len, buf), period}, len, line_rule(period));
}

std::optional<ResumeResult> correl_resume(std::span<const double> x, std::span<const double> y_in, std::size_t period,
                                          std::size_t start, std::span<const double> state) {
  const std::size_t len = x.size();
  core::RowVec<double> buf;
  return ended_resume(CorrelSource{x, fit(y_in, len, buf), period}, len, line_rule(period), start, state);
}

core::RowVec<double> beta(std::span<const double> x, std::span<const double> y, std::size_t period) {
  return beta_with_state(x, y, period).values;
}

BatchState beta_with_state(std::span<const double> x, std::span<const double> y_in, std::size_t period) {
  const std::size_t len = x.size();
  core::RowVec<double> buf;
  return ended_batch(BetaSource{x, fit(y_in, len, buf), period}, len, beta_rule(period));
}

std::optional<ResumeResult> beta_resume(std::span<const double> x, std::span<const double> y_in, std::size_t period,
                                        std::size_t start, std::span<const double> state) {
  const std::size_t len = x.size();
  core::RowVec<double> buf;
  return ended_resume(BetaSource{x, fit(y_in, len, buf), period}, len, beta_rule(period), start, state);
}

}  // namespace pelmo::compute::indicators::statistic
