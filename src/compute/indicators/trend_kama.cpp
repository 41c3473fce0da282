// Kaufman's adaptive moving average.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/window_blocks.h"

namespace pelmo::compute::indicators::kama {

namespace {

constexpr double kMul = 0.6021505376344085;
constexpr double kOff = 0.06451612903225806;
// (kMul + kOff)^2: the constant at an efficiency ratio of 1, also used for a
// flat window so that it never divides by a vanishing volatility.
constexpr double kFull = 0.44444444444444425;
// A window whose volatility is at most this share of the price has no move
// left in it, at any unit of the prices (1e-14 at a price of 1e5).
constexpr double kFlat = 1e-19;

// The smoothing constant from the window's volatility and its net change,
// the price now being `x`. A NaN volatility fails both tests and gives NaN.
inline double smoothing(double volatility, double change, double x) {
  if (std::fabs(volatility) <= kFlat * std::fabs(x) || change >= volatility) return kFull;
  const double t = std::fma(std::fabs(change / volatility), kMul, kOff);
  return t * t;
}

// A row's change |x[r] - x[r - 1]|.
inline double change(const double* d, std::size_t r) { return std::fabs(d[r] - d[r - 1]); }

// The volatility of a window is the sum of its p changes, formed from those
// rows alone, so that a change that has left the window leaves nothing in
// it. The changes fall in blocks of B = block_len(p) (so p < 2B); a row's
// window holds the prefix of its block up to it (its `a` changes, summed
// from the block's first on), then k = p - a changes before the block: the
// last k of the block before (k <= B), or all of it and the last k - B of
// the one before that. The blocks before are summed from their last change
// down, each chain kept at every length: T(0) = 0, T(j) = T(j - 1) + (the
// block's change j rows before its end). The window's sum is a + T1(k), or
// a + (T1(B) + T2(k - B)). A power of two lets the periods of one block
// length share the sums (kama_level_*), and each block's chain is summed
// once, when it ends. (Changes hold no price level: no shift.)

// T(0 .. len) of the block whose last change is at row e, into t.
[[gnu::always_inline]] inline void chain(const double* d, std::size_t e, std::size_t len, double* t) {
  double v = 0.0;
  t[0] = v;
  for (std::size_t j = 1; j <= len; ++j) t[j] = v = v + change(d, e + 1 - j);
}

// The sum of the k changes before a block, from its chains: the block
// before's (t1) and the one before that (t2).
PELMO_ROW_INLINE double before(std::size_t b, std::size_t k, const double* t1, const double* t2) {
  return k <= b ? t1[k] : t1[b] + t2[k - b];
}

// One step of the average at row i from the volatility of its window.
PELMO_ROW_INLINE double step(const double* d, std::size_t p, std::size_t i, double volatility, double y) {
  return std::fma(smoothing(volatility, d[i] - d[i - p], d[i]), d[i] - y, y);
}

// Rows [from, to) of the average continued from y, row `from` at `phase`
// of its block (rows from - p on are read); each value goes to o[row -
// from] (o may be null). Returns the last value.
PELMO_FMA_CLONES
double walk_rows(const double* d, std::size_t p, std::size_t from, std::size_t to, std::size_t phase, double y,
                 double* o) {
  const std::size_t b = block_len(p);
  std::vector<double> chains(2 * (b + 1), 0.0);
  double* t1 = chains.data();
  double* t2 = t1 + b + 1;
  // The block of `from`: its changes before it, and the chains its windows
  // read before it.
  const std::size_t s = from - phase, k = p - 1 - phase;
  double a = 0.0;
  for (std::size_t r = s; r < from; ++r) a = a + change(d, r);
  chain(d, s - 1, std::min(b, k), t1);
  if (k > b) chain(d, s - 1 - b, k - b, t2);
  for (std::size_t i = from; i < to; ++i) {
    if (phase == 0 && i != from) {
      // A block starts: the one that ended is the block before.
      std::swap(t1, t2);
      chain(d, i - 1, b, t1);
      a = 0.0;
    }
    a = a + change(d, i);
    y = step(d, p, i, a + before(b, p - 1 - phase, t1, t2), y);
    if (o != nullptr) o[i - from] = y;
    if (++phase == b) phase = 0;
  }
  return y;
}

// The state after any row (the layout in trend.h): the warm-up's count with
// its blocks' place (0 for kama's own), or the average with the next row's
// phase.
State warm_state(std::size_t taken, double placed) { return State{static_cast<double>(taken), 0.0, placed}; }
State running_state(std::size_t p, double y, std::size_t phase) {
  return State{static_cast<double>(p + 1), y, static_cast<double>(phase)};
}

// The state read back: none unless it is one run gives for p. `placed`:
// whether the warm-up's blocks stand where the caller placed them, row
// start at `phase`.
struct Read {
  std::size_t taken, phase;
  double y;
  bool placed;
};

// Rows start.. of x from the state after row start - 1 into o[0 ..); the
// state after the last row. The batch from the first present row f on: the
// first window (changes 1..p) ends at row f + p, and the average starts
// from the row before it; kama's own blocks start at row f + 1. A missing
// value makes its row's average, and so every later one, NaN.
PELMO_FMA_CLONES
State run(Values x, std::size_t p, std::size_t start, const Read& s, double* o) {
  const std::size_t n = x.size(), b = block_len(p);
  const double* d = x.data();
  // The phase of row r >= start, where the blocks stand as the state says.
  const auto phase_at = [&](std::size_t r) { return (s.phase + (r - start) % b) % b; };
  if (s.taken > p) {
    double y = s.y;
    if (start < n) y = walk_rows(d, p, start, n, s.phase, y, o);
    return running_state(p, y, phase_at(n));
  }
  // The warm-up: rows from the first present one (taken rows before start).
  std::size_t f = start - s.taken;
  if (s.taken == 0)
    while (f < n && std::isnan(d[f])) ++f;
  const std::size_t m = n - f;
  if (m <= p) {
    std::fill(o, o + (n - start), detail::kNaN);
    return warm_state(m, s.placed ? static_cast<double>(1 + phase_at(n)) : 0.0);
  }
  const std::size_t first = f + p;
  std::fill(o, o + (first - start), detail::kNaN);
  const std::size_t at_first = s.placed ? phase_at(first) : (p - 1) % b;
  const double y = walk_rows(d + f, p, p, m, at_first, d[first - 1], o + (first - start));
  return running_state(p, y, (at_first + (n - first) % b) % b);
}

std::optional<Read> read_state(std::span<const double> st, std::size_t p, std::size_t start) {
  if (p == 0 || st.size() != kama::kStateLen) return std::nullopt;
  const double t = st[0];
  if (!(t >= 0.0) || t > 9007199254740992.0 || t != std::floor(t)) return std::nullopt;
  const auto taken = static_cast<std::size_t>(t);
  const std::size_t b = block_len(p);
  std::size_t phase = 0;
  if (taken <= p) {
    // The rows from the first present one are read again.
    if (taken > start) return std::nullopt;
    if (st[2] == 0.0) return Read{taken, 0, 0.0, false};
    if (!blocks::read_phase(st[2] - 1.0, b, phase)) return std::nullopt;
    return Read{taken, phase, 0.0, true};
  }
  // Its window reads the p rows before start.
  if (taken - 1 != p || start < p || !blocks::read_phase(st[2], b, phase)) return std::nullopt;
  return Read{taken, phase, st[1], false};
}

// A running state's row in place, its volatility formed from the rows.
PELMO_ROW_INLINE double running_step(const double* d, std::size_t p, std::size_t index, const Read& s,
                                     std::span<double> state) {
  const std::size_t b = block_len(p), from = index - s.phase, k = p - 1 - s.phase;
  double a = 0.0;
  for (std::size_t r = from; r <= index; ++r) a = a + change(d, r);
  // The chains, as far as this window reads them.
  const auto sum = [&](std::size_t e, std::size_t len) {
    double v = 0.0;
    for (std::size_t j = 1; j <= len; ++j) v = v + change(d, e + 1 - j);
    return v;
  };
  const double v = k <= b ? a + sum(from - 1, k) : a + (sum(from - 1, b) + sum(from - 1 - b, k - b));
  state[2] = static_cast<double>(s.phase + 1 == b ? 0 : s.phase + 1);
  return state[1] = step(d, p, index, v, s.y);
}

// The level's place in its block, read back.
std::optional<std::size_t> level_phase(std::span<const double> level, std::size_t lo, std::size_t hi) {
  std::size_t phase = 0;
  if (lo == 0 || lo > hi || level.size() != kama_level_len(hi) || block_len(lo) != block_len(hi) ||
      !blocks::read_phase(level[0], block_len(lo), phase))
    return std::nullopt;
  return phase;
}

}  // namespace

core::RowVec<double> kama(Values x, std::size_t p) { return kama_with_state(x, p).values; }

BatchState kama_with_state(Values x, std::size_t p) {
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  if (p == 0) {
    std::fill(r.values.begin(), r.values.end(), detail::kNaN);
    r.state = warm_state(0, 0.0);
    return r;
  }
  r.state = run(x, p, 0, Read{0, 0, 0.0, false}, r.values.data());
  return r;
}

State kama_placed_state(std::size_t p, std::size_t phase) {
  return warm_state(0, static_cast<double>(1 + phase % block_len(p)));
}

BatchState kama_placed(Values x, std::size_t p, std::size_t phase) {
  if (p == 0) return kama_with_state(x, p);
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  r.state = run(x, p, 0, Read{0, phase % block_len(p), 0.0, true}, r.values.data());
  return r;
}

std::optional<ResumeResult> kama_resume(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  if (start > x.size()) return std::nullopt;
  const auto s = read_state(state, p, start);
  if (!s) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  r.state = run(x, p, start, *s, r.values.data());
  return r;
}

PELMO_FMA_CLONES
std::optional<double> kama_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (index >= x.size()) return std::nullopt;
  const auto s = read_state(state, p, index);
  if (!s) return std::nullopt;
  if (s->taken > p) return running_step(x.data(), p, index, *s, state);
  double v = 0.0;
  const State next = run(x.first(index + 1), p, index, *s, &v);
  std::copy(next.begin(), next.end(), state.begin());
  return v;
}

