// Moment statistics (var, std, sem, dev, skew, kurt, cov, corr).
//
// Each row's statistic comes from its own window's present values alone, in
// at most two passes over them (each sum in row order from -0.0, or, for the
// kurtosis' mean, as two such chains of alternate values added at the end),
// so a row's value never depends on rows outside its window: a tail
// recomputed from a slice matches the whole-series result bit for bit.
// A variance, deviation or standard error takes the mean, then the sum of
// the squared deviations less its correction, the square of the deviations'
// sum over the count (Chan, Golub and LeVeque's corrected two-pass sum): the
// mean of prices far from zero, summed in row order, is rounded at the
// prices' level, and the squares about it alone kept that rounding (a
// variance of 20 cent prices near 1e8 6e-11 off, near 1e12 5e-3). The sum of
// the squares stays one chain in row order: over 1,000 rows it rounds to
// about 2e-14 of itself.
// The skewness, covariance and correlation take none of that rounding
// either: one pass sums the powers (products) of the deviations from the
// window's middle value, and their sums are moved onto the mean by the same
// correction carried to the third power; a window whose middle value lies
// far from its mean is summed again about it (skew_sums, co_sums_onto). The
// kurtosis takes its mean as a pair, mean plus what it misses, from the sum
// of the deviations from the middle value, then the powers of the deviations
// from that pair (kurt_sums). (About the rounded mean the skewness of 20
// cent prices near 1e12 read 0.15 off, their correlation 5e-3.)
//
// A window whose present values are all equal takes its first value as the
// mean: the summed mean of k copies of a value need not round back to it
// (three times 0.1 does not), and the tiny deviations left would give a
// window without spread a variance above 0 and a skewness of about -2.45.
//
// Recomputing every row costs O(window) per row, which for a window that
// never loses a row (expanding, or longer than the rows so far) is quadratic.
// Such a row, while its window is not yet full, is therefore built from
// blocks instead: the rows are cut into blocks of kBlockRows fixed by row
// position; each whole block's moments come from two passes about its own
// mean, moved onto the mean by the sum of the deviations (so that the
// rounding of the mean costs nothing), and the row's value is the pairwise
// merge of the whole blocks before it with the part of its own block up to
// it (counts, means and central sums; merged, never subtracted). The method
// is decided by the row and the window alone, so a row's value never depends
// on the rows after it. Means are carried as unevaluated pairs (mean +
// correction) so that the differences of means in the merges keep their
// digits on data far from zero. The blocks take every such row, the first
// ones too: two passes over a row's whole window, each a sum in row order,
// would keep the rounding of a mean of hundreds of prices far from zero
// (a variance of cent prices near 1e8 off by 2e-11 of itself, a skewness by
// 1e-5) and of as many squares (1e-14) where the blocks hold a few units in
// the last place. (The mean absolute deviation of such rows comes from two
// passes up to kExactGrowingRows, from an ordered tree over the input after
// it.)
//
// Correlations, skewness and kurtosis take products and powers of the
// deviations that leave the normal doubles for values far from 1 (beyond
// about 1e77 or below about 1e-77 for the fourth power). A window whose sums
// did so is formed again from its deviations scaled by a power of two near
// their spread; the rows of the blocks, from the values scaled by a power of
// two near the whole range's spread. Scaling by a power of two is exact, so
// those rows read what the sums would give had they stayed normal; rows whose
// sums stayed normal keep the values they have always had.
#include <array>
#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "compute/window.h"
#include "compute/window_internal.h"
#include "core/isa.h"
#include "core/pairwise.h"
#include "core/rescale.h"
#include "core/stats.h"

namespace pelmo::compute::window {

using detail::gate;
using detail::kNaN;

namespace {

// The mean absolute deviation of rows whose window never lost a row is
// computed per row up to this row (about 5e5 terms per pass up to it); the
// ordered tree takes over after it.
constexpr std::size_t kExactGrowingRows = 1024;
// Rows per block.
constexpr std::size_t kBlockRows = 32;
// Whole blocks gathered into one summary before it joins the running total,
// so that no chain of merges grows longer than a few hundred.
constexpr std::size_t kBlocksPerGroup = 128;

// The first row past the rows whose window never lost a row: the blocks
// take rows [0, growing_end), the ordered tree [kExactGrowingRows,
// growing_end).
std::size_t growing_end(std::uint64_t window, std::size_t n) {
  // Row i's window has lost no row and is not yet full while i + 1 < window;
  // a full window is recomputed as every later window is, so that a tail
  // recomputed from a slice matches the whole series bit for bit.
  const std::uint64_t end = window - 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(end, n));
}

// A number kept as the unevaluated sum hi + lo.
struct Pair {
  double hi = 0.0, lo = 0.0;
};
inline Pair two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}
// b - a, rounded once at the end.
inline double diff(const Pair& b, const Pair& a) {
  const Pair d = two_sum(b.hi, -a.hi);
  return d.hi + (d.lo + (b.lo - a.lo));
}
inline Pair shifted(const Pair& a, double by) { return two_sum(a.hi, a.lo + by); }

// --- Per-window recomputation, several rows at a time --------------------------
//
// Each sum of a row is one chain of dependent additions, so taken a row at a
// time the work waits on the latency of every addition. Rows are taken
// kLanes at a time instead, as kLanes independent chains, each adding exactly
// its own window's terms in row order, as the row on its own would.
//
// The present values are first gathered in row order into one scratch buffer
// (missing rows dropped), so a window is a range of it. The windows of
// consecutive rows share most of their values: that common part is added to
// all lanes at once, two lanes per SSE2 register (four per AVX2 register for
// the long windows of pairs: lane_sums4). The two lanes of a register
// share all but at most one value at either end, so the values before and
// after the common part go through the register too, and only those one or
// two are added lane by lane (the up to kLanes - 1 values on either side,
// added lane by lane, cost the corrected spreads of a window of 20 a sixth
// of their time). The skewness, kurtosis, and the covariance and
// correlation of short windows instead take each lane's window in step with
// the other lanes of its register (shifted_sums, two or four lanes to a
// register).

constexpr std::size_t kLanes = 8;
using V2 = double __attribute__((vector_size(16)));
using M2 = decltype(V2{} < V2{});
constexpr std::size_t kVecs = kLanes / 2;

inline V2 splat(double x) { return V2{x, x}; }

// |d|: the sign bit cleared, as std::fabs does.
inline V2 abs_of(V2 d) {
  constexpr auto magnitude = static_cast<long>(~(std::uint64_t{1} << 63));
  return std::bit_cast<V2>(std::bit_cast<M2>(d) & M2{magnitude, magnitude});
}
inline double abs_of(double d) { return std::fabs(d); }

// The square root of each lane, as std::sqrt gives it (correctly rounded
// either way), two at a time.
inline V2 sqrt_of(V2 x) {
#ifdef __SSE2__
  return std::bit_cast<V2>(_mm_sqrt_pd(std::bit_cast<__m128d>(x)));
#else
  return V2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// A lane's parameter (its mean) alone, or a register's two lanes.
struct One {
  std::size_t j;
};
struct Two {
  std::size_t p;
};
inline double pick(const double (&v)[kLanes], One l) { return v[l.j]; }
inline V2 pick(const double (&v)[kLanes], Two l) { return V2{v[2 * l.p], v[2 * l.p + 1]}; }
inline double spread(double x, One) { return x; }
inline V2 spread(double x, Two) { return splat(x); }

// The windows of kLanes consecutive rows as ranges [lo, hi) of the gathered
// values. Neither end decreases from one lane to the next, and each grows by
// at most one, so the values outside the part common to every lane,
// [mid_lo, mid_hi), are at most kLanes - 1 on either side.
struct Lanes {
  std::size_t lo[kLanes];
  std::size_t hi[kLanes];
};

// For every lane j, kSums sums from -0.0 over its range in order: term(q, One{j})
// gives the kSums terms of gathered value q for lane j, term(q, Two{p}) those
// for lanes 2p and 2p + 1 as registers. The lane's chain runs through its
// values before the other lane's window one by one, then through the values
// both windows of the register hold (those before the common part, the
// common part, those after it) in the register, then through its values past
// the other lane's window one by one.
template <std::size_t kSums, class Term>
[[gnu::always_inline]] inline void lane_sums(const Lanes& ln, Term term, double (&acc)[kSums][kLanes]) {
  // The part common to every lane, [mid_lo, mid_hi), empty if there is none.
  const std::size_t mid_lo = ln.lo[kLanes - 1], mid_hi = ln.hi[0];
  const bool common = mid_lo < mid_hi;
  V2 v[kSums][kVecs];
  // Per register, lanes a = 2p and b = 2p + 1 share [lo_b, hi_a): lane a's
  // values before it one by one, then the shared values before the common
  // part in the register.
#pragma GCC unroll 8
  for (std::size_t p = 0; p < kVecs; ++p) {
    const std::size_t a = 2 * p, b = a + 1;
    double sa[kSums], sb[kSums];
    for (std::size_t s = 0; s < kSums; ++s) sa[s] = sb[s] = -0.0;
    const std::size_t a_end = std::min(ln.lo[b], ln.hi[a]);
    for (std::size_t q = ln.lo[a]; q < a_end; ++q) {
      const auto t = term(q, One{a});
      for (std::size_t s = 0; s < kSums; ++s) sa[s] += t[s];
    }
    for (std::size_t s = 0; s < kSums; ++s) v[s][p] = V2{sa[s], sb[s]};
    const std::size_t pre_end = common ? mid_lo : std::max(ln.lo[b], ln.hi[a]);
    for (std::size_t q = ln.lo[b]; q < pre_end; ++q) {
      const auto t = term(q, Two{p});
      for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
    }
  }
  if (common) {
    for (std::size_t q = mid_lo; q < mid_hi; ++q) {
#pragma GCC unroll 8
      for (std::size_t p = 0; p < kVecs; ++p) {
        const auto t = term(q, Two{p});
#pragma GCC unroll 8
        for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
      }
    }
  }
  // The shared values after the common part in the register, then lane b's
  // values after lane a's window one by one.
#pragma GCC unroll 8
  for (std::size_t p = 0; p < kVecs; ++p) {
    const std::size_t a = 2 * p, b = a + 1;
    if (common) {
      for (std::size_t q = mid_hi; q < ln.hi[a]; ++q) {
        const auto t = term(q, Two{p});
        for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
      }
    }
    for (std::size_t s = 0; s < kSums; ++s) {
      acc[s][a] = v[s][p][0];
      acc[s][b] = v[s][p][1];
    }
    for (std::size_t q = std::max(ln.hi[a], ln.lo[b]); q < ln.hi[b]; ++q) {
      const auto t = term(q, One{b});
      for (std::size_t s = 0; s < kSums; ++s) acc[s][b] += t[s];
    }
  }
}

// On processors with AVX2 the skewness, kurtosis, covariance and
// correlation take their lanes four to a register, two registers
// (shifted_sums below, and lane_sums4 for the long windows of pairs). In
// lane_sums4 the lanes of a register share all but a few values at either
// end of the part common to every lane: there the register adds each value
// under a mask, a lane outside its window adding -0.0, which leaves every
// sum as it is, so each lane's chain still runs through its own window's
// terms alone, in row order, and every bit is the same as above.
// (The functions that take and return four-lane registers are always
// inlined into the AVX2 copies, so the note that their calling convention
// depends on the instruction set does not apply: off for this file, whose
// instantiations are noted at its end.)
#pragma GCC diagnostic ignored "-Wpsabi"
using V4 = double __attribute__((vector_size(32)));
using I4 = long __attribute__((vector_size(32)));
struct Four {
  std::size_t p;
};
[[gnu::always_inline]] inline V4 pick(const double (&v)[kLanes], Four l) {
  return V4{v[4 * l.p], v[4 * l.p + 1], v[4 * l.p + 2], v[4 * l.p + 3]};
}
[[gnu::always_inline]] inline V4 spread(double x, Four) { return V4{x, x, x, x}; }

template <std::size_t kSums, class Term>
[[gnu::always_inline]] inline void lane_sums4(const Lanes& ln, Term term, double (&acc)[kSums][kLanes]) {
  constexpr std::size_t kRegs = kLanes / 4;
  const std::size_t mid_lo = ln.lo[kLanes - 1], mid_hi = ln.hi[0];
  const bool common = mid_lo < mid_hi;
  const V4 none{-0.0, -0.0, -0.0, -0.0};
  V4 v[kSums][kRegs];
  I4 lo[kRegs], hi[kRegs];
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s) v[s][p] = none;
    for (std::size_t i = 0; i < 4; ++i) {
      lo[p][i] = static_cast<long>(ln.lo[4 * p + i]);
      hi[p][i] = static_cast<long>(ln.hi[4 * p + i]);
    }
  }
  // The values of register p's lanes in [from, to), each lane's own alone,
  // and values all four lanes hold.
  const auto masked = [&](std::size_t p, std::size_t from, std::size_t to) __attribute__((always_inline)) {
    for (std::size_t q = from; q < to; ++q) {
      const auto at = static_cast<long>(q);
      const I4 in = (lo[p] <= at) & (hi[p] > at);
      const auto t = term(q, Four{p});
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kSums; ++s) v[s][p] += in ? t[s] : none;
    }
  };
  const auto plain = [&](std::size_t p, std::size_t from, std::size_t to) __attribute__((always_inline)) {
    for (std::size_t q = from; q < to; ++q) {
      const auto t = term(q, Four{p});
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
    }
  };
  // Per register: the values before its lanes' common part [lo of its last
  // lane, hi of its first), at most three, masked; then those of the common
  // part before the part common to every lane. (A register whose lanes
  // share nothing takes all its values masked; nor do then all lanes.)
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p) {
    const std::size_t own_lo = ln.lo[4 * p + 3], own_hi = ln.hi[4 * p];
    if (own_lo < own_hi) {
      masked(p, ln.lo[4 * p], own_lo);
      plain(p, own_lo, common ? mid_lo : own_hi);
      if (!common) masked(p, own_hi, ln.hi[4 * p + 3]);
    } else {
      masked(p, ln.lo[4 * p], ln.hi[4 * p + 3]);
    }
  }
  if (common) {
    for (std::size_t q = mid_lo; q < mid_hi; ++q) {
#pragma GCC unroll 4
      for (std::size_t p = 0; p < kRegs; ++p) {
        const auto t = term(q, Four{p});
#pragma GCC unroll 8
        for (std::size_t s = 0; s < kSums; ++s) v[s][p] += t[s];
      }
    }
#pragma GCC unroll 4
    for (std::size_t p = 0; p < kRegs; ++p) {
      plain(p, mid_hi, ln.hi[4 * p]);
      masked(p, ln.hi[4 * p], ln.hi[4 * p + 3]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p)
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s)
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) acc[s][4 * p + i] = v[s][p][i];
}

