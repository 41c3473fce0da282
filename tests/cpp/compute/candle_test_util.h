#pragma once
// Helpers for the candle pattern tests: four price columns and a run of a
// pattern through the pattern table, as the directive engine runs it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/rowvec.h"

#include "compute/indicators/candles.h"

namespace pelmo::testutil {

struct Ohlc {
  std::vector<double> o, h, l, c;
  void add(double open, double high, double low, double close) {
    o.push_back(open);
    h.push_back(high);
    l.push_back(low);
    c.push_back(close);
  }
};

// The pattern `name` with its default penetration unless `pen` is a number.
inline core::RowVec<double> run_candle(std::string_view name, std::span<const double> o, std::span<const double> h,
                                       std::span<const double> l, std::span<const double> c,
                                       double pen = std::numeric_limits<double>::quiet_NaN()) {
  namespace cd = compute::indicators::candles;
  const auto def = cd::candle_pattern(name);
  if (!def) {
    ADD_FAILURE() << "no pattern " << name;
    return {};
  }
  return std::visit(
      [&](const auto& k) -> core::RowVec<double> {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, cd::Plain>) {
          return k.fn(o, h, l, c);
        } else {
          return k.fn(o, h, l, c, std::isnan(pen) ? k.default_penetration : pen);
        }
      },
      def->kind);
}
inline core::RowVec<double> run_candle(std::string_view name, const Ohlc& x,
                                       double pen = std::numeric_limits<double>::quiet_NaN()) {
  return run_candle(name, x.o, x.h, x.l, x.c, pen);
}

}  // namespace pelmo::testutil
