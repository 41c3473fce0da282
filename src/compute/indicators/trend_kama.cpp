// Kaufman's adaptive moving average.
#include <algorithm>
#include <array>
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

}  // namespace pelmo::compute::indicators::kama
