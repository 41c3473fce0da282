#include "compute/indicators/bands.h"

#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"

namespace pelmo::compute::indicators::bands {
namespace {

namespace k = pelmo::compute::kernels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;

}  // namespace

compute::BatchState boll_with_state(std::span<const double> values, std::size_t period, double kdev, bool upper) {
  compute::BatchState r;
  r.values = upper ? k::rolling_mean_std_map(values, period, [kdev](double mean, double sd) { return mean + sd * kdev; },
                                             &r.state)
                   : k::rolling_mean_std_map(values, period, [kdev](double mean, double sd) { return mean - sd * kdev; },
                                             &r.state);
  return r;
}

core::RowVec<double> boll_upper(std::span<const double> values, std::size_t period, double kdev) {
  return k::rolling_mean_std_map(values, period, [kdev](double mean, double sd) { return mean + sd * kdev; });
}

core::RowVec<double> boll_lower(std::span<const double> values, std::size_t period, double kdev) {
  return k::rolling_mean_std_map(values, period, [kdev](double mean, double sd) { return mean - sd * kdev; });
}

compute::BatchState bbw_with_state(std::span<const double> values, std::size_t period) {
  compute::BatchState r;
  r.values = k::rolling_mean_std_map(values, period, [](double mean, double sd) { return (sd * 4.0) / mean; }, &r.state);
  return r;
}

core::RowVec<double> bbw(std::span<const double> values, std::size_t period) {
  return k::rolling_mean_std_map(values, period, [](double mean, double sd) { return (sd * 4.0) / mean; });
}

core::RowVec<double> accbands_raw(std::span<const double> high, std::span<const double> low_in, bool upper) {
  const std::size_t n = high.size();
  core::RowVec<double> buf;
  const auto low = fit(low_in, n, buf);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double h = high[i], l = low[i], s = h + l;
    // A NaN sum fails the guard and propagates through the formula.
    if (std::fabs(s) <= 1e-14 * (std::fabs(h) + std::fabs(l))) out[i] = upper ? h : l;
    else if (upper) out[i] = h * ((h - l) * 4.0 / s + 1.0);
    else out[i] = l * ((h - l) * (-4.0) / s + 1.0);
  }
  return out;
}

core::RowVec<double> accbands_upper(std::span<const double> high, std::span<const double> low, std::size_t period) {
  return k::sma(accbands_raw(high, low, true), period);
}

core::RowVec<double> accbands_lower(std::span<const double> high, std::span<const double> low, std::size_t period) {
  return k::sma(accbands_raw(high, low, false), period);
}

core::RowVec<double> accbands_middle(std::span<const double> values, std::size_t period) {
  return k::sma(values, period);
}

core::RowVec<double> hv(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                       std::int64_t days_per_year) {
  const std::size_t len = values.size();
  core::RowVec<double> out(len, kNaN);
  if (period < 2 || period > len) return out;
  const double n = static_cast<double>(period);
  const double factor = std::sqrt(static_cast<double>(days_per_year) * 1440.0 / static_cast<double>(bar_minutes));
  // The log returns (r[0] and the returns touching a non-positive price are
  // missing); the sample deviation of each window's returns from the
  // window's own values, so a window holding a missing return, or an
  // infinite one (its spread is undefined), has no value and no other
  // window sees it.
  core::RowVec<double> r(len);
  r[0] = kNaN;
  for (std::size_t i = 1; i < len; ++i) {
    const double prev = values[i - 1], cur = values[i];
    r[i] = prev > 0.0 && cur > 0.0 ? std::log(cur / prev) : kNaN;
  }
  blocks::Scratch sc(period, true);
  blocks::walk<true>([&r](std::size_t i) { return r[i]; }, period, period - 1, len, period - 1, false,
                     out.data() + (period - 1), sc,
                     [&](std::size_t, std::size_t count, double, double* o, const double* o2) {
                       for (std::size_t t = 0; t < count; ++t) {
                         const double var = (o2[t] - (o[t] * o[t]) / n) / (n - 1.0);
                         o[t] = blocks::deviation_of(var, 1.0) * factor;
                       }
                     });
  return out;
}

}  // namespace pelmo::compute::indicators::bands
