#pragma once
// Price bands and band-derived volatility measures: Bollinger bands and
// their width, acceleration bands, and the annualised historical volatility
// of log returns.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compute/kernels.h"
#include "core/rowvec.h"

namespace pelmo::compute::indicators::bands {

// Rolling mean +/- k rolling population standard deviations (full windows only).
core::RowVec<double> boll_upper(std::span<const double> values, std::size_t period, double k);
core::RowVec<double> boll_lower(std::span<const double> values, std::size_t period, double k);
// (upper - lower) / middle of the k = 2 bands; no divisor guard.
core::RowVec<double> bbw(std::span<const double> values, std::size_t period);

// The state forms of the bands (the batch and its state from one pass, the
// state set after any number of rows; the continuation from the state after
// row start - 1, none for a state it cannot read): [where the window blocks
// stand (blocks::Stand)]. They read period - 1 rows back (hv: period).
enum class BandLine : unsigned char { Upper, Lower, Width };
compute::BatchState band_with_state(std::span<const double> values, std::size_t period, BandLine line, double k);
std::optional<compute::ResumeResult> band_continue(std::span<const double> values, std::size_t period, BandLine line,
                                                   double k, std::size_t start, std::span<const double> state);
compute::BatchState accband_with_state(std::span<const double> high, std::span<const double> low, std::size_t period,
                                       bool upper);
std::optional<compute::ResumeResult> accband_continue(std::span<const double> high, std::span<const double> low,
                                                      std::size_t period, bool upper, std::size_t start,
                                                      std::span<const double> state);
compute::BatchState hv_with_state(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                                  std::int64_t days_per_year);
std::optional<compute::ResumeResult> hv_continue(std::span<const double> values, std::size_t period,
                                                 std::int64_t bar_minutes, std::int64_t days_per_year,
                                                 std::size_t start, std::span<const double> state);

// Per-bar raw acceleration band (no smoothing): high (1 + 4 (high - low) /
// (high + low)) for the upper flag, low (1 - 4 (high - low) / (high + low))
// otherwise; the high or low unchanged when high + low is at most 1e-14 of
// |high| + |low| (the two cancel, at any unit of the prices).
core::RowVec<double> accbands_raw(std::span<const double> high, std::span<const double> low, bool upper);
core::RowVec<double> accbands_upper(std::span<const double> high, std::span<const double> low, std::size_t period);
core::RowVec<double> accbands_lower(std::span<const double> high, std::span<const double> low, std::size_t period);
// Simple moving average of the values (also the middle Bollinger band).
core::RowVec<double> accbands_middle(std::span<const double> values, std::size_t period);

// Rolling sample standard deviation of the log returns over `period`, each
// window's from its own returns, annualised by
// sqrt(days_per_year * 1440 / bar_minutes).
core::RowVec<double> hv(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                       std::int64_t days_per_year);

}  // namespace pelmo::compute::indicators::bands
