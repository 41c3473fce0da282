#include "compute/indicators/volatility.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/indicators/seed_state.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::volatility {
namespace {

namespace k = pelmo::compute::kernels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using State = core::RowVec<double>;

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

// Where an ATR stands after a row: whether a row has been seen, the present
// true ranges taken (at most the period), and their sum while fewer are
// taken, the average from the period-th on.
struct AtrState {
  seed::Count count;
  double y = 0.0;
};

// The ATR over rows start.. of the bars from its state after row start - 1,
// written to out[0 ..]: bar 0 has no true range, the seed takes the first
// `period` present ones, then one fused step per bar. Returns the state
// after the last row.
PELMO_FMA_CLONES
AtrState atr_run(const Hlc& b, std::size_t period, std::size_t start, AtrState st, double* out) {
  const std::size_t n = b.size();
  std::size_t i = seed::pass_first_row(st.count, start, n, out);
  for (; i < n && st.count.taken < period; ++i)
    out[i - start] = seed::take(st.count, st.y, b.range(i), period) ? st.y : kNaN;
  const k::WilderCoef wc = k::wilder_coef(period);
  double y = st.y;
  const double *h = b.h.data(), *l = b.l.data(), *c = b.c.data();
  double* o = out + (i - start);
  for (; i < n; ++i) *o++ = y = k::wilder_step(y, true_range_at(h[i], l[i], c[i - 1]), wc);
  st.y = y;
  return st;
}

State atr_save(const AtrState& st) { return State{st.count.saved(), st.y}; }

std::optional<AtrState> atr_load(std::span<const double> state, std::size_t period, std::size_t start) {
  AtrState st;
  if (period == 0 || state.size() != 2 || !seed::read_count(state[0], period, st.count)) return std::nullopt;
  if (st.count.started != (start > 0)) return std::nullopt;
  st.y = state[1];
  return st;
}

// The ATR, or the NATR (ATR / close * 100), of the bars from the row of
// out[0] on.
void to_natr(const Hlc& b, std::size_t from, std::span<double> out) {
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = out[j] / b.c[from + j] * 100.0;
}

BatchState atr_first(const Hlc& b, std::size_t period, bool natr) {
  core::RowVec<double> out(b.size());
  if (period == 0) {
    std::fill(out.begin(), out.end(), kNaN);
    return {std::move(out), atr_save(AtrState{})};
  }
  const AtrState st = atr_run(b, period, 0, AtrState{}, out.data());
  if (natr) to_natr(b, 0, out);
  return {std::move(out), atr_save(st)};
}

std::optional<ResumeResult> atr_next(const Hlc& b, std::size_t period, std::size_t start, std::span<const double> state,
                                     bool natr) {
  const auto st = atr_load(state, period, start);
  if (!st || start > b.size()) return std::nullopt;
  core::RowVec<double> out(b.size() - start);
  State next = atr_save(atr_run(b, period, start, *st, out.data()));
  if (natr) to_natr(b, start, out);
  return ResumeResult{std::move(out), std::move(next)};
}


}  // namespace

core::RowVec<double> tr(std::span<const double> high, std::span<const double> low, std::span<const double> close) {
  const Hlc b(high, low, close);
  return true_range(b);
}

core::RowVec<double> atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                        std::size_t period) {
  return atr_first(Hlc(high, low, close), period, false).values;
}

core::RowVec<double> natr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                         std::size_t period) {
  return atr_first(Hlc(high, low, close), period, true).values;
}

BatchState atr_with_full_state(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::size_t period, bool natr) {
  return atr_first(Hlc(high, low, close), period, natr);
}

std::optional<ResumeResult> atr_resume_full(std::span<const double> high, std::span<const double> low,
                                            std::span<const double> close, std::size_t period, bool natr,
                                            std::size_t start, std::span<const double> state) {
  return atr_next(Hlc(high, low, close), period, start, state, natr);
}

PELMO_FMA_CLONES
std::optional<double> atr_step_full(std::span<const double> high, std::span<const double> low,
                                    std::span<const double> close, std::size_t period, bool natr, std::size_t row,
                                    std::span<double> state) {
  const auto st = atr_load(state, period, row);
  if (!st || row >= high.size() || row >= low.size() || row >= close.size()) return std::nullopt;
  double y = 0.0;
  if (st->count.taken == period) {
    // Seeded: the step of a live bar.
    y = k::wilder_step(st->y, true_range_at(high[row], low[row], close[row - 1]), k::wilder_coef(period));
    state[1] = y;
  } else {
    const Hlc b(high.first(row + 1), low.first(row + 1), close.first(row + 1));
    const AtrState next = atr_run(b, period, row, *st, &y);
    state[0] = next.count.saved();
    state[1] = next.y;
  }
  return natr ? y / close[row] * 100.0 : y;
}

}  // namespace pelmo::compute::indicators::volatility
