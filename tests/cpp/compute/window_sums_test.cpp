// The several-sums walk: every window's plain and position-weighted sums
// against exact sums of that window's own terms, a bad tick that leaves no
// trace once it has left, one-window reads, continuations from any phase and
// the walk of several blocks at once bit for bit with the walk.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "compute/window_blocks.h"
#include "test_rng.h"

namespace blocks = pelmo::compute::blocks;


namespace {

using test_rng::Rng;
using Sums = blocks::Sums<3, 2>;

// A walk near `level` with one bad tick; the channels of a row about the
// block's shift k: d = x - k, d * d, and y (a second input, not shifted).
struct Data {
  std::vector<double> x, y;
};

Data make(std::size_t n, double level, std::uint64_t seed) {
  Rng rng{seed};
  Data d;
  double v = level;
  for (std::size_t i = 0; i < n; ++i) {
    v += std::round(rng.normal() * 20.0) / 100.0;
    d.x.push_back(v);
    d.y.push_back(rng.normal());
  }
  d.x[n / 3] = 1e12;
  return d;
}

std::array<double, 3> channels(const Data& d, std::size_t r, double k) {
  const double u = d.x[r] - k;
  return {u, u * u, d.y[r]};
}

std::vector<Sums> walk(const Data& d, std::size_t p, std::size_t from, std::size_t phase) {
  std::vector<Sums> out;
  blocks::SumsScratch<3, 2> sc(p);
  blocks::walk_sums<3, 2>([&](std::size_t r) { return blocks::shift_of(d.x[r]); },
                          [&](std::size_t r, double k) { return channels(d, r, k); }, p, from, d.x.size(), phase, sc,
                          [&](std::size_t row, double, const Sums& s) {
                            EXPECT_EQ(row, from + out.size());
                            out.push_back(s);
                          });
  return out;
}

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same(const Sums& a, const Sums& b) {
  for (std::size_t c = 0; c < 3; ++c)
    if (!same(a.s[c], b.s[c])) return false;
  for (std::size_t c = 0; c < 2; ++c)
    if (!same(a.m[c], b.m[c])) return false;
  return true;
}

TEST(WindowSums, EachWindowFromItsOwnTerms) {
  for (const double level : {0.001, 100.0, 60000.0, 1e6}) {
    for (const std::size_t p : {1u, 2u, 3u, 7u, 14u, 33u}) {
      const Data d = make(400, level, 11 + p);
      const auto got = walk(d, p, p - 1, p - 1);
      ASSERT_EQ(got.size(), d.x.size() - (p - 1));
      for (std::size_t i = p - 1; i < d.x.size(); ++i) {
        // The shift is the first value of the block the window ends in.
        const double k = blocks::shift_of(d.x[i - i % p]);
        long double s[3] = {0, 0, 0}, m[2] = {0, 0}, mag[3] = {0, 0, 0};
        for (std::size_t t = 0; t < p; ++t) {
          const auto v = channels(d, i + 1 - p + t, k);
          for (std::size_t c = 0; c < 3; ++c) {
            s[c] += v[c];
            mag[c] += std::fabs(v[c]);
          }
          for (std::size_t c = 0; c < 2; ++c) m[c] += static_cast<long double>(t) * v[c];
        }
        const auto& g = got[i - (p - 1)];
        // The error of adding p terms of the window (times p for weights):
        // nothing of a value that has left it, however large.
        const double eps = 0x1p-52 * static_cast<double>(p + 2);
        for (std::size_t c = 0; c < 3; ++c)
          EXPECT_LE(std::fabs(g.s[c] - static_cast<double>(s[c])), 2 * eps * static_cast<double>(mag[c]))
              << "level " << level << " p " << p << " row " << i << " channel " << c;
        for (std::size_t c = 0; c < 2; ++c)
          EXPECT_LE(std::fabs(g.m[c] - static_cast<double>(m[c])),
                    4 * eps * static_cast<double>(p) * static_cast<double>(mag[c]))
              << "level " << level << " p " << p << " row " << i << " weighted channel " << c;
      }
    }
  }
}

TEST(WindowSums, OneWindowAndContinuationsGiveTheWalksBits) {
  for (const std::size_t p : {1u, 2u, 5u, 9u, 16u}) {
    const Data d = make(200, 100.0, 5 * p);
    const auto whole = walk(d, p, p - 1, p - 1);
    for (std::size_t i = p - 1; i < d.x.size(); ++i) {
      const Sums one = blocks::sums_at<3, 2>([&](std::size_t r) { return blocks::shift_of(d.x[r]); },
                                             [&](std::size_t r, double k) { return channels(d, r, k); }, p, i,
                                             blocks::phase_of(i, 0, p));
      EXPECT_TRUE(same(one, whole[i - (p - 1)])) << "p " << p << " row " << i;
    }
    // A walk started at any later row with its phase continues the first.
    for (std::size_t from = p - 1; from < d.x.size(); from += 7) {
      const auto rest = walk(d, p, from, blocks::phase_of(from, 0, p));
      ASSERT_EQ(rest.size(), d.x.size() - from);
      for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_TRUE(same(rest[i], whole[from - (p - 1) + i])) << "p " << p << " from " << from << " row " << i;
    }
  }
}

TEST(WindowSums, MissingAndInfiniteValuesReachOnlyTheirWindows) {
  const std::size_t p = 4;
  Data d = make(40, 100.0, 3);
  d.x[10] = std::numeric_limits<double>::quiet_NaN();
  d.x[21] = std::numeric_limits<double>::infinity();
  const auto got = walk(d, p, p - 1, p - 1);
  for (std::size_t i = p - 1; i < d.x.size(); ++i) {
    const bool nan = i >= 10 && i < 10 + p;
    const bool inf = i >= 21 && i < 21 + p;
    const auto& g = got[i - (p - 1)];
    EXPECT_EQ(std::isfinite(g.s[0]) && std::isfinite(g.m[0]), !nan && !inf) << i;
    EXPECT_TRUE(std::isfinite(g.s[2])) << i;
  }
}

TEST(WindowSums, RowByRowGivesTheWalksBits) {
  // Plain sums fed one row at a time from row 0: the walk's bits with a
  // shift of 0, partial windows on the first p - 1 rows.
  for (const std::size_t p : {1u, 2u, 5u, 14u}) {
    const Data d = make(300, 100.0, 3 * p);
    blocks::SumsScratch<2, 0> sc(p);
    blocks::RowSums<2> rows(p, sc);
    std::vector<std::array<double, 2>> fed;
    for (std::size_t r = 0; r < d.x.size(); ++r) fed.push_back(rows.push({d.x[r], d.y[r]}));
    blocks::walk_sums<2, 0>([](std::size_t) { return 0.0; },
                            [&](std::size_t r, double) { return std::array<double, 2>{d.x[r], d.y[r]}; }, p, p - 1,
                            d.x.size(), p - 1, sc, [&](std::size_t row, double, const blocks::Sums<2, 0>& s) {
                              EXPECT_TRUE(same(fed[row][0], s.s[0]) && same(fed[row][1], s.s[1]))
                                  << "p " << p << " row " << row;
                            });
    for (std::size_t r = 0; r + 1 < p; ++r) {
      double a = 0.0;
      for (std::size_t t = 0; t <= r; ++t) a = a + d.x[t];
      EXPECT_TRUE(same(fed[r][0], a)) << "p " << p << " row " << r;
    }
  }
}

}  // namespace