void kama_level_of(Values x, std::size_t hi, std::size_t phase, std::span<double> level) {
  const std::size_t n = x.size(), b = block_len(hi);
  const double* d = x.data();
  // A level it cannot form reads as none (its place NaN).
  std::fill(level.begin(), level.end(), hi == 0 || phase >= block_len(hi) || phase > n ? detail::kNaN : 0.0);
  if (hi == 0 || level.size() != kama_level_len(hi) || phase >= block_len(hi) || phase > n) return;
  level[0] = static_cast<double>(phase);
  // The block's changes before the next row (its first change at row s).
  const std::size_t s = n - phase;
  double a = 0.0;
  for (std::size_t r = std::max<std::size_t>(s, 1); r < n; ++r) a = a + change(d, r);
  level[1] = s == 0 && phase > 0 ? detail::kNaN : a;
  // The chains the block's rows still read: as far as a window of hi rows
  // at the next row reaches, and no further than row 0.
  const std::size_t k = hi - 1 - std::min(hi - 1, phase);
  if (s >= 1) chain(d, s - 1, std::min({b, k, s - 1}), level.data() + 2);
  if (k > b && s >= b + 1) chain(d, s - 1 - b, std::min(k - b, s - 1 - b), level.data() + 3 + b);
}

bool kama_level_ready(std::size_t n, std::size_t lo, std::size_t hi, std::size_t index,
                      std::span<const double> level, std::span<const double> states) {
  const auto phase = level_phase(level, lo, hi);
  if (!phase || index >= n || index < *phase || index == 0 || states.size() != (hi - lo + 1) * kStateLen)
    return false;
  // A running state's blocks stand as the level's (its window's rows are
  // there once the row is past the longest window); a warm-up's are placed
  // with them.
  const double at = static_cast<double>(*phase), placed = at + 1.0;
  const bool reaches = index >= hi;
  const double* st = states.data();
  if (reaches) {
    // Every period running, as a bar mostly finds them: no branch a period.
    bool all = true;
    for (std::size_t q = lo; q <= hi; ++q)
      all &= (st[(q - lo) * kStateLen] == static_cast<double>(q + 1)) & (st[(q - lo) * kStateLen + 2] == at);
    if (all) return true;
  }
  for (std::size_t q = lo; q <= hi; ++q, st += kStateLen) {
    if (reaches && st[0] == static_cast<double>(q + 1) && st[2] == at) continue;
    const std::span<const double> own(st, kStateLen);
    const auto s = read_state(own, q, index);
    if (!s || (s->taken > q ? st[2] != at : st[2] != placed)) return false;
  }
  return true;
}

