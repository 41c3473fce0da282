#include "compute/indicators/bands.h"

#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/kernels.h"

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
    if (std::fabs(s) < 1e-14) out[i] = upper ? h : l;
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
  // Running sums over the finite returns of the window, and counts of the
  // missing and the infinite ones: a window with a missing return has no value,
  // nor has one holding an infinite return (its spread is undefined). Keeping
  // infinities out of the sums lets the windows after it see their own rows
  // again instead of inf - inf for the rest of the series. r[0] is missing.
  double s = 0.0, q = 0.0;
  std::size_t missing = 0, infinite = 0;
  auto log_return = [&](std::size_t i) {
    if (i == 0) return kNaN;
    const double prev = values[i - 1], cur = values[i];
    return prev > 0.0 && cur > 0.0 ? std::log(cur / prev) : kNaN;
  };
  for (std::size_t i = 0; i < len; ++i) {
    const double r = log_return(i);
    if (std::isnan(r)) {
      ++missing;
    } else if (std::isinf(r)) {
      ++infinite;
    } else {
      s = s + r;
      q = q + r * r;
    }
    if (i >= period) {
      const double old = log_return(i - period);
      if (std::isnan(old)) {
        --missing;
      } else if (std::isinf(old)) {
        --infinite;
      } else {
        s = s - old;
        q = q - old * old;
      }
    }
    if (i + 1 >= period && missing == 0 && infinite == 0) {
      const double var = (q - (s * s) / n) / (n - 1.0);
      out[i] = (var > 0.0 ? std::sqrt(var) : 0.0) * factor;
    }
  }
  return out;
}

}  // namespace pelmo::compute::indicators::bands
