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

// The volatility of a window is the sum of the p one-row changes
// |x[r] - x[r - 1]| of its rows, formed from those rows alone (blocks of p
// changes, the first block starting at the first change of the series), so
// a change that has left the window leaves nothing in it. `d` points at the
// rows, the change of row r reads rows r - 1 and r. (Changes hold no price
// level: no shift.)
struct Changes {
  const double* d;
  std::array<double, 1> operator()(std::size_t r, double) const { return {std::fabs(d[r] - d[r - 1])}; }
};
constexpr auto kNoShift = [](std::size_t) { return 0.0; };

// One step of the average at row i from the volatility of its window.
PELMO_ROW_INLINE double step(const double* d, std::size_t p, std::size_t i, double volatility, double y) {
  return std::fma(smoothing(volatility, d[i] - d[i - p], d[i]), d[i] - y, y);
}

// Rows [from, to) of the average continued from y, the window of `from` at
// position `phase` of its block (rows from - p on are read); each value goes
// to o[row - from] (o may be null). Returns the last value. (Flattened, so that the copy for
// FMA hardware takes in the walk and its fused steps.)
PELMO_FMA_CLONES __attribute__((flatten))
double walk_rows(const double* d, std::size_t p, std::size_t from, std::size_t to, std::size_t phase, double y,
                 double* o) {
  blocks::SumsScratch<1, 0> sc(p);
  blocks::walk_sums<1, 0>(kNoShift, Changes{d}, p, from, to, phase, sc,
                          [&](std::size_t row, double, const blocks::Sums<1, 0>& v) {
                            y = step(d, p, row, v.s[0], y);
                            if (o != nullptr) o[row - from] = y;
                          });
  return y;
}

// The state after any row (the layout in trend.h), from the rows [f, n) of
// x taken from the first present row f: the warm-up's count, or the average
// with the phase of row n's window.
State warm_state(std::size_t taken) { return State{static_cast<double>(taken), 0.0, 0.0}; }
State running_state(std::size_t p, double y, std::size_t phase) {
  return State{static_cast<double>(p + 1), y, static_cast<double>(phase)};
}

// Rows start.. of x from the state after row start - 1 into o[0 ..); the
// state after the last row. The batch from the first present row f on: the
// first window (changes 1..p) ends at row f + p, the last position of the
// first block, and the average starts from the row before it. A missing
// value makes its row's average, and so every later one, NaN. `taken` and
// (once running, taken p + 1) y and phase are the state's, read back.
PELMO_FMA_CLONES
State run(Values x, std::size_t p, std::size_t start, std::size_t taken, double y, std::size_t phase, double* o) {
  const std::size_t n = x.size();
  const double* d = x.data();
  if (taken > p) {
    if (start < n) y = walk_rows(d, p, start, n, phase, y, o);
    return running_state(p, y, (phase + (n - start)) % p);
  }
  // The warm-up: rows from the first present one (taken rows before start).
  std::size_t f = start - taken;
  if (taken == 0)
    while (f < n && std::isnan(d[f])) ++f;
  const std::size_t m = n - f;
  if (m <= p) {
    std::fill(o, o + (n - start), detail::kNaN);
    return warm_state(m);
  }
  std::fill(o, o + (f + p - start), detail::kNaN);
  y = walk_rows(d + f, p, p, m, p - 1, d[f + p - 1], o + (f + p - start));
  return running_state(p, y, blocks::phase_of(m, 1, p));
}

// The state read back: none unless it is one run gives for p.
struct Read {
  std::size_t taken, phase;
  double y;
};
std::optional<Read> read_state(std::span<const double> st, std::size_t p, std::size_t start) {
  if (p == 0 || st.size() != kama::kStateLen) return std::nullopt;
  const double t = st[0];
  if (!(t >= 0.0) || t > 9007199254740992.0 || t != std::floor(t)) return std::nullopt;
  const auto taken = static_cast<std::size_t>(t);
  if (taken <= p) {
    // The rows from the first present one are read again.
    if (taken > start) return std::nullopt;
    return Read{taken, 0, 0.0};
  }
  std::size_t phase = 0;
  // Its window reads the p rows before start.
  if (taken - 1 != p || start < p || !blocks::read_phase(st[2], p, phase)) return std::nullopt;
  return Read{taken, phase, st[1]};
}

