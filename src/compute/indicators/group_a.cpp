// The recomputed volume and flow composites: Chaikin money flow, detrended
// price oscillator, ease of movement, Know Sure Thing and psychological line.
#include <algorithm>
#include <cmath>

#include "compute/indicators/detail.h"
#include "compute/indicators/group_a.h"
#include "compute/indicators/tools.h"
#include "compute/kernels.h"

namespace pelmo::compute::indicators::group_a {

namespace k = kernels;
using detail::fit;
using detail::kNaN;
using detail::nan_vec;

core::RowVec<double> cmf(Values high, Values low, Values close, Values volume, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> bh, bl, bv;
  const Values h = fit(high, len, bh), l = fit(low, len, bl), v = fit(volume, len, bv);
  if (n == 0 || n > len) return nan_vec(len);
  core::RowVec<double> mfv(len);
  for (std::size_t i = 0; i < len; ++i) mfv[i] = ((close[i] - l[i]) - (h[i] - close[i])) / (h[i] - l[i]) * v[i];
  core::RowVec<double> out = math_ops::sum(mfv, n);
  const core::RowVec<double> vs = math_ops::sum(v, n);
  for (std::size_t i = 0; i < len; ++i) out[i] = out[i] / vs[i];
  return out;
}

core::RowVec<double> dpo(Values close, std::size_t n) {
  const std::size_t len = close.size();
  core::RowVec<double> out = k::sma(close, n);
  const std::size_t h = n / 2;  // no wrap: h + 1 <= n
  for (std::size_t i = 0; i < len; ++i) out[i] = i <= h ? kNaN : close[i - h - 1] - out[i];
  return out;
}

core::RowVec<double> emv(Values high, Values low, Values volume, std::size_t n) {
  const std::size_t len = high.size();
  core::RowVec<double> bl, bv;
  const Values l = fit(low, len, bl), v = fit(volume, len, bv);
  if (n == 0 || n > len) return nan_vec(len);
  core::RowVec<double> raw(len);
  raw[0] = kNaN;
  double pm = (high[0] + l[0]) * 0.5;
  for (std::size_t i = 1; i < len; ++i) {
    const double m = (high[i] + l[i]) * 0.5;
    raw[i] = (m - pm) / ((v[i] / 1e8) / (high[i] - l[i]));
    pm = m;
  }
  return k::sma(raw, n);
}

core::RowVec<double> kst(Values close) {
  const std::size_t len = close.size();
  if (len < 45) return nan_vec(len);
  const core::RowVec<double> a = k::sma(detail::rate_percent(close, 15), 10);
  const core::RowVec<double> b = k::sma(detail::rate_percent(close, 10), 10);
  const core::RowVec<double> c = k::sma(detail::rate_percent(close, 20), 10);
  core::RowVec<double> out = k::sma(detail::rate_percent(close, 30), 15);
  for (std::size_t i = 0; i < len; ++i) out[i] = ((2.0 * a[i] + b[i]) + 3.0 * c[i]) + 4.0 * out[i];
  return out;
}

core::RowVec<double> psy(Values close, std::size_t n) {
  const std::size_t len = close.size();
  if (n == 0 || n > len) return nan_vec(len);
  core::RowVec<double> up(len);
  up[0] = 0.0;
  for (std::size_t i = 1; i < len; ++i) up[i] = close[i - 1] < close[i] ? 1.0 : 0.0;
  core::RowVec<double> out = k::sma(up, n);
  for (double& v : out) v = 100.0 * v;
  return out;
}

}  // namespace pelmo::compute::indicators::group_a