// lane_sums, or lane_sums4 (kWide).
template <bool kWide, std::size_t kSums, class Term>
[[gnu::always_inline]] inline void sums_over(const Lanes& ln, Term term, double (&acc)[kSums][kLanes]) {
  if constexpr (kWide)
    lane_sums4<kSums>(ln, term, acc);
  else
    lane_sums<kSums>(ln, term, acc);
}

// The sums of terms of single values (kWidth 1), or of pairs (kWidth 2),
// kW lanes to a register, each lane reading its own window's entries in
// step with the others: in step t lane i of a register reads the t-th entry
// of its window, entry lo[i] + t. term(x, l) gives the kSums terms of
// register l's kW values x (of pairs, x[0] and x[1] their kW x and y
// values: pairs_of_step). Each window of a register starts at most one
// entry after the one before it, so single values lie among the kW entries
// from lo[0] + t: one load, and one shuffle to move them to their lanes
// (none for the common windows of consecutive rows that each took one value
// and lost one); pairs two shuffles, and a load per two lanes in step or
// else per lane (pairs_of_step). A lane whose
// window is shorter than its register's longest adds -0.0 in the steps past
// its end, which leaves every sum as it is. With kSplit each sum is two
// chains, of the terms at even and at odd steps, added at the end (even
// plus odd), so that a single sum does not wait on the latency of every
// addition; else one chain from -0.0 in row order, every bit as lane_sums
// gives it. Either way a lane's sums are its own window's alone, taken in
// the same order by either width, so both give the same bits, in as many
// steps as its register's longest window, without a mask where every lane
// reads a value (lane_sums4 takes three more steps, six of them masked).
// (The loads read at most kReadPast entries past the group's last; Gathered
// keeps room for them.)
template <std::size_t kW>
struct Reg;
template <>
struct Reg<2> {
  using V = V2;
  using I = M2;
  using Lane = Two;
};
template <>
struct Reg<4> {
  using V = V4;
  using I = I4;
  using Lane = Four;
};
// Four lanes of pairs take their places in a register in the order 0, 2,
// 1, 3 (pairs_of_step); lanes of single values, or two to a register, in
// their own order. The place of lane i of a register in it is the same as
// the lane of place i.
template <std::size_t kW, std::size_t kWidth>
constexpr std::size_t place_of(std::size_t i) {
  return kW == 4 && kWidth == 2 ? (i == 1 ? 2 : i == 2 ? 1 : i) : i;
}
// A register of four lanes of pairs: its lanes' parameters in their places.
struct FourPairs {
  std::size_t p;
};
[[gnu::always_inline]] inline V4 pick(const double (&v)[kLanes], FourPairs l) {
  return V4{v[4 * l.p], v[4 * l.p + 2], v[4 * l.p + 1], v[4 * l.p + 3]};
}

// The pairs of step t of register p's kW lanes (kWidth 2: x and y side by
// side), x and y each in a register: lane i's pair is the t-th of its own
// window. The pairs of two lanes make a register of x, y, x, y, two such
// registers one of x and one of y in two shuffles: of lanes 0 and 1 with 2
// and 3 the x and y of lanes 0, 2, 1, 3 (place_of). Lanes in step (each
// window one entry after the one before) hold their pairs side by side,
// lanes 0 and 1's and lanes 2 and 3's in one load each; else each lane's
// pair is a load of its own.
template <std::size_t kW>
[[gnu::always_inline]] inline auto pairs_of_step(const double* const (&at)[kLanes], bool in_step, std::size_t p,
                                                 std::size_t t) {
  const auto pair = [&](std::size_t i) __attribute__((always_inline)) {
    V2 q;
    __builtin_memcpy(&q, at[kW * p + i] + 2 * t, sizeof q);
    return q;
  };
  if constexpr (kW == 2) {
    const V2 a = pair(0), b = pair(1);
    return std::array{__builtin_shufflevector(a, b, 0, 2), __builtin_shufflevector(a, b, 1, 3)};
  } else {
    V4 front, back;
    if (in_step) {
      __builtin_memcpy(&front, at[kW * p] + 2 * t, sizeof front);
      __builtin_memcpy(&back, at[kW * p + 2] + 2 * t, sizeof back);
    } else {
      front = __builtin_shufflevector(pair(0), pair(1), 0, 1, 2, 3);
      back = __builtin_shufflevector(pair(2), pair(3), 0, 1, 2, 3);
    }
    return std::array{__builtin_shufflevector(front, back, 0, 4, 2, 6),
                      __builtin_shufflevector(front, back, 1, 5, 3, 7)};
  }
}

template <std::size_t kW, std::size_t kSums, bool kSplit, std::size_t kWidth = 1, class Term>
[[gnu::always_inline]] inline void shifted_sums(const double* xs, const Lanes& ln, Term term,
                                                double (&acc)[kSums][kLanes]) {
  using V = typename Reg<kW>::V;
  using I = typename Reg<kW>::I;
  using Lane = std::conditional_t<kW == 4 && kWidth == 2, FourPairs, typename Reg<kW>::Lane>;
  constexpr std::size_t kRegs = kLanes / kW;
  constexpr std::size_t kChains = kSplit ? 2 : 1;
  V none;
  for (std::size_t i = 0; i < kW; ++i) none[i] = -0.0;
  V v[kChains][kRegs][kSums];
  I shift[kRegs], len[kRegs];
  std::size_t base[kRegs], shortest[kRegs], longest[kRegs];
  bool in_step[kRegs];
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p) {
    for (std::size_t c = 0; c < kChains; ++c)
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kSums; ++s) v[c][p][s] = none;
    base[p] = ln.lo[kW * p];
    shortest[p] = longest[p] = ln.hi[kW * p] - ln.lo[kW * p];
    in_step[p] = true;
    for (std::size_t i = 0; i < kW; ++i) {
      const std::size_t j = kW * p + i, k = ln.hi[j] - ln.lo[j];
      shift[p][i] = static_cast<long>(ln.lo[j] - base[p]);
      len[p][place_of<kW, kWidth>(i)] = static_cast<long>(k);
      shortest[p] = std::min(shortest[p], k);
      longest[p] = std::max(longest[p], k);
      in_step[p] = in_step[p] && ln.lo[j] - base[p] == i;
    }
  }
  const double* at[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) at[j] = xs + kWidth * ln.lo[j];
  // Register p's values of step t.
  const auto values = [&](std::size_t p, std::size_t t) __attribute__((always_inline)) {
    if constexpr (kWidth == 2) {
      return pairs_of_step<kW>(at, in_step[p], p, t);
    } else {
      V x;
      __builtin_memcpy(&x, xs + base[p] + t, sizeof x);
      if (in_step[p]) return x;
      if constexpr (kW == 2)
        return V{x[0], x[0]};
      else
        return __builtin_shuffle(x, shift[p]);
    }
  };
  const auto add = [&](V (&to)[kSums], const auto& terms) __attribute__((always_inline)) {
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s) to[s] += terms[s];
  };
  // Every register while every lane reads a value, then each alone.
  std::size_t both = shortest[0];
  for (std::size_t p = 1; p < kRegs; ++p) both = std::min(both, shortest[p]);
  std::size_t t = 0;
  if constexpr (kSplit) {
    for (; t + 1 < both; t += 2) {
#pragma GCC unroll 4
      for (std::size_t p = 0; p < kRegs; ++p) {
        add(v[0][p], term(values(p, t), Lane{p}));
        add(v[kChains - 1][p], term(values(p, t + 1), Lane{p}));
      }
    }
  }
  // Step t's terms go to chain t % kChains (named, so that the chains stay
  // in registers).
  const auto add_at = [&](std::size_t step, std::size_t p, const auto& terms) __attribute__((always_inline)) {
    if (kSplit && step % 2 != 0)
      add(v[kChains - 1][p], terms);
    else
      add(v[0][p], terms);
  };
  for (; t < both; ++t) {
#pragma GCC unroll 4
    for (std::size_t p = 0; p < kRegs; ++p) add_at(t, p, term(values(p, t), Lane{p}));
  }
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p) {
    for (std::size_t u = both; u < longest[p]; ++u) {
      const auto terms = term(values(p, u), Lane{p});
      const I in = len[p] > static_cast<long>(u);
      std::array<V, kSums> kept;
#pragma GCC unroll 8
      for (std::size_t s = 0; s < kSums; ++s) kept[s] = in ? terms[s] : none;
      add_at(u, p, kept);
    }
  }
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kRegs; ++p)
#pragma GCC unroll 8
    for (std::size_t s = 0; s < kSums; ++s) {
      const V sum = kSplit ? v[0][p][s] + v[kChains - 1][p][s] : v[0][p][s];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kW; ++i) acc[s][kW * p + place_of<kW, kWidth>(i)] = sum[i];
    }
}

