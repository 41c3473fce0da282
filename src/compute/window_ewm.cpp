// The exponentially weighted co-moments: covariance, variance, standard
// deviation and correlation of the rows where both series are present.
//
// The recursion multiplies deviations: their products leave the normal
// doubles for values whose spread is far from 1 (beyond about 1e150, below
// about 1e-150), where they overflow or lose their digits. Rows whose
// variances (for a covariance alone: the covariance itself) lie outside
// [2^-500, 2^500] are formed again from the series
// scaled by powers of 2 (exact), each by the exponent of its largest
// deviation, and the result scaled back: there a variance that is itself a
// normal number, a deviation and a correlation read what they read at 1.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "compute/window.h"
#include "compute/window_internal.h"
#include "core/rescale.h"

namespace pelmo::compute::window {

using detail::gate;
using detail::kNaN;

namespace {

// Where a variance holds its digits: squares and products of deviations of
// this size are normal numbers, and so is the product of two such variances.
bool variance_held(double v) { return v >= 0x1p-500 && v <= 0x1p500; }

// What a walk forms: the variance of one series (x and y are one series),
// the covariance of two, or their covariance and both variances.
enum class Moments { Var, Cov, Corr };

// One row's co-moments over the complete pairs so far: the biased
// covariance, each series' biased variance (Corr), the sum of the weights
// and of their squares, and whether the moments hold their digits (a series
// whose values have all been equal has variance exactly 0, and a covariance
// with it is exactly 0: both hold).
struct EwmRow {
  double cov, vx, vy, sw, sw2;
  bool held;
};

// The recursion over the rows of x and y, emit(row, EwmRow) at each row the
// gate lets through.
template <Moments kM, class Emit>
void ewm_walk(std::span<const double> x, std::span<const double> y, bool adjust, double alpha, bool ignore_na,
              std::uint64_t g, Emit&& emit) {
  constexpr bool kPair = kM != Moments::Var;
  const std::size_t n = std::min(x.size(), y.size());
  const double w = adjust ? 1.0 : alpha;
  const double decay = 1.0 - alpha;
  const double decay2 = decay * decay;
  double mean_x = kNaN, mean_y = kNaN, cov = 0.0, vx = 0.0, vy = 0.0;
  double first_x = 0.0, first_y = 0.0;
  bool moved_x = false, moved_y = false;
  double sw = 1.0, sw2 = 1.0, ow = 1.0;
  std::uint64_t nobs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = x[i], yi = kPair ? y[i] : xi;
    const bool obs = !std::isnan(xi) && !std::isnan(yi);
    if (std::isnan(mean_x)) {
      if (obs) {
        mean_x = xi;
        mean_y = yi;
        first_x = xi;
        first_y = yi;
      }
    } else if (!obs) {
      if (!ignore_na) {
        sw2 *= decay2;
        sw *= decay;
        ow *= decay;
      }
    } else {
      const double u = ow * decay;
      const double owp = w + u;
      const double mx = xi == mean_x ? mean_x : (w * xi + u * mean_x) / owp;
      const double my = yi == mean_y ? mean_y : (mean_y * u + w * yi) / owp;
      sw2 = sw2 * decay2 + w * w;
      sw = sw * decay + w;
      cov = ((yi - my) * ((xi - mx) * w) + u * ((mean_y - my) * (mean_x - mx) + cov)) / owp;
      if constexpr (kM == Moments::Corr) {
        vx = ((xi - mx) * ((xi - mx) * w) + u * ((mean_x - mx) * (mean_x - mx) + vx)) / owp;
        vy = ((yi - my) * ((yi - my) * w) + u * ((mean_y - my) * (mean_y - my) + vy)) / owp;
      }
      if (adjust) {
        ow = owp;
      } else {
        sw2 /= owp * owp;
        sw /= owp;
        ow = 1.0;
      }
      mean_x = mx;
      mean_y = my;
      moved_x = moved_x || xi != first_x;
      if constexpr (kPair) moved_y = moved_y || yi != first_y;
    }
    if (obs) ++nobs;
    if (nobs < g) continue;
    bool held;
    if constexpr (kM == Moments::Corr) {
      held = (!moved_x || variance_held(vx)) && (!moved_y || variance_held(vy));
    } else if constexpr (kM == Moments::Cov) {
      // Products of deviations that stay normal numbers leave a covariance
      // of their size.
      held = !moved_x || !moved_y || variance_held(std::fabs(cov));
    } else {
      held = !moved_x || variance_held(cov);
    }
    emit(i, EwmRow{cov, vx, vy, sw, sw2, held});
  }
}

// The exponent of the largest deviation of a series from its first value,
// over the complete pairs of finite values; 0 for a series without such a
// spread.
int spread_exponent(std::span<const double> v, std::span<const double> other) {
  const std::size_t n = std::min(v.size(), other.size());
  const auto at = [&](std::size_t i) {
    return std::isfinite(v[i]) && std::isfinite(other[i]) ? v[i] : kNaN;  // NaN: passed over
  };
  std::size_t first = 0;
  while (first < n && std::isnan(at(first))) ++first;
  if (first == n) return 0;
  return core::rescale::exponent_of(core::rescale::largest_deviation(n, at, v[first])).value_or(0);
}

core::RowVec<double> scaled(std::span<const double> v, int e) {
  core::RowVec<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = core::rescale::scaled(v[i], e);
  return out;
}

// A statistic of each row: value(row, ex, ey) from the co-moments of x and
// y scaled by 2^-ex and 2^-ey. The rows whose moments do not hold their
// digits are formed again from the scaled series. (The first walk only
// notes that there are such rows: it runs without a call.)
template <Moments kM, class Value>
core::RowVec<double> ewm_stat(std::span<const double> x, std::span<const double> y, bool adjust, double alpha,
                              bool ignore_na, std::uint64_t min_periods, Value&& value) {
  constexpr bool kPair = kM != Moments::Var;
  const std::size_t n = std::min(x.size(), y.size());
  core::RowVec<double> out(n, kNaN);
  const std::uint64_t g = gate(min_periods);
  bool unheld = false;
  ewm_walk<kM>(x, y, adjust, alpha, ignore_na, g, [&](std::size_t i, const EwmRow& r) {
    out[i] = value(r, 0, 0);
    unheld = unheld || !r.held;
  });
  // With alpha 1 only the newest pair weighs: every variance is exactly 0.
  if (!unheld || alpha == 1.0) return out;
  const int ex = spread_exponent(x, y), ey = kPair ? spread_exponent(y, x) : ex;
  if (ex == 0 && ey == 0) return out;
  std::vector<std::size_t> again;
  ewm_walk<kM>(x, y, adjust, alpha, ignore_na, g, [&](std::size_t i, const EwmRow& r) {
    if (!r.held) again.push_back(i);
  });
  const core::RowVec<double> xs = scaled(x.first(n), ex);
  const core::RowVec<double> ys = kPair ? scaled(y.first(n), ey) : core::RowVec<double>{};
  std::size_t next = 0;
  ewm_walk<kM>(xs, kPair ? std::span<const double>(ys) : std::span<const double>(xs), adjust, alpha, ignore_na, g,
               [&](std::size_t i, const EwmRow& r) {
                 if (next < again.size() && again[next] == i) out[again[next++]] = value(r, ex, ey);
               });
  return out;
}

// The covariance (variance) of a row: biased, or times the unbiasing factor
// (sum w)^2 / ((sum w)^2 - sum w^2), NaN where its denominator is not
// positive.
double co_moment(const EwmRow& r, bool bias) {
  if (bias) return r.cov;
  const double s = r.sw * r.sw;
  const double d = s - r.sw2;
  return d > 0.0 ? (s / d) * r.cov : kNaN;
}

bool same_series(std::span<const double> x, std::span<const double> y) {
  return x.data() == y.data() && x.size() == y.size();
}

}  // namespace

