#pragma once
// Finishing a walk's runs, several lanes wide where the processor allows
// (division and square root round alike in every width): each row's value
// from its sums as spread_at takes it where they hold; each returns whether
// a window of the run may not hold its squares (finish_centred settles
// those).

#include <cstddef>

#include "compute/blocks/spread_walk.h"

namespace pelmo::compute::blocks {

// The number of NaN among x[0 .. n).
std::size_t count_missing(const double* x, std::size_t n);
// o[i] = o[i] / by.
void divide(double* o, std::size_t n, double by);
// out[i] = the variance.
bool variance(const SpreadRun& run, const SpreadBounds& b, double* out);
// out[i] = multiplier times the deviation.
bool deviation(const SpreadRun& run, const SpreadBounds& b, double multiplier, double* out);
// mean[i] and sd[i] = the mean and the deviation.
bool mean_sd(const SpreadRun& run, const SpreadBounds& b, double* mean, double* sd);

// A Bollinger line from a window's mean and deviation: the upper and the
// lower band at k deviations, or their width (at 2 deviations) over the
// mean.
struct Band {
  enum class Line : unsigned char { Upper, Lower, Width } line;
  double k;
};
template <Band::Line L>
PELMO_ROW_INLINE double band_line(double mean, double sd, double k) {
  if constexpr (L == Band::Line::Upper) return mean + sd * k;
  if constexpr (L == Band::Line::Lower) return mean - sd * k;
  return (sd * 4.0) / mean;
}
inline double band_of(const Band& band, double mean, double sd) {
  switch (band.line) {
    case Band::Line::Upper: return band_line<Band::Line::Upper>(mean, sd, band.k);
    case Band::Line::Lower: return band_line<Band::Line::Lower>(mean, sd, band.k);
    default: return band_line<Band::Line::Width>(mean, sd, band.k);
  }
}
// out[i] = the band's line.
bool band(const SpreadRun& run, const SpreadBounds& b, const Band& band, double* out);

// spread_at over rows held side by side (row r at x[r]): a live bar's
// step, its chains run with the processor's widest loads where it has
// them (the same additions, so the same bits). `grouped` as spread_at's.
Spread spread_at_rows(const double* x, std::size_t p, std::size_t i, std::size_t cycle, bool& grouped);


}  // namespace pelmo::compute::blocks