// shifted_sums two lanes to a register, or four (kWide).
template <bool kWide, std::size_t kSums, bool kSplit = false, std::size_t kWidth = 1, class Term>
[[gnu::always_inline]] inline void value_sums(const double* xs, const Lanes& ln, Term term,
                                              double (&acc)[kSums][kLanes]) {
  shifted_sums<kWide ? 4 : 2, kSums, kSplit, kWidth>(xs, ln, term, acc);
}

// The present values of the windows of the rows still to come, in row order;
// for cov and corr the complete pairs, x and y side by side (kWidth 2). The
// values before the current window are dropped now and then by moving the
// live ones to the front, so the buffer holds about two windows.
template <std::size_t kWidth>
struct Gathered {
  std::size_t cap;            // entries the buffer holds
  core::RowVec<double> buf;
  std::size_t base = 0;       // entry number of buf's first entry
  std::size_t end = 0;        // entries gathered so far
  std::size_t left = 0;       // entries that have left the window
  // The last entry number whose value differs from the entry before, per
  // component, and the last entry's values.
  std::size_t change[kWidth] = {};
  double prev[kWidth] = {};

  Gathered(std::uint64_t window, std::size_t n)
      : cap(std::min(2 * detail::window_capacity(window, n), n) + kLanes + kReadPast), buf(kWidth * cap) {}

  // Room for one block's entries and the kReadPast entries past them that
  // shifted_sums reads (and leaves unused). The live entries are those of
  // the previous row's window, at most min(window, n).
  static constexpr std::size_t kReadPast = 3;
  void make_room() {
    if (end - base + kLanes + kReadPast <= cap) return;
    std::copy(buf.begin() + static_cast<std::ptrdiff_t>(kWidth * (left - base)),
              buf.begin() + static_cast<std::ptrdiff_t>(kWidth * (end - base)), buf.begin());
    base = left;
  }

  void push(const double (&x)[kWidth]) {
    double* at = buf.data() + kWidth * (end - base);
    for (std::size_t c = 0; c < kWidth; ++c) {
      if (end != 0 && x[c] != prev[c]) change[c] = end;
      prev[c] = x[c];
      at[c] = x[c];
    }
    ++end;
  }
};

// The window mean of the gathered values xs[stride * q] for q in [lo, hi):
// their common value when all are equal, else their sum over the count.
inline double window_mean(const double* xs, std::size_t stride, std::size_t lo, std::size_t hi, bool all_equal,
                          double sum) {
  if (hi == lo) return 0.0;  // an empty window gets no value
  if (all_equal) return xs[stride * lo];
  return sum / static_cast<double>(hi - lo);
}

enum class Stat { Var, Std, Sem, Dev, Skew, Kurt };

// The statistic of a window of k >= 1 values from its deviation sums: s2 the
// sum of d*d (of |d| for Dev), s_hi the sum of d*(d*d) (Skew) or of
// (d*d)*(d*d) (Kurt).
template <Stat kStat>
double moment_of(std::size_t k, std::uint64_t ddof, double s2, double s_hi) {
  const double kf = static_cast<double>(k);
  if constexpr (kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem) {
    if (k <= ddof) return kNaN;
    const double var = s2 / static_cast<double>(k - ddof);
    if constexpr (kStat == Stat::Var) return var;
    if constexpr (kStat == Stat::Std) return std::sqrt(var);
    if constexpr (kStat == Stat::Sem) return std::sqrt(var / kf);
  } else if constexpr (kStat == Stat::Dev) {
    return s2 / kf;
  } else if constexpr (kStat == Stat::Skew) {
    if (k < 3) return kNaN;
    const double m2 = s2 / kf;
    const double m3 = s_hi / kf;
    if (!(m2 > 0.0)) return kNaN;
    // m2^(3/2) as m2 times its root: within an ulp and a half as pow's, at
    // a fraction of its cost (pow took a quarter of a window of 20's time).
    return (std::sqrt((kf - 1.0) * kf) / (kf - 2.0)) * m3 / (m2 * std::sqrt(m2));
  } else {
    if (k < 4) return kNaN;
    const double m2 = s2 / kf;
    if (!(m2 > 0.0)) return kNaN;
    // (k - 1) ((k + 1) m4 / m2^2 - 3 (k - 1)) / ((k - 2) (k - 3)), m4 =
    // s_hi / k, over one division.
    const double sq = s2 * s2;
    return (kf - 1.0) * ((kf + 1.0) * kf * s_hi - 3.0 * (kf - 1.0) * sq) / ((kf - 2.0) * (kf - 3.0) * sq);
  }
}

// The central sums of k values from the sums s[p - 1] of the powers d^p of
// their deviations d = v - a from a point a near their mean, p = 1 ..
// kSums, moved onto the mean a + c, c = s1 / k:
//   sum (d - c)^2 = s2 - c s1
//   sum (d - c)^3 = s3 - 3 c s2 + 2 k c^3
//   sum (d - c)^4 = s4 - 4 c s3 + 6 c^2 s2 - 3 k c^4
// (the corrected two-pass sums of Chan, Golub and LeVeque, to the higher
// powers). Returns the central sum of squares and that of the highest power.
template <std::size_t kSums>
inline std::pair<double, double> central_sums(double k, double c, const double (&s)[kSums]) {
  static_assert(kSums == 3 || kSums == 4);
  // Held at 0 or above; NaN (an infinity in the window) passes.
  const double s2 = s[1] - c * s[0];
  const double m2 = s2 < 0.0 ? 0.0 : s2;
  if constexpr (kSums == 3) return {m2, s[2] - 3.0 * c * s[1] + 2.0 * k * (c * c * c)};
  // A sum of fourth powers past the largest double can leave NaN here:
  // kept, so that the row is told to form again, never read as 0.
  const double m4 = s[3] - 4.0 * c * s[2] + 6.0 * (c * c) * s[1] - 3.0 * k * ((c * c) * (c * c));
  return {m2, m4 < 0.0 ? 0.0 : m4};
}

// Skewness and kurtosis take the third and fourth powers of the deviations,
// which leave the range of doubles for windows whose spread is far from 1
// (beyond about 1e77 or below about 1e-77 for the fourth power). The sums
// of those powers are trusted where the statistic came out finite and the
// second moment m2 is far enough inside the normal range that every power
// that counts (down to 2^-60 of the spread's) is a normal number; elsewhere
// the window is summed again with its deviations scaled by its spread, the
// power of two at or below its largest deviation (exact, so that the ratios
// of the moments are those of the unscaled sums wherever both are formed).
template <Stat kStat>
bool trusted_at(double r, double m2) {
  // m2^(3/2) or m2^2 at least 2^-962.
  constexpr double kLeast = kStat == Stat::Skew ? 0x1p-641 : 0x1p-481;
  return std::isfinite(r) && m2 >= kLeast && m2 <= std::numeric_limits<double>::max();
}
template <Stat kStat>
bool moments_trusted(double r, double s2, std::size_t k) {
  return trusted_at<kStat>(r, s2 / static_cast<double>(k));
}

// moment_of for the skewness or kurtosis of every lane of a group, kf[j]
// the count of lane j's window, two lanes to a register: the same
// operations in the same order, so the same bits, the divisions and roots
// of two lanes in one instruction. Leaves m2 = s2 / k per lane for
// trusted_at.
template <Stat kStat>
inline void higher_moments_of(const double (&kf)[kLanes], const double (&s2)[kLanes], const double (&s_hi)[kLanes],
                              double (&r)[kLanes], double (&m2_of)[kLanes]) {
  const V2 nan = splat(kNaN), zero = splat(0.0);
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kVecs; ++p) {
    const V2 kv = pick(kf, Two{p});
    const V2 s2v = pick(s2, Two{p}), m2 = s2v / kv;
    V2 v;
    if constexpr (kStat == Stat::Skew) {
      const V2 mk = pick(s_hi, Two{p}) / kv;
      const V2 a = sqrt_of((kv - splat(1.0)) * kv) / (kv - splat(2.0));
      v = (kv >= splat(3.0)) & (m2 > zero) ? a * mk / (m2 * sqrt_of(m2)) : nan;
    } else {
      const V2 sq = s2v * s2v;
      const V2 q = (kv + splat(1.0)) * kv * pick(s_hi, Two{p}) - splat(3.0) * (kv - splat(1.0)) * sq;
      const M2 some = (kv >= splat(4.0)) & (m2 > zero);
      v = some ? (kv - splat(1.0)) * q / ((kv - splat(2.0)) * (kv - splat(3.0)) * sq) : nan;
    }
    r[2 * p] = v[0];
    r[2 * p + 1] = v[1];
    m2_of[2 * p] = m2[0];
    m2_of[2 * p + 1] = m2[1];
  }
}

// The sums of d, d^2 .. d^kSums of the k values xs[stride * q], d their
// deviations from a scaled by 2^-e, in row order from -0.0.
template <std::size_t kSums>
void power_sums_about(const double* xs, std::size_t stride, std::size_t k, double a, double (&s)[kSums], int e = 0) {
  for (double& t : s) t = -0.0;
  for (std::size_t q = 0; q < k; ++q) {
    // Unscaled, no call: a window whose middle value lies far from its mean
    // comes here too.
    const double d = e == 0 ? xs[stride * q] - a : core::rescale::scaled(xs[stride * q] - a, e);
    const double d2 = d * d;
    s[0] += d;
    s[1] += d2;
    if constexpr (kSums >= 3) s[2] += d * d2;
    if constexpr (kSums >= 4) s[3] += d2 * d2;
  }
}

