/*
 * Fills a price table in one pass from a seeded generator, so one build times identical data for
 * the same row count and seed.
 */
#pragma once
// Frames the benchmarks read: a random walk of bars with open, high, low,
// close and volume.

#include <algorithm>
#include <cstddef>
#include <random>

#include "core/column.h"
#include "core/dataframe.h"

namespace pelmo_bench {

inline pelmo::core::DataFrame random_bars(std::size_t n, unsigned seed = 7) {
  using pelmo::core::Column;
  using pelmo::core::RowVec;
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  RowVec<double> o(n), h(n), l(n), c(n), v(n);
  double x = 1000.0;
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = x;
    // x carries over, so the next bar opens exactly at this close.
    x += step(rng);
    c[i] = x;
    // Opening at 1000 and closing at 1001 gives high 1001.5 and low 999.5.
    h[i] = std::max(o[i], c[i]) + 0.5;
    l[i] = std::min(o[i], c[i]) - 0.5;
    // Cycles through 1000 to 1096 without drawing from the generator.
    v[i] = 1000.0 + static_cast<double>(i % 97);
  }
  return pelmo::core::DataFrame({"open", "high", "low", "close", "volume"},
                                {Column::f64(std::move(o)), Column::f64(std::move(h)), Column::f64(std::move(l)),
                                 Column::f64(std::move(c)), Column::f64(std::move(v))});
}

}  // namespace pelmo_bench