namespace {

// The walk's vectors of four doubles stay within inlined code (see
// window_blocks.h): their calling convention does not matter here.
#pragma GCC diagnostic ignored "-Wpsabi"

// walk_lanes over the same channels: the sum picked by `pick` (0..2 plain,
// 3..4 weighted) of every window ending at rows [from, n).
std::vector<double> lanes_walk(const Data& d, std::size_t p, std::size_t from, std::size_t phase, std::size_t pick) {
  std::vector<double> out(d.x.size() - from);
  blocks::LanesScratch<3, 2> sc(p);
  blocks::walk_lanes<2, 3, 2>(
      {d.x.data(), d.y.data()}, 0, p, from, d.x.size(), phase, sc,
      [](const auto& raw, const auto& k) __attribute__((always_inline)) {
        using T = std::decay_t<decltype(raw[0])>;
        // As channels() above: the second input is not shifted.
        const T u = raw[0] - k[0];
        return std::array<T, 3>{u, u * u, raw[1]};
      },
      [pick](const auto& s, const auto& m, const auto&) __attribute__((always_inline)) {
        return pick < 3 ? s[pick] : m[pick - 3];
      },
      out.data());
  return out;
}

double sum_of(const Sums& s, std::size_t pick) { return pick < 3 ? s.s[pick] : s.m[pick - 3]; }

}  // namespace