// The statistic of the k values xs[0 ..) about a point m near their mean
// (moved onto the mean by central_sums) from their deviations scaled by
// their spread; `r` where they have no finite spread.
template <Stat kStat>
double scaled_moment(const double* xs, std::size_t k, double m, double r) {
  const auto e = core::rescale::spread_exponent(xs, k, 1, m);
  if (!e) return r;
  constexpr std::size_t kSums = kStat == Stat::Skew ? 3 : 4;
  double s[kSums];
  power_sums_about(xs, 1, k, m, s, *e);
  const double kf = static_cast<double>(k);
  const auto [m2, mk] = central_sums(kf, s[0] / kf, s);
  return moment_of<kStat>(k, 0, m2, mk);
}

// Whether k values whose deviations d = v - a from a point a sum to s1 = k c
// (s2 their squares) lie more than twice their standard deviation from
// their mean a + c: k c^2 = s1 c > 4 (s2 - s1 c). Within it the sums of
// the powers and products of the d are a few times the central ones (the
// squares at most 1 + 2^2 = 5 times), so moved onto the mean (central_sums)
// they lose no more than those few bits. (NaN passes: such a window reads
// NaN either way.)
inline bool far_from_mean(double s1, double c, double s2) {
  const double c2k = s1 * c;
  return c2k > 4.0 * (s2 - c2k);
}

// The middle value of each window of a group (0 for an empty one): a value
// of the window, so that the deviations from it round at the scale of the
// window's spread, not of its level.
[[gnu::always_inline]] inline void middle_values(const double* xs, std::size_t stride, const Lanes& ln,
                                                double (&a)[kLanes]) {
  for (std::size_t j = 0; j < kLanes; ++j)
    a[j] = ln.hi[j] > ln.lo[j] ? xs[stride * (ln.lo[j] + (ln.hi[j] - ln.lo[j]) / 2)] : 0.0;
}

// The skewness sums of the windows of a group's first `rows` lanes, left in
// s[0] (the central sum of squares) and s[2] (of cubes), and their means m.
// One pass about the window's middle value a: the sums of d = v - a, d^2
// and d^3, moved onto the mean a + s1 / k (central_sums); a window whose
// middle value lies far from its mean (a bad tick) is summed again about
// that mean, so a window takes at most two passes. (The mean summed in row
// order, then the deviations from it, kept the mean's rounding at the
// values' level: 20 cent prices near 1e12 read a skewness 0.15 off.)
template <bool kWide>
[[gnu::always_inline]] inline void skew_sums(const double* xs, const Lanes& ln, std::size_t rows, double (&m)[kLanes],
                                             double (&s)[3][kLanes]) {
  constexpr std::size_t kSums = 3;
  double a[kLanes];
  middle_values(xs, 1, ln, a);
  value_sums<kWide, kSums>(
      xs, ln,
      [&](auto x, auto l) __attribute__((always_inline)) {
        const auto d = x - pick(a, l);
        const auto d2 = d * d;
        return std::array{d, d2, d * d2};
      },
      s);
  double c[kLanes];
  for (std::size_t j = 0; j < kLanes; ++j) {
    c[j] = s[0][j] / static_cast<double>(std::max<std::size_t>(ln.hi[j] - ln.lo[j], 1));
    m[j] = a[j] + c[j];
  }
  for (std::size_t j = 0; j < rows; ++j) {
    if (!far_from_mean(s[0][j], c[j], s[1][j])) continue;
    const std::size_t k = ln.hi[j] - ln.lo[j];
    double t[kSums];
    power_sums_about(xs + ln.lo[j], 1, k, m[j], t);
    for (std::size_t p = 0; p < kSums; ++p) s[p][j] = t[p];
    c[j] = t[0] / static_cast<double>(k);
  }
  for (std::size_t j = 0; j < kLanes; ++j) {
    const double kf = static_cast<double>(ln.hi[j] - ln.lo[j]);
    double t[kSums];
    for (std::size_t p = 0; p < kSums; ++p) t[p] = s[p][j];
    const auto [m2, mk] = central_sums<kSums>(kf, c[j], t);
    s[0][j] = m2;
    s[kSums - 1][j] = mk;
  }
}

// The means of the windows of a group as pairs m + r: m the mean as a
// double, r what it misses of the exact mean (of the order of m's last bit).
// Each is summed over the deviations from its window's middle value a, so
// that the deviations, their sum and its share of each value round at the
// scale of the window's spread, not of its level, and m + r = a + sum / k as
// a pair. (The values' own sum in row order rounds at their level times
// their count: near 1e12 the mean of 20 cent prices came out a tenth of
// their spread off.) The sum of the deviations is two chains, of the
// window's values at even and at odd places, added at the end: one chain
// per lane waited on the latency of each addition, most of this pass's
// time, and either order rounds at the scale of the spread.
template <bool kWide>
[[gnu::always_inline]] inline void window_means(const double* xs, const Lanes& ln, double (&m)[kLanes],
                                                double (&r)[kLanes]) {
  double a[kLanes];
  middle_values(xs, 1, ln, a);
  double sums[1][kLanes];
  value_sums<kWide, 1, true>(
      xs, ln, [&](auto x, auto l) __attribute__((always_inline)) { return std::array{x - pick(a, l)}; }, sums);
  for (std::size_t j = 0; j < kLanes; ++j) {
    const double k = static_cast<double>(ln.hi[j] - ln.lo[j]);
    const Pair p = k > 0.0 ? two_sum(a[j], sums[0][j] / k) : Pair{};
    m[j] = p.hi;
    r[j] = p.lo;
  }
}

// The kurtosis sums of the windows of a group, left in s[0] (the central sum
// of squares) and s[1] (of fourth powers), and their means m. Two passes:
// the mean as a pair m + r (window_means), then the sums of the powers of
// e = (v - m) - r, the deviations from the exact mean.
template <bool kWide>
[[gnu::always_inline]] inline void kurt_sums(const double* xs, const Lanes& ln, double (&m)[kLanes],
                                             double (&s)[2][kLanes]) {
  double r[kLanes];
  window_means<kWide>(xs, ln, m, r);
  value_sums<kWide, 2>(
      xs, ln,
      [&](auto x, auto l) __attribute__((always_inline)) {
        const auto e = (x - pick(m, l)) - pick(r, l);
        const auto e2 = e * e;
        return std::array{e2, e2 * e2};
      },
      s);
}

// Whether the statistic is a variance, a deviation or a standard error:
// one from the sum of squared deviations alone, in the values' unit.
template <Stat kStat>
constexpr bool kSpread = kStat == Stat::Var || kStat == Stat::Std || kStat == Stat::Sem;
// Whether it is a skewness or a kurtosis: one from higher powers.
template <Stat kStat>
constexpr bool kHigher = kStat == Stat::Skew || kStat == Stat::Kurt;

// A spread r formed from a sum of squared deviations that is the true one
// times 2^-e (the scaled road), in the values' unit: a variance scaled back
// by 2^e, a deviation or a standard error by 2^(e/2).
template <Stat kStat>
double spread_in_unit(double r, int e) {
  return core::rescale::scaled_back(r, kStat == Stat::Var ? e : e / 2);
}

