// Kaufman's adaptive moving average.
#include <array>
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"
#include "compute/window_blocks.h"

namespace pelmo::compute::indicators::kama {

using detail::nan_vec;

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

// The volatility of the one window ending at row i, as walk_rows forms it.
double volatility_at(const double* d, std::size_t p, std::size_t i, std::size_t phase) {
  return blocks::sums_at<1, 0>(kNoShift, Changes{d}, p, i, phase).s[0];
}

// Runs the batch on the rows from the first present one; `out` may be null.
// Returns false when fewer than p + 1 rows remain; otherwise the last value
// and the phase of the row after the last one. A missing value makes its
// row's average, and so every later one, NaN.
bool run(Values x, std::size_t p, double* out, double& y, std::size_t& phase) {
  const std::size_t n = x.size();
  if (p == 0) return false;
  const std::size_t f = detail::first_present(x);
  if (n - f <= p) return false;  // fewer than p + 1 rows (p + 1 itself may wrap)
  const double* d = x.data() + f;
  const std::size_t m = n - f;
  double* o = out != nullptr ? out + f + p : nullptr;
  // The first window (changes 1..p) ends at row p, the last position of the
  // first block; the average starts from the row before it.
  y = walk_rows(d, p, p, m, p - 1, d[p - 1], o);
  phase = blocks::phase_of(m, 1, p);
  return true;
}

State state_of(double y, std::size_t phase) { return State{y, static_cast<double>(phase)}; }

}  // namespace

core::RowVec<double> kama(Values x, std::size_t p) {
  core::RowVec<double> out(x.size());
  double y;
  std::size_t phase;
  // The batch writes every row from the first present one plus p on.
  const std::size_t lead = run(x, p, out.data(), y, phase) ? detail::first_present(x) + p : x.size();
  std::fill_n(out.data(), lead, detail::kNaN);
  return out;
}

BatchState kama_with_state(Values x, std::size_t p) {
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  double y;
  std::size_t phase;
  const bool ran = run(x, p, r.values.data(), y, phase);
  const std::size_t lead = ran ? detail::first_present(x) + p : x.size();
  std::fill_n(r.values.data(), lead, detail::kNaN);
  if (ran) r.state = state_of(y, phase);
  return r;
}

std::optional<State> kama_final_state(Values x, std::size_t p) {
  double y;
  std::size_t phase;
  if (!run(x, p, nullptr, y, phase)) return std::nullopt;
  return state_of(y, phase);
}

std::optional<ResumeResult> kama_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  std::size_t phase = 0;
  if (p == 0 || start <= p || start > n || state.size() < 2 || !blocks::read_phase(state[1], p, phase))
    return std::nullopt;
  core::RowVec<double> values(n - start);
  double y = state[0];
  if (start < n) y = walk_rows(x.data(), p, start, n, phase, y, values.data());
  return ResumeResult{std::move(values), state_of(y, blocks::phase_of(n, start - phase, p))};
}

PELMO_FMA_CLONES
std::optional<double> kama_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  std::size_t phase = 0;
  if (p == 0 || index <= p || index >= x.size() || state.size() != 2 || !blocks::read_phase(state[1], p, phase))
    return std::nullopt;
  const double* d = x.data();
  const double v = volatility_at(d, p, index, phase);
  state[1] = static_cast<double>(phase + 1 == p ? 0 : phase + 1);
  return state[0] = step(d, p, index, v, state[0]);
}

PELMO_FMA_CLONES
std::optional<double> kama_resume_one(Values x, std::size_t p, std::size_t index, const State& state) {
  std::size_t phase = 0;
  if (p == 0 || index <= p || index >= x.size() || state.size() < 2 || !blocks::read_phase(state[1], p, phase))
    return std::nullopt;
  const double* d = x.data();
  return step(d, p, index, volatility_at(d, p, index, phase), state[0]);
}

}  // namespace pelmo::compute::indicators::kama
