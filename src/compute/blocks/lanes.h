#pragma once
// The sums of several channels of several inputs, walked four stretches of
// blocks side by side in lanes, each window's value evaluated where its
// sums are formed; with the anchors that keep a block's windows about
// values near their rows where its first value stands apart.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "compute/blocks/deviations.h"
#include "core/rowvec.h"

namespace pelmo::compute::blocks {

// ---- The same sums, several blocks at once ----------------------------------
//
// walk_lanes forms every window's sums exactly as walk_sums does (the same
// additions in the same order, so that sums_at gives any one of them again;
// a walk that moves its sums takes some blocks' windows about other values,
// see kApart) and hands them straight to the caller's formula, which it
// evaluates where the sums are formed. It walks four stretches of whole
// blocks side by side, one in each lane of a vector of four doubles: every
// lane performs the operations a walk of its stretch alone would, so the
// bits do not depend on the lane a window fell in; what is not four whole
// stretches (a block begun before `from`, the last blocks) is walked one
// block at a time.
//
// Inputs: I columns, row r of column i at in[i][r - offset]. For a block
// with shifts k (one per input: shift_of the block's first row), the
// channels of row r are channels(raw, k), where raw holds row r's inputs;
// both are std::array<T, I> and the result std::array<T, K>, for T double
// and T Lanes (write the formula once, generic over T). The first W
// channels are also summed weighted by position. The value of the window
// ending at row r is emit(s, m, k) (s: its K plain sums, m: its W weighted
// sums, T as above), written to out[r - from].

// Vectors of four doubles live within the walks below, always inlined: no
// function boundary passes one, so the note that their calling convention
// depends on the instruction set does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// A caller of walk_lanes compiled with PELMO_LANES_CLONES (the walk is
// inlined into it) runs its lanes in one register where the processor has
// them, and as pairs of two elsewhere: the same operations either way. The
// sanitizer build keeps both copies but compiles them at its own level: at
// -O3 their instrumented walks cost it some twenty seconds of compiling per
// file.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__) && \
    defined(__SANITIZE_ADDRESS__)
#define PELMO_LANES_CLONES __attribute__((target_clones("avx2", "default")))
#elif defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__gnu_linux__)
#define PELMO_LANES_CLONES __attribute__((target_clones("avx2", "default"), optimize("O3")))
#else
#define PELMO_LANES_CLONES
#endif

// The weighted sum of a window from its parts: the prefix sums of its block
// (`prefix` plain, `prefix_weighted`), the suffix sums of the block before
// (`suffix` plain, `suffix_weighted`), its position q (a double, or the
// same in every lane) and p - 1 (the same operations as combine).
template <class T, class Q>
PELMO_ROW_INLINE T window_weighted_of(const T& prefix, const T& prefix_weighted, const T& suffix,
                                      const T& suffix_weighted, const Q& q, double last) {
  return (prefix_weighted + (last - q) * prefix) + (suffix_weighted - (q + 1.0) * suffix);
}
// The plain sum of a window from its parts.
template <class T>
PELMO_ROW_INLINE T window_plain(const T& prefix, const T& suffix) {
  return prefix + suffix;
}

namespace lanes {

typedef double Lanes __attribute__((vector_size(32)));
inline constexpr std::size_t kLanes = 4;

// f(c) for c = 0 .. N-1 as compile-time numbers, spelled out (no loop left
// to the optimiser: arrays indexed by c stay in registers).
template <class F, std::size_t... C>
PELMO_ROW_INLINE void unroll_seq(F& f, std::index_sequence<C...>) {
  (f(std::integral_constant<std::size_t, C>{}), ...);
}
template <std::size_t N, class F>
PELMO_ROW_INLINE void unroll(F&& f) {
  unroll_seq(f, std::make_index_sequence<N>{});
}

// T's lane count.
template <class T>
inline constexpr std::size_t width = 1;
template <>
inline constexpr std::size_t width<Lanes> = kLanes;

// The four lanes of f(l), or f(0) alone.
template <class T, class F>
PELMO_ROW_INLINE T gather(F&& f) {
  if constexpr (width<T> == 1) {
    return f(0);
  } else {
    return T{f(0), f(1), f(2), f(3)};
  }
}

template <class T>
PELMO_ROW_INLINE double lane(const T& v, std::size_t l) {
  if constexpr (width<T> == 1) {
    (void)l;
    return v;
  } else {
    return v[l];
  }
}

// Stretches are walked side by side only for periods up to this: their
// tables grow with the period, and beyond it the chains of additions are
// long enough to keep the processor busy one block at a time.
inline constexpr std::size_t kMaxLanesPeriod = 4096;

// The scratch of one walk: two tables of p + 1 rows of K + W channels, each
// of T's lanes, made as large as the widest T asked for.
template <std::size_t K, std::size_t W>
struct Scratch {
  core::RowVec<double> buf;
  explicit Scratch(std::size_t) {}
  template <class T>
  T* table(std::size_t which, std::size_t p) {
    const std::size_t need = 2 * (p + 1) * (K + W) * width<T>;
    if (buf.size() < need) buf.resize(need);
    return reinterpret_cast<T*>(buf.data()) + which * (p + 1) * (K + W);
  }
};

// The anchors of a block's windows where the block's first value stands
// apart. The sums of a window are taken about a value it holds; the
// block's first value is the one value every window of the block holds,
// but where it is a bad tick (or the first print after a gap) the windows'
// other values all lie far from it and their sums about it agree in their
// leading digits. A walk given a way to move sums from one value to another
// (`move` below) then takes the block's windows about two values: the
// early anchor, the value two rows before the block, and the late anchor,
// the block's third value, each kept only where the block's first value
// stands apart from the six rows two to kReach rows away on its side (more
// than kApart times their range from the nearest). Skipping the row next to
// it leaves a tick that spans two rows (a price tick in returns: up, then
// down) no say; six rows, not fewer, keep a walk of cent prices that stands
// still for a few rows from parting its blocks often (each parted block
// costs a fifth to a third more). Windows ending at positions q of the
// block:
// - q < kReach: about the early anchor, their own rows of the block summed
//   about it;
// - kReach <= q < (p + 1) / 2: about the early anchor, the block's prefix
//   sums (about the late one) moved to it;
// - (p + 1) / 2 <= q < p - kReach: about the late anchor, the block
//   before's suffix sums (about the early one) moved to it;
// - q >= p - kReach: about the late anchor, their rows of the block before
//   summed about it.
// Each window thus sits about a value near most of its rows, and every
// value it is taken about, and every row the choice reads, is a row of that
// window: the windows ending before kReach never look past their last row,
// those from p - kReach on never before their first. A block whose two
// anchors agree (its first value, where that does not stand apart) is
// walked as a plain one about them, and so reads the plain walk's bits.
// Periods below kApartLeast leave no room for the four kinds: their windows
// stay about the block's first value.
inline constexpr double kApart = 8.0;
inline constexpr std::size_t kReach = 7;
inline constexpr std::size_t kApartLeast = 2 * kReach;

// The walk of a kernel with no way to move its sums.
struct Unmoved {};

// Each lane's block start, lane l's at first + l * stride: a run's
// stretches are equally long. (Written so, the lanes' distances are formed
// once and shared by every row's loads and the windows' stores.)
struct Starts {
  std::size_t first;
  std::size_t stride;
  PELMO_ROW_INLINE std::size_t operator[](std::size_t l) const { return first + lane(l); }
  // Lane l's distance from lane 0.
  PELMO_ROW_INLINE std::size_t lane(std::size_t l) const { return l * stride; }
};

// What a run of N = width<T> stretches reads and writes, fixed for the
// run: the inputs (row r of input i at in[i][r - offset]), the period p,
// the caller's formula and the output (the window ending at row r to
// out[r - from]).
template <class T, std::size_t I, std::size_t K, std::size_t W, class Channels, class Emit, class Move>
struct Walk {
  using Lane = T;
  static constexpr std::size_t N = width<T>;
  static constexpr std::size_t L = K + W;  // a table row: K plain sums, then W weighted ones
  static constexpr std::size_t kInputs = I;
  static constexpr bool kMoves = !std::is_same_v<Move, Unmoved>;
  using Raw = std::array<T, I>;              // one row's inputs (or the values they are taken about)
  using Starts = lanes::Starts;
  const std::array<const double*, I>& in;
  std::size_t offset;
  std::size_t p;
  std::size_t from;
  double last;  // p - 1: a window's last position
  Channels& channels;
  Emit& emit;
  Move& move;
  double* out;
};

// The plain and position-weighted sums of some rows' channels.
template <class T, std::size_t K, std::size_t W>
struct Sums {
  std::array<T, K> plain{};
  std::array<T, W> weighted{};
};

template <class T, std::size_t K, std::size_t W, class P>
PELMO_ROW_INLINE void add(Sums<T, K, W>& s, const std::array<T, K>& v, [[maybe_unused]] const P& position) {
  unroll<K>([&](auto c) __attribute__((always_inline)) { s.plain[c] = s.plain[c] + v[c]; });
  unroll<W>([&](auto c) __attribute__((always_inline)) { s.weighted[c] = s.weighted[c] + position * v[c]; });
}

// Row q of a table of sums (see Walk::L).
template <class T, std::size_t K, std::size_t W>
PELMO_ROW_INLINE void store(T* table, std::size_t q, const Sums<T, K, W>& s) {
  constexpr std::size_t L = K + W;
  unroll<K>([&](auto c) __attribute__((always_inline)) { table[q * L + c] = s.plain[c]; });
  unroll<W>([&](auto c) __attribute__((always_inline)) { table[q * L + K + c] = s.weighted[c]; });
}
template <std::size_t K, std::size_t W, class T>
PELMO_ROW_INLINE Sums<T, K, W> load(const T* table, std::size_t q) {
  constexpr std::size_t L = K + W;
  Sums<T, K, W> s;
  unroll<K>([&](auto c) __attribute__((always_inline)) { s.plain[c] = table[q * L + c]; });
  unroll<W>([&](auto c) __attribute__((always_inline)) { s.weighted[c] = table[q * L + K + c]; });
  return s;
}

// ---- rows ---------------------------------------------------------------------

// The inputs of the rows d after each lane's block start; d past the end of
// std::size_t reaches back (d = m - p: row m of the block before).
template <class Wk>
PELMO_ROW_INLINE typename Wk::Raw raw(const Wk& wk, const typename Wk::Starts& bs, std::size_t d) {
  typename Wk::Raw r;
  unroll<Wk::kInputs>([&](auto i) __attribute__((always_inline)) {
    const double* const row = wk.in[i] + (bs.first + d - wk.offset);
    r[i] = gather<typename Wk::Lane>(
        [&](std::size_t l) __attribute__((always_inline)) { return row[bs.lane(l)]; });
  });
  return r;
}

// Each lane's block's first inputs.
template <class Wk>
PELMO_ROW_INLINE typename Wk::Raw firsts(const Wk& wk, const typename Wk::Starts& bs) {
  return raw(wk, bs, 0);
}

// The value a block is taken about where it is not anchored, from its
// first input s: s, 0 where s is not finite (shift_of, in every lane at
// once).
template <class T>
PELMO_ROW_INLINE T lanes_shift_of(const T& s) {
  return s - s == 0.0 ? s : T{};
}

// ---- anchors ------------------------------------------------------------------

// A block's anchors: `early` for its first windows, `late` for its last
// (see kApart); both its first values where it is not anchored. `apart`:
// some lane's two differ for some input.
template <class Raw>
struct Anchors {
  Raw early, late;
  bool apart = false;
};

// |v| for each lane.
template <class T>
PELMO_ROW_INLINE T magnitude(const T& v) {
  if constexpr (width<T> == 1) {
    return std::fabs(v);
  } else {
    typedef long long Bits __attribute__((vector_size(32)));
    constexpr long long kNoSign = 0x7fffffffffffffffLL;
    return reinterpret_cast<T>(reinterpret_cast<Bits>(v) & Bits{kNoSign, kNoSign, kNoSign, kNoSign});
  }
}

// Whether every lane of m is set.
template <class M>
PELMO_ROW_INLINE bool all_set(const M& m) {
  if constexpr (std::is_arithmetic_v<M>) {
    return m != 0;
  } else {
    return ((m[0] & m[1]) & (m[2] & m[3])) != 0;
  }
}

// The lanes whose first value s does not stand apart from a side's rows,
// told from four of them (near, the one kApart is measured from, and three
// others, u, v and w): the first value's distance from the rows' range is
// at most |s - near|, and |u - near|, |v - near| and |w - near| at most
// their range, in the rounded values too (rounding keeps the order of exact
// results), so |s - near| <= kApart * max(|u - near|, |v - near|,
// |w - near|) leaves it within kApart times the range. A side with a value
// that is not finite stays unanchored whatever this says. Most blocks are
// told so without the other two rows.
template <class T>
PELMO_ROW_INLINE auto none_apart(const T& s, const T& near, const T& u, const T& v, const T& w) {
  const T du = magnitude(u - near), dv = magnitude(v - near), dw = magnitude(w - near);
  const T most = du > dv ? du : dv;
  return magnitude(s - near) <= kApart * (most > dw ? most : dw);
}

// Lanes whose two anchors differ for some input.
template <class Raw>
PELMO_ROW_INLINE auto parted(const Anchors<Raw>& an) {
  auto m = an.early[0] != an.late[0];
  unroll<std::tuple_size_v<Raw>>([&](auto i) __attribute__((always_inline)) {
    if constexpr (i > 0) m = m | (an.early[i] != an.late[i]);
  });
  return m;
}

// Whether some lane's two anchors differ.
template <class Raw>
PELMO_ROW_INLINE bool any_parted(const Anchors<Raw>& an) {
  const auto m = parted(an);
  if constexpr (std::is_same_v<std::decay_t<decltype(m)>, bool>) {
    return m;
  } else {
    return ((m[0] | m[1]) | (m[2] | m[3])) != 0;
  }
}

// Row d of input i on one side of each lane's block start (before it:
// after = false).
template <class Wk>
PELMO_ROW_INLINE typename Wk::Lane side_row(const Wk& wk, const typename Wk::Starts& bs, std::size_t i,
                                            std::size_t d, bool after) {
  return gather<typename Wk::Lane>([&](std::size_t l) __attribute__((always_inline)) {
    return wk.in[i][(after ? bs[l] + d : bs[l] - d) - wk.offset];
  });
}

// Rows d and d + 1 of input i on one side of each lane's block start
// (before it: after = false), each lane's two read as one pair of
// neighbouring values.
template <class Wk>
PELMO_ROW_INLINE std::array<typename Wk::Lane, 2> side_pair(const Wk& wk, const typename Wk::Starts& bs,
                                                            std::size_t i, std::size_t d, bool after) {
  using T = typename Wk::Lane;
  // Where each lane's pair starts: row d after, row d + 1 before.
  const auto at = [&](std::size_t l) __attribute__((always_inline)) {
    return wk.in[i] + ((after ? bs[l] + d : bs[l] - d - 1) - wk.offset);
  };
  T lower, upper;  // each lane's first and second value in memory
  if constexpr (width<T> == 1) {
    lower = at(0)[0];
    upper = at(0)[1];
  } else {
    typedef double Pair __attribute__((vector_size(16)));
    std::array<Pair, kLanes> pairs;
    unroll<kLanes>([&](auto l) __attribute__((always_inline)) { std::memcpy(&pairs[l], at(l), sizeof(Pair)); });
    const T even = __builtin_shufflevector(pairs[0], pairs[2], 0, 1, 2, 3);
    const T odd = __builtin_shufflevector(pairs[1], pairs[3], 0, 1, 2, 3);
    lower = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
    upper = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
  }
  if (after) return {lower, upper};
  return {upper, lower};
}

// The lanes where none_apart tells that the first value s of input i does
// not stand apart from that side's rows, told from rows 2, 3, 6 and 7.
template <class Wk>
PELMO_ROW_INLINE auto calm_side(const Wk& wk, const typename Wk::Starts& bs, std::size_t i, bool after,
                                const typename Wk::Lane& s) {
  const auto near = side_pair(wk, bs, i, 2, after);
  const auto far = side_pair(wk, bs, i, kReach - 1, after);
  return none_apart(s, near[0], near[1], far[0], far[1]);
}

// The anchor of input i of each lane's block on one side (the early one:
// after = false) where its first value s stands apart from that side's
// rows, else its shift k (see kApart); for lanes calm_side has not told.
// The rows two to kReach away on the side are read, s is row 0.
template <class Wk>
PELMO_ROW_INLINE typename Wk::Lane side_anchor(const Wk& wk, const typename Wk::Starts& bs, std::size_t i,
                                               bool after, const typename Wk::Lane& s,
                                               const typename Wk::Lane& k) {
  using T = typename Wk::Lane;
  const T near = side_row(wk, bs, i, 2, after);
  T lo = near, hi = near;
  auto finite = (s - s == 0.0) & (near - near == 0.0);
  for (std::size_t d = 3; d <= kReach; ++d) {
    const T v = side_row(wk, bs, i, d, after);
    lo = lo < v ? lo : v;
    hi = hi > v ? hi : v;
    finite = finite & (v - v == 0.0);
  }
  const T off = s < lo ? lo - s : s - hi;
  return finite & (off > kApart * (hi - lo)) ? near : k;
}

// The anchors of each lane's block, to `an`; a side is looked at only
// where `early_read` (`late_read`) says its rows are rows of the walk's
// windows, else it keeps the shifts. Most blocks are told calm on every
// side, in every lane, by one test of three rows a side; the rest of a
// side's rows are read only where that test fails.
template <class Wk>
PELMO_ROW_INLINE void anchors_of(Anchors<typename Wk::Raw>& an, const Wk& wk, const typename Wk::Starts& bs,
                                 bool early_read, bool late_read) {
  using T = typename Wk::Lane;
  constexpr std::size_t I = Wk::kInputs;
  const typename Wk::Raw first = firsts(wk, bs);
  an.apart = false;
  unroll<I>([&](auto i) __attribute__((always_inline)) {
    an.early[i] = lanes_shift_of(first[i]);
    an.late[i] = an.early[i];
  });
  if (!early_read && !late_read) return;
  using Mask = decltype(T{} == T{});
  const Mask every = T{} == T{};
  std::array<Mask, I> early_calm, late_calm;
  Mask calm = every;
  unroll<I>([&](auto i) __attribute__((always_inline)) {
    early_calm[i] = every;
    late_calm[i] = every;
    if (early_read) early_calm[i] = calm_side(wk, bs, i, false, first[i]);
    if (late_read) late_calm[i] = calm_side(wk, bs, i, true, first[i]);
    calm = calm & (early_calm[i] & late_calm[i]);
  });
  if (all_set(calm)) return;
  unroll<I>([&](auto i) __attribute__((always_inline)) {
    const T k = an.early[i];
    if (!all_set(early_calm[i])) an.early[i] = side_anchor(wk, bs, i, false, first[i], k);
    if (!all_set(late_calm[i])) an.late[i] = side_anchor(wk, bs, i, true, first[i], k);
  });
  an.apart = any_parted(an);
}

// ---- windows ------------------------------------------------------------------

// The window at position q of each lane's block (`at`: q as a double in
// every lane) from its prefix sums and the block before's suffix sums from
// q + 1 (both about `about`), to out.
template <class Wk, class S>
PELMO_ROW_INLINE void finish(const Wk& wk, const typename Wk::Starts& bs, std::size_t q,
                             const typename Wk::Lane& at, const S& prefix, const S& suffix,
                             const typename Wk::Raw& about) {
  using T = typename Wk::Lane;
  constexpr std::size_t K = std::tuple_size_v<decltype(prefix.plain)>;
  constexpr std::size_t W = std::tuple_size_v<decltype(prefix.weighted)>;
  std::array<T, K> v;
  std::array<T, W> m;
  unroll<K>([&](auto c) __attribute__((always_inline)) { v[c] = window_plain(prefix.plain[c], suffix.plain[c]); });
  unroll<W>([&](auto c) __attribute__((always_inline)) {
    m[c] = window_weighted_of(prefix.plain[c], prefix.weighted[c], suffix.plain[c], suffix.weighted[c], at, wk.last);
  });
  const T r = wk.emit(v, m, about);
  double* const row = wk.out + (bs.first + q - wk.from);
  unroll<Wk::N>([&](auto l) __attribute__((always_inline)) { row[bs.lane(l)] = lane(r, l); });
}

// The suffix sums of the block before each lane's block, about `about`,
// to table rows p - 1 down to j (row q: the rows after position q).
template <std::size_t K, std::size_t W, class Wk, class T>
PELMO_ROW_INLINE void sum_block_before(const Wk& wk, const typename Wk::Starts& bs, std::size_t j,
                                       const typename Wk::Raw& about, T* table) {
  Sums<T, K, W> u;
  for (std::size_t m = wk.p - 1;; --m) {
    store(table, m, u);
    if (m == j) break;
    add(u, wk.channels(raw(wk, bs, m - wk.p), about), static_cast<double>(m));
  }
}

// The sums of rows [0, n) of each lane's block about `about`.
template <std::size_t K, std::size_t W, class Wk>
PELMO_ROW_INLINE Sums<typename Wk::Lane, K, W> sum_prefix(const Wk& wk, const typename Wk::Starts& bs,
                                                          std::size_t n, const typename Wk::Raw& about) {
  Sums<typename Wk::Lane, K, W> s;
  for (std::size_t r = 0; r < n; ++r) add(s, wk.channels(raw(wk, bs, r), about), static_cast<double>(r));
  return s;
}

// ---- one block's windows ------------------------------------------------------

// The windows of each lane's block from position j to `end`: its prefix
// sums (about its late anchor `late`) forwards and, where a next block
// follows within the run (next_early, the next block's early anchor, not
// null), this block's suffix sums about next_early backwards to
// `next_table`, side by side where the windows start at the block's first
// row. each(upto) walks them: upto(stop, fn) takes the windows before
// `stop` with fn(q, at), at: q as a double in every lane (a loop of its
// own for each fn).
template <class Wk, class S, class Each>
PELMO_ROW_INLINE void walk_block(const Wk& wk, const typename Wk::Starts& bs, std::size_t j, std::size_t end,
                                 S& prefix, const typename Wk::Raw& late, const typename Wk::Raw* next_early,
                                 typename Wk::Lane* next_table, const Each& each) {
  const std::size_t p = wk.p;
  using T = typename Wk::Lane;
  std::size_t q = j;
  // Positions as weights, the same in every lane and counted in vectors
  // (whole numbers: every count is exact): q's here, the backward row's
  // p - 1 - q below (the formula's own last - q).
  T w = T{} + static_cast<double>(j);
  S suffix;
  const bool side = next_early && j == 0;
  if (next_early) {
    store(next_table, p - 1, suffix);
    if (!side) {
      for (std::size_t m = p - 1; m > 0; --m) {
        add(suffix, wk.channels(raw(wk, bs, m), *next_early), static_cast<double>(m));
        store(next_table, m - 1, suffix);
      }
    }
  }
  const auto upto = [&](std::size_t stop, const auto& fn) __attribute__((always_inline)) {
    stop = std::min(stop, end);
    if (side) {
      // Row q forwards with fn, then row p - 1 - q backwards (read after
      // fn, so that it does not wait in memory while fn runs).
      for (const std::size_t sided = std::min(stop, p - 1); q < sided; ++q, w = w + 1.0) {
        add(prefix, wk.channels(raw(wk, bs, q), late), w);
        fn(q, w);
        add(suffix, wk.channels(raw(wk, bs, p - 1 - q), *next_early), wk.last - w);
        store(next_table, p - 2 - q, suffix);
      }
    }
    for (; q < stop; ++q, w = w + 1.0) {
      add(prefix, wk.channels(raw(wk, bs, q), late), w);
      fn(q, w);
    }
  };
  each(upto);
}

// The windows of a block whose anchors agree in every lane: its prefix
// sums and the block before's suffix sums (`suffixes`), both about them.
template <class Wk, class Upto, class S>
PELMO_ROW_INLINE void walk_plain(const Wk& wk, const typename Wk::Starts& bs, const Upto& upto, const S& prefix,
                                 const typename Wk::Lane* suffixes, const typename Wk::Raw& about) {
  constexpr std::size_t K = std::tuple_size_v<decltype(prefix.plain)>;
  constexpr std::size_t W = std::tuple_size_v<decltype(prefix.weighted)>;
  upto(wk.p, [&](std::size_t q, const typename Wk::Lane& at) __attribute__((always_inline)) {
    finish(wk, bs, q, at, prefix, load<K, W>(suffixes, q), about);
  });
}

// `moved` where a lane's anchors differ (`two`), else `kept`.
template <class M, class S>
PELMO_ROW_INLINE void keep_unparted(S& moved, const S& kept, const M& two) {
  constexpr std::size_t K = std::tuple_size_v<decltype(moved.plain)>;
  constexpr std::size_t W = std::tuple_size_v<decltype(moved.weighted)>;
  unroll<K>([&](auto c) __attribute__((always_inline)) { moved.plain[c] = two ? moved.plain[c] : kept.plain[c]; });
  unroll<W>([&](auto c) __attribute__((always_inline)) {
    moved.weighted[c] = two ? moved.weighted[c] : kept.weighted[c];
  });
}

// The windows of a block where some lane's two anchors differ, by kind (see
// kApart), a loop for each kind; lanes whose anchors agree read the bits of
// walk_plain. The prefix sums are about the late anchor, the block before's
// suffix sums (`suffixes`) about the early one. Each window's sums are those
// its own rows give in the order below, so a continuation that starts
// within the block reads the same bits and no window reads a row outside
// itself; the block forms them in O(kReach) beside its moves.
template <class Wk, class Upto, class S>
PELMO_ROW_INLINE void walk_apart(const Wk& wk, const typename Wk::Starts& bs, const Upto& upto, const S& prefix,
                                 typename Wk::Lane* suffixes, const Anchors<typename Wk::Raw>& an) {
  if constexpr (Wk::kMoves) {
    using T = typename Wk::Lane;
    constexpr std::size_t K = std::tuple_size_v<decltype(prefix.plain)>;
    constexpr std::size_t W = std::tuple_size_v<decltype(prefix.weighted)>;
    const std::size_t p = wk.p;
    const auto two = parted(an);
    typename Wk::Raw down, up;  // late - early and early - late
    unroll<Wk::kInputs>([&](auto i) __attribute__((always_inline)) {
      down[i] = an.late[i] - an.early[i];
      up[i] = an.early[i] - an.late[i];
    });
    // The first windows: about the early anchor, their rows of this block
    // summed about it, carried from window to window (rows 0 .. formed - 1,
    // added from row 0 up, as sum_prefix adds them).
    S early_rows{};
    std::size_t formed = 0;
    upto(kReach, [&](std::size_t q, const T& at) __attribute__((always_inline)) {
      for (; formed <= q; ++formed)
        add(early_rows, wk.channels(raw(wk, bs, formed), an.early), static_cast<double>(formed));
      finish(wk, bs, q, at, early_rows, load<K, W>(suffixes, q), an.early);
    });
    // About the early anchor, rows 0..q of this block moved from the late
    // one (q + 1 rows, whose positions sum to q (q + 1) / 2).
    upto((p + 1) / 2, [&](std::size_t q, const T& at) __attribute__((always_inline)) {
      S pre = prefix;
      const T n = at + 1.0;
      wk.move(pre.plain, pre.weighted, n, n * at * 0.5, down);
      keep_unparted(pre, prefix, two);
      finish(wk, bs, q, at, pre, load<K, W>(suffixes, q), an.early);
    });
    // About the late anchor, rows q+1..p-1 of the block before moved from
    // the early one (p - 1 - q rows, whose positions sum to (p + q) (p - 1
    // - q) / 2).
    upto(p - kReach, [&](std::size_t q, const T& at) __attribute__((always_inline)) {
      const S kept = load<K, W>(suffixes, q);
      S suf = kept;
      const T n = wk.last - at;
      wk.move(suf.plain, suf.weighted, n, (wk.last + 1.0 + at) * n * 0.5, up);
      keep_unparted(suf, kept, two);
      finish(wk, bs, q, at, prefix, suf, an.late);
    });
    // The last windows: about the late anchor, their rows of the block
    // before summed about it, in the table's rows from the first such
    // window on (no window after reads the block before's sums about the
    // early anchor). Those of the first window alone, which every later
    // one's are a part of: a continuation may start there, and the block
    // before's rows up to it are not its to read.
    bool tail_formed = false;
    upto(p, [&](std::size_t q, const T& at) __attribute__((always_inline)) {
      if (!tail_formed) {
        sum_block_before<K, W>(wk, bs, q, an.late, suffixes);
        tail_formed = true;
      }
      finish(wk, bs, q, at, prefix, load<K, W>(suffixes, q), an.late);
    });
  }
}

PELMO_ROW_INLINE void advance(Starts& bs, std::size_t by) { bs.first += by; }

// One run of N = width<T> stretches of `blocks` blocks each, the blocks of
// lane l starting at start[l] + b p. Windows are emitted from position
// `j` of the first block (j > 0 only for one lane: that block's rows before
// are summed first) to row `to` (for one lane; four lanes walk whole
// blocks). Rows read: from each lane's first block - p + 1 on.
template <class T, std::size_t I, std::size_t K, std::size_t W, class Channels, class Emit, class Move>
PELMO_ROW_INLINE void run(const std::array<const double*, I>& in, std::size_t offset, std::size_t p,
                          const Starts& start, std::size_t blocks, std::size_t j,
                          std::size_t to, std::size_t from, Scratch<K, W>& sc, Channels& channels, Emit& emit,
                          Move& move, double* out) {
  using Wk = Walk<T, I, K, W, Channels, Emit, Move>;
  const Wk wk{in, offset, p, from, static_cast<double>(p - 1), channels, emit, move, out};
  Starts bs = start;
  const bool anchored = Wk::kMoves && p >= kApartLeast;
  // One past the last position of block `blk` a window is taken at (bs at the block).
  const auto reach = [&](std::size_t blk) __attribute__((always_inline)) {
    return Wk::N == 1 && blk + 1 == blocks ? to - bs[0] : p;
  };
  T* cur = sc.template table<T>(0, p);  // the block before's suffix sums, about this block's early anchor
  T* nxt = sc.template table<T>(1, p);  // this block's, about the next block's
  // Each anchor looked for where the walk takes a window that holds the
  // rows it is chosen from: the early one, the late one where it reaches one.
  // This block's anchors and the next one's, swapped from block to block.
  std::array<Anchors<typename Wk::Raw>, 2> anchors;
  Anchors<typename Wk::Raw>* an = &anchors[0];
  Anchors<typename Wk::Raw>* after = &anchors[1];
  anchors_of(*an, wk, bs, anchored && j + kReach < p, anchored && reach(0) > kReach);
  sum_block_before<K, W>(wk, bs, j, an->early, cur);
  Sums<T, K, W> prefix = sum_prefix<K, W>(wk, bs, j, an->late);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    // A lane's next block has windows walked only within the run.
    const bool next = blk + 1 < blocks;
    if (next) {
      advance(bs, p);
      anchors_of(*after, wk, bs, anchored, anchored && reach(blk + 1) > kReach);
      advance(bs, -p);
    }
    const auto* next_early = next ? &after->early : nullptr;
    const std::size_t end = reach(blk);
    if (an->apart) {
      const auto apart = [&](const auto& upto) __attribute__((always_inline)) {
        walk_apart(wk, bs, upto, prefix, cur, *an);
      };
      walk_block(wk, bs, j, end, prefix, an->late, next_early, nxt, apart);
    } else {
      const auto plain = [&](const auto& upto) __attribute__((always_inline)) {
        walk_plain(wk, bs, upto, prefix, cur, an->late);
      };
      walk_block(wk, bs, j, end, prefix, an->late, next_early, nxt, plain);
    }
    advance(bs, p);
    if (next) {
      std::swap(cur, nxt);
      std::swap(an, after);
    }
    prefix = {};
    j = 0;
  }
}

}  // namespace lanes

