/*
 * Each indicator function makes one forward pass over its bars and returns a column as long as
 * close, with NaN before the first full window, or throughout when the period is zero or too long
 * for the data. A row is written once its entering bar is in the sums, and the oldest bar is then
 * taken out. The CCI and IMI versions work the leaving bar out again from the inputs, while the
 * MFI and ultimate oscillator versions keep past terms in ring buffers. Lengths come from close
 * alone, so the other spans must be at least as long.
 */
#pragma once
// Bench-only baselines: the commodity channel index, the intraday momentum
// index, the money flow index and the ultimate oscillator as they were with
// their window sums carried from bar to bar (the entering bar added, the
// leaving one subtracted), so that pelmo_bench runs them side by side with
// the kernels that form each window's sums from its own bars.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/rowvec.h"

#include "compute/indicators/volatility.h"

namespace pelmo_bench::carried {

using Values = std::span<const double>;
using Vec = pelmo::core::RowVec<double>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double typical(double h, double l, double c) { return (h + l + c) / 3.0; }

inline Vec cci_carried(Values high, Values low, Values close, std::size_t n) {
  const std::size_t len = close.size();
  Vec out(len, kNaN);
  // Zero is tested first because n - 1 would wrap around. With n equal to len, just the last row
  // gets a value.
  if (n == 0 || n - 1 >= len) return out;
  Vec tp(len);
  for (std::size_t i = 0; i < len; ++i) tp[i] = typical(high[i], low[i], close[i]);
  const double nf = static_cast<double>(n);
  // Negative zero is the exact identity of addition: a first term of -0.0 keeps its sign, which a
  // start of 0.0 would lose.
  double s = -0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) s += tp[i];
  for (std::size_t i = n - 1; i < len; ++i) {
    const double mean = (s + tp[i]) / nf;
    double md = 0.0;
    // The mean moves with each bar, so the deviations cannot be carried and are summed afresh, n
    // terms a row.
    for (std::size_t j = i + 1 - n; j <= i; ++j) md += std::fabs(tp[j] - mean);
    const double dev = tp[i] - mean;
    // For typical prices 1, 2, 3 and n = 3: mean 2, md 2, dev 1, giving 1 / ((2 / 3) * 0.015) =
    // 100. The zero test keeps a flat window from dividing 0 by 0.
    out[i] = (md == 0.0 || dev == 0.0) ? 0.0 : dev / ((md / nf) * 0.015);
    s = (s + tp[i]) - tp[i + 1 - n];
  }
  return out;
}

inline Vec imi_carried(Values open, Values close, std::size_t n) {
  const std::size_t len = close.size();
  Vec out(len, kNaN);
  if (n == 0 || n - 1 >= len) return out;
  const auto up = [&](std::size_t i) { return close[i] > open[i] ? close[i] - open[i] : 0.0; };
  const auto down = [&](std::size_t i) { return close[i] > open[i] ? 0.0 : open[i] - close[i]; };
  double u = 0.0, d = 0.0;
  // Loads n - 1 bars; the main loop adds the nth before it writes a row.
  for (std::size_t i = 0; i + 1 < n; ++i) u += up(i), d += down(i);
  for (std::size_t i = n - 1; i < len; ++i) {
    u += up(i);
    d += down(i);
    out[i] = u / (u + d) * 100.0;
    u -= up(i + 1 - n);
    d -= down(i + 1 - n);
  }
  return out;
}