TEST(WindowSums, LanesGiveTheWalksBits) {
  // Lengths that leave the four stretches whole, cut short or absent; every
  // start row and phase a continuation can have.
  for (const std::size_t p : {1u, 2u, 3u, 5u, 9u, 16u}) {
    for (const std::size_t n : {p + 3, 4 * p + 1, 9 * p + 5, 40 * p + 7}) {
      Data d = make(n, 100.0, 7 * p + n);
      // A missing and an infinite value reach only their windows, in any lane.
      if (n > 30) {
        d.x[n / 3] = std::numeric_limits<double>::quiet_NaN();
        d.x[2 * n / 3] = std::numeric_limits<double>::infinity();
      }
      const auto whole = walk(d, p, p - 1, p - 1);
      for (std::size_t from = p - 1; from < n; from += 1 + from / 3) {
        for (std::size_t pick = 0; pick < 5; ++pick) {
          const auto got = lanes_walk(d, p, from, blocks::phase_of(from, 0, p), pick);
          for (std::size_t i = from; i < n; ++i)
            ASSERT_TRUE(same(got[i - from], sum_of(whole[i - (p - 1)], pick)))
                << "p " << p << " n " << n << " from " << from << " sum " << pick << " row " << i;
        }
      }
    }
  }
}

namespace {

// A walk given a way to move its sums: both inputs taken about their
// anchors k (channels x - k0, y - k1, (x - k0)^2; the first two also
// weighted). Per window ending at rows [from, n): its three sums, its two
// weighted sums and the two values it is taken about.
using Anchored = std::array<double, 7>;
std::vector<Anchored> anchored_walk(const Data& d, std::size_t p, std::size_t from, std::size_t phase) {
  std::vector<Anchored> out(d.x.size() - from);
  blocks::LanesScratch<3, 2> sc(p);
  std::vector<double> one(out.size());
  for (std::size_t pick = 0; pick < 7; ++pick) {
    blocks::walk_lanes<2, 3, 2>(
        {d.x.data(), d.y.data()}, 0, p, from, d.x.size(), phase, sc,
        [](const auto& raw, const auto& k) __attribute__((always_inline)) {
          using T = std::decay_t<decltype(raw[0])>;
          const T u = raw[0] - k[0];
          return std::array<T, 3>{u, raw[1] - k[1], u * u};
        },
        [pick](const auto& s, const auto& m, const auto& k) __attribute__((always_inline)) {
          return pick < 3 ? s[pick] : pick < 5 ? m[pick - 3] : k[pick - 5];
        },
        [](auto& s, auto& m, const auto& n, const auto& at, const auto& dd) __attribute__((always_inline)) {
          const auto x = s[0] + n * dd[0];
          s[2] = s[2] + dd[0] * (s[0] + x);
          s[0] = x;
          s[1] = s[1] + n * dd[1];
          m[0] = m[0] + at * dd[0];
          m[1] = m[1] + at * dd[1];
        },
        one.data());
    for (std::size_t i = 0; i < out.size(); ++i) out[i][pick] = one[i];
  }
  return out;
}

// Cent prices near 1e4 in both inputs, by kind: 0 a bad tick (1e6 times)
// on every block's first row of x; 1 a gap of 5 on each; 2 a tick spanning
// a block's first two rows in x and one on its first row in y; 3 x stuck at
// one level with a one-cent print on every block's first row; 4 calm but
// for a gap of 50 in x after the first row of block 4 and in y after that
// of block 17 (first values that stand apart on their late side alone)
// and a bad tick on the first row of block 5 of x: lone parted blocks
// among plain ones in one lane of four, after a block walked plain in
// every lane (with 30 p + 5 rows, blocks 1 to 28 run in four lanes of 7
// blocks).
Data marked(std::size_t n, std::size_t p, int kind, std::uint64_t seed) {
  Rng rng{seed};
  Data d;
  double u = 1e4, v = 1e4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t block = i / p, q = i % p;
    const bool gap = (kind == 1 && q == 0) || (kind == 4 && block == 4 && q == 1);
    u += std::round(rng.normal() * 20.0) / 100.0 + (gap ? (kind == 4 ? 50.0 : 5.0) : 0.0);
    v += std::round(rng.normal() * 20.0) / 100.0 + (kind == 4 && block == 17 && q == 1 ? 50.0 : 0.0);
    d.x.push_back(kind == 3 ? 1e4 + (q == 0 ? 0.01 : 0.0) : u);
    d.y.push_back(v);
    if ((kind == 0 && q == 0) || (kind == 2 && q <= 1) || (kind == 4 && block == 5 && q == 0)) d.x.back() *= 1e6;
    if (kind == 2 && q == 0) d.y.back() *= 1e6;
  }
  return d;
}

}  // namespace