core::RowVec<double> ewm_cov(std::span<const double> x, std::span<const double> y, bool adjust, double alpha,
                            bool ignore_na, bool bias, std::uint64_t min_periods) {
  const auto value = [bias](const EwmRow& r, int ex, int ey) {
    return core::rescale::scaled_back(co_moment(r, bias), ex + ey);
  };
  if (same_series(x, y)) return ewm_stat<Moments::Var>(x, y, adjust, alpha, ignore_na, min_periods, value);
  return ewm_stat<Moments::Cov>(x, y, adjust, alpha, ignore_na, min_periods, value);
}

core::RowVec<double> ewm_std(std::span<const double> x, bool adjust, double alpha, bool ignore_na, bool bias,
                            std::uint64_t min_periods) {
  return ewm_stat<Moments::Var>(x, x, adjust, alpha, ignore_na, min_periods, [bias](const EwmRow& r, int ex, int) {
    const double v = co_moment(r, bias);
    return v >= 0.0 ? core::rescale::scaled_back(std::sqrt(v), ex) : kNaN;
  });
}

core::RowVec<double> ewm_corr(std::span<const double> x, std::span<const double> y, bool adjust, double alpha,
                             bool ignore_na, std::uint64_t min_periods) {
  return ewm_stat<Moments::Corr>(x, y, adjust, alpha, ignore_na, min_periods, [](const EwmRow& r, int, int) {
    const double d = r.vx * r.vy;
    if (!(d > 0.0)) return kNaN;
    return core::rescale::within_unit(r.cov / std::sqrt(d));
  });
}

}  // namespace pelmo::compute::window
