/*
 * Builds one-minute OHLCV frames whose values follow from the row number, and shortens time frame
 * lookup and label reading for the time tests.
 */
#pragma once
// Bars shared by the time-library tests.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "core/dataframe.h"
#include "time/time_frame.h"

namespace pelmo::time::testing {

// One minute in nanoseconds, the unit of the index's timestamps.
inline constexpr std::int64_t kMin = 60'000'000'000;

// The lookup is dereferenced unchecked, so the label must be a known one.
inline TimeFrame tf(std::string_view label) { return *TimeFrame::from_label(label); }

// One-minute OHLCV bars from a start instant: open 100+i, high 101+i,
// low 99+i, close 100.5+i, volume 10(i+1).
inline core::DataFrame minute_bars(std::int64_t start, std::size_t n, core::Tz tz = core::Tz::utc()) {
  // An n of 0 gives all five columns with no rows.
  core::RowVec<std::int64_t> ts(n);
  core::RowVec<double> o(n), h(n), l(n), c(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    ts[i] = start + static_cast<std::int64_t>(i) * kMin;
    o[i] = 100.0 + i;
    h[i] = 101.0 + i;
    l[i] = 99.0 + i;
    c[i] = 100.5 + i;
    v[i] = 10.0 * (i + 1);
  }
  return core::DataFrame({"open", "high", "low", "close", "volume"},
                         {core::Column::f64(std::move(o)), core::Column::f64(std::move(h)),
                          core::Column::f64(std::move(l)), core::Column::f64(std::move(c)),
                          core::Column::f64(std::move(v))},
                         core::Index::datetime(std::move(ts), tz));
}

// std::get throws std::bad_variant_access if the label is not an int64.
inline std::int64_t label_at(const core::DataFrame& f, std::size_t i) {
  return std::get<std::int64_t>(f.index().label_at(i));
}

}  // namespace pelmo::time::testing
