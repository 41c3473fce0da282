#pragma once
// Oscillators of one column or of (high, low, close): RSI and CMO with their
// continuation forms, and the window oscillators (highest value, raw
// stochastic value, Donchian middle, midpoint, midprice, centre of gravity,
// rank correlation index, pivots).
//
// Calling convention as in trend.h: NaN is the missing value, batch results
// have the input length. Resume states:
//   full RSI, full CMO
//              [-1 before the first row, else the moves taken (at most n),
//               gain, loss]: the sums of the gains and losses while fewer
//              than n moves are taken, their averages from the n-th on (the
//              CMO takes present changes only)
// Nothing here throws.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/indicators/seed_state.h"
#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::oscillators {

using Values = std::span<const double>;
using State = core::RowVec<double>;

// When the RSI's average loss counts as none (the RSI then reads 100):
// Level, for prices and anything in their unit, when it is at most 1e-15 of
// the row's value, |loss| <= 1e-15 * |x| (a flat stretch reads 100 at any
// unit of the prices); Count, for a count of bars such as the Connors RSI's
// streak, when |loss| < 1e-10.
enum class RsiZero { Level, Count };

// The RSI's arithmetic of one bar, shared by its batch and its live step.
namespace rsi_arith {

// The averages' n and n - 1 as floats, rounded once.
struct RsiCoef {
  double n;
  double n1;
  explicit RsiCoef(std::size_t p) : n(kernels::period_f64(p)), n1(kernels::period_f64(p) - 1.0) {}
};

struct Moves {
  double gain;
  double loss;
};

// Gain and loss of a change; a missing change fails d > 0 and so lands in the
// loss as NaN. Chosen by a mask, not a branch: a price series rises and falls
// at random, and a mispredicted branch stalls the chain from bar to bar.
inline Moves rsi_moves(double d) {
  const std::uint64_t up = std::uint64_t{0} - static_cast<std::uint64_t>(d > 0.0);
  return {std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) & up),
          std::bit_cast<double>(std::bit_cast<std::uint64_t>(-d) & ~up)};
}

inline void rsi_step(Moves& avg, double d, RsiCoef c) {
  const Moves m = rsi_moves(d);
  avg.gain = (m.gain + c.n1 * avg.gain) / c.n;
  avg.loss = (m.loss + c.n1 * avg.loss) / c.n;
}

// Whether the average loss counts as none, so that the RSI reads 100. Over
// prices: below 1e-15 of the value it was formed from, a few units in the
// value's last place, which the losses reach only by decaying over a flat or
// rising stretch; the test follows the unit of the prices. A count (the
// streak of the Connors RSI) is in units of one bar: below 1e-10.
inline bool no_loss(double loss, double x, RsiZero zero) {
  return zero == RsiZero::Count ? std::fabs(loss) < 1e-10 : std::fabs(loss) <= 1e-15 * std::fabs(x);
}

// The RSI of a pair of averages after the value x.
inline double rsi_value(Moves avg, double x, RsiZero zero) {
  const double v = 100.0 - 100.0 / (avg.gain / avg.loss + 1.0);
  return no_loss(avg.loss, x, zero) ? 100.0 : v;
}

}  // namespace rsi_arith

// RSI: seeded from bar 1 on (nothing skipped), then
// avg <- (x + (n - 1) * avg) / n; 100 where the average loss is none (above).
// One missing value makes every later value NaN.
core::RowVec<double> rsi(Values values, std::size_t n);
// The RSI and its full state, set after any rows (none, a few, a frame
// shorter than the seed); its continuation from the full state after row
// start - 1 (start 0 with the state of no rows gives the batch), which reads
// the row before `start`; one row of that continuation in place. None for a
// state they cannot read (or a start past the end).
BatchState rsi_with_full_state(Values values, std::size_t n, RsiZero zero = RsiZero::Level);
std::optional<ResumeResult> rsi_resume_full(Values values, std::size_t n, std::size_t start,
                                            std::span<const double> state, RsiZero zero = RsiZero::Level);