// Whether every lane's sum of squares holds its digits (rescale::sum_held),
// from the smallest and the largest, picked pairwise in registers (a lane
// whose window holds an infinity, whose sums are NaN, has no spread to
// scale by and may pass).
inline bool all_held(const double (&s)[kLanes]) {
  V2 lo = V2{s[0], s[1]}, hi = lo;
  for (std::size_t p = 1; p < kVecs; ++p) {
    const V2 v = V2{s[2 * p], s[2 * p + 1]};
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  const double least = lo[0] < lo[1] ? lo[0] : lo[1], most = hi[0] > hi[1] ? hi[0] : hi[1];
  return core::rescale::sum_held(least) & core::rescale::sum_held(most);
}

// Rows [skip.lo, skip.hi) left to another method.
struct Skip {
  std::size_t lo = 0, hi = 0;
  bool has(std::size_t i) const { return i >= lo && i < hi; }
  // The rows to walk: the skipped rows at the end need no walk at all.
  std::size_t stop(std::size_t n) const { return hi >= n ? std::min(lo, n) : n; }
};

// A group of kLanes rows from i0, `rows` of them in the series, with the
// gate, the ddof and the rows left to another method.
struct Rows {
  std::size_t i0, rows;
  std::uint64_t g, ddof;
  Skip skip;
  // Whether row i0 + j of a window of k values gets a value here.
  bool take(std::size_t j, std::size_t k) const { return k >= g && k > ddof && !skip.has(i0 + j); }
};

// The rows of a group whose windows' sums of squares s2 left the normal
// doubles, formed again from their values' deviations from their means m
// scaled. (Out of line, as covs_again: the loops over the groups keep their
// registers.)
template <Stat kStat>
[[gnu::noinline, gnu::cold]] void spreads_again(const double* data, const Lanes& ln, const bool* all_equal,
                                                const double* m, const double* s2, const Rows& at, double* out) {
  for (std::size_t j = 0; j < at.rows; ++j) {
    const std::size_t k = ln.hi[j] - ln.lo[j];
    if (!at.take(j, k) || all_equal[j] || core::rescale::sum_held(s2[j])) continue;
    const std::span<const double> w(data + ln.lo[j], k);
    if (const auto s = core::stats::scaled_co_sum(w, w, 1, m[j], m[j]))
      out[at.i0 + j] = spread_in_unit<kStat>(moment_of<kStat>(k, at.ddof, s->sum < 0.0 ? 0.0 : s->sum, 0.0), s->e);
  }
}

// Writes the rows outside `skip` into out (n rows of NaN). A spread
// checked (kChecked: a window at least as long as the input, whose rows
// other than a full last one are grown) forms again, scaled, the windows
// whose sums of squares left the normal doubles, where the test costs
// little; over windows that drop rows it would cost the rolling spreads a
// tenth of their time, and they are left as they are.
// Out of line and on a cache line of its own: inlined, the loop took its
// code from its callers' registers and its place from theirs, and moved the
// rolling spreads' cost by 5 to 10% from build to build with no change of
// its own; so its code and its alignment are those of its own body alone.
template <Stat kStat, bool kChecked, bool kWide>
[[gnu::always_inline]] inline void moment_rows(std::span<const double> v, std::uint64_t window,
                                               std::uint64_t min_periods, std::uint64_t ddof, Skip skip,
                                               core::RowVec<double>& out) {
  // The sums a window's statistic takes (skew_sums and kurt_sums say theirs).
  constexpr std::size_t kSums = kStat == Stat::Dev ? 1 : kStat == Stat::Skew ? 3 : 2;
  const std::size_t n = skip.stop(v.size());
  if (window == 0 || n == 0) return;
  const std::uint64_t g = gate(min_periods);
  Gathered<1> ga(window, n);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t rows = std::min(kLanes, n - i0);
    ga.make_room();
    Lanes ln;  // relative to ga.base
    bool all_equal[kLanes];
    bool wanted = false;
    // Lanes past the last row repeat the last row's window.
    for (std::size_t j = 0; j < kLanes; ++j) {
      if (j < rows) {
        const std::size_t i = i0 + j;
        // (Present values the likely case: told so, the compiler lays the
        // loop out the same way whatever the statistic's code after it.)
        if (i >= window && !std::isnan(v[i - window])) [[likely]]
          ++ga.left;
        const double x = v[i];
        if (!std::isnan(x)) [[likely]]
          ga.push({x});
        wanted = wanted || (ga.end - ga.left >= g && !skip.has(i));
      }
      ln.lo[j] = ga.left - ga.base;
      ln.hi[j] = ga.end - ga.base;
      // No change of value after the window's first entry.
      all_equal[j] = ga.change[0] <= ga.left;
    }
    if (!wanted) continue;
    const double* data = ga.buf.data();
    // The windows' means m (for the scaled road) and their sums.
    double m[kLanes];
    double dev[kSums][kLanes];
    if constexpr (kStat == Stat::Skew) {
      skew_sums<kWide>(data, ln, rows, m, dev);
    } else if constexpr (kStat == Stat::Kurt) {
      kurt_sums<kWide>(data, ln, m, dev);
    } else {
      double sums[1][kLanes];
      lane_sums<1>(ln, [&](std::size_t q, auto l) { return std::array{spread(data[q], l)}; }, sums);
      for (std::size_t j = 0; j < kLanes; ++j)
        m[j] = window_mean(data, 1, ln.lo[j], ln.hi[j], all_equal[j], sums[0][j]);
      lane_sums<kSums>(
          ln,
          [&](std::size_t q, auto l) {
            const auto d = spread(data[q], l) - pick(m, l);
            if constexpr (kStat == Stat::Dev) {
              return std::array{abs_of(d)};
            } else {
              return std::array{d, d * d};
            }
          },
          dev);
    }
    if constexpr (kSpread<kStat>) {
      // The sum of squares less its correction: dev[0] the sum of the d,
      // dev[1] of their squares, left in dev[0].
      for (std::size_t j = 0; j < kLanes; ++j)
        dev[0][j] = core::pairwise::squares(dev[1][j], dev[0][j], std::max<std::size_t>(ln.hi[j] - ln.lo[j], 1));
    }
    [[maybe_unused]] double higher[kLanes], m2[kLanes];
    if constexpr (kHigher<kStat>) {
      double kf[kLanes];
      for (std::size_t j = 0; j < kLanes; ++j) kf[j] = static_cast<double>(ln.hi[j] - ln.lo[j]);
      higher_moments_of<kStat>(kf, dev[0], dev[kSums - 1], higher, m2);
    }
    for (std::size_t j = 0; j < rows; ++j) {
      const std::size_t k = ln.hi[j] - ln.lo[j];
      if (k < g || skip.has(i0 + j)) continue;
      if constexpr (kHigher<kStat>) {
        double r = higher[j];
        if (k >= (kStat == Stat::Skew ? 3u : 4u) && !all_equal[j] && !trusted_at<kStat>(r, m2[j]))
          r = scaled_moment<kStat>(data + ln.lo[j], k, m[j], r);
        out[i0 + j] = r;
      } else {
        out[i0 + j] = moment_of<kStat>(k, ddof, dev[0][j], dev[kSums - 1][j]);
      }
    }
    if constexpr (kSpread<kStat> && kChecked) {
      // Squares that left the normal doubles: those windows again, scaled.
      if (!all_held(dev[0])) [[unlikely]]
        spreads_again<kStat>(data, ln, all_equal, m, dev[0], Rows{i0, rows, g, ddof, skip}, out.data());
    }
  }
}

template <Stat kStat, bool kChecked>
[[gnu::noinline, gnu::aligned(64)]] void moment_exact(std::span<const double> v, std::uint64_t window,
                                                    std::uint64_t min_periods, std::uint64_t ddof, Skip skip,
                                                    core::RowVec<double>& out) {
  moment_rows<kStat, kChecked, false>(v, window, min_periods, ddof, skip, out);
}
// The same four lanes to a register (shifted_sums), for the skewness and
// kurtosis.
template <Stat kStat, bool kChecked>
[[gnu::noinline, gnu::target("avx2")]] void moment_exact_avx2(std::span<const double> v, std::uint64_t window,
                                                             std::uint64_t min_periods, std::uint64_t ddof, Skip skip,
                                                             core::RowVec<double>& out) {
  moment_rows<kStat, kChecked, true>(v, window, min_periods, ddof, skip, out);
}

// The pair statistic of a window of k >= 1 complete pairs from its sums of
// co-deviations and (for corr) squared deviations.
// (Inlined into the loops over rows, which pass it sums held in registers.)
template <bool kCorr>
[[gnu::always_inline]] inline double co_stat_of(std::size_t k, std::uint64_t ddof, double sxy, double sxx,
                                                double syy) {
  if constexpr (!kCorr) {
    if (k <= ddof) return kNaN;
    return sxy / static_cast<double>(k - ddof);
  } else {
    if (k < 2) return kNaN;
    const double d = static_cast<double>(k) - 1.0;
    const double vx = sxx / d;
    const double vy = syy / d;
    if (!(vx > 0.0 && vy > 0.0)) return kNaN;
    return core::rescale::within_unit((sxy / d) / (std::sqrt(vx) * std::sqrt(vy)));
  }
}

// co_stat_of for every lane of a group, kf[j] the count of lane j's window,
// two lanes to a register: the same operations in the same order, so the
// same bits, with the divisions and roots of two lanes in one instruction
// (six of them a row, a large part of a short window's cost).
template <bool kCorr>
inline void co_stats_of(const double (&kf)[kLanes], std::uint64_t ddof, const double (&sxy)[kLanes],
                        const double (&sxx)[kLanes], const double (&syy)[kLanes], double (&r)[kLanes]) {
  const V2 nan = splat(kNaN);
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kVecs; ++p) {
    const V2 k = pick(kf, Two{p}), xy = pick(sxy, Two{p});
    V2 v;
    if constexpr (!kCorr) {
      // k - ddof is exact: counts are far below 2^53.
      const V2 dd = k - splat(static_cast<double>(ddof));
      v = k > splat(static_cast<double>(ddof)) ? xy / dd : nan;
    } else {
      const V2 d = k - splat(1.0);
      const V2 vx = pick(sxx, Two{p}) / d, vy = pick(syy, Two{p}) / d;
      const V2 c = core::rescale::within_unit((xy / d) / (sqrt_of(vx) * sqrt_of(vy)));
      v = (k >= splat(2.0)) & (vx > splat(0.0)) & (vy > splat(0.0)) ? c : nan;
    }
    r[2 * p] = v[0];
    r[2 * p + 1] = v[1];
  }
}

// Adds dx, dy, dx*dy, dx*dx and dy*dy to s[0 .. 4].
inline void co_sums(double dx, double dy, double* s) {
  s[0] += dx;
  s[1] += dy;
  s[2] += dx * dy;
  s[3] += dx * dx;
  s[4] += dy * dy;
}

// The sums of a group's lanes about their windows' middle pairs (ax, ay):
// dev[0] of dx * dy (for corr dev[1] of dx^2 and dev[2] of dy^2) and the
// last two of dx and dy, moved onto the means mx = ax + cx and my = ay + cy,
// cx = sx / k: sum dx dy - sx cy and sum dx^2 - sx cx (the corrected sums of
// core/pairwise.h), left in dev[0 ..) for the first `rows` lanes. The error
// of a sum of products about the middle pair is that about the means times
// at most (1 + |cx| / sd x) (1 + |cy| / sd y), sd the standard deviations;
// a correlation whose middle pair lies more than twice that from the means
// (a bad tick) is summed again about them, so a window takes at most two
// passes. A covariance has no spreads to tell it by: a value lies at most
// sqrt(k - 1) standard deviations from the mean (Samuelson), so its factor
// is at most k, and at most 9 unless the middle pair lies apart in both
// series. (The means summed in row order, then the products about them,
// kept the means' rounding at the values' level: 20 cent prices near 1e12
// read a covariance 2e-3 of their spreads off.)
template <bool kCorr, std::size_t kSums>
[[gnu::always_inline]] inline void co_sums_onto(const double* xy, const Lanes& ln, std::size_t rows,
                                                const double (&ax)[kLanes], const double (&ay)[kLanes],
                                                double (&dev)[kSums][kLanes], double (&mx)[kLanes],
                                                double (&my)[kLanes]) {
  double (&sx)[kLanes] = dev[kSums - 2];
  double (&sy)[kLanes] = dev[kSums - 1];
  double cx[kLanes], cy[kLanes];
  // Two lanes to a register, as co_stats_of: the same divisions and sums.
  const auto put = [](double (&to)[kLanes], std::size_t p, V2 v) __attribute__((always_inline)) {
    __builtin_memcpy(to + 2 * p, &v, sizeof v);
  };
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kVecs; ++p) {
    const std::size_t a = 2 * p, b = a + 1;
    const V2 kf{static_cast<double>(std::max<std::size_t>(ln.hi[a] - ln.lo[a], 1)),
                static_cast<double>(std::max<std::size_t>(ln.hi[b] - ln.lo[b], 1))};
    const V2 c_x = pick(sx, Two{p}) / kf, c_y = pick(sy, Two{p}) / kf;
    put(cx, p, c_x);
    put(cy, p, c_y);
    put(mx, p, pick(ax, Two{p}) + c_x);
    put(my, p, pick(ay, Two{p}) + c_y);
  }
  if constexpr (kCorr) {
    for (std::size_t j = 0; j < rows; ++j) {
      if (!far_from_mean(sx[j], cx[j], dev[1][j]) && !far_from_mean(sy[j], cy[j], dev[2][j])) continue;
      const std::size_t k = ln.hi[j] - ln.lo[j];
      double t[5] = {-0.0, -0.0, -0.0, -0.0, -0.0};
      const double* w = xy + 2 * ln.lo[j];
      for (std::size_t q = 0; q < k; ++q) co_sums(w[2 * q] - mx[j], w[2 * q + 1] - my[j], t);
      sx[j] = t[0];
      sy[j] = t[1];
      dev[0][j] = t[2];
      dev[1][j] = t[3];
      dev[2][j] = t[4];
      cx[j] = t[0] / static_cast<double>(k);
      cy[j] = t[1] / static_cast<double>(k);
    }
  }
  // An infinity in a window leaves its sums of deviations infinite or NaN,
  // and the window NaN, as its mean does in two passes.
  // (Two lanes to a register: finite where the magnitude is at most the
  // largest double, which neither an infinity's nor a NaN's is.)
  const V2 nan = splat(kNaN), zero = splat(0.0), most = splat(std::numeric_limits<double>::max());
