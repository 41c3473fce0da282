#pragma once
// Wilder's directional movement system over (high, low, close) bars: the
// smoothed plus and minus directional movement, the directional indicators,
// DX, ADX and the ADX rating, each in batch form and with its full state.
//
// The movement and true range of a bar are smoothed by Wilder's running sum:
// the plain sum of bars 1..n-1 at bar n-1, then S <- fma(1 - 1/n, S, x). ADX
// averages DX with fma((n - 1)/n, ADX, (1/n) * DX). Sums: S+ and S- of the
// movements, STR of the true range.
// Nothing here throws. Low and close shorter than high read as missing past
// their end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::directional {

using Values = std::span<const double>;
using State = core::RowVec<double>;

core::RowVec<double> plus_dm(Values high, Values low, std::size_t n);
core::RowVec<double> minus_dm(Values high, Values low, std::size_t n);
core::RowVec<double> plus_di(Values high, Values low, Values close, std::size_t n);
core::RowVec<double> minus_di(Values high, Values low, Values close, std::size_t n);
core::RowVec<double> dx(Values high, Values low, Values close, std::size_t n);
core::RowVec<double> adx(Values high, Values low, Values close, std::size_t n);
core::RowVec<double> adxr(Values high, Values low, Values close, std::size_t n);

// The lines of the system with their full states, set after any rows (none,
// or fewer than the seeds need): [-1 before the first row, else the last row
// seen, capped where the rules stop telling rows apart] followed by the
// line's sums (as above; plain while the first n - 1 moves come in) and, for
// ADX, the DX sum while the ADX seeds, the ADX from then on:
//   plus_dm [count, S+]             minus_dm [count, S-]
//   plus_di [count, S+, STR]        minus_di [count, S-, STR]
//   dx      [count, S+, S-, STR]    adx      [count, S+, S-, STR, ADX]
//   adxr    the ADX's state, then the ADX's state n - 1 rows before: the
//           continuation steps that one again over the rows it stands behind
//           for the older ADX each row pairs with.
// The continuation from the full state after row start - 1 (start 0 with the
// state of no rows gives the batch) reads full_reach rows before `start`;
// step_full is one row of it in place. None for a state they cannot read, a
// start past the end, or too few rows before the start.
enum class Line : std::uint8_t { PlusDm, MinusDm, PlusDi, MinusDi, Dx, Adx, Adxr };
std::size_t full_state_len(Line line);
std::size_t full_reach(Line line, std::size_t n);
BatchState with_full_state(Line line, Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> resume_full(Line line, Values high, Values low, Values close, std::size_t n,
                                        std::size_t start, std::span<const double> state);
std::optional<double> step_full(Line line, Values high, Values low, Values close, std::size_t n, std::size_t index,
                                std::span<double> state);
// The factors of the steps over a period n, which a caller stepping many
// bars works out once: the sums' smoothing 1 - 1/n and the ADX's Wilder
// factors (n - 1)/n and 1/n; step_full with them.
struct StepFactors {
  double smooth = 0.0;
  double wilder_a = 0.0;
  double wilder_b = 0.0;
};
StepFactors step_factors(std::size_t n);
std::optional<double> step_full(Line line, Values high, Values low, Values close, std::size_t n,
                                const StepFactors& f, std::size_t index, std::span<double> state);

// 100 * dm / tr from bar `start` on, NaN before; 0 where |tr| is at most
// 1e-19 of the bar's |high| or |low| (a flat stretch, at any unit of the
// prices). As long as dm, a shorter input read as missing.
core::RowVec<double> di(Values dm, Values tr, Values high, Values low, std::size_t start);

}  // namespace pelmo::compute::indicators::directional
