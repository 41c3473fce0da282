#include "compute/indicators/stochastic.h"

#include <algorithm>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/oscillators.h"
#include "compute/indicators/window_extreme.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::stochastic {
namespace {

namespace k = pelmo::compute::kernels;
using detail::fit;
using detail::nan_vec;

bool any_missing(Values x) {
  return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

// The default-argument paths run only where their result is the plain
// composition: equal lengths, at least 5 bars, nothing missing.
bool default_path_applies(Values high, Values low, Values close) {
  const std::size_t len = close.size();
  return high.size() == len && low.size() == len && len >= 5 && !any_missing(high) && !any_missing(low) &&
         !any_missing(close);
}

// The fast %K of close against the extremes of high and low over the last
// kp bars, each bar's value from value(hh, ll, close).
template <class Value>
core::RowVec<double> fastk_over(Values high_in, Values low_in, Values close, std::size_t kp, Value value) {
  const std::size_t len = close.size();
  core::RowVec<double> out = nan_vec(len);
  if (kp == 0 || kp > len) return out;
  core::RowVec<double> bh, bl;
  const Values high = fit(high_in, len, bh), low = fit(low_in, len, bl);
  double* o = out.data();
  if (detail::block_extremes(high, low, kp, [&](std::size_t t, double h, double l) { o[t] = value(h, l, close[t]); }))
    return out;
  // Missing values: the rolling kernels ignore them (a window with none
  // present has no value).
  std::fill(out.begin(), out.end(), detail::kNaN);
  const core::RowVec<double> hh = k::rolling_max(high, kp), ll = k::rolling_min(low, kp);
  for (std::size_t t = kp - 1; t < len; ++t) {
    const double h = hh[t], l = ll[t];
    if (!std::isnan(h)) out[t] = value(h, l, close[t]);
  }
  return out;
}

}  // namespace

core::RowVec<double> stoch_fastk(Values high, Values low, Values close, std::size_t kp) {
  return fastk_over(high, low, close, kp, fastk_value);
}

core::RowVec<double> rsi_fastk(Values rsi, std::size_t kp) { return fastk_over(rsi, rsi, rsi, kp, rsi_fastk_value); }

core::RowVec<double> stochrsi_fastk(Values values, std::size_t rsi_period, std::size_t kp) {
  const core::RowVec<double> r = oscillators::rsi(values, rsi_period);
  const std::size_t len = r.size();
  core::RowVec<double> out = nan_vec(len);
  const std::size_t c = detail::first_present(r);
  if (c == len || len - c < kp) return out;
  const core::RowVec<double> fk = rsi_fastk(Values(r).subspan(c), kp);
  std::copy(fk.begin(), fk.end(), out.begin() + static_cast<std::ptrdiff_t>(c));
  return out;
}

std::optional<core::RowVec<double>> stochf_d_default_sma(Values high, Values low, Values close) {
  if (!default_path_applies(high, low, close)) return std::nullopt;
  return k::sma(stoch_fastk(high, low, close, 5), 3);
}

std::optional<core::RowVec<double>> stoch_d_default_sma(Values high, Values low, Values close) {
  if (!default_path_applies(high, low, close)) return std::nullopt;
  return k::sma(k::sma(stoch_fastk(high, low, close, 5), 3), 3);
}

std::optional<core::RowVec<double>> stochrsi_d_default_sma(Values values) {
  const core::RowVec<double> r = oscillators::rsi(values, 14);
  const std::size_t len = r.size();
  const std::size_t c = detail::first_present(r);
  if (len - c <= 6) return nan_vec(len);
  if (any_missing(Values(r).subspan(c))) return std::nullopt;
  // %K over the RSI from its first value on, averaged over the whole
  // length (the average's blocks start at the first row, as the
  // composition's do).
  core::RowVec<double> fk = nan_vec(len);
  const core::RowVec<double> k5 = rsi_fastk(Values(r).subspan(c), 5);
  std::copy(k5.begin(), k5.end(), fk.begin() + static_cast<std::ptrdiff_t>(c));
  return k::sma(fk, 3);
}

double stoch_fastk_at(Values high, Values low, Values close, std::size_t kp, std::size_t t) {
  if (kp == 0 || t + 1 < kp || t >= close.size()) return detail::kNaN;
  // Missing values are passed over, those past the end of high or low too.
  const auto window = [&](Values x) {
    const std::size_t from = std::min(t + 1 - kp, x.size());
    return x.subspan(from, std::min(t + 1, x.size()) - from);
  };
  const double hh = detail::present_max(window(high)), ll = detail::present_min(window(low));
  return std::isnan(hh) ? detail::kNaN : fastk_value(hh, ll, close[t]);
}

}  // namespace pelmo::compute::indicators::stochastic