#pragma GCC unroll 4
  for (std::size_t p = 0; p < kVecs; ++p) {
    const V2 s_x = pick(sx, Two{p}), s_y = pick(sy, Two{p});
    const M2 finite = (abs_of(s_x) <= most) & (abs_of(s_y) <= most);
    put(dev[0], p, finite ? pick(dev[0], Two{p}) - s_x * pick(cy, Two{p}) : nan);
    if constexpr (kCorr) {
      const V2 sxx = pick(dev[1], Two{p}) - s_x * pick(cx, Two{p});
      const V2 syy = pick(dev[2], Two{p}) - s_y * pick(cy, Two{p});
      put(dev[1], p, finite ? (sxx < zero ? zero : sxx) : nan);
      put(dev[2], p, finite ? (syy < zero ? zero : syy) : nan);
    }
  }
}

// The longest window of pairs whose lanes read their own windows in step
// (of the correlation, whose terms take more work a pair, longer).
template <bool kCorr>
constexpr std::size_t kShortPairs = kCorr ? 64 : 32;

template <bool kCorr, bool kWide>
[[gnu::always_inline]] inline void co_rows(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                                           std::uint64_t min_periods, std::uint64_t ddof, Skip skip,
                                           core::RowVec<double>& out) {
  // The sums of dx * dy (and of dx * dx, dy * dy for corr), then of dx and dy.
  constexpr std::size_t kSums = kCorr ? 5 : 3;
  const std::size_t n = skip.stop(x.size());
  if (window == 0 || n == 0) return;
  const std::uint64_t g = gate(min_periods);
  const auto pair_at = [&](std::size_t r, double& a, double& b) {
    a = x[r];
    b = r < y.size() ? y[r] : kNaN;
    return !std::isnan(a) && !std::isnan(b);
  };
  // (Room for at least 256 pairs: short windows move their live pairs to
  // the front only every few hundred rows.)
  Gathered<2> ga(std::max<std::uint64_t>(window, 256), n);
  for (std::size_t i0 = 0; i0 < n; i0 += kLanes) {
    const std::size_t rows = std::min(kLanes, n - i0);
    ga.make_room();
    Lanes ln;  // relative to ga.base
    bool x_equal[kLanes], y_equal[kLanes];
    bool wanted = false;
    for (std::size_t j = 0; j < kLanes; ++j) {
      if (j < rows) {
        const std::size_t i = i0 + j;
        double a, b;
        if (i >= window && pair_at(i - window, a, b)) ++ga.left;
        if (pair_at(i, a, b)) ga.push({a, b});
        wanted = wanted || (ga.end - ga.left >= g && !skip.has(i));
      }
      ln.lo[j] = ga.left - ga.base;
      ln.hi[j] = ga.end - ga.base;
      x_equal[j] = ga.change[0] <= ga.left;
      y_equal[j] = ga.change[1] <= ga.left;
    }
    if (!wanted) continue;
    const double* xy = ga.buf.data();
    // One pass about each window's middle pair (ax, ay).
    double ax[kLanes], ay[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) {
      // (middle_values of x and of y, the middle entry found once.)
      const double* middle = xy + 2 * (ln.lo[j] + (ln.hi[j] - ln.lo[j]) / 2);
      const bool empty = ln.hi[j] == ln.lo[j];
      ax[j] = empty ? 0.0 : middle[0];
      ay[j] = empty ? 0.0 : middle[1];
    }
    double dev[kSums][kLanes];
    const auto terms = [&](auto x_value, auto y_value, auto l) __attribute__((always_inline)) {
      const auto dx = x_value - pick(ax, l);
      const auto dy = y_value - pick(ay, l);
      if constexpr (kCorr) {
        return std::array{dx * dy, dx * dx, dy * dy, dx, dy};
      } else {
        return std::array{dx * dy, dx, dy};
      }
    };
    // Short windows read each lane's own in step; long ones share the part
    // common to the group's lanes, one load of a pair for every lane, which
    // costs less a value than a load per lane (either way every lane's sums
    // are its own window's terms in row order, the same bits).
    if (ln.hi[0] - ln.lo[0] <= kShortPairs<kCorr>) {
      value_sums<kWide, kSums, false, 2>(
          xy, ln, [&](const auto& pair, auto l) __attribute__((always_inline)) { return terms(pair[0], pair[1], l); },
          dev);
    } else {
      sums_over<kWide, kSums>(
          ln,
          [&](std::size_t q, auto l) __attribute__((always_inline)) {
            return terms(spread(xy[2 * q], l), spread(xy[2 * q + 1], l), l);
          },
          dev);
    }
    double mx[kLanes], my[kLanes];
    co_sums_onto<kCorr>(xy, ln, rows, ax, ay, dev, mx, my);
    double kf[kLanes], stat[kLanes];
    for (std::size_t j = 0; j < kLanes; ++j) kf[j] = static_cast<double>(ln.hi[j] - ln.lo[j]);
    co_stats_of<kCorr>(kf, ddof, dev[0], dev[kCorr ? 1 : 0], dev[kCorr ? 2 : 0], stat);
    for (std::size_t j = 0; j < rows; ++j) {
      const std::size_t k = ln.hi[j] - ln.lo[j];
      if (k < g || skip.has(i0 + j)) continue;
      double r = stat[j];
      if constexpr (kCorr) {
        // Squares that left the normal doubles: the window again, scaled.
        if (k >= 2 && !x_equal[j] && !y_equal[j] && !core::stats::corr_trusted(r, dev[1][j], dev[2][j])) {
          const double* w = xy + 2 * ln.lo[j];
          r = core::stats::scaled_corr({w, 2 * k}, {w + 1, 2 * k - 1}, 2, mx[j], my[j]);
        }
      }
      out[i0 + j] = r;
    }
  }
}

template <bool kCorr>
[[gnu::noinline]] void co_exact(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                                std::uint64_t min_periods, std::uint64_t ddof, Skip skip, core::RowVec<double>& out) {
  co_rows<kCorr, false>(x, y, window, min_periods, ddof, skip, out);
}
template <bool kCorr>
[[gnu::noinline, gnu::target("avx2")]] void co_exact_avx2(std::span<const double> x, std::span<const double> y,
                                                         std::uint64_t window, std::uint64_t min_periods,
                                                         std::uint64_t ddof, Skip skip, core::RowVec<double>& out) {
  co_rows<kCorr, true>(x, y, window, min_periods, ddof, skip, out);
}

// --- Windows that never lose a row, from blocks ---------------------------------

// Count, mean and central sums of powers 2 .. kOrder of a set of values.
template <int kOrder>
struct Moments {
  double n = 0.0;
  Pair mean;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;

  // The pairwise update; equal means merge exactly, so values without
  // spread keep central sums of exactly zero.
  static Moments merge(const Moments& a, const Moments& b) {
    if (b.n == 0.0) return a;
    if (a.n == 0.0) return b;
    const double na = a.n, nb = b.n, n = na + nb;
    const double delta = diff(b.mean, a.mean);
    const double dn = delta / n;
    const double nab = na * nb;
    Moments r;
    r.n = n;
    r.mean = shifted(a.mean, nb * dn);
    r.m2 = a.m2 + b.m2 + delta * dn * nab;
    if constexpr (kOrder >= 3)
      r.m3 = a.m3 + b.m3 + delta * dn * dn * nab * (na - nb) + 3.0 * dn * (na * b.m2 - nb * a.m2);
    if constexpr (kOrder >= 4)
      r.m4 = a.m4 + b.m4 + delta * dn * dn * dn * nab * (na * na - nab + nb * nb) +
             6.0 * dn * dn * (na * na * b.m2 + nb * nb * a.m2) + 4.0 * dn * (na * b.m3 - nb * a.m3);
    return r;
  }

  // From k values about a point m near them: s[p - 1] the sum of d^p for
  // p = 1 .. kOrder, d = value - m. The mean is m + c with c = s[0] / k; the
  // sums are moved onto it.
  static Moments of_sums(std::size_t k, double m, const double* s) {
    Moments r;
    r.n = static_cast<double>(k);
    const double c = s[0] / r.n;
    r.mean = two_sum(m, c);
    r.m2 = std::max(0.0, s[1] - c * s[0]);
    if constexpr (kOrder >= 3) r.m3 = s[2] - 3.0 * c * s[1] + 2.0 * r.n * (c * c * c);
    if constexpr (kOrder >= 4) {
      // A sum of fourth powers past the largest double can leave NaN here:
      // kept, so that the row is told to form again, never read as 0.
      const double m4 = s[3] - 4.0 * c * s[2] + 6.0 * (c * c) * s[1] - 3.0 * r.n * ((c * c) * (c * c));
      r.m4 = m4 < 0.0 ? 0.0 : m4;
    }
    return r;
  }
  static Moments constant(std::size_t k, double x) {
    Moments r;
    r.n = static_cast<double>(k);
    r.mean = {x, 0.0};
    return r;
  }
};

// Adds d^p to s[p - 1] for p = 1 .. kOrder.
template <int kOrder>
inline void power_sums(double d, double* s) {
  const double d2 = d * d;
  s[0] += d;
  s[1] += d2;
  if constexpr (kOrder >= 3) s[2] += d * d2;
  if constexpr (kOrder >= 4) s[3] += d2 * d2;
}

// The same for pairs: both means, both central sums of squares and the
// central sum of co-deviations.
struct CoMoments {
  double n = 0.0;
  Pair mx, my;
  double m2x = 0.0, m2y = 0.0, c = 0.0;

  [[gnu::always_inline]] static CoMoments merge(const CoMoments& a, const CoMoments& b) {
    if (b.n == 0.0) return a;
    if (a.n == 0.0) return b;
    const double n = a.n + b.n;
    const double dx = diff(b.mx, a.mx);
    const double dy = diff(b.my, a.my);
    const double f = a.n * b.n / n;
    CoMoments r;
    r.n = n;
    r.mx = shifted(a.mx, dx * (b.n / n));
    r.my = shifted(a.my, dy * (b.n / n));
    // Written alike so that x == y gives c == m2x bit for bit.
    r.m2x = a.m2x + b.m2x + dx * dx * f;
    r.m2y = a.m2y + b.m2y + dy * dy * f;
    r.c = a.c + b.c + dx * dy * f;
    return r;
  }

  // From k pairs about (mx, my): s the sums of co_sums; moved onto the true
  // means as Moments::of_sums does.
  static CoMoments of_sums(std::size_t k, double mx, double my, const double* s) {
    CoMoments r;
    r.n = static_cast<double>(k);
    const double cx = s[0] / r.n, cy = s[1] / r.n;
    r.mx = two_sum(mx, cx);
    r.my = two_sum(my, cy);
    r.m2x = std::max(0.0, s[3] - cx * s[0]);
    r.m2y = std::max(0.0, s[4] - cy * s[1]);
    r.c = s[2] - cx * s[1];
    return r;
  }
};