// rsi_step_full: inline, the step from a seeded state (a live bar's usual
// case: its count is the period, which only a running RSI saves), without
// reading the count back; rsi_step_any for any other.
std::optional<double> rsi_step_any(Values values, std::size_t n, std::size_t index, std::span<double> state,
                                   RsiZero zero);
inline std::optional<double> rsi_step_full(Values values, std::size_t n, std::size_t index, std::span<double> state,
                                           RsiZero zero = RsiZero::Level) {
  if (n != 0 && n <= seed::kMaxCount && state.size() == 3 && index > 0 && index < values.size() &&
      state[0] == kernels::period_f64(n)) {
    rsi_arith::Moves avg{state[1], state[2]};
    rsi_arith::rsi_step(avg, values[index] - values[index - 1], rsi_arith::RsiCoef(n));
    state[1] = avg.gain;
    state[2] = avg.loss;
    return rsi_arith::rsi_value(avg, values[index], zero);
  }
  return rsi_step_any(values, n, index, state, zero);
}

// CMO: Wilder averages of the gains and losses, seeded on the first n present
// changes; a missing change after the seed makes every later value NaN.
core::RowVec<double> cmo(Values values, std::size_t n);
// The CMO with its full state, as the RSI's forms above.
BatchState cmo_with_full_state(Values values, std::size_t n);
std::optional<ResumeResult> cmo_resume_full(Values values, std::size_t n, std::size_t start,
                                            std::span<const double> state);
std::optional<double> cmo_step_full(Values values, std::size_t n, std::size_t index, std::span<double> state);
// The CMO of the averages g and l after the value x: 0 where they sum to at
// most 1e-19 of |x| (no move left in them: a flat stretch reads 0 at any unit
// of the values), else (g - l) * 100 / (g + l). A NaN average gives NaN.
inline double cmo_value(double g, double l, double x) {
  const double s = g + l;
  return s <= 1e-19 * std::fabs(x) ? 0.0 : (g - l) * 100.0 / s;
}

// Highest present value of the last n bars (NaN before bar n - 1).
core::RowVec<double> hhv(Values values, std::size_t n);
// ((close - LLV) / (HHV - LLV)) * 100 where HHV - LLV is not 0, else 0 (also
// for a missing range).
// The result is as long as close.
core::RowVec<double> rsv(Values high, Values low, Values close, std::size_t n);
// Its state (see window_resume.h): [0, rows seen up to n - 1]; the
// continuation reads the n - 1 rows before start again.
BatchState rsv_with_state(Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> rsv_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state);
// (HHV of high + LLV of low) * 0.5, as long as high.
core::RowVec<double> donchian(Values high, Values low, std::size_t n);
core::RowVec<double> midprice(Values high, Values low, std::size_t n);
// (HHV + LLV of the same values) * 0.5.
core::RowVec<double> midpoint(Values values, std::size_t n);
// -sum(k * x[t - k + 1]) / sum(x[t - k + 1]), k = 1..n; NaN for a zero sum.
core::RowVec<double> cog(Values values, std::size_t n);
// Its state: [phase, rows seen up to n - 1]; the continuation reads the
// n - 1 rows before start again.
BatchState cog_with_state(Values values, std::size_t n);
std::optional<ResumeResult> cog_resume(Values values, std::size_t n, std::size_t start, std::span<const double> state);
// Spearman rank correlation of values against time over n bars, times 100.
core::RowVec<double> rci(Values values, std::size_t n);
// Pivot high (high = true) or low confirmed `right` bars later, written at
// the confirming bar.
core::RowVec<double> pivot(Values values, std::size_t left, std::size_t right, bool high);

// rsv at row i alone (its window n rows back); NaN before the first window
// or past an input's end.
double rsv_at(Values high, Values low, Values close, std::size_t n, std::size_t i);

}  // namespace pelmo::compute::indicators::oscillators
