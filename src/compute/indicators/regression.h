#pragma once
// Rolling regression and dispersion statistics: the least-squares line over
// a trailing window (value, slope, intercept, angle, one-step forecast), the
// rolling variance and standard deviation, and the rolling correlation and
// beta of two series. Batch forms only; running sums make every row O(1).
// Missing values are not skipped: one propagates to the end of the series.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace pelmo::compute::indicators::statistic {

// (slope, intercept) of the line intercept + slope * t, t = 0 at the
// window's first row; both NaN for the first period - 1 rows.
std::pair<std::vector<double>, std::vector<double>> linreg_fit(std::span<const double> values,
                                                               std::size_t period);
// The fitted value at the current row.
std::vector<double> linearreg(std::span<const double> values, std::size_t period);
std::vector<double> linearreg_slope(std::span<const double> values, std::size_t period);
std::vector<double> linearreg_intercept(std::span<const double> values, std::size_t period);
// The slope's angle in degrees.
std::vector<double> linearreg_angle(std::span<const double> values, std::size_t period);
// The line extended one row ahead.
std::vector<double> tsf(std::span<const double> values, std::size_t period);

// Population variance over the window, never below zero.
std::vector<double> rolling_var(std::span<const double> values, std::size_t period);
// multiplier * the population standard deviation.
std::vector<double> stddev(std::span<const double> values, std::size_t period, double multiplier);

// Pearson correlation of x and y over the window; 0 for a flat window.
std::vector<double> correl(std::span<const double> x, std::span<const double> y, std::size_t period);
// Slope of y's one-row returns regressed on x's over the window.
std::vector<double> beta(std::span<const double> x, std::span<const double> y, std::size_t period);

}  // namespace pelmo::compute::indicators::statistic
