#pragma once
// True range, average true range (Wilder smoothing of the true range) and
// the normalized average true range.
//
// The full state, set after any rows, the seed's included: [-1 before the
// first row, else the present true ranges taken (at most the period), their
// sum while fewer are taken, the ATR from then on]. Continuing from it
// reproduces the batch values bit for bit.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::volatility {

// True range of one bar: the largest of high - low, |high - prev_close| and
// |low - prev_close|, missing terms skipped (a missing previous close leaves
// high - low).
// (Always inlined: the live steps compiled for FMA take it in.)
[[gnu::always_inline]] inline double true_range_at(double high, double low, double prev_close) {
  const double hl = high - low;
  const double hc = std::fabs(high - prev_close);
  const double lc = std::fabs(low - prev_close);
  double m = hl > hc ? hl : hc;
  if (std::isnan(m)) m = hl;
  double t = m > lc ? m : lc;
  if (std::isnan(t)) t = m;
  return t;
}

// Largest of high - low, |high - previous close|, |low - previous close|,
// missing terms skipped; bar 0 is NaN. The result is as long as high.
core::RowVec<double> tr(std::span<const double> high, std::span<const double> low, std::span<const double> close);

// Wilder average of the true range: seeded with the mean of the first
// `period` valid true ranges, then one fused step per bar.
core::RowVec<double> atr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                        std::size_t period);

// ATR / close * 100, no divisor guard.
core::RowVec<double> natr(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                         std::size_t period);

// The ATR (or with `natr` the NATR) and its full state after the last row;
// the continuation from the full state after row start - 1 (start 0 with the
// state of no rows gives the batch), which reads the close of the row before
// `start`; one row of that continuation in place. None for a state they
// cannot read (or a start past the end).
BatchState atr_with_full_state(std::span<const double> high, std::span<const double> low,
                               std::span<const double> close, std::size_t period, bool natr);
std::optional<ResumeResult> atr_resume_full(std::span<const double> high, std::span<const double> low,
                                            std::span<const double> close, std::size_t period, bool natr,
                                            std::size_t start, std::span<const double> state);
std::optional<double> atr_step_full(std::span<const double> high, std::span<const double> low,
                                    std::span<const double> close, std::size_t period, bool natr, std::size_t row,
                                    std::span<double> state);

}  // namespace pelmo::compute::indicators::volatility
