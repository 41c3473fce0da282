#pragma once
// Helpers shared by the window kernels' source files.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/isa.h"
#include "core/rowvec.h"

namespace pelmo::compute::window::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// min_periods 0 behaves as 1: an empty window never has a value.
inline std::uint64_t gate(std::uint64_t min_periods) { return std::max<std::uint64_t>(min_periods, 1); }

// First row of row i's window. Written so that an expanding window (the
// largest unsigned value) never forms i + 1 - window.
inline std::uint64_t window_start(std::uint64_t i, std::uint64_t window) {
  return i >= window ? i - window + 1 : 0;
}

// Capacity for structures holding one window's rows: never more than the input.
inline std::size_t window_capacity(std::uint64_t window, std::size_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(window, n));
}

// The mean absolute deviation over a window that never loses a row (rows 0..i),
// in O(log n) per row: for inputs too long to recompute every prefix.
core::RowVec<double> dev_growing(std::span<const double> values, std::uint64_t min_periods);

// The skewness, kurtosis, covariance and correlation on a chosen instruction
// set (window::skew and the others take the best): every set gives the same
// bits, and the tests run each.
core::RowVec<double> skew_on(core::Isa isa, std::span<const double> values, std::uint64_t window,
                             std::uint64_t min_periods);
core::RowVec<double> kurt_on(core::Isa isa, std::span<const double> values, std::uint64_t window,
                             std::uint64_t min_periods);
core::RowVec<double> cov_on(core::Isa isa, std::span<const double> x, std::span<const double> y, std::uint64_t window,
                            std::uint64_t min_periods, std::uint64_t ddof);
core::RowVec<double> corr_on(core::Isa isa, std::span<const double> x, std::span<const double> y,
                             std::uint64_t window, std::uint64_t min_periods);

}  // namespace pelmo::compute::window::detail