// The moments of a whole block's k present values: two passes about their
// own mean (their common value when all are equal).
template <int kOrder>
Moments<kOrder> block_moments(const double* xs, std::size_t k) {
  if (k == 0) return {};
  double sum = -0.0;
  bool equal = true;
  for (std::size_t q = 0; q < k; ++q) {
    sum += xs[q];
    equal = equal && xs[q] == xs[0];
  }
  const double m = equal ? xs[0] : sum / static_cast<double>(k);
  double s[kOrder];
  for (double& t : s) t = -0.0;
  for (std::size_t q = 0; q < k; ++q) power_sums<kOrder>(xs[q] - m, s);
  return Moments<kOrder>::of_sums(k, m, s);
}

CoMoments block_comoments(const double* xy, std::size_t k) {
  if (k == 0) return {};
  double sx = -0.0, sy = -0.0;
  bool x_equal = true, y_equal = true;
  for (std::size_t q = 0; q < k; ++q) {
    sx += xy[2 * q];
    sy += xy[2 * q + 1];
    x_equal = x_equal && xy[2 * q] == xy[0];
    y_equal = y_equal && xy[2 * q + 1] == xy[1];
  }
  const double kf = static_cast<double>(k);
  const double mx = x_equal ? xy[0] : sx / kf, my = y_equal ? xy[1] : sy / kf;
  double s[5] = {-0.0, -0.0, -0.0, -0.0, -0.0};
  for (std::size_t q = 0; q < k; ++q) co_sums(xy[2 * q] - mx, xy[2 * q + 1] - my, s);
  return CoMoments::of_sums(k, mx, my, s);
}

// Walks the rows [0, end) block by block. row(i, prefix) is called for every
// row, after the row's value entered its block, with the moments of the
// whole blocks before it; block() returns the moments of a block just
// completed; start() begins a block. Whole blocks are merged a group of
// kBlocksPerGroup at a time, so no chain of merges grows long.
template <class M, class Start, class Row, class Block>
void by_blocks(std::size_t end, Start&& start, Row&& row, Block&& block) {
  M done, recent;
  std::size_t blocks = 0;
  for (std::size_t b0 = 0; b0 < end; b0 += kBlockRows) {
    const M prefix = M::merge(done, recent);
    const std::size_t b1 = std::min(b0 + kBlockRows, end);
    start();
    for (std::size_t i = b0; i < b1; ++i) row(i, prefix);
    if (b1 - b0 < kBlockRows) break;
    recent = M::merge(recent, block());
    if (++blocks == kBlocksPerGroup) {
      done = M::merge(done, recent);
      recent = M{};
      blocks = 0;
    }
  }
}

// The rows [0, end) of a window that never loses a row, for the first `end`
// rows free of infinities. The part of a row's own block up to it is summed
// in one pass about the block's first present value (one of the values, so it
// lies within the part's spread) and moved onto its mean. In the first block
// the part is the whole window, and a first value far from the rest (an
// opening print) would cost a one-pass sum about it up to five bits: those
// rows take two passes over their part, at most kBlockRows values each.
// note(row, held) says of every row with a value (Every) whether its sums
// held their digits, or of none (Quiet): the loop then makes no test at all.
struct Every {};
struct Quiet {};
template <Stat kStat, class Which, class Note>
void moment_growing(std::span<const double> v, std::size_t end, std::uint64_t min_periods, std::uint64_t ddof,
                    core::RowVec<double>& out, Note&& note) {
  constexpr int kOrder = kStat == Stat::Kurt ? 4 : kStat == Stat::Skew ? 3 : 2;
  using M = Moments<kOrder>;
  const std::uint64_t g = gate(min_periods);
  const auto emit = [&](std::size_t i, const M& r) {
    const auto k = static_cast<std::size_t>(r.n);
    if (k < g) return;
    out[i] = moment_of<kStat>(k, ddof, r.m2, kOrder == 4 ? r.m4 : r.m3);
    if constexpr (std::is_same_v<Which, Quiet>) return;
    if constexpr (kStat == Stat::Skew || kStat == Stat::Kurt)
      note(i, k < (kStat == Stat::Skew ? 3u : 4u) || moments_trusted<kStat>(out[i], r.m2, k));
    else
      note(i, k <= ddof || core::rescale::sum_held(r.m2));
  };
  double blk[kBlockRows];  // the block's present values so far
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < std::min(end, kBlockRows); ++i) {
    if (!std::isnan(v[i])) blk[cnt++] = v[i];
    emit(i, block_moments<kOrder>(blk, cnt));
  }
  double run[kOrder];
  by_blocks<M>(
      end,
      [&] {
        cnt = 0;
        for (double& t : run) t = -0.0;
      },
      [&](std::size_t i, const M& prefix) {
        const double x = v[i];
        if (!std::isnan(x)) {
          blk[cnt++] = x;
          power_sums<kOrder>(x - blk[0], run);
        }
        if (i < kBlockRows) return;  // formed above
        emit(i, cnt == 0 ? prefix : M::merge(prefix, M::of_sums(cnt, blk[0], run)));
      },
      [&] { return block_moments<kOrder>(blk, cnt); });
}

// The same for cov and corr over the complete pairs.
template <bool kCorr>
void co_growing(std::span<const double> x, std::span<const double> y, std::size_t end, std::uint64_t min_periods,
                std::uint64_t ddof, core::RowVec<double>& out, std::vector<std::size_t>* untrusted) {
  using M = CoMoments;
  const std::uint64_t g = gate(min_periods);
  const auto emit = [&](std::size_t i, const M& r) {
    const auto k = static_cast<std::size_t>(r.n);
    if (k < g) return;
    out[i] = co_stat_of<kCorr>(k, ddof, r.c, r.m2x, r.m2y);
    if (kCorr && untrusted && k >= 2 && !core::stats::corr_trusted(out[i], r.m2x, r.m2y)) untrusted->push_back(i);
  };
  const auto pair_at = [&](std::size_t i, double& a, double& b) {
    a = x[i];
    b = i < y.size() ? y[i] : kNaN;
    return !std::isnan(a) && !std::isnan(b);
  };
  double blk[2 * kBlockRows];  // the block's complete pairs so far, x and y side by side
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < std::min(end, kBlockRows); ++i) {
    double a, b;
    if (pair_at(i, a, b)) {
      blk[2 * cnt] = a;
      blk[2 * cnt + 1] = b;
      ++cnt;
    }
    emit(i, block_comoments(blk, cnt));
  }
  double run[5];
  by_blocks<M>(
      end,
      [&] {
        cnt = 0;
        for (double& t : run) t = -0.0;
      },
      [&](std::size_t i, const M& prefix) {
        double a, b;
        if (pair_at(i, a, b)) {
          blk[2 * cnt] = a;
          blk[2 * cnt + 1] = b;
          ++cnt;
          co_sums(a - blk[0], b - blk[1], run);
        }
        if (i < kBlockRows) return;  // formed above
        emit(i, cnt == 0 ? prefix : M::merge(prefix, M::of_sums(cnt, blk[0], blk[1], run)));
      },
      [&] { return block_comoments(blk, cnt); });
}

// The width, in binary exponents, of the bands of reach (the largest
// deviation from the first present value) whose growing rows share one
// scale, 2^e with e the band's top exponent: scaled by 2^-e, a row's reach
// lies within [2^(1 - kBand), 2), and a window's largest deviation from its
// mean is at least half its reach, so its scaled sum of squares is at least
// 2^(-2 kBand), above 2^-900 (rescale::sum_held); its mean square, for up to
// 2^40 values, at or above the least that skewness (2^-641) and kurtosis
// (2^-481) trust.
template <Stat kStat>
constexpr int kBand = kSpread<kStat> ? 440 : kStat == Stat::Skew ? 290 : 210;

// The band of a reach r > 0 (numbered from the least subnormal up), and the
// exponent of its scale.
template <Stat kStat>
int band_of(double r) {
  return (std::ilogb(r) + 1100) / kBand<kStat>;
}
template <Stat kStat>
int band_scale(int band) {
  return (band + 1) * kBand<kStat> - 1101;
}

// The growing rows `lost` (ascending) whose sums left the normal doubles,
// formed again from the values scaled by powers of two. One scale for the
// whole column would not do: rows whose deviations are tiny beside a later
// tick (values near 1e-160 moving by 1e-163, then a tick of 1) would keep
// squares below the doubles. Each row takes the scale of its reach's band,
// which the rows up to it alone decide, so that a row's value still never
// depends on the rows after it. The reach only grows from row to row, so the
// rows of a band are consecutive: the values up to a band's last row are
// walked scaled once, and its rows read from that walk, in the values'
// unit. The whole range of doubles spans a handful of bands, and a column
// whose rows all keep their digits takes no walk at all.
template <Stat kStat>
void growing_again(std::span<const double> v, const std::vector<std::size_t>& lost, std::uint64_t min_periods,
                   std::uint64_t ddof, core::RowVec<double>& out) {
  if (lost.empty()) return;
  const std::size_t end = lost.back() + 1;
  std::size_t first = 0;
  while (first < end && std::isnan(v[first])) ++first;
  if (first == end) return;
  core::RowVec<double> reach(end);
  double top = 0.0;
  for (std::size_t i = 0; i < end; ++i) {
    if (!std::isnan(v[i])) top = std::max(top, std::fabs(v[i] - v[first]));
    reach[i] = top;
  }
  core::RowVec<double> w(end), again(end);
  for (std::size_t hi = lost.size(); hi > 0;) {
    const std::size_t last = lost[hi - 1];
    // A reach past the largest double (values of both signs near it) has
    // no band: such a row stays as it is.
    if (std::isinf(reach[last])) {
      --hi;
      continue;
    }
    // No spread up to this row, nor (the reach only grows) before it:
    // those rows read their exact 0 already.
    if (!(reach[last] > 0.0)) return;
    const int band = band_of<kStat>(reach[last]);
    const int e = band_scale<kStat>(band);
    std::size_t lo = hi - 1;
    while (lo > 0 && reach[lost[lo - 1]] > 0.0 && band_of<kStat>(reach[lost[lo - 1]]) == band) --lo;
    for (std::size_t i = 0; i <= last; ++i) w[i] = core::rescale::scaled(v[i], e);
    moment_growing<kStat, Quiet>(std::span<const double>(w.data(), last + 1), last + 1, min_periods, ddof, again,
                                 [](std::size_t, bool) {});
    for (std::size_t q = lo; q < hi; ++q) {
      const std::size_t i = lost[q];
      out[i] = kSpread<kStat> ? spread_in_unit<kStat>(again[i], 2 * e) : again[i];
    }
    hi = lo;
  }
}