template <std::size_t K, std::size_t W>
using LanesScratch = lanes::Scratch<K, W>;

// The walk over rows [from, to), blocks from from - phase. With `move`, a
// block whose first value stands apart takes its windows about two other
// values (lanes::kApart): move(s, m, n, at, d) turns the plain sums s
// and the position-weighted sums m of n rows (whose positions sum to `at`)
// about one set of values into those about the values d lower (the
// channels of each row then being channels(raw, k - d) for channels(raw,
// k)), in place; n and `at` come as the sums do (T: the same in every
// lane).
template <std::size_t I, std::size_t K, std::size_t W, class Channels, class Emit, class Move>
PELMO_ROW_INLINE void walk_lanes(const std::array<const double*, I>& in, std::size_t offset, std::size_t p,
                                 std::size_t from, std::size_t to, std::size_t phase, LanesScratch<K, W>& sc,
                                 Channels&& channels, Emit&& emit, Move&& move, double* out) {
  if (from >= to) return;
  using lanes::Lanes;
  std::size_t at = from;
  if (phase > 0) {
    // The rest of a block begun before `from`.
    const std::size_t end = std::min(from - phase + p, to);
    lanes::run<double, I, K, W>(in, offset, p, {from - phase, 0}, 1, phase, end, from, sc, channels, emit, move,
                                out);
    at = end;
  }
  // Four stretches of whole blocks, then the rest one block at a time.
  const std::size_t whole = (to - at) / p;
  const std::size_t per = p <= lanes::kMaxLanesPeriod ? whole / lanes::kLanes : 0;
  if (per > 0) {
    const std::size_t len = per * p;
    lanes::run<Lanes, I, K, W>(in, offset, p, {at, len}, per, 0, to, from, sc,
                               channels, emit, move, out);
    at += lanes::kLanes * len;
  }
  if (at < to)
    lanes::run<double, I, K, W>(in, offset, p, {at, 0}, (to - at + p - 1) / p, 0, to, from, sc, channels, emit, move,
                                out);
}
// The same with every window about its block's first values.
template <std::size_t I, std::size_t K, std::size_t W, class Channels, class Emit>
PELMO_ROW_INLINE void walk_lanes(const std::array<const double*, I>& in, std::size_t offset, std::size_t p,
                                 std::size_t from, std::size_t to, std::size_t phase, LanesScratch<K, W>& sc,
                                 Channels&& channels, Emit&& emit, double* out) {
  lanes::Unmoved none;
  walk_lanes<I, K, W>(in, offset, p, from, to, phase, sc, channels, emit, none, out);
}

#pragma GCC diagnostic pop

}  // namespace pelmo::compute::blocks
