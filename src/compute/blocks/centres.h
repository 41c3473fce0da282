#pragma once
// The values a window whose sums about its block's shift lean is taken
// about instead, in turn, and the one definition of the order in which each
// window's sums about them are added (the batch walk, spread_walk.h, forms
// the same sums by chains shared across a block's windows, in the same
// order):
// 1. its block's other value, where the sums about it hold (other_holds):
//    - windows at block positions j < p - 2: the value two rows before the
//      block (the block before's position p - 2); their sums: the block
//      before's positions p-2 down to j+1, then its position p-1, then the
//      block's 0 up to j, the two parts added;
//    - the last two windows: the block's value at position p - 2; their
//      sums: the block's positions p-2 down to 0, then the one row each
//      holds besides (the row before the block, or the block's last);
//    two rows off the block's first row, so that one bad price, which
//    spoils the two log returns beside it, spoils the shift or the other
//    value, not both (a random walk's few leaning windows read these);
// 2. else the centre of its group (below), whose sums never lean.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "compute/blocks/deviations.h"

namespace pelmo::compute::blocks {

// ---- Groups of windows across a cycle of blocks ---------------------------
//
// The last centre a window may take is the mean of rows that a whole group
// of its neighbours holds. The windows of a cycle of kCycleBlocks blocks
// (kCycleBlocks p windows, the cycle starting where a block whose number
// from the origin is a multiple of kCycleBlocks does) fall into
// kCycleBlocks + 1 groups of consecutive windows, group g at the cycle's
// positions [start(g), start(g + 1)), start(g) = floor(g C p / (C + 1)).
// A group of w windows, the first ending at row a (its anchor), all hold
// rows a + w - p .. a: p - w + 1 >= p / (C + 1) rows, shared. With A those
// rows (n_A of them, mean m_A) and B a window's other n_B rows, the window's
// mean lies n_B (m_A - m_B) / p from m_A and its variance is at least
// n_A n_B (m_A - m_B)^2 / p^2, so (m_A - mean)^2 <= (n_B / n_A) var <= C var
// whatever the values: sums about m_A never lean. A group's windows span
// p + w - 1 rows, read by two chains from its anchor (back to the first
// window's first row, on to the last window's last), so a cycle's groups
// read each row (C + 1) / C + 1 times and their centres 1 / C times.
inline constexpr std::size_t kCycleBlocks = 3;
inline std::size_t cycle_rows(std::size_t p) { return kCycleBlocks * p; }
inline std::size_t group_start(std::size_t p, std::size_t g) { return g * cycle_rows(p) / (kCycleBlocks + 1); }

// The group of the window ending at row i, at cycle position q.
struct Group {
  std::size_t anchor;  // the row its first window ends at
  std::size_t width;   // its windows, at most p
  // The first of the rows every one of its windows holds (they run to the anchor).
  std::size_t shared_from(std::size_t p) const { return anchor + width - p; }
};
inline Group group_at(std::size_t p, std::size_t i, std::size_t q) {
  std::size_t g = q * (kCycleBlocks + 1) / cycle_rows(p);
  while (g < kCycleBlocks && group_start(p, g + 1) <= q) ++g;
  while (group_start(p, g) > q) --g;
  const std::size_t at = group_start(p, g);
  return {i - (q - at), group_start(p, g + 1) - at};
}

// The groups of a cycle, their starts formed once: a walk that asks for
// many windows' groups finds each by comparisons, where group_at divides.
// (It finds the group group_at finds: the last whose start is at most q.)
class GroupCycle {
 public:
  explicit GroupCycle(std::size_t p) {
    for (std::size_t g = 0; g < kStarts; ++g) start_[g] = group_start(p, g);
  }
  Group at(std::size_t i, std::size_t q) const {
    std::size_t g = 0;
    while (start_[g + 1] <= q) ++g;  // (start_[kCycleBlocks + 1] is the cycle's length, past any q)
    return {i - (q - start_[g]), start_[g + 1] - start_[g]};
  }
  // The cycle position `q` rows after position `at` (q < the cycle's length).
  std::size_t after(std::size_t at, std::size_t q) const {
    const std::size_t r = at + q, n = start_[kStarts - 1];
    return r >= n ? r - n : r;
  }

