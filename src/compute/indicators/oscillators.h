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

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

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
std::optional<double> rsi_step_full(Values values, std::size_t n, std::size_t index, std::span<double> state,
                                    RsiZero zero = RsiZero::Level);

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
