#pragma once
// Stochastic oscillators: fast %K of (high, low, close), the stochastic RSI
// %K, and the %D lines at their default arguments in one call, which decline
// (nothing) where the general composition must run instead. The continued
// stochastic RSI lives in oscillators.h.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

namespace pelmo::compute::indicators::stochastic {

using Values = std::span<const double>;

// (close - LL) * 100 / (HH - LL) over the last k bars, missing values of the
// window ignored; 0 for a zero range. As long as close.
core::RowVec<double> stoch_fastk(Values high, Values low, Values close, std::size_t k);
// The fast %K of a close against its window's extremes.
inline double fastk_value(double hh, double ll, double c) {
  const double r = hh - ll;
  return r == 0.0 ? 0.0 : (c - ll) * 100.0 / r;
}
// The fast %K of an RSI value against its window's extremes. RSI values are
// percentages, free of the prices' unit; over a flat stretch of prices they
// hold still but for rounding, so a window whose range is at most 1e-10 of a
// point is flat and reads 0.
inline double rsi_fastk_value(double hh, double ll, double r) {
  const double d = hh - ll;
  return std::fabs(d) <= 1e-10 ? 0.0 : (r - ll) * 100.0 / d;
}
// Fast %K of RSI values against their own last k values (rsi_fastk_value),
// missing values of the window ignored. As long as rsi.
core::RowVec<double> rsi_fastk(Values rsi, std::size_t k);
// Fast %K of the RSI against itself, from the first present RSI value on.
core::RowVec<double> stochrsi_fastk(Values values, std::size_t rsi_period, std::size_t k);

// Slow %D at (5, 3, SMA, 3, SMA); nothing when the inputs differ in length,
// hold fewer than 5 bars or any missing value.
std::optional<core::RowVec<double>> stoch_d_default_sma(Values high, Values low, Values close);
// Fast %D at (5, 3, SMA); declines as stoch_d_default_sma.
std::optional<core::RowVec<double>> stochf_d_default_sma(Values high, Values low, Values close);
// Stochastic RSI %D at (14, 5, 3, SMA); all NaN when the RSI has at most 6
// bars, nothing when a missing RSI value follows the first present one.
std::optional<core::RowVec<double>> stochrsi_d_default_sma(Values values);

// stoch_fastk at bar t alone, from the k bars ending at it (NaN before bar
// k - 1); high and low shorter than close read as missing past their end.
double stoch_fastk_at(Values high, Values low, Values close, std::size_t k, std::size_t t);

}  // namespace pelmo::compute::indicators::stochastic
