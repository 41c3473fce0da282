#pragma once
// Rolling regression and dispersion statistics: the least-squares line over
// a trailing window (value, slope, intercept, angle, one-step forecast), the
// rolling variance and standard deviation, and the rolling correlation and
// beta of two series. Every row costs O(1) after the first window (running
// sums; the variance's window sums are formed from each window's own rows).
// Missing values are not skipped: one propagates to the end of the series.

#include <cstddef>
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

// Population variance over the window, never below zero, from each
// window's own values taken relative to one of them (see window_blocks.h):
// exact to a few ulps at any price level and over series of any length. A
// missing value makes its row and every later row NaN; a window holding an
// infinity is NaN. With final_state, also what stddev_final_state gives.
core::RowVec<double> rolling_var(std::span<const double> values, std::size_t period,
                                 std::optional<core::RowVec<double>>* final_state = nullptr);
// multiplier * the population standard deviation (0 where the variance is 0).
core::RowVec<double> stddev(std::span<const double> values, std::size_t period, double multiplier);
// The state form of stddev: [the phase of the row after the last one within
// the windows' blocks], or [NaN] after a missing value (none for fewer than
// `period` rows); and the continuation from it over rows start.. of the
// whole column (the period - 1 rows before start read too), bit for bit
// with the batch.
std::optional<core::RowVec<double>> stddev_final_state(std::span<const double> values, std::size_t period);
BatchState stddev_with_state(std::span<const double> values, std::size_t period, double multiplier);
std::optional<ResumeResult> stddev_resume(std::span<const double> values, std::size_t period, double multiplier,
                                          std::size_t start, std::span<const double> state);
// One row of stddev_resume in place: the value at `index`, the state then
// the state after it.
std::optional<double> stddev_step_in_place(std::span<const double> values, std::size_t period, double multiplier,
                                           std::size_t index, std::span<double> state);

// Pearson correlation of x and y over the window; 0 for a flat window.
core::RowVec<double> correl(std::span<const double> x, std::span<const double> y, std::size_t period);
// Slope of y's one-row returns regressed on x's over the window.
core::RowVec<double> beta(std::span<const double> x, std::span<const double> y, std::size_t period);

}  // namespace pelmo::compute::indicators::statistic
