// Kaufman's adaptive moving average.
#include <cmath>

#include "compute/indicators/trend.h"
#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::kama {

using detail::nan_vec;

namespace {

constexpr double kMul = 0.6021505376344085;
constexpr double kOff = 0.06451612903225806;
// (kMul + kOff)^2: the constant at an efficiency ratio of 1, also used for a
// flat window so that it never divides by a vanishing volatility.
constexpr double kFull = 0.44444444444444425;
constexpr double kFlat = 1e-14;

inline double smoothing(double volatility, double change) {
  if (std::fabs(volatility) < kFlat || change >= volatility) return kFull;
  const double t = std::fma(std::fabs(change / volatility), kMul, kOff);
  return t * t;
}

// Volatility after dropping the oldest change of the window and adding the
// newest one (d points at the row, p rows of changes are kept).
inline double roll_volatility(const double* d, std::size_t i, std::size_t p, double v) {
  return std::fabs(d[i] - d[i - 1]) + (v - std::fabs(d[i - p - 1] - d[i - p]));
}

// Runs the batch on the rows from the first present one; `out` may be null.
// Returns false when fewer than p + 1 rows remain.
PELMO_FMA_CLONES
bool run(Values x, std::size_t p, double* out, double& y, double& vol) {
  const std::size_t n = x.size();
  if (p == 0) return false;
  const std::size_t f = detail::first_present(x);
  if (n - f <= p) return false;  // fewer than p + 1 rows (p + 1 itself may wrap)
  const double* d = x.data() + f;
  const std::size_t m = n - f;
  double v = std::fabs(d[0] - d[1]);
  for (std::size_t i = 1; i < p; ++i) v = v + std::fabs(d[i] - d[i + 1]);
  double yy = std::fma(smoothing(v, d[p] - d[0]), d[p] - d[p - 1], d[p - 1]);
  if (out) out[f + p] = yy;
  for (std::size_t i = p + 1; i < m; ++i) {
    v = roll_volatility(d, i, p, v);
    yy = std::fma(smoothing(v, d[i] - d[i - p]), d[i] - yy, yy);
    if (out) out[f + i] = yy;
  }
  y = yy;
  vol = v;
  return true;
}

}  // namespace

core::RowVec<double> kama(Values x, std::size_t p) {
  core::RowVec<double> out(x.size());
  double y, v;
  // The batch writes every row from the first present one plus p on.
  const std::size_t lead = run(x, p, out.data(), y, v) ? detail::first_present(x) + p : x.size();
  std::fill_n(out.data(), lead, detail::kNaN);
  return out;
}

BatchState kama_with_state(Values x, std::size_t p) {
  BatchState r{core::RowVec<double>(x.size()), std::nullopt};
  double y, v;
  const bool ran = run(x, p, r.values.data(), y, v);
  const std::size_t lead = ran ? detail::first_present(x) + p : x.size();
  std::fill_n(r.values.data(), lead, detail::kNaN);
  if (ran) r.state = State{y, v};
  return r;
}

std::optional<State> kama_final_state(Values x, std::size_t p) {
  double y, v;
  if (!run(x, p, nullptr, y, v)) return std::nullopt;
  return State{y, v};
}

PELMO_FMA_CLONES
std::optional<ResumeResult> kama_resume(Values x, std::size_t p, std::size_t start, const State& state) {
  const std::size_t n = x.size();
  if (p == 0 || start <= p || start > n || state.size() < 2) return std::nullopt;
  double y = state[0], v = state[1];
  const double* d = x.data();
  core::RowVec<double> values(n - start);
  for (std::size_t i = start; i < n; ++i) {
    v = roll_volatility(d, i, p, v);
    values[i - start] = y = std::fma(smoothing(v, d[i] - d[i - p]), d[i] - y, y);
  }
  return ResumeResult{std::move(values), State{y, v}};
}

PELMO_FMA_CLONES
std::optional<double> kama_step_in_place(Values x, std::size_t p, std::size_t index, std::span<double> state) {
  if (p == 0 || index <= p || index >= x.size() || state.size() != 2) return std::nullopt;
  const double* d = x.data();
  const double v = state[1] = roll_volatility(d, index, p, state[1]);
  const double y = state[0];
  return state[0] = std::fma(smoothing(v, d[index] - d[index - p]), d[index] - y, y);
}

std::optional<double> kama_resume_one(Values x, std::size_t p, std::size_t index, const State& state) {
  if (p == 0 || index <= p || index >= x.size() || state.size() < 2) return std::nullopt;
  const double* d = x.data();
  const double v = roll_volatility(d, index, p, state[1]);
  const double y = state[0];
  return std::fma(smoothing(v, d[index] - d[index - p]), d[index] - y, y);
}

}  // namespace pelmo::compute::indicators::kama
