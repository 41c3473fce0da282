/*
 * Turns one of four smoothing parameters into alpha, then computes exponentially weighted
 * statistics of a column by a single pass from the first row on. The mean and the sum run their
 * recurrences here, while var, std, cov and corr check and view their inputs and hand them to the
 * window kernels. All of them take the same gate, so a row stays NaN until enough values have been
 * seen.
 */
#include "compute/ewm.h"

#include <cmath>
#include <span>

#include "compute/window.h"
#include "compute/winspec.h"
#include "core/error.h"
#include "core/numeric.h"

namespace pelmo::compute {

using core::Column;
using core::RowVec;

double resolve_alpha(std::optional<double> com, std::optional<double> span, std::optional<double> halflife,
                     std::optional<double> alpha) {
  const int given = int{com.has_value()} + int{span.has_value()} + int{halflife.has_value()} + int{alpha.has_value()};
  // The count makes the order of the branches below irrelevant and guarantees that alpha is set
  // when the last line dereferences it.
  if (given != 1) throw PelmoError::value("ewm requires exactly one of com / span / halflife / alpha");
  if (com) {
    if (!(std::isfinite(*com) && *com >= 0.0)) throw PelmoError::value("ewm com must be finite and >= 0");
    return 1.0 / (*com + 1.0);
  }
  if (span) {
    if (!(*span >= 1.0 && std::isfinite(*span))) throw PelmoError::value("ewm span must be finite and >= 1");
    return 2.0 / (*span + 1.0);
  }
  if (halflife) {
    if (!(std::isfinite(*halflife) && *halflife > 0.0))
      throw PelmoError::value("ewm halflife must be finite and > 0");
    // The weight beta raised to the halflife is one half: a halflife of 1 gives alpha 0.5, as do
    // com 1 and span 3.
    return 1.0 - std::exp(-0.6931471805599453 / *halflife);
  }
  // Written as a negated test so that NaN, which fails both comparisons, is rejected too.
  if (!(*alpha > 0.0 && *alpha <= 1.0)) throw PelmoError::value("ewm alpha must satisfy 0 < alpha <= 1");
  return *alpha;
}

std::uint64_t EwmSpec::gate() const noexcept {
  // Tested before the cast, since a negative count would wrap to a huge unsigned gate.
  return min_periods < 1 ? 1 : static_cast<std::uint64_t>(min_periods);
}

Column EwmSpec::mean(const Column& source) const {
  const FloatView view(source);
  const std::span<const double> v = view.values();
  const std::size_t n = v.size();
  const double beta = 1.0 - alpha;
  const double omega = adjust ? 1.0 : alpha;
  const std::uint64_t m = gate();
  RowVec<double> out(n);
  // w is the weight the running mean carries against the next value.
  double mean = core::kNaN64, w = 1.0;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    const bool present = !std::isnan(x);
    if (std::isnan(mean)) {
      // The first present value, or a restart after the mean became NaN.
      if (present) mean = x;
    } else if (!present) {
      // A gap ages the mean without changing it, so the next value counts for more; with ignore_na
      // the gap leaves no trace.
      if (!ignore_na) w *= beta;
    } else {
      w *= beta;
      // With alpha 0.5 and adjust, the values 1, 3 give w = 0.5 and (3 + 0.5) / 1.5 = 2.333.
      // Skipping equal values keeps a constant run free of rounding.
      if (mean != x) mean = (omega * x + w * mean) / (omega + w);
      // With adjust, w accumulates the weights of all values so far; without it, the mean counts
      // as one value again.
      w = adjust ? w + 1.0 : 1.0;
    }
    if (present) ++seen;
    // A missing row repeats the current mean once the gate is met.
    out[i] = seen >= m ? mean : core::kNaN64;
  }
  return Column::f64(std::move(out));
}

Column EwmSpec::sum(const Column& source) const {
  if (!adjust) throw PelmoError::value("ewm sum is not implemented with adjust=False (pandas raises too)");
  const FloatView view(source);
  const std::span<const double> v = view.values();
  const std::size_t n = v.size();
  const double beta = 1.0 - alpha;
  const std::uint64_t m = gate();
  RowVec<double> out(n);
  double s = core::kNaN64;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    const bool present = !std::isnan(x);
    if (std::isnan(s)) {
      if (present) s = x;
    } else if (!present) {
      // With alpha 0.5, the rows 1, NaN, 3 end at 3.25, or at 3.5 when ignore_na is set.
      if (!ignore_na) s *= beta;
    } else {
      s = beta * s + x;
    }
    if (present) ++seen;
    out[i] = seen >= m ? s : core::kNaN64;
  }
  return Column::f64(std::move(out));
}

Column EwmSpec::var(const Column& source, bool bias) const {
  const FloatView x(source);
  // The variance is the covariance of the column with itself.
  return Column::f64(window::ewm_cov(x.values(), x.values(), adjust, alpha, ignore_na, bias, gate()));
}

Column EwmSpec::std(const Column& source, bool bias) const {
  const FloatView x(source);
  return Column::f64(window::ewm_std(x.values(), adjust, alpha, ignore_na, bias, gate()));
}

Column EwmSpec::cov(const Column& source, const Column& other, bool bias) const {
  const FloatPair p(source, other);
  return Column::f64(window::ewm_cov(p.x.values(), p.y.values(), adjust, alpha, ignore_na, bias, gate()));
}

Column EwmSpec::corr(const Column& source, const Column& other) const {
  const FloatPair p(source, other);
  return Column::f64(window::ewm_corr(p.x.values(), p.y.values(), adjust, alpha, ignore_na, gate()));
}

}  // namespace pelmo::compute