// The same for the growing rows `untrusted` (ascending) of a correlation:
// each series scaled by the band of its own reach over the complete pairs
// up to the row (a correlation is free of either scale), the rows of a pair
// of bands read from one walk scaled by it. Both reaches only grow, so a
// pair of bands holds consecutive rows, and there are a handful of pairs.
void corr_growing_again(std::span<const double> x, std::span<const double> y,
                        const std::vector<std::size_t>& untrusted, std::uint64_t min_periods,
                        core::RowVec<double>& out) {
  if (untrusted.empty()) return;
  constexpr Stat kBands = Stat::Var;
  const std::size_t end = untrusted.back() + 1;
  const auto pair_at = [&](std::size_t i) { return !std::isnan(x[i]) && i < y.size() && !std::isnan(y[i]); };
  std::size_t first = 0;
  while (first < end && !pair_at(first)) ++first;
  if (first == end) return;
  core::RowVec<double> reach_x(end), reach_y(end);
  double top_x = 0.0, top_y = 0.0;
  for (std::size_t i = 0; i < end; ++i) {
    if (pair_at(i)) {
      top_x = std::max(top_x, std::fabs(x[i] - x[first]));
      top_y = std::max(top_y, std::fabs(y[i] - y[first]));
    }
    reach_x[i] = top_x;
    reach_y[i] = top_y;
  }
  // A series without spread or with a reach past the largest double has no
  // band: such a row stays as it is.
  const auto banded = [&](std::size_t i) {
    return reach_x[i] > 0.0 && reach_y[i] > 0.0 && std::isfinite(reach_x[i]) && std::isfinite(reach_y[i]);
  };
  const auto bands = [&](std::size_t i) {
    return std::pair{band_of<kBands>(reach_x[i]), band_of<kBands>(reach_y[i])};
  };
  core::RowVec<double> wx(end), wy(end), again(end);
  for (std::size_t hi = untrusted.size(); hi > 0;) {
    const std::size_t last = untrusted[hi - 1];
    if (!banded(last)) {
      --hi;
      continue;
    }
    const auto b = bands(last);
    std::size_t lo = hi - 1;
    while (lo > 0 && banded(untrusted[lo - 1]) && bands(untrusted[lo - 1]) == b) --lo;
    const int ex = band_scale<kBands>(b.first), ey = band_scale<kBands>(b.second);
    for (std::size_t i = 0; i <= last; ++i) {
      wx[i] = core::rescale::scaled(x[i], ex);
      wy[i] = i < y.size() ? core::rescale::scaled(y[i], ey) : kNaN;
    }
    co_growing<true>(std::span<const double>(wx.data(), last + 1), std::span<const double>(wy.data(), last + 1),
                     last + 1, min_periods, 0, again, nullptr);
    for (std::size_t q = lo; q < hi; ++q) out[untrusted[q]] = again[untrusted[q]];
    hi = lo;
  }
}

// Whether the sum of squares behind a spread r of a row of at most k values
// held its digits (rescale::sum_held), told from r alone and on the safe
// side: a variance at or above 2^-898 comes from a sum at least as large,
// one at most half the largest double over k from a finite sum; a deviation
// is the root of a variance, a standard error that of one over k.
template <Stat kStat>
bool spread_held(double r, double k) {
  constexpr double kHalfMost = 0.5 * std::numeric_limits<double>::max();
  if constexpr (kStat == Stat::Var) return r >= 0x1p-898 && r <= kHalfMost / k;
  if constexpr (kStat == Stat::Std) return r >= 0x1p-449 && r <= std::sqrt(kHalfMost / k);
  return r >= 0x1p-449 && r <= std::sqrt(kHalfMost) / k;
}

// Whether the growing rows [0, end) of a spread all held
// their sums of squares, from the first and the last row with a value: the
// sums only grow from row to row, so a sum that held at both ends held
// between them. Rows before the values' first change have no spread and
// read an exact 0 (equal means merge exactly); the first row tested is the
// first after it, so that prices stuck at one level cost no second walk.
template <Stat kStat>
bool ends_held(std::span<const double> v, const core::RowVec<double>& out, std::size_t end) {
  std::size_t p = 0;
  while (p < end && std::isnan(v[p])) ++p;
  std::size_t first = p + 1;
  while (first < end && (std::isnan(v[first]) || v[first] == v[p])) ++first;
  std::size_t last = end;
  while (first < end && std::isnan(out[first])) ++first;
  if (first >= end) return true;
  while (std::isnan(out[last - 1])) --last;
  return spread_held<kStat>(out[first], static_cast<double>(first + 1)) &&
         spread_held<kStat>(out[last - 1], static_cast<double>(last));
}

// Rows whose window never lost a row, from row `first` on:
// [first, growing_end).
inline Skip growing_rows(std::uint64_t window, std::size_t n, std::size_t first) {
  const std::size_t end = growing_end(window, n);
  return end > first ? Skip{first, end} : Skip{};
}

// Whether the skewness, kurtosis, covariance and correlation take four
// lanes to a register (shifted_sums, lane_sums4): on a processor with AVX2.
// Either way gives the same bits.
inline bool wide(core::Isa isa) { return isa != core::Isa::Base; }

template <Stat kStat>
core::RowVec<double> moment_stat(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods,
                                std::uint64_t ddof, core::Isa isa = core::Isa::Base) {
  const std::size_t n = v.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const Skip skip = growing_rows(window, n, kStat == Stat::Dev ? kExactGrowingRows : 0);
  if constexpr (kHigher<kStat>) {
    if (wide(isa)) {
      if (window >= n)
        moment_exact_avx2<kStat, true>(v, window, min_periods, ddof, skip, out);
      else
        moment_exact_avx2<kStat, false>(v, window, min_periods, ddof, skip, out);
    }
  }
  if (!kHigher<kStat> || !wide(isa)) {
    if (window >= n)
      moment_exact<kStat, true>(v, window, min_periods, ddof, skip, out);
    else
      moment_exact<kStat, false>(v, window, min_periods, ddof, skip, out);
  }
  // Row i of those holds at most i + 1 values: where the gate asks for more
  // than the last of them can hold (a directive's window, whose gate is its
  // period), every one of them reads NaN as it stands.
  if (skip.hi == skip.lo || gate(min_periods) > skip.hi) return out;
  if constexpr (kStat == Stat::Dev) {
    const core::RowVec<double> grown = detail::dev_growing(v.first(skip.hi), min_periods);
    std::copy(grown.begin() + static_cast<std::ptrdiff_t>(skip.lo), grown.end(),
              out.begin() + static_cast<std::ptrdiff_t>(skip.lo));
  } else {
    std::size_t end = skip.hi;
    for (std::size_t i = 0; i < end; ++i)
      if (std::isinf(v[i])) end = i;
    // Rows whose sums left the normal doubles, formed again scaled by their
    // reach. Sums of squares alone only grow, so the first and the last row
    // with a value tell whether there may be any; those rows are then told
    // from their values (on the safe side: a row taken that held reads the
    // same value, formed scaled), without a second walk, which over
    // deviations whose squares are subnormal costs tens of times a walk over
    // normal ones. The moments of higher powers are noted row by row (a
    // flag, so that the loop makes no call), then by a walk that lists them.
    std::vector<std::size_t> lost;
    if constexpr (kSpread<kStat>) {
      moment_growing<kStat, Quiet>(v, end, min_periods, ddof, out, [](std::size_t, bool) {});
      if (ends_held<kStat>(v, out, end)) return out;
      for (std::size_t i = skip.lo; i < end; ++i)
        if (!std::isnan(out[i]) && !spread_held<kStat>(out[i], static_cast<double>(i + 1))) lost.push_back(i);
    } else {
      bool held = true;
      moment_growing<kStat, Every>(v, end, min_periods, ddof, out, [&](std::size_t, bool h) { held = held & h; });
      if (held) return out;
      moment_growing<kStat, Every>(v, end, min_periods, ddof, out, [&](std::size_t i, bool h) {
        if (!h) lost.push_back(i);
      });
    }
    growing_again<kStat>(v, lost, min_periods, ddof, out);
  }
  return out;
}

template <bool kCorr>
core::RowVec<double> co_stat(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                            std::uint64_t min_periods, std::uint64_t ddof, core::Isa isa) {
  const std::size_t n = x.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const Skip skip = growing_rows(window, n, 0);
  if (!wide(isa))
    co_exact<kCorr>(x, y, window, min_periods, ddof, skip, out);
  else
    co_exact_avx2<kCorr>(x, y, window, min_periods, ddof, skip, out);
  if (skip.hi == skip.lo || gate(min_periods) > skip.hi) return out;  // as in moment_stat
  std::size_t end = skip.hi;
  for (std::size_t i = 0; i < end; ++i) {
    const double a = x[i], b = i < y.size() ? y[i] : kNaN;
    if (!std::isnan(a) && !std::isnan(b) && (std::isinf(a) || std::isinf(b))) end = i;
  }
  std::vector<std::size_t> untrusted;
  co_growing<kCorr>(x, y, end, min_periods, ddof, out, &untrusted);
  // Rows whose squares left the normal doubles: again, each series scaled.
  if constexpr (kCorr) corr_growing_again(x, y, untrusted, min_periods, out);
  return out;
}

}  // namespace

core::RowVec<double> var(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Var>(values, window, min_periods, ddof);
}

core::RowVec<double> std(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Std>(values, window, min_periods, ddof);
}

core::RowVec<double> sem(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                        std::uint64_t ddof) {
  return moment_stat<Stat::Sem>(values, window, min_periods, ddof);
}

core::RowVec<double> dev(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return moment_stat<Stat::Dev>(values, window, min_periods, 0);
}

core::RowVec<double> skew(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return detail::skew_on(core::best_isa(), values, window, min_periods);
}

core::RowVec<double> kurt(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return detail::kurt_on(core::best_isa(), values, window, min_periods);
}

core::RowVec<double> cov(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                        std::uint64_t min_periods, std::uint64_t ddof) {
  return detail::cov_on(core::best_isa(), x, y, window, min_periods, ddof);
}

core::RowVec<double> corr(std::span<const double> x, std::span<const double> y, std::uint64_t window,
                         std::uint64_t min_periods) {
  return detail::corr_on(core::best_isa(), x, y, window, min_periods);
}

core::RowVec<double> detail::skew_on(core::Isa isa, std::span<const double> values, std::uint64_t window,
                                    std::uint64_t min_periods) {
  return moment_stat<Stat::Skew>(values, window, min_periods, 0, isa);
}

core::RowVec<double> detail::kurt_on(core::Isa isa, std::span<const double> values, std::uint64_t window,
                                    std::uint64_t min_periods) {
  return moment_stat<Stat::Kurt>(values, window, min_periods, 0, isa);
}

core::RowVec<double> detail::cov_on(core::Isa isa, std::span<const double> x, std::span<const double> y,
                                   std::uint64_t window, std::uint64_t min_periods, std::uint64_t ddof) {
  return co_stat<false>(x, y, window, min_periods, ddof, isa);
}

core::RowVec<double> detail::corr_on(core::Isa isa, std::span<const double> x, std::span<const double> y,
                                    std::uint64_t window, std::uint64_t min_periods) {
  return co_stat<true>(x, y, window, min_periods, 0, isa);
}

}  // namespace pelmo::compute::window
