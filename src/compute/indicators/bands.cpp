#include "compute/indicators/bands.h"

#include <cmath>
#include <limits>

#include "compute/indicators/detail.h"
#include "compute/kernels.h"
#include "compute/window_blocks.h"
#include "compute/window_stand.h"
#include "core/rescale.h"

namespace pelmo::compute::indicators::bands {
namespace {

namespace k = pelmo::compute::kernels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using detail::fit;
using Line = blocks::Band::Line;

blocks::Band band_of(BandLine line, double kdev) {
  return {line == BandLine::Upper ? Line::Upper : line == BandLine::Lower ? Line::Lower : Line::Width, kdev};
}

}  // namespace

core::RowVec<double> boll_upper(std::span<const double> values, std::size_t period, double kdev) {
  return k::rolling_band(values, period, {Line::Upper, kdev});
}

core::RowVec<double> boll_lower(std::span<const double> values, std::size_t period, double kdev) {
  return k::rolling_band(values, period, {Line::Lower, kdev});
}

core::RowVec<double> bbw(std::span<const double> values, std::size_t period) {
  return k::rolling_band(values, period, {Line::Width, 0.0});
}

compute::BatchState band_with_state(std::span<const double> values, std::size_t period, BandLine line, double kdev) {
  return k::band_with_state(values, period, band_of(line, kdev));
}

std::optional<compute::ResumeResult> band_continue(std::span<const double> values, std::size_t period, BandLine line,
                                                   double kdev, std::size_t start, std::span<const double> state) {
  return k::band_continue(values, period, start, state, band_of(line, kdev));
}

namespace {

// The raw acceleration band of one bar.
double accband_at(double h, double l, bool upper) {
  const double s = h + l;
  // A NaN sum fails the guard and propagates through the formula.
  if (std::fabs(s) <= 1e-14 * (std::fabs(h) + std::fabs(l))) return upper ? h : l;
  if (upper) return h * ((h - l) * 4.0 / s + 1.0);
  return l * ((h - l) * (-4.0) / s + 1.0);
}

// The smoothed acceleration band of rows [start, n) from where its windows
// stood before start; returns where they stand after the last row.
blocks::Stand accband_run(std::span<const double> high, std::span<const double> low_in, std::size_t p, bool upper,
                          std::size_t start, blocks::Stand at, double* o) {
  const std::size_t n = high.size(), from = start - at.back(p);
  core::RowVec<double> buf;
  const auto low = fit(low_in, n, buf);
  core::RowVec<double> raw(n - from);
  for (std::size_t i = from; i < n; ++i) raw[i - from] = accband_at(high[i], low[i], upper);
  return k::sma_run(raw, p, start - from, at, o);
}

}  // namespace

core::RowVec<double> accbands_raw(std::span<const double> high, std::span<const double> low_in, bool upper) {
  const std::size_t n = high.size();
  core::RowVec<double> buf;
  const auto low = fit(low_in, n, buf);
  core::RowVec<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = accband_at(high[i], low[i], upper);
  return out;
}

core::RowVec<double> accbands_upper(std::span<const double> high, std::span<const double> low, std::size_t period) {
  return k::sma(accbands_raw(high, low, true), period);
}

core::RowVec<double> accbands_lower(std::span<const double> high, std::span<const double> low, std::size_t period) {
  return k::sma(accbands_raw(high, low, false), period);
}

compute::BatchState accband_with_state(std::span<const double> high, std::span<const double> low, std::size_t period,
                                       bool upper) {
  return k::stand_with_state<blocks::Stand>(high.size(), period, [&](std::size_t start, blocks::Stand at, double* o) {
    return accband_run(high, low, period, upper, start, at, o);
  });
}

std::optional<compute::ResumeResult> accband_continue(std::span<const double> high, std::span<const double> low,
                                                      std::size_t period, bool upper, std::size_t start,
                                                      std::span<const double> state) {
  return k::stand_continue<blocks::Stand>(high.size(), period, start, state,
                                          [&](std::size_t from, blocks::Stand at, double* o) {
                                            return accband_run(high, low, period, upper, from, at, o);
                                          });
}

core::RowVec<double> accbands_middle(std::span<const double> values, std::size_t period) {
  return k::sma(values, period);
}

namespace {

// The annualised deviation of the log returns of rows [start, n) from where
// their windows stood before start (blocks from row 0, whose return is
// missing); returns where they stand after the last row. Reads rows from
// start - min(at.seen, period) on.
blocks::SpreadStand hv_run(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                           std::int64_t days_per_year, std::size_t start, blocks::SpreadStand at, double* o) {
  const std::size_t len = values.size();
  if (period < 2) {
    std::fill(o, o + (len - start), kNaN);
    return at.after(len - start, period);
  }
  const double n = static_cast<double>(period);
  const double factor = std::sqrt(static_cast<double>(days_per_year) * 1440.0 / static_cast<double>(bar_minutes));
  // The log returns (the first row's and the returns touching a
  // non-positive price are missing) from the first row a window reads; the
  // sample deviation of each window's returns from the window's own values,
  // so a window holding a missing return, or an infinite one (its spread is
  // undefined), has no value and no other window sees it.
  const std::size_t from = start - at.back(period);
  core::RowVec<double> r(len - from);
  // Before a full window the rows read start at the first row.
  const std::size_t head = at.seen < period && from < len ? 1 : 0;
  if (head != 0) r[0] = kNaN;
  for (std::size_t i = from + head; i < len; ++i) {
    const double prev = values[i - 1], cur = values[i];
    r[i - from] = prev > 0.0 && cur > 0.0 ? std::log(cur / prev) : kNaN;
  }
  // A window whose sums about its block's first return lean (a bad tick on
  // the price before a block or on its first row makes that return, and its
  // neighbour, far from the rest) takes them about another value, as
  // the spreads do. (Log returns lie within about 1418 of 0 and two that
  // differ, about 1e-31 apart at the least, so their squares always hold.)
  const auto load = [&r](std::size_t i) -> decltype(auto) { return r[i]; };
  const auto deviation = [n, factor](double s1, double s2) {
    const double var = (s2 - (s1 * s1) / n) / (n - 1.0);
    return blocks::deviation_of(var, 1.0) * factor;
  };
  return blocks::stand_rows(period, start - from, r.size(), at, o, [&](std::size_t first, std::size_t phase, double* w) {
    blocks::SpreadScratch sc(period);
    blocks::walk_spread(load, period, first, r.size(), phase, sc, [&](const blocks::SpreadRun& run) {
      double* to = w + (run.row - first);
      for (std::size_t t = 0; t < run.count; ++t) to[t] = deviation(run.s1[t], run.s2[t]);
    });
  });
}

}  // namespace

core::RowVec<double> hv(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                       std::int64_t days_per_year) {
  return hv_with_state(values, period, bar_minutes, days_per_year).values;
}

compute::BatchState hv_with_state(std::span<const double> values, std::size_t period, std::int64_t bar_minutes,
                                  std::int64_t days_per_year) {
  return k::stand_with_state<blocks::SpreadStand>(values.size(), period,
                                                  [&](std::size_t start, blocks::SpreadStand at, double* o) {
    return hv_run(values, period, bar_minutes, days_per_year, start, at, o);
  });
}

std::optional<compute::ResumeResult> hv_continue(std::span<const double> values, std::size_t period,
                                                 std::int64_t bar_minutes, std::int64_t days_per_year,
                                                 std::size_t start, std::span<const double> state) {
  // A full window's first return reads the row before it.
  const auto reads = [period](const blocks::SpreadStand& at) { return std::min(at.seen, period); };
  return k::stand_continue<blocks::SpreadStand>(values.size(), period, start, state, reads,
                                                [&](std::size_t from, blocks::SpreadStand at, double* o) {
                                            return hv_run(values, period, bar_minutes, days_per_year, from, at, o);
                                          });
}

}  // namespace pelmo::compute::indicators::bands