// ---- the carried state ----------------------------------------------------
//
// A row's volatility is the prefix sum of its block's changes up to it plus
// the suffix sum of the block before from the window's first position on,
// which the walk forms from that block's last change down: the chain
// C(k) = C(k - 1) + (the change k rows before the block's start), C(0) = 0,
// read at k = b = p - 1 - phase, one less at each row of the block. A step
// alone forms C(b) again from the changes, p / 2 additions on average. The
// carried state keeps, beside kama's, the prefix of the next row's block
// before it and a ladder over the chain of its block before: C at b with its
// low j bits cleared, for j = 1 .. K - 1 (K the bit width of p - 1; above
// it, C(0)). C(b) is level 1, or it plus one change; the ladder of b - 1
// differs from b's in the levels up to the trailing zeros t of b, formed
// again from level t + 1: 2^t - 1 additions, about log2(p) / 2 a row over a
// block, and the whole ladder (p - 1 at most) at a block's last row, for the
// next. Each C is the walk's own chain of additions, so the values are its
// bits.

inline double change(const double* d, std::size_t r) { return std::fabs(d[r] - d[r - 1]); }

std::size_t ladder_levels(std::size_t p) { return kama_carried_len(p) - kStateLen - 1; }

// Levels top .. 1 of the ladder at b of the block that starts at row s
// (level j at levels[j - 1]), from C(len) = v, len at most b with its low
// top + 1 bits cleared.
[[gnu::always_inline]] inline void climb(const double* d, std::size_t s, std::size_t b, std::size_t top,
                                         std::size_t len, double v, double* levels) {
  for (std::size_t j = top; j >= 1; --j) {
    const std::size_t at = b & ~((std::size_t{1} << j) - 1);
    for (; len < at;) v = v + change(d, s - ++len);
    levels[j - 1] = v;
  }
}

constexpr std::size_t kPrefix = kStateLen;      // the prefix of the next row's block
constexpr std::size_t kLadder = kStateLen + 1;  // the ladder's first level

}  // namespace

core::RowVec<double> kama(Values x, std::size_t p) { return kama_with_state(x, p).values; }

BatchState kama_with_state(Values x, std::size_t p) {
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  if (p == 0) {
    std::fill(r.values.begin(), r.values.end(), detail::kNaN);
    r.state = warm_state(0);
    return r;
  }
  r.state = run(x, p, 0, 0, 0.0, 0, r.values.data());
  return r;
}

std::optional<ResumeResult> kama_resume(Values x, std::size_t p, std::size_t start, std::span<const double> state) {
  if (start > x.size()) return std::nullopt;
  const auto s = read_state(state, p, start);
  if (!s) return std::nullopt;
  ResumeResult r{core::RowVec<double>(x.size() - start), {}};
  r.state = run(x, p, start, s->taken, s->y, s->phase, r.values.data());
  return r;
}

PELMO_FMA_CLONES
std::optional<double> kama_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (index >= x.size()) return std::nullopt;
  const auto s = read_state(state, p, index);
  if (!s) return std::nullopt;
  if (s->taken > p) {
    // One window's sums, formed as the walk forms them: no scratch per row.
    const double* d = x.data();
    const double v = blocks::sums_at<1, 0>(kNoShift, Changes{d}, p, index, s->phase).s[0];
    state[2] = static_cast<double>(s->phase + 1 == p ? 0 : s->phase + 1);
    return state[1] = step(d, p, index, v, s->y);
  }
  double v = 0.0;
  const State next = run(x.first(index + 1), p, index, s->taken, s->y, s->phase, &v);
  std::copy(next.begin(), next.end(), state.begin());
  return v;
}

bool kama_carried_of(Values x, std::size_t p, std::size_t start, std::span<const double> state,
                     std::span<double> out) {
  if (out.size() != kama_carried_len(p) || start > x.size()) return false;
  const auto s = read_state(state, p, start);
  if (!s) return false;
  std::fill(out.begin(), out.end(), 0.0);
  std::copy(state.begin(), state.end(), out.begin());
  if (s->taken <= p) return true;
  // The next row's block starts phase rows back; its changes before it,
  // then the ladder of the block before it.
  const double* d = x.data();
  const std::size_t from = start - s->phase;
  double a = 0.0;
  for (std::size_t r = from; r < start; ++r) a = a + change(d, r);
  out[kPrefix] = a;
  climb(d, from, p - 1 - s->phase, ladder_levels(p), 0, 0.0, out.data() + kLadder);
  return true;
}

namespace {

// The phase of a running carried state that a step takes at row index (its
// window's p rows before it there); none for another.
inline std::optional<std::size_t> running_phase(std::size_t n, std::size_t p, std::size_t index,
                                                std::span<const double> state) {
  const double pf = static_cast<double>(p), ph = state[2];
  if (index >= n || index < p || state[0] != pf + 1.0 || !(ph >= 0.0 && ph < pf) || ph != std::floor(ph))
    return std::nullopt;
  return static_cast<std::size_t>(ph);
}

}  // namespace

