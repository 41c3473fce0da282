#pragma once
// Small indicators: the rolling sum and the position of the window's maximum
// or minimum (math_ops, the latter two resumable), the price transforms
// (transform) and the boolean bar tools with the relative change (tools).
// Boolean results hold one byte per row, 0 or 1, the layout of a bool column.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::math_ops {

// Rolling sum, each window's from its own values (see window_blocks.h); a
// missing value makes every later row NaN, an infinity only the windows
// that hold it infinite (or NaN, with both signs).
core::RowVec<double> sum(std::span<const double> values, std::size_t period);
// The sums with their state after the last row: [position of the next row in
// its block of `period` rows, rows taken so far up to `period`], or [NaN,
// NaN] once a missing value has ended the series; the state is set after
// any rows, none included.
BatchState sum_with_state(std::span<const double> values, std::size_t period);
// Rows start.. of the sums from the state after row start - 1, reading the
// rows from start - period + 1 on; none for a state it cannot read.
std::optional<ResumeResult> sum_resume(std::span<const double> values, std::size_t period, std::size_t start,
                                       std::span<const double> state);

// Row of the window's maximum (minimum), counted from the input's first row,
// as a float. A fresh scan of the window keeps the earliest of equal
// extremes, a step that only compares the new row takes the latest.
// State, after any number of rows (none included): [rows seen, up to
// period - 1; the kept extreme's offset back from the next row, 0 before
// the first window]. The kept value is read again from its row, which the
// continuation's reach (period - 1 rows before start) holds.
core::RowVec<double> maxindex(std::span<const double> values, std::size_t period);
core::RowVec<double> minindex(std::span<const double> values, std::size_t period);
inline constexpr std::size_t kExtremeIndexStateLen = 2;
// The series with its state, from one pass.
BatchState maxindex_with_state(std::span<const double> values, std::size_t period);
BatchState minindex_with_state(std::span<const double> values, std::size_t period);
// Continues rows start..last from the state after row start - 1, the batch's
// bits (start 0 with the initial state is the batch). rows_cut is the number
// of rows removed from the front of the input since the column was first
// computed: the positions given count from the original first row. None for
// a state it cannot read or a start past the end.
std::optional<ResumeResult> maxindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state);
std::optional<ResumeResult> minindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state);
// One row of each continuation in place: the value at `index`, the state
// then the state after it.
std::optional<double> maxindex_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                             std::uint64_t rows_cut, std::span<double> state);
std::optional<double> minindex_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                             std::uint64_t rows_cut, std::span<double> state);

}  // namespace pelmo::compute::indicators::math_ops

namespace pelmo::compute::indicators::transform {

// The formulas of one bar.
inline double avgprice_at(double o, double h, double l, double c) { return (o + h + l + c) * 0.25; }
inline double medprice_at(double h, double l) { return (h + l) * 0.5; }
inline double typprice_at(double h, double l, double c) { return (h + l + c) / 3.0; }
inline double wclprice_at(double h, double l, double c) { return (h + l + (c + c)) * 0.25; }

// (open + high + low + close) * 0.25, as long as close.
core::RowVec<double> avgprice(std::span<const double> open, std::span<const double> high,
                             std::span<const double> low, std::span<const double> close);
// (high + low) * 0.5, as long as high.
core::RowVec<double> medprice(std::span<const double> high, std::span<const double> low);
// (high + low + close) / 3, as long as close.
core::RowVec<double> typprice(std::span<const double> high, std::span<const double> low,
                             std::span<const double> close);
// (high + low + 2 close) * 0.25, as long as close.
core::RowVec<double> wclprice(std::span<const double> high, std::span<const double> low,
                             std::span<const double> close);

}  // namespace pelmo::compute::indicators::transform

namespace pelmo::compute::indicators::tools {

// close > open, or open > close with the bearish flag; missing gives false.
core::RowVec<std::uint8_t> style(bool bearish, std::span<const double> open, std::span<const double> close);
// x[i] / x[i - n + 1] - 1; NaN for a missing base or one that is at most
// 1e-10 of |x[i]| (near zero in the unit of the values).
core::RowVec<double> change(std::span<const double> values, std::size_t n);
// Its state (see window_resume.h): [0, rows seen up to n - 1]; the
// continuation reads the n - 1 rows before start again.
BatchState change_with_state(std::span<const double> values, std::size_t n);
std::optional<ResumeResult> change_resume(std::span<const double> values, std::size_t n, std::size_t start,
                                          std::span<const double> state);
// Marks (1 or 0) over every row and the state after the last, from one
// pass of the batch.
struct MarksState {
  core::RowVec<std::uint8_t> marks;
  core::RowVec<double> state;
};

// True where the flags (any nonzero byte) held on each of the last n rows.
core::RowVec<std::uint8_t> repeat(std::span<const std::uint8_t> flags, std::size_t n);
// Its state after a row: [the flags held since, counted up to n]; [0]
// before the first row. repeat_resume gives the marks (1 or 0) of rows
// start.. from the state after row start - 1, which they step in place.
inline constexpr std::size_t kRepeatStateLen = 1;
MarksState repeat_with_state(std::span<const std::uint8_t> flags, std::size_t n);
core::RowVec<double> repeat_resume(std::span<const std::uint8_t> flags, std::size_t n, std::span<double> state);

// True where the values moved strictly in the direction (1 up, -1 down) on
// each of the last n steps.
core::RowVec<std::uint8_t> increase(std::span<const double> values, std::size_t n, std::int32_t direction);
// Its state after a row: [the values of the strict run ending there,
// counted up to n + 1; that row's value]; [0, NaN] before the first row.
// increase_resume gives the marks (1 or 0) of `values` (the rows after the
// state's) from the state after the row before them, which they step in
// place.
inline constexpr std::size_t kIncreaseStateLen = 2;
MarksState increase_with_state(std::span<const double> values, std::size_t n, std::int32_t direction);
core::RowVec<double> increase_resume(std::span<const double> values, std::size_t n, std::int32_t direction,
                                     std::span<double> state);

}  // namespace pelmo::compute::indicators::tools
