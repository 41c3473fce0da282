#include "compute/indicators/volatility.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::volatility {
namespace {

namespace k = pelmo::compute::kernels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;

struct Hlc {
  core::RowVec<double> bl, bc;
  std::span<const double> h, l, c;
  Hlc(std::span<const double> high, std::span<const double> low, std::span<const double> close)
      : h(high), l(fit(low, high.size(), bl)), c(fit(close, high.size(), bc)) {}
  Hlc(const Hlc&) = delete;  // the views may point into the member buffers
  Hlc& operator=(const Hlc&) = delete;
  std::size_t size() const { return h.size(); }

  // True range of bar i >= 1: the largest term, NaN terms skipped; a missing
  // previous close leaves high - low.
  double range(std::size_t i) const { return true_range_at(h[i], l[i], c[i - 1]); }
};

core::RowVec<double> true_range(const Hlc& b) {
  core::RowVec<double> out(b.size());
  if (out.empty()) return out;
  out[0] = kNaN;
  for (std::size_t i = 1; i < b.size(); ++i) out[i] = b.range(i);
  return out;
}

// The continuation shared by ATR and NATR; writes the ATR of each bar.
PELMO_FMA_CLONES
std::optional<ResumeResult> continue_atr(const Hlc& b, std::size_t period, std::size_t start,
                                         std::span<const double> state) {
  if (start == 0 || period == 0 || state.empty()) return std::nullopt;
  const std::size_t n = b.size();
  start = std::min(start, n);
  const k::WilderCoef wc = k::wilder_coef(period);
  double y = state[0];
  core::RowVec<double> out(n - start);
  for (std::size_t j = start; j < n; ++j) out[j - start] = y = k::wilder_step(y, b.range(j), wc);
  return ResumeResult{std::move(out), core::RowVec<double>{y}};
}

}  // namespace

core::RowVec<double> tr(std::span<const double> high, std::span<const double> low, std::span<const double> close) {
  const Hlc b(high, low, close);
  return true_range(b);
}

// Wilder's average of the true range, seeded and stepped exactly as
// k::wilder(true_range(...)) but without the true-range series in between.
PELMO_FMA_CLONES
core::RowVec<double> atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                        std::size_t period) {
  const Hlc b(high, low, close);
  const std::size_t n = b.size();
  if (period == 0) return core::RowVec<double>(n, kNaN);
  // Bar 0 has no true range; the seed takes the first `period` present ones.
  k::SmaSeed seed{period, 0, 0.0};
  std::size_t j = 1;
  for (; j < n; ++j)
    if (seed.feed(b.range(j))) break;
  if (j >= n) return core::RowVec<double>(n, kNaN);
  core::RowVec<double> out(n);
  std::fill_n(out.data(), j, kNaN);
  const k::WilderCoef wc = k::wilder_coef(period);
  double y = seed.value();
  out[j] = y;
  for (std::size_t i = j + 1; i < n; ++i) out[i] = y = k::wilder_step(y, b.range(i), wc);
  return out;
}

PELMO_FMA_CLONES
std::optional<core::RowVec<double>> atr_final_state(std::span<const double> high, std::span<const double> low,
                                                   std::span<const double> close, std::size_t period) {
  if (period == 0) return std::nullopt;
  const Hlc b(high, low, close);
  const std::size_t n = b.size();
  // Seed exactly as the batch does: the first `period` valid true ranges in
  // bar order (bar 0 has none).
  k::SmaSeed seed{period, 0, 0.0};
  std::size_t j = 1;
  for (; j < n; ++j)
    if (seed.feed(b.range(j))) break;
  if (j >= n) return std::nullopt;
  const k::WilderCoef wc = k::wilder_coef(period);
  double y = seed.value();
  for (++j; j < n; ++j) y = k::wilder_step(y, b.range(j), wc);
  return core::RowVec<double>{y};
}

std::optional<ResumeResult> atr_resume(
    std::span<const double> high, std::span<const double> low, std::span<const double> close, std::size_t period,
    std::size_t start, std::span<const double> state) {
  const Hlc b(high, low, close);
  return continue_atr(b, period, start, state);
}

std::optional<double> atr_resume_one(std::span<const double> high, std::span<const double> low,
                                     std::span<const double> close, std::size_t period, std::size_t row,
                                     std::span<const double> state) {
  if (row == 0 || row >= high.size() || state.empty() || period == 0) return std::nullopt;
  const Hlc b(high, low, close);
  return k::wilder_step(state[0], b.range(row), k::wilder_coef(period));
}

core::RowVec<double> natr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                         std::size_t period) {
  const Hlc b(high, low, close);
  core::RowVec<double> out = atr(high, low, close, period);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] / b.c[i] * 100.0;
  return out;
}

std::optional<ResumeResult> natr_resume(
    std::span<const double> high, std::span<const double> low, std::span<const double> close, std::size_t period,
    std::size_t start, std::span<const double> state) {
  const Hlc b(high, low, close);
  auto r = continue_atr(b, period, start, state);
  if (!r) return r;
  const std::size_t from = std::min(start, b.size());
  for (std::size_t j = 0; j < r->values.size(); ++j) r->values[j] = r->values[j] / b.c[from + j] * 100.0;
  return r;
}

}  // namespace pelmo::compute::indicators::volatility