TEST(WindowSums, AnchoredWindowsSitNearTheirRowsAndContinueBitForBit) {
  for (const std::size_t p : {9u, 13u, 14u, 15u, 33u}) {
    for (const int kind : {0, 1, 2, 3, 4}) {
      const std::size_t n = (kind == 4 ? 30 : 9) * p + 5;
      const Data d = marked(n, p, kind, 100 * p + kind);
      const auto whole = anchored_walk(d, p, p - 1, p - 1);
      for (std::size_t i = p - 1; i < n; ++i) {
        const Anchored& w = whole[i - (p - 1)];
        // The values it is taken about are its own; from 14 rows on never a
        // tick, and the sums are those of its own rows about them.
        bool own = false, own_y = false;
        long double s0 = 0, s1 = 0, s2 = 0, m0 = 0, m1 = 0, scale = 0, scale_y = 0;
        for (std::size_t r = i + 1 - p; r <= i; ++r) {
          own = own || d.x[r] == w[5];
          own_y = own_y || d.y[r] == w[6];
          const long double a = static_cast<long double>(d.x[r]) - w[5], b = static_cast<long double>(d.y[r]) - w[6];
          const long double pos = static_cast<long double>(r - (i + 1 - p));
          s0 += a, s1 += a * a, s2 += b, m0 += pos * a, m1 += pos * b;
          scale += std::fabs(a), scale_y += std::fabs(b);
        }
        ASSERT_TRUE(own && own_y) << "p " << p << " kind " << kind << " row " << i;
        if (p >= blocks::lanes::kApartLeast) {
          ASSERT_LT(std::fabs(w[5]), 1e5) << "p " << p << " kind " << kind << " row " << i;
          ASSERT_LT(std::fabs(w[6]), 1e5) << "p " << p << " kind " << kind << " row " << i;
        }
        const long double tol = 1e-13L * static_cast<long double>(p);
        EXPECT_LE(std::fabs(w[0] - s0), tol * scale) << i;
        EXPECT_LE(std::fabs(w[1] - s2), tol * scale_y) << i;
        EXPECT_LE(std::fabs(w[2] - s1), tol * s1) << i;
        EXPECT_LE(std::fabs(w[3] - m0), tol * p * scale) << i;
        EXPECT_LE(std::fabs(w[4] - m1), tol * p * scale_y) << i;
      }
      // Every start row and phase (a continuation, the one-row step).
      for (std::size_t from = p - 1; from < n; from += 1 + from % 3) {
        const auto got = anchored_walk(d, p, from, blocks::phase_of(from, 0, p));
        for (std::size_t i = from; i < n; ++i)
          for (std::size_t c = 0; c < 7; ++c)
            ASSERT_TRUE(same(got[i - from][c], whole[i - (p - 1)][c]))
                << "p " << p << " kind " << kind << " from " << from << " row " << i << " value " << c;
      }
    }
  }
}

