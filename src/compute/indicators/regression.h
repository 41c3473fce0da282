#pragma once
// Rolling regression and dispersion statistics: the least-squares line over
// a trailing window (value, slope, intercept, angle, one-step forecast), the
// rolling variance and standard deviation, and the rolling correlation and
// beta of two series. Every row costs O(1) after the first window, and every
// window's sums are formed from that window's own rows, taken relative to a
// value of the window (see window_blocks.h): nothing of a value that has
// left the window remains, and no digits are lost at any price level (a
// level moves with the prices by exactly their shift).
// Missing values are not skipped: one ends the series (it and every later
// row are NaN); an infinite value makes the windows that hold it NaN.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/kernels.h"  // ResumeResult
#include "core/rowvec.h"

namespace pelmo::compute::indicators::statistic {

// (slope, intercept) of the line intercept + slope * t, t = 0 at the
// window's first row; both NaN for the first period - 1 rows.
std::pair<core::RowVec<double>, core::RowVec<double>> linreg_fit(std::span<const double> values,
                                                               std::size_t period);
// The fitted value at the current row.
core::RowVec<double> linearreg(std::span<const double> values, std::size_t period);
core::RowVec<double> linearreg_slope(std::span<const double> values, std::size_t period);
core::RowVec<double> linearreg_intercept(std::span<const double> values, std::size_t period);
// The slope's angle in degrees.
core::RowVec<double> linearreg_angle(std::span<const double> values, std::size_t period);
// The line extended one row ahead.
core::RowVec<double> tsf(std::span<const double> values, std::size_t period);

// The state forms of the five series of the line, of the correlation and
// of beta: after any number of rows, none included, [the phase of the next
// row within the windows' blocks, or NaN once a missing value has ended the
// series; the rows seen, up to the row of the first value] ([NaN, 0] once
// ended); the batch with that state from one pass; and the continuation
// over rows start.. of the whole column from the state after row start - 1
// (the rows before start its windows hold read too: period - 1 of them,
// beta's period; start 0 with the initial state is the batch), bit for bit
// with the batch. None for a state it cannot read or a start past the end.
inline constexpr std::size_t kLineStateLen = 2;
enum class LineOutput : std::uint8_t { Value, Slope, Intercept, Angle, Forecast };
BatchState linreg_with_state(std::span<const double> values, std::size_t period, LineOutput what);
std::optional<ResumeResult> linreg_resume(std::span<const double> values, std::size_t period, LineOutput what,
                                          std::size_t start, std::span<const double> state);

// Population variance over the window, never below zero, from each
// window's own values taken relative to one of them (see window_blocks.h):
// exact to a few ulps at any price level and over series of any length. A
// missing value makes its row and every later row NaN; a window holding an
// infinity is NaN.
core::RowVec<double> rolling_var(std::span<const double> values, std::size_t period);
// multiplier * the population standard deviation (0 where the variance is 0).
core::RowVec<double> stddev(std::span<const double> values, std::size_t period, double multiplier);
// The state forms of rolling_var and stddev: [where the window blocks stand
// (blocks::Stand, from row 0)], [NaN] once a missing value has ended the
// series, set after any number of rows; the batch with it from one pass,
// and the continuation from the state after row start - 1 (reading the
// period - 1 rows before start; none for a state it cannot read), bit for
// bit with the batch.
BatchState rolling_var_with_state(std::span<const double> values, std::size_t period);
std::optional<ResumeResult> rolling_var_continue(std::span<const double> values, std::size_t period, std::size_t start,
                                                 std::span<const double> state);
BatchState stddev_with_state(std::span<const double> values, std::size_t period, double multiplier);
std::optional<ResumeResult> stddev_continue(std::span<const double> values, std::size_t period, double multiplier,
                                            std::size_t start, std::span<const double> state);
// The continuation from the state saved as the bare phase once there are
// `period` rows (start >= period - 1).
std::optional<ResumeResult> stddev_resume(std::span<const double> values, std::size_t period, double multiplier,
                                          std::size_t start, std::span<const double> state);
// One row of stddev_continue in place: the value at `index`, the state then
// the state after it; none for a state it cannot read.
std::optional<double> stddev_step_in_place(std::span<const double> values, std::size_t period, double multiplier,
                                           std::size_t index, std::span<double> state);
// The same of rolling_var_continue.
std::optional<double> rolling_var_step_in_place(std::span<const double> values, std::size_t period, std::size_t index,
                                                std::span<double> state);

// Pearson correlation of x and y over the window; 0 for a flat window. A
// missing value in either input ends the series; a y shorter than x reads as
// missing past its end.
core::RowVec<double> correl(std::span<const double> x, std::span<const double> y, std::size_t period);
// Slope of y's one-row returns regressed on x's over the window (the window
// of row j holds the returns of rows j - period + 1 .. j). A missing return
// ends the series.
core::RowVec<double> beta(std::span<const double> x, std::span<const double> y, std::size_t period);

// Their state forms, laid out as the line's.
BatchState correl_with_state(std::span<const double> x, std::span<const double> y, std::size_t period);
std::optional<ResumeResult> correl_resume(std::span<const double> x, std::span<const double> y, std::size_t period,
                                          std::size_t start, std::span<const double> state);
BatchState beta_with_state(std::span<const double> x, std::span<const double> y, std::size_t period);
std::optional<ResumeResult> beta_resume(std::span<const double> x, std::span<const double> y, std::size_t period,
                                        std::size_t start, std::span<const double> state);

}  // namespace pelmo::compute::indicators::statistic
