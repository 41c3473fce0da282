// Moving averages selected by a type code, with the engine's own MESA
// adaptive average (fixed limits 0.5 and 0.05).

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "directive/exec/stage.h"

namespace pelmo::directive::exec {

namespace {

using stage::Vec;

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kFastLimit = 0.5;
constexpr double kSlowLimit = 0.05;
constexpr std::size_t kLoopStart = 12;
constexpr std::size_t kFirstValue = 32;

// One Hilbert transform (0.0962 y(k) + 0.5769 y(k-2) - 0.5769 y(k-4) -
// 0.0962 y(k-6)) with even and odd bars kept apart: per parity a ring of the
// last three 0.0962-terms, the last 0.5769-term and the last input. Every term
// before the first bar is 0.
struct Hilbert {
  std::array<std::array<double, 3>, 2> ring{};
  std::array<double, 2> last_b{};
  std::array<double, 2> last_in{};

  double step(double y, std::size_t parity, std::size_t slot, double factor) noexcept {
    const double a = 0.0962 * y;
    double out = a - ring[parity][slot];
    ring[parity][slot] = a;
    out -= last_b[parity];
    last_b[parity] = 0.5769 * last_in[parity];
    out += last_b[parity];
    last_in[parity] = y;
    return out * factor;
  }
};

// The following average (FAMA) of the same recursion feeds nothing back into
// MAMA, so it is not kept.
Vec mesa_adaptive(std::span<const double> x) {
  const std::size_t n = x.size();
  Vec mama_out(n, std::numeric_limits<double>::quiet_NaN());
  if (n <= kLoopStart) return mama_out;

  // Four-bar weighted smoother from two running sums, primed on bars 0..11.
  double plain = x[0] + x[1] + x[2];
  double weighted = x[0] + 2.0 * x[1] + 3.0 * x[2];
  auto smooth = [&](std::size_t k) {
    plain += x[k];
    weighted += 4.0 * x[k];
    const double s = weighted / 10.0;
    weighted -= plain;
    plain -= x[k - 3];
    return s;
  };
  for (std::size_t k = 3; k < kLoopStart; ++k) smooth(k);

  Hilbert det_h, q1_h, ji_h, jq_h;
  std::array<double, 3> det_hist{};  // detrenders of the last three bars
  std::size_t det_pos = 0;
  std::size_t slot = 0;
  double period = 0.0, i2 = 0.0, q2 = 0.0, re = 0.0, im = 0.0, phase = 0.0, mama = 0.0;
  for (std::size_t k = kLoopStart; k < n; ++k) {
    const double s = smooth(k);
    const std::size_t parity = k % 2;
    const double f = 0.075 * period + 0.54;
    const double detrender = det_h.step(s, parity, slot, f);
    const double q1 = q1_h.step(detrender, parity, slot, f);
    const double i1 = det_hist[det_pos];  // detrender of bar k - 3 (0 before the loop)
    det_hist[det_pos] = detrender;
    det_pos = (det_pos + 1) % 3;
    const double ji = ji_h.step(i1, parity, slot, f);
    const double jq = jq_h.step(q1, parity, slot, f);
    if (parity == 0) slot = (slot + 1) % 3;

    const double ni2 = 0.2 * (i1 - jq) + 0.8 * i2;
    const double nq2 = 0.2 * (q1 + ji) + 0.8 * q2;
    re = 0.2 * (ni2 * i2 + nq2 * q2) + 0.8 * re;
    im = 0.2 * (ni2 * q2 - nq2 * i2) + 0.8 * im;
    i2 = ni2;
    q2 = nq2;

    double cand = (im != 0.0 && re != 0.0) ? 360.0 / (std::atan(im / re) * kRadToDeg) : period;
    if (cand > 1.5 * period) cand = 1.5 * period;
    if (cand < 0.67 * period) cand = 0.67 * period;
    if (cand < 6.0) cand = 6.0;
    if (cand > 50.0) cand = 50.0;
    period = 0.2 * cand + 0.8 * period;

    const double ph = i1 != 0.0 ? std::atan(q1 / i1) * kRadToDeg : 0.0;
    double delta = phase - ph;
    if (delta < 1.0) delta = 1.0;
    phase = ph;
    const double alpha = delta > 1.0 ? std::max(kFastLimit / delta, kSlowLimit) : kFastLimit;

    mama = alpha * x[k] + (1.0 - alpha) * mama;
    if (k >= kFirstValue) mama_out[k] = mama;
  }
  return mama_out;
}

}  // namespace

core::RowVec<double> ma_typed(std::span<const double> values, std::uint64_t period, std::uint64_t code) {
  namespace ind = stage::ind;
  switch (code) {
    case 0: return stage::kern::sma(values, period);
    case 1: return stage::kern::ema_seeded(values, period, stage::kern::ema_alpha(period));
    case 2: return ind::ma::wma(values, period);
    case 3: return ind::cascade::dema(values, period);
    case 4: return ind::cascade::tema(values, period);
    case 5: return ind::cascade::trima(values, period);
    case 6: return ind::kama::kama(values, period);
    case 7: {
      // Like the kernels, start at the line's first defined value, so a
      // derived line's own warm-up is skipped rather than fed in as NaN.
      std::size_t first = 0;
      while (first < values.size() && std::isnan(values[first])) ++first;
      if (first == 0) return mesa_adaptive(values);
      Vec out(values.size(), std::numeric_limits<double>::quiet_NaN());
      const Vec tail = mesa_adaptive(values.subspan(first));
      std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
      return out;
    }
    case 8: return ind::cascade::t3(values, period, 0.7);
    default: break;
  }
  unreachable("matype " + std::to_string(code) + " is rejected by the argument bound");
}

}  // namespace pelmo::directive::exec