inline Vec mfi_carried(Values high, Values low, Values close, Values volume, std::size_t n) {
  const std::size_t len = close.size();
  Vec out(len, kNaN);
  // A flow compares a bar with the one before, so n flows need n + 1 bars and the first value
  // falls on row n.
  if (n == 0 || n >= len) return out;
  const auto tp = [&](std::size_t j) { return typical(high[j], low[j], close[j]); };
  Vec pos(n, 0.0), neg(n, 0.0);
  double p = 0.0, q = 0.0;
  double prev = tp(0);
  // Updates prev as it goes, so it must run exactly once per row, in ascending order. An unchanged
  // typical price counts on neither side.
  const auto flows = [&](std::size_t j, double& fp, double& fn) {
    const double t = tp(j);
    const double flow = t * volume[j];
    fp = prev < t ? flow : 0.0;
    fn = t < prev ? flow : 0.0;
    prev = t;
  };
  const auto value = [&] {
    const double s = p + q;
    return s < 1.0 ? 0.0 : p * 100.0 / s;
  };
  for (std::size_t j = 1; j <= n; ++j) {
    flows(j, pos[j - 1], neg[j - 1]);
    p += pos[j - 1];
    q += neg[j - 1];
  }
  out[n] = value();
  std::size_t slot = 0;
  for (std::size_t j = n + 1; j < len; ++j) {
    double fp, fn;
    flows(j, fp, fn);
    // The slot still holds the flow from n rows back, so it is subtracted before being
    // overwritten. At row n + 1, slot 0 holds row 1.
    p = (p - pos[slot]) + fp;
    q = (q - neg[slot]) + fn;
    pos[slot] = fp;
    neg[slot] = fn;
    slot = slot + 1 == n ? 0 : slot + 1;
    out[j] = value();
  }
  return out;
}

inline Vec ultosc_carried(Values high, Values low, Values close, std::size_t p1, std::size_t p2, std::size_t p3) {
  const std::size_t len = close.size();
  Vec out(len, kNaN);
  const std::size_t big = std::max({p1, p2, p3});
  if (p1 == 0 || p2 == 0 || p3 == 0 || big >= len) return out;
  const std::size_t per[3] = {p1, p2, p3};
  Vec bp(big), tr(big);
  double sb[3] = {0.0, 0.0, 0.0}, st[3] = {0.0, 0.0, 0.0};
  // Row j lives in slot j % big and reads close[j - 1], hence the start at row 1. A NaN low or
  // previous close gives way to the other.
  const auto load = [&](std::size_t j, std::size_t slot) {
    const double pc = close[j - 1], l = low[j];
    const double true_low = std::isnan(l) ? pc : (std::isnan(pc) ? l : std::min(l, pc));
    bp[slot] = close[j] - true_low;
    tr[slot] = pelmo::compute::indicators::volatility::true_range_at(high[j], l, pc);
  };
  const auto step = [big](std::size_t& slot) { slot = slot + 1 == big ? 0 : slot + 1; };
  std::size_t slot = 1 % big;
  for (std::size_t j = 1; j < big; ++j, step(slot)) {
    load(j, slot);
    for (int w = 0; w < 3; ++w)
      if (j > big - per[w]) sb[w] += bp[slot], st[w] += tr[slot];
  }
  std::size_t leave[3];
  // Slot of each window's oldest row when row big is written: 22, 15 and 1 for periods 7, 14, 28.
  for (int w = 0; w < 3; ++w) leave[w] = (big + 1 - per[w]) % big;
  for (std::size_t j = big; j < len; ++j, step(slot)) {
    load(j, slot);
    for (int w = 0; w < 3; ++w) sb[w] += bp[slot], st[w] += tr[slot];
    // Needed because a NaN fails the >= tests below, which would silently drop that window's term
    // and still yield a number.
    if (std::isnan(st[0]) || std::isnan(st[1]) || std::isnan(st[2])) {
      out[j] = kNaN;
    } else {
      double a = 0.0;
      if (std::fabs(st[0]) >= 1e-14) a = sb[0] / st[0] * 4.0 + 0.0;
      if (std::fabs(st[1]) >= 1e-14) a = sb[1] / st[1] * 2.0 + a;
      if (std::fabs(st[2]) >= 1e-14) a = sb[2] / st[2] + a;
      // The weights 4, 2 and 1 add up to 7: three ratios of 0.5 give 3.5 / 7 * 100 = 50.
      out[j] = a / 7.0 * 100.0;
    }
    for (int w = 0; w < 3; ++w) {
      // Must come before the next load, which overwrites the longest window's oldest slot.
      sb[w] -= bp[leave[w]];
      st[w] -= tr[leave[w]];
      step(leave[w]);
    }
  }
  return out;
}

}  // namespace pelmo_bench::carried