bool kama_carried_ready(std::size_t n, std::size_t p, std::size_t index, std::span<const double> state) {
  if (p == 0 || state.size() != kama_carried_len(p)) return false;
  return running_phase(n, p, index, state) || (index < n && read_state(state.first(kStateLen), p, index));
}

namespace {

// A running state's row (running_phase gave `phase`), in place.
[[gnu::always_inline]] inline double running_step(const double* d, std::size_t p, std::size_t index,
                                                  std::size_t phase, double* state) {
  const std::size_t levels = ladder_levels(p), from = index - phase, b = p - 1 - phase;
  double* ladder = state + kLadder;
  // The row's volatility: its block's changes up to it, then the block
  // before's from the window's first position on.
  const double a = state[kPrefix] + change(d, index);
  double chain = levels > 0 ? ladder[0] : 0.0;
  if (b % 2 == 1) chain = chain + change(d, from - b);
  const double y = step(d, p, index, a + chain, state[1]);
  if (phase + 1 == p) {
    // The next row starts a block: its block before is this one.
    state[kPrefix] = 0.0;
    climb(d, index + 1, p - 1, levels, 0, 0.0, ladder);
    state[2] = 0.0;
  } else {
    state[kPrefix] = a;
    const auto t = static_cast<std::size_t>(std::countr_zero(b));
    const std::size_t next = b - 1;
    std::size_t len = 0;
    double v = 0.0;
    if (t + 1 <= levels) {
      len = next & ~((std::size_t{2} << t) - 1);
      v = ladder[t];
    }
    climb(d, from, next, std::min(t, levels), len, v, ladder);
    state[2] = static_cast<double>(phase + 1);
  }
  state[1] = y;
  return y;
}

// The last period from p (>= 1) on, up to hi, whose state is as long as p's.
inline std::size_t same_len_until(std::size_t p, std::size_t hi) {
  return p <= 2 ? p : std::min(hi, std::size_t{1} << std::bit_width(p - 1));
}

// f(p, state) for each of the periods lo .. hi (lo >= 1) laid end to end
// from `states`; false as soon as f is.
template <class T, class F>
[[gnu::always_inline]] inline bool each_carried(std::size_t lo, std::size_t hi, T* states, F&& f) {
  for (std::size_t p = lo; p <= hi;) {
    const std::size_t len = kama_carried_len(p), last = same_len_until(p, hi);
    for (; p <= last; ++p, states += len)
      if (!f(p, states)) return false;
  }
  return true;
}

}  // namespace

bool kama_carried_ready_each(std::size_t n, std::size_t lo, std::size_t hi, std::size_t index,
                             std::span<const double> states) {
  if (lo == 0 || lo > hi) return false;
  std::size_t need = 0;
  for (std::size_t p = lo; p <= hi;) {
    const std::size_t last = same_len_until(p, hi);
    need += (last - p + 1) * kama_carried_len(p);
    p = last + 1;
  }
  if (states.size() != need) return false;
  return each_carried(lo, hi, states.data(), [&](std::size_t p, const double* st) __attribute__((always_inline)) {
    const std::span<const double> own(st, kama_carried_len(p));
    return running_phase(n, p, index, own).has_value() || kama_carried_ready(n, p, index, own);
  });
}

PELMO_FMA_CLONES
void kama_carried_step_each(Values x, std::size_t lo, std::size_t hi, std::size_t index, std::size_t skip,
                            std::span<double> states) {
  if (lo == 0 || lo > hi) return;
  const double* d = x.data();
  each_carried(lo, hi, states.data(), [&](std::size_t p, double* st) __attribute__((always_inline)) {
    if (p == skip) return true;
    const std::span<double> own(st, kama_carried_len(p));
    if (const auto phase = running_phase(x.size(), p, index, own))
      running_step(d, p, index, *phase, st);
    else
      kama_carried_step(x, p, index, own);
    return true;
  });
}

PELMO_FMA_CLONES
std::optional<double> kama_carried_step(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (p == 0 || state.size() != kama_carried_len(p)) return std::nullopt;
  const auto running = running_phase(x.size(), p, index, state);
  const std::span<double> own = state.first(kStateLen);
  if (!running) {
    if (index >= x.size() || !read_state(own, p, index)) return std::nullopt;
    // The warm-up, and the first value's row: the ladder formed once the
    // average runs.
    const auto v = kama_step_in_place(x, p, index, own);
    if (v && own[0] > static_cast<double>(p)) {
      std::array<double, kStateLen> was;
      std::copy(own.begin(), own.end(), was.begin());
      kama_carried_of(x.first(index + 1), p, index + 1, was, state);
    }
    return v;
  }
  return running_step(x.data(), p, index, *running, state.data());
}

}  // namespace pelmo::compute::indicators::kama