 private:
  static constexpr std::size_t kStarts = kCycleBlocks + 2;
  std::size_t start_[kStarts];
};

// The centre of a group's windows: the mean of its shared rows, as their
// first plus the mean of their deviations from it, added in row order (its
// rounding, some n_A ulps of the rows' distance to the first, does not
// matter: any double near the mean will do). CentreSum holds those
// additions, for a walk that forms them beside a chain of its own.
struct CentreSum {
  double first;
  double s = 0.0;
  PELMO_ROW_INLINE void add(double x) { s += x - first; }
  double centre(const Group& g, std::size_t p) const {
    return first + s / static_cast<double>(g.anchor - g.shared_from(p) + 1);
  }
};
template <class Load>
CentreSum centre_sum_of(const Load& load, std::size_t p, const Group& g) {
  return CentreSum{load(g.shared_from(p))};
}
template <class Load>
double group_centre(const Load& load, std::size_t p, const Group& g) {
  CentreSum sum = centre_sum_of(load, p, g);
  for (std::size_t r = g.shared_from(p) + 1; r <= g.anchor; ++r) sum.add(load(r));
  return sum.centre(g, p);
}

// The sums about c of the window ending at row i of group g, its deviations
// scaled by 2^-e, in the one order every road adds them: the rows from the
// anchor down to the window's first (the suffix), the rows after the anchor
// up to i (the prefix), the two added. Step u adds row anchor - u and row
// anchor + 1 + u, the chains side by side.
template <bool kScaled, class Load>
PELMO_ROW_INLINE Centred group_sums_scaled(const Load& load, std::size_t p, std::size_t i, const Group& g, double c,
                                           int e) {
  const auto dev = [c, e](double x) {
    if constexpr (kScaled) return deviation_from(x, c, e);
    return x - c;
  };
  const std::size_t back = g.anchor + p - i, ahead = i - g.anchor;
  Deviations<double> suffix, prefix;
  std::size_t u = 0;
  for (const std::size_t both = std::min(back, ahead); u < both; ++u) {
    suffix.add_deviation(dev(load(g.anchor - u)));
    prefix.add_deviation(dev(load(g.anchor + 1 + u)));
  }
  for (std::size_t v = u; v < back; ++v) suffix.add_deviation(dev(load(g.anchor - v)));
  for (std::size_t v = u; v < ahead; ++v) prefix.add_deviation(dev(load(g.anchor + 1 + v)));
  const Deviations<double> w = prefix.with(suffix);
  return {c, w.s, w.q, e};
}
template <class Load>
PELMO_ROW_INLINE Centred group_sums(const Load& load, std::size_t p, std::size_t i, const Group& g, double c,
                                    int e = 0) {
  return e == 0 ? group_sums_scaled<false>(load, p, i, g, c, 0) : group_sums_scaled<true>(load, p, i, g, c, e);
}

// The sums about c of the window ending at row i, at block position j, its
// deviations scaled by 2^-e, formed as every walk forms a window's sums: the
// block before's positions p-1 down to j+1, the block's own 0 up to j (the
// two chains side by side), the two added.
template <bool kScaled, class Load>
PELMO_ROW_INLINE Centred sums_scaled(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c, int e) {
  const std::size_t bs = i - j;
  const auto dev = [c, e](double x) {
    if constexpr (kScaled) return deviation_from(x, c, e);
    return x - c;
  };
  // Step u adds the block before's position p-1-u (row bs-1-u) and the
  // block's position u.
  const std::size_t before = p - 1 - j, own = j + 1;
  Deviations<double> suffix, prefix;
  std::size_t u = 0;
  for (const std::size_t both = std::min(before, own); u < both; ++u) {
    suffix.add_deviation(dev(load(bs - 1 - u)));
    prefix.add_deviation(dev(load(bs + u)));
  }
  for (std::size_t v = u; v < before; ++v) suffix.add_deviation(dev(load(bs - 1 - v)));
  for (std::size_t v = u; v < own; ++v) prefix.add_deviation(dev(load(bs + v)));
  const Deviations<double> w = prefix.with(suffix);
  return {c, w.s, w.q, e};
}
template <class Load>
PELMO_ROW_INLINE Centred sums_about(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c, int e) {
  return e == 0 ? sums_scaled<false>(load, p, i, j, c, 0) : sums_scaled<true>(load, p, i, j, c, e);
}

// Whether the window at block position j takes the value two rows before
// its block as its other value (else the block's value at p - 2, or none
// for p < 3).
inline bool early_other(std::size_t j, std::size_t p) { return j + 2 < p; }
inline bool has_other(std::size_t p) { return p >= 3; }
// The row of the other value of the window at block position j of the
// block starting at bs.
inline std::size_t other_row(std::size_t bs, std::size_t j, std::size_t p) {
  return early_other(j, p) ? bs - 2 : bs + p - 2;
}

// Whether a leaning window takes its sums about its other value: those
// about the shift hold their squares (a2) and those about the other value
// (q1, q2) hold the spread and do not lean.
PELMO_ROW_INLINE bool other_holds(double a2, double q1, double q2, const SpreadBounds& b) {
  constexpr double kLeast = 0x1p-900;
  return (a2 >= kLeast) & (a2 <= b.most) & (q2 >= kLeast) & (q2 <= b.most) & !(q1 * q1 > q2 * b.lean);
}

// A test that needs no sums about the shift: whether a window surely
// takes its other value, from its sums about that value alone (s, q: formed
// as every road forms them) and dk = k - c (k the shift, c the other value),
// where the walk has not formed the window's sums about k (spread_walk.h).
// "Surely": wherever it says yes, the sums about k, however their additions
// round, lean, are finite and hold their squares, and those about c hold
// (other_holds, told on their own bits as it tells them), so the window
// takes its sums about c, as every road that forms both decides. Where it
// says no the walk forms the sums about k and decides as every road does.
//
// Why. Let n = p, S and Q the exact sums about c, D = S - n (k - c) the
// exact sum about k, V = n Q - S^2 (n^2 times the variance), u = 2^-53.
// The test about c's own bits gives S^2 <= (15/16) n Q (1 + O(n u)), so
// V >= n Q / 17 and |S| <= sqrt(n Q) <= 4.2 sqrt(V). The estimates
// d = s - n dk and v = n q - s^2 then lie within 2 (n + 3) u |D| of D
// (where d^2 > 15 v, sqrt(V) < |D| / 3.8) and 60 (n + 3) u V of V. The
// sums about k as any road adds them, s_k and q_k, lie within
// n u sqrt(V + D^2) of D and n u Q_k of Q_k = (V + D^2) / n, so they lean
// (s_k^2 > (15/16) n q_k, rounded) wherever D^2 > 15 V (1 + 50 (n + 3) u).
// All told the test needs a margin of 120 (n + 3) u; it asks
// d^2 > 15 v (1 + M), M = (n + 4) 2^-40 = 8192 (n + 4) u, some 60 times
// that, for any n up to 2^32 (longer windows are never told surely).
// D^2 >= n 2^-898 and (V + D^2)(1 + M) <= n most / 2 keep q_k between
// 2^-900 and most, so the sums about k hold their squares, and they are
// finite. A missing or infinite value fails the test (its q is not at most
// most). The margin sends to the sums about k only windows within M of the
// lean bound (2e-9 at 2,000 rows). T is a double or a vector of lanes.
struct SureBounds {
  double grow, lean, least, most;  // 1 + M, 15 (1 + M), and the bounds on D^2 and on V + D^2
  bool usable;
  explicit SureBounds(const SpreadBounds& b)
      : grow(1.0 + (b.pf + 4.0) * 0x1p-40),
        lean(15.0 * grow),
        least(b.pf * 0x1p-898),
        most(b.pf * b.most * 0.5),
        usable(b.pf <= 0x1p32) {}
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T, class D>
PELMO_ROW_INLINE auto takes_other_surely(const T& s, const T& q, const D& dk, const SpreadBounds& b,
                                         const SureBounds& sure) {
  constexpr double kLeast = 0x1p-900;
  const T d = s - b.pf * dk, v = b.pf * q - s * s, d2 = d * d;
  return (q >= kLeast) & (q <= b.most) & (s * s <= q * b.lean) & (d2 > v * sure.lean) & (d2 >= sure.least) &
         ((v + d2) * sure.grow <= sure.most);
}
// The same test for two values at once, from the sums about a third, c
// (dk = k - c, do = o - c): wherever it says yes, the sums about k and
// those about o, however their additions round, lean, are finite and hold
// their squares (a window that takes its group's centre where both lean).
template <class T>
PELMO_ROW_INLINE auto both_lean_surely(const T& s, const T& q, const T& dk, const T& dother, const SpreadBounds& b,
                                       const SureBounds& sure) {
  constexpr double kLeast = 0x1p-900;
  const T v = b.pf * q - s * s, a = s - b.pf * dk, o = s - b.pf * dother, a2 = a * a, o2 = o * o;
  const T least = a2 < o2 ? a2 : o2, most = a2 < o2 ? o2 : a2;
  return (q >= kLeast) & (q <= b.most) & (s * s <= q * b.lean) & (least > v * sure.lean) & (least >= sure.least) &
         ((v + most) * sure.grow <= sure.most);
}
#pragma GCC diagnostic pop

// The extremes of a run of windows' sums about one value c: a sure test of
// the whole run at once (run_leans_surely).
struct RunExtremes {
  double s_lo, s_hi, q_lo, q_hi;
  bool held;  // every q within [2^-900, most] and every s finite
};
// Whether every window of a run whose sums about c lie within `x` surely
// leans about c + dk: what takes_other_surely says of each window, told
// from the extremes. Each of its terms rounds monotonically (a product, a
// difference), so a window's own d^2, v, s^2 and q lean lie between the
// values the extremes give, and where the extremes pass, every window
// passes (d is s - n dk, one sign over the run, else no).
inline bool run_leans_surely(const RunExtremes& x, double dk, const SpreadBounds& b, const SureBounds& sure) {
  if (!x.held) return false;
  const double lo2 = x.s_lo * x.s_lo, hi2 = x.s_hi * x.s_hi;
  const double s2_most = std::max(lo2, hi2), s2_least = x.s_lo <= 0.0 && x.s_hi >= 0.0 ? 0.0 : std::min(lo2, hi2);
  const double v_most = b.pf * x.q_hi - s2_least;
  const double d_lo = x.s_lo - b.pf * dk, d_hi = x.s_hi - b.pf * dk;
  if (!(d_lo > 0.0 || d_hi < 0.0)) return false;
  const double a = d_lo * d_lo, z = d_hi * d_hi, d2_least = std::min(a, z), d2_most = std::max(a, z);
  return s2_most <= x.q_lo * b.lean && d2_least > v_most * sure.lean && d2_least >= sure.least &&
         (v_most + d2_most) * sure.grow <= sure.most;
}

// The sums about c (the block's value at p - 2) of the window at block
// position j >= p - 2 of the block starting at bs: the chain of the block's
// positions p-2 down to 0, shared by the two, then the row the window holds
// besides.
// (Deviations scaled by 2^-e, e = 0 in the walks.)
template <class Load>
Deviations<double> late_chain(const Load& load, std::size_t p, std::size_t bs, double c, int e = 0) {
  Deviations<double> w;
  for (std::size_t m = p - 1; m-- > 0;) w.add_deviation(deviation_from(load(bs + m), c, e));
  return w;
}
inline std::size_t late_extra_row(std::size_t bs, std::size_t j, std::size_t p) {
  return j + 2 == p ? bs - 1 : bs + p - 1;
}
template <class Load>
Centred late_other_sums(const Load& load, std::size_t p, std::size_t bs, std::size_t j, double c, int e = 0) {
  Deviations<double> w = late_chain(load, p, bs, c, e);
  w.add_deviation(deviation_from(load(late_extra_row(bs, j, p)), c, e));
  return {c, w.s, w.q, e};
}

// The sums about c (the value two rows before the block) of the window
// ending at row i at block position j < p - 2, its deviations scaled by
// 2^-e: the block before's positions p-2 down to j+1, then its p-1, then
// the block's 0 up to j, the two parts added (shift_and_other's lane 1).
template <class Load>
Centred early_other_sums(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c, int e) {
  const std::size_t bs = i - j;
  Deviations<double> suffix, prefix;
  for (std::size_t m = p - 2; m > j; --m) suffix.add_deviation(deviation_from(load(bs - p + m), c, e));
  suffix.add_deviation(deviation_from(load(bs - 1), c, e));
  for (std::size_t t = 0; t <= j; ++t) prefix.add_deviation(deviation_from(load(bs + t), c, e));
  const Deviations<double> w = prefix.with(suffix);
  return {c, w.s, w.q, e};
}


#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// The sums of the window ending at row i, at block position j < p - 2,
// about its shift k (the first) and about its other value c (the second),
// in one pass: lanes 0 and 1 of one chain, in sums_about's order and
// early_other_sums'. `nonzero`:
// whether the window holds a value that is not 0 (a missing one too). A
// shift other than 0 is such a value (the block's first, which the window
// holds): the pass looks at the values only where the shift is 0
// (kZeroShift), so that the chains of a window of prices wait on their
// additions alone.
template <bool kZeroShift, class Load>
PELMO_ROW_INLINE std::pair<Centred, Centred> shift_and_other_pass(const Load& load, std::size_t p, std::size_t i,
                                                                  std::size_t j, double k, double c,
                                                                  bool& nonzero) {
  using Pair = double __attribute__((vector_size(16)));
  const std::size_t bs = i - j;
  const Pair about = {k, c};
  const std::size_t before = p - 1 - j, own = j + 1;
  Deviations<Pair> suffix, prefix;
  // The bits of the values seen, or-ed: their magnitude's are 0 only where
  // every value is 0 (an or waits one cycle a row, a running largest four).
  using Bits = std::uint64_t __attribute__((vector_size(16)));
  Bits seen_bits = {0, 0};
  const auto seen = [&seen_bits](const Pair& x) __attribute__((always_inline)) {
    if constexpr (kZeroShift) seen_bits |= std::bit_cast<Bits>(x);
  };
  // The block before's position p - 1: lane 1 adds it last.
  const double last = load(bs - 1);
  suffix.add_deviation(Pair{last - k, 0.0});
  seen(Pair{last, 0.0});
  // Step u adds the block before's position p-1-u and the block's u - 1
  // (the prefix a step behind, so that both chains start at step 1).
  std::size_t u = 1;
  for (const std::size_t both = std::min(before, own + 1); u < both; ++u) {
    const double x = load(bs - 1 - u), y = load(bs + u - 1);
    suffix.add(Pair{x, x}, about);
    prefix.add(Pair{y, y}, about);
    seen(Pair{x, x});
    seen(Pair{y, y});
  }
  for (std::size_t v = u; v < before; ++v) {
    const double x = load(bs - 1 - v);
    suffix.add(Pair{x, x}, about);
    seen(Pair{x, x});
  }
  for (std::size_t v = u; v < own + 1; ++v) {
    const double y = load(bs + v - 1);
    prefix.add(Pair{y, y}, about);
    seen(Pair{y, y});
  }
  constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63);
  nonzero = !kZeroShift || ((seen_bits[0] | seen_bits[1]) & kMagnitude) != 0;
  const Deviations<double> shift = Deviations<double>{prefix.s[0], prefix.q[0]}.with({suffix.s[0], suffix.q[0]});
  Deviations<double> tail{suffix.s[1], suffix.q[1]};
  tail.add(last, c);
  const Deviations<double> o = Deviations<double>{prefix.s[1], prefix.q[1]}.with(tail);
  return {Centred{k, shift.s, shift.q, 0}, Centred{c, o.s, o.q, 0}};
}
template <class Load>
PELMO_ROW_INLINE std::pair<Centred, Centred> shift_and_other(const Load& load, std::size_t p, std::size_t i,
                                                             std::size_t j, double k, double c, bool& nonzero) {
  return k == 0.0 ? shift_and_other_pass<true>(load, p, i, j, k, c, nonzero)
                  : shift_and_other_pass<false>(load, p, i, j, k, c, nonzero);
}
#pragma GCC diagnostic pop

// The sums of the window ending at row i, at cycle position q, about its
// group's centre (rows i - p + 1 .. i are read, about 1 + 1 / (C + 1)
// times).
template <class Load>
Centred group_centred(const Load& load, std::size_t p, std::size_t i, std::size_t q) {
  const Group g = group_at(p, i, q);
  return group_sums(load, p, i, g, group_centre(load, p, g));
}

// The sums a window at block position j >= p - 2 (or of fewer than 3 rows)
// at cycle position q, whose sums about its shift, a, lean takes: about its
// other value where they hold, else about its group's centre (rows
// i - p + 1 .. i are read, at most three times more). (Earlier windows take
// theirs beside the sums about the shift: shift_and_other.)
template <class Load>
Centred late_leaning_window(const Load& load, std::size_t p, std::size_t i, std::size_t q, const Centred& a,
                            const SpreadBounds& b) {
  const std::size_t j = q % p;
  if (has_other(p)) {
    const double c = load(other_row(i - j, j, p));
    const Centred late = late_other_sums(load, p, i - j, j, c);
    if (other_holds(a.s2, late.s1, late.s2, b)) return late;
  }
  return group_centred(load, p, i, q);
}

}  // namespace pelmo::compute::blocks
