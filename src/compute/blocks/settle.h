#pragma once
// A window's spread where its sums, taken as the walk takes them, do not
// hold it: squares that leave the normal doubles (values whose spread is
// beyond about 1e150, or below about 1e-150, though the variance itself may
// be a normal number). Such a window is formed again from its deviations
// scaled by 2^-e, e the exponent of the largest, by the walk's additions and
// its choice of centre: the scaling is exact, so it reads what its sums
// would give had they stayed normal numbers, scaled back (inf where the
// variance itself passes the largest double), and prices scaled by a power
// of two read the same bits times that power wherever they stay normal
// numbers. (O(p) a window, for such values only.)

#include <cmath>
#include <cstddef>

#include "compute/blocks/centres.h"
#include "compute/blocks/deviations.h"
#include "core/rescale.h"

namespace pelmo::compute::blocks {

// A window's mean, and its variance as v 2^(2e).
struct Spread {
  double mean;
  double v;
  int e;
};
inline Spread spread_of(const Centred& w, double pf) {
  return {w.centre + core::rescale::scaled_back(w.s1 / pf, w.e), variance_of(w.s1, w.s2, pf), w.e};
}
inline double variance_in_unit(const Spread& s) { return core::rescale::scaled_back(s.v, 2 * s.e); }
// multiplier times the deviation.
inline double deviation_in_unit(const Spread& s, double multiplier) {
  return core::rescale::scaled_back(deviation_of(s.v, multiplier), s.e);
}

// The window ending at row i, at cycle position q (centres.h), formed again
// from its deviations scaled by 2^-e about each value in turn (e the
// exponent of the largest deviation about that value), by the choice the
// walk makes: about its block's shift unless those lean, else about its
// other value where those hold, else about its group's centre, each by the
// walk's additions. At most four passes over its rows; the decisions
// compare sums that a power of two scales alike, so prices scaled by one
// read the same choice.
template <class Load>
Centred settle(const Load& load, std::size_t p, std::size_t i, std::size_t q, const SpreadBounds& b) {
  const std::size_t lo = i + 1 - p, j = q % p, bs = i - j;
  const auto scaled_about = [&](double c) {
    const auto at = [&](std::size_t r) { return load(lo + r); };
    return core::rescale::exponent_of(core::rescale::largest_deviation(p, at, c)).value_or(0);
  };
  const double k = shift_of(load(bs));
  const Centred w = sums_about(load, p, i, j, k, scaled_about(k));
  if (p < 2 || !leans(w.s1, w.s2, b)) return w;
  if (has_other(p)) {
    const double c = load(other_row(bs, j, p));
    const int e = scaled_about(c);
    const Centred o = early_other(j, p) ? early_other_sums(load, p, i, j, c, e) : late_other_sums(load, p, bs, j, c, e);
    if (other_holds(w.s2, o.s1, o.s2, b)) return o;
  }
  const Group g = group_at(p, i, q);
  const double c = group_centre(load, p, g);
  return group_sums(load, p, i, g, c, scaled_about(c));
}

}  // namespace pelmo::compute::blocks