namespace {

// Whether a block's first value s stands apart from the six rows r[0..5]
// (two to seven rows away on one side), as the anchors define it: all
// finite, and s more than kApart times their range from the nearest.
bool stands_apart(double s, const std::array<double, 6>& r) {
  bool finite = std::isfinite(s);
  double lo = r[0], hi = r[0];
  for (const double v : r) {
    finite = finite && std::isfinite(v);
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  const double off = s < lo ? lo - s : s - hi;
  return finite && off > blocks::lanes::kApart * (hi - lo);
}

// A value drawn from what a side's rows hold: a level with ticks, ties,
// zeros of both signs, tiny and huge magnitudes, missing and infinite ones.
double side_value(Rng& rng, double level) {
  const double u = rng.unit();
  if (u < 0.25) return level;
  if (u < 0.45) return level + std::round(rng.normal() * 3.0) * 0.01;
  if (u < 0.55) return level * (1.0 + rng.normal() * 1e-15);
  if (u < 0.62) return rng.unit() < 0.5 ? 0.0 : -0.0;
  if (u < 0.68) return rng.normal() * 1e-300;
  if (u < 0.74) return rng.normal() * 1e300;
  if (u < 0.77) return std::numeric_limits<double>::quiet_NaN();
  if (u < 0.80) return rng.unit() < 0.5 ? std::numeric_limits<double>::infinity()
                                           : -std::numeric_limits<double>::infinity();
  return level + rng.normal() * level * 1e-3;
}

}  // namespace

TEST(WindowSums, TheAnchorsQuickTestNeverPassesAFirstValueThatStandsApart) {
  // The quick test reads four of the six rows (the first two and the last
  // two); where it says that no lane stands apart, the full rule must agree.
  Rng rng{20261216};
  std::size_t told = 0;
  for (int n = 0; n < 400000; ++n) {
    const double level = std::ldexp(1.0, static_cast<int>(rng.unit() * 80.0) - 40);
    std::array<double, 6> r;
    for (double& v : r) v = side_value(rng, level);
    // The first value: drawn alike, or about kApart times the rows' range
    // past one end of it (where rounding decides).
    double s = side_value(rng, level);
    if (rng.unit() < 0.5) {
      double lo = r[0], hi = r[0];
      for (const double v : r) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
      const double reach = blocks::lanes::kApart * (hi - lo) * (1.0 + (rng.unit() - 0.5) * 1e-15);
      s = rng.unit() < 0.5 ? hi + reach : lo - reach;
    }
    if (!blocks::lanes::none_apart(s, r[0], r[1], r[4], r[5])) continue;
    ++told;
    ASSERT_FALSE(stands_apart(s, r)) << "s " << s << " rows " << r[0] << " " << r[1] << " " << r[2] << " " << r[3]
                                     << " " << r[4] << " " << r[5];
  }
  EXPECT_GT(told, 100000u);
}
