#pragma once
// The sums a window's spread is formed from: of its values' deviations from
// a centre, and of their squares; the tests that say whether such sums hold
// the spread; and the window's values from them.
//
// About a centre near the window's mean the sums hold no large common part,
// so the variance formed from them does not cancel at any price level. Far
// from the mean (a bad tick taken as the centre) the two sums agree in their
// leading digits and the variance loses them: the lean test tells such sums.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "compute/blocks/plain.h"
#include "core/rescale.h"

namespace pelmo::compute::blocks {

// Running sums of deviations from a centre (s) and of their squares (q).
// The one definition of a spread's additions: every road to a window's sums
// adds its rows through it, so all give the same bits. T is a double or a
// vector of lanes, each lane adding as a double alone would.
template <class T>
struct Deviations {
  T s{};
  T q{};
  PELMO_ROW_INLINE void add_deviation(const T& d) {
    s = s + d;
    q = q + d * d;
  }
  PELMO_ROW_INLINE void add(const T& x, const T& centre) { add_deviation(x - centre); }
  // The sums of a window from its prefix (this) and suffix parts.
  PELMO_ROW_INLINE Deviations with(const Deviations& suffix) const { return {s + suffix.s, q + suffix.q}; }
};

// The shift of a block: its first value, or 0 when that is missing or
// infinite (every window of the block holds that value and shows it).
inline double shift_of(double first) { return std::isfinite(first) ? first : 0.0; }

// The bounds of the tests, for windows of p rows. most: the largest sum of
// squares s2 that holds (with it the square of the deviations' sum, at most
// about p s2, stays finite too). lean: the sums about a centre k lose at
// most 4 bits to cancellation (p var >= s2 / 16, or (k - mean)^2 <= 15 var)
// where s1^2 <= lean s2.
struct SpreadBounds {
  double pf, most, lean;
  explicit SpreadBounds(std::size_t p)
      : pf(static_cast<double>(p)), most(std::numeric_limits<double>::max() / (2.0 * pf)), lean(pf * 0.9375) {}
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Whether a window's sum of squared deviations q (about the value k) holds
// its spread: q lies where every square that counts is a normal number and
// at most `most`, or q is 0 about a value so far from 0 that any other
// value of the window would leave a normal square (the window is flat).
// T is a double or a vector of lanes.
template <class T>
PELMO_ROW_INLINE auto square_sums_hold(const T& q, const T& k, double most) {
  constexpr double kLeast = 0x1p-900, kFlatAbout = 0x1p-450;
  return ((q >= kLeast) & (q <= most)) | ((q == 0.0) & ((k >= kFlatAbout) | (k <= -kFlatAbout)));
}
#pragma GCC diagnostic pop

// Whether sums about a value lie far from the window's mean: that value
// lies more than about 4 deviations from it (more than 4 bits are lost).
PELMO_ROW_INLINE bool leans(double s1, double s2, const SpreadBounds& b) { return s1 * s1 > s2 * b.lean; }
// Whether the sums are those of finite values (a missing or infinite value
// shows in them as they are).
PELMO_ROW_INLINE bool finite_sums(double s1) { return s1 - s1 == 0.0; }

// The population variance (s2 - s1 s1 / p) / p, never below 0 (NaN stays).
// (A value below 0 is cleared on its bits: a pick the compiler may turn
// into a branch keeps a run of rows from going in lanes.)
PELMO_ROW_INLINE double variance_of(double s1, double s2, double pf) {
  const double v = (s2 - (s1 * s1) / pf) / pf;
  const std::uint64_t drop = std::uint64_t{0} - static_cast<std::uint64_t>(v < 0.0);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & ~drop);
}
// The mean: the centre plus the mean deviation from it.
PELMO_ROW_INLINE double mean_of(double centre, double s1, double pf) { return centre + s1 / pf; }
// The population standard deviation: NaN where the window holds a missing
// or an infinite value.
PELMO_ROW_INLINE double spread_of(double s1, double s2, double pf) { return std::sqrt(variance_of(s1, s2, pf)); }
// multiplier * sqrt(v) for a variance v > 0, 0 for v <= 0, NaN for NaN. (The
// root is taken whatever v is and the pick is made on the bits, so that a
// run of rows goes without branches.)
PELMO_ROW_INLINE double deviation_of(double v, double multiplier) {
  const double scaled = multiplier * std::sqrt(v);
  const double other = v == v ? 0.0 : v;
  const std::uint64_t take = std::uint64_t{0} - static_cast<std::uint64_t>(v > 0.0);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(scaled) & take) |
                               (std::bit_cast<std::uint64_t>(other) & ~take));
}

// A window's sums about a value c: of its deviations from c (s1) and of
// their squares (s2), the deviations scaled by 2^-e.
struct Centred {
  double centre, s1, s2;
  int e;
};

// x - c scaled by 2^-e (exact wherever it stays a normal number).
PELMO_ROW_INLINE double deviation_from(double x, double c, int e) {
  return e == 0 ? x - c : core::rescale::scaled(x - c, e);
}

}  // namespace pelmo::compute::blocks