namespace {

// Periods lo .. hi of the level over row index, where each reads the chains
// through `f(k)` (k the changes before the block): their values in place,
// period `pick`'s into `picked`.
template <class F>
PELMO_ROW_INLINE void level_rows(Values x, std::size_t lo, std::size_t hi, std::size_t index, std::size_t pick,
                                 std::size_t phase, std::size_t next, double a, F&& f, double* states,
                                 double& picked) {
  const double* d = x.data();
  const double then = static_cast<double>(next);
  double* st = states;
  for (std::size_t q = lo; q <= hi; ++q, st += kStateLen) {
    double v;
    if (st[0] == static_cast<double>(q + 1)) {
      v = st[1] = step(d, q, index, f(q - 1 - phase, a), st[1]);
      st[2] = then;
    } else {
      v = *kama_step_in_place(x, q, index, std::span<double>(st, kStateLen));
    }
    if (q == pick) picked = v;
  }
}

}  // namespace

PELMO_FMA_CLONES
double kama_level_step(Values x, std::size_t lo, std::size_t hi, std::size_t index, std::size_t pick,
                       std::span<double> level, std::span<double> states) {
  const double* d = x.data();
  const std::size_t b = block_len(hi), phase = static_cast<std::size_t>(level[0]);
  const std::size_t next = phase + 1 == b ? 0 : phase + 1;
  double* t1 = level.data() + 2;
  double* t2 = t1 + b + 1;
  const double a = level[1] + change(d, index);
  double picked = detail::kNaN;
  // The periods whose windows end in the block before, then those that
  // reach the one before it.
  const std::size_t split = std::min(hi, std::max(lo - 1, b + 1 + phase));
  if (split >= lo)
    level_rows(x, lo, split, index, pick, phase, next, a, [&](std::size_t k, double s) { return s + t1[k]; },
               states.data(), picked);
  if (split < hi)
    level_rows(x, split + 1, hi, index, pick, phase, next, a,
               [&](std::size_t k, double s) { return s + (t1[b] + t2[k - b]); },
               states.data() + (split + 1 - lo) * kStateLen, picked);
  const std::size_t k = hi - 1 - std::min(hi - 1, phase);
  if (next == 0) {
    // The next row starts a block: this one is the block before, the block
    // before it the one before that, as far as the next row's windows read.
    level[1] = 0.0;
    std::copy(t1, t1 + b + 1, t2);
    const std::size_t keep = hi - 1 > b ? hi - 1 - b : 0;
    std::fill(t2 + std::min(b, keep) + 1, t2 + b + 1, 0.0);
    std::fill(t1, t1 + b + 1, 0.0);
    chain(d, index, std::min({b, hi - 1, index}), t1);
  } else {
    // The next row's windows read one change fewer before the block.
    level[1] = a;
    if (k > b)
      t2[k - b] = 0.0;
    else
      t1[k] = 0.0;
  }
  level[0] = static_cast<double>(next);
  return picked;
}

}  // namespace pelmo::compute::indicators::kama
