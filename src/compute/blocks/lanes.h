#pragma once
// The sums of several channels of several inputs, walked four stretches of
// blocks side by side in lanes, each window's value evaluated where its
// sums are formed; with the anchors that keep a block's windows about
// values near their rows where its first value stands apart.

#include <algorithm>
#include <array>
#include <cstddef>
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
// (a plain, t weighted), the suffix sums of the block before (b plain, u
// weighted), its position q and p - 1 (the same operations as combine).
template <class T>
PELMO_ROW_INLINE T window_weighted_of(const T& a, const T& t, const T& b, const T& u, double q, double last) {
  return (t + (last - q) * a) + (u - (q + 1.0) * b);
}
// The plain sum of a window from its parts.
template <class T>
PELMO_ROW_INLINE T window_plain(const T& a, const T& b) {
  return a + b;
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
// (`move` below) then takes the block's windows about two values: a, the
// value two rows before the block, and b, the block's third value, each
// kept only where the block's first value stands apart from the six rows
// two to kReach rows away on its side (more than kApart times their range
// from the nearest). Skipping the row next to it leaves a tick that spans
// two rows (a price tick in returns: up, then down) no say; six rows, not
// fewer, keep a walk of cent prices that stands still for a few rows from
// parting its blocks often (each parted block costs a fifth to a third
// more). Windows ending at positions q of the block:
// - q < kReach: about a, their own rows of the block summed about a;
// - kReach <= q < (p + 1) / 2: about a, the block's prefix sums (about b)
//   moved to a;
// - (p + 1) / 2 <= q < p - kReach: about b, the block before's suffix sums
//   (about a) moved to b;
// - q >= p - kReach: about b, their rows of the block before summed about b.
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

// One run of N = width<T> stretches of `blocks` blocks each, the blocks of
// lane l starting at start[l] + b p. Windows are emitted from position
// `j` of the first block (j > 0 only for one lane: that block's rows before
// are summed first) to row `to` (for one lane; four lanes walk whole
// blocks). Rows read: from each lane's first block - p + 1 on.
template <class T, std::size_t I, std::size_t K, std::size_t W, class Channels, class Emit, class Move>
PELMO_ROW_INLINE void run(const std::array<const double*, I>& in, std::size_t offset, std::size_t p,
                          const std::array<std::size_t, width<T>>& start, std::size_t blocks, std::size_t j,
                          std::size_t to, std::size_t from, Scratch<K, W>& sc, Channels& channels, Emit& emit,
                          Move& move, double* out) {
  constexpr std::size_t N = width<T>;
  constexpr std::size_t L = K + W;
  constexpr bool kMoves = !std::is_same_v<Move, Unmoved>;
  using Raw = std::array<T, I>;
  // The inputs of the rows at offset `d` from each lane's block start.
  std::array<std::size_t, N> bs = start;
  const auto raw = [&](std::size_t d) __attribute__((always_inline)) {
    Raw r;
    unroll<I>([&](auto i) __attribute__((always_inline)) {
      r[i] = gather<T>([&](std::size_t l) __attribute__((always_inline)) { return in[i][bs[l] + d - offset]; });
    });
    return r;
  };
  const auto shifts = [&](std::size_t d) __attribute__((always_inline)) {
    Raw k;
    unroll<I>([&](auto i) __attribute__((always_inline)) {
      k[i] = gather<T>(
          [&](std::size_t l) __attribute__((always_inline)) { return shift_of(in[i][bs[l] + d - offset]); });
    });
    return k;
  };
  const bool anchored = kMoves && p >= kApartLeast;
  // The row d after (after) or before (!after) a lane's block start.
  const auto at = [&](std::size_t i, std::size_t l, std::size_t d, bool after) __attribute__((always_inline)) {
    return in[i][(after ? bs[l] + d : bs[l] - d) - offset];
  };
  // The anchor of the blocks at bs on one side (a: after = false), or their
  // first values where `look` is false (the rows are not the walk's): all
  // lanes at once (see kApart).
  const auto anchor = [&](bool after, bool look) __attribute__((always_inline)) {
    Raw k = shifts(0);
    if (!look) return k;
    unroll<I>([&](auto i) __attribute__((always_inline)) {
      const auto row = [&](std::size_t d, bool side) __attribute__((always_inline)) {
        return gather<T>([&](std::size_t l) __attribute__((always_inline)) { return at(i, l, d, side); });
      };
      const auto least = [](const T& x, const T& y) __attribute__((always_inline)) { return x < y ? x : y; };
      const auto most = [](const T& x, const T& y) __attribute__((always_inline)) { return x > y ? x : y; };
      const T s = row(0, true), near = row(2, after);
      T lo = near, hi = near;
      auto finite = (s - s == 0.0) & (near - near == 0.0);
      for (std::size_t d = 3; d <= kReach; ++d) {
        const T v = row(d, after);
        lo = least(lo, v);
        hi = most(hi, v);
        finite = finite & (v - v == 0.0);
      }
      const T off = s < lo ? lo - s : s - hi;
      k[i] = finite & (off > kApart * (hi - lo)) ? near : k[i];
    });
    return k;
  };
  // Lanes whose two anchors differ for some input.
  const auto parted = [](const Raw& a, const Raw& b) __attribute__((always_inline)) {
    auto m = a[0] != b[0];
    unroll<I>([&](auto i) __attribute__((always_inline)) {
      if constexpr (i > 0) m = m | (a[i] != b[i]);
    });
    return m;
  };
  const auto any = [](const auto& m) __attribute__((always_inline)) {
    if constexpr (N == 1) {
      return static_cast<bool>(m);
    } else {
      bool r = false;
      for (std::size_t l = 0; l < N; ++l) r = r || m[l] != 0;
      return r;
    }
  };
  T* cur = sc.template table<T>(0, p);  // the block before's suffix sums from q + 1, about this block's a
  T* nxt = sc.template table<T>(1, p);  // this block's, about the next block's
  const auto add = [](const std::array<T, K>& v, [[maybe_unused]] double w, std::array<T, K>& a,
                       std::array<T, W>& t) __attribute__((always_inline)) {
    unroll<K>([&](auto c) __attribute__((always_inline)) { a[c] = a[c] + v[c]; });
    unroll<W>([&](auto c) __attribute__((always_inline)) { t[c] = t[c] + w * v[c]; });
  };
  const auto store = [](T* tb, std::size_t q, const std::array<T, K>& a, const std::array<T, W>& t)
      __attribute__((always_inline)) {
        unroll<K>([&](auto c) __attribute__((always_inline)) { tb[q * L + c] = a[c]; });
        unroll<W>([&](auto c) __attribute__((always_inline)) { tb[q * L + K + c] = t[c]; });
      };
  const double last = static_cast<double>(p - 1);
  // This block's anchors: a for its first windows, b for its last (both its
  // first values unless anchored). The block before's suffix sums are about a.
  Raw a = shifts(0);
  Raw b = a;
  if (anchored) {
    // a where the walk takes a window that holds the rows a is chosen
    // from, b where it reaches one.
    a = anchor(false, j + kReach < p);
    b = anchor(true, (N == 1 && blocks == 1 ? to - bs[0] : p) > kReach);
  }
  // The block before each lane's first: positions p-1 down to j.
  {
    std::array<T, K> c{};
    std::array<T, W> e{};
    for (std::size_t m = p - 1;; --m) {
      store(cur, m, c, e);
      if (m == j) break;
      unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] -= p; });
      add(channels(raw(m), a), static_cast<double>(m), c, e);
      unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] += p; });
    }
  }
  // The prefix sums of the block, about b.
  std::array<T, K> s{};
  std::array<T, W> t{};
  for (std::size_t q = 0; q < j; ++q) add(channels(raw(q), b), static_cast<double>(q), s, t);
  // The window at position q from its prefix (ps, pt) and suffix (us, ut)
  // sums, both about the values `about`.
  const auto finish = [&](std::size_t q, const std::array<T, K>& ps, const std::array<T, W>& pt,
                          const std::array<T, K>& us, const std::array<T, W>& ut, const Raw& about)
      __attribute__((always_inline)) {
        const double w = static_cast<double>(q);
        std::array<T, K> v;
        std::array<T, W> m;
        unroll<K>([&](auto c) __attribute__((always_inline)) { v[c] = window_plain(ps[c], us[c]); });
        unroll<W>([&](auto c) __attribute__((always_inline)) {
          m[c] = window_weighted_of(ps[c], pt[c], us[c], ut[c], w, last);
        });
        const T r = emit(v, m, about);
        unroll<N>([&](auto l) __attribute__((always_inline)) { out[bs[l] + q - from] = lane(r, l); });
      };
  const auto suffix = [&](const T* tb, std::size_t q) __attribute__((always_inline)) {
    std::pair<std::array<T, K>, std::array<T, W>> u;
    unroll<K>([&](auto c) __attribute__((always_inline)) { u.first[c] = tb[q * L + c]; });
    unroll<W>([&](auto c) __attribute__((always_inline)) { u.second[c] = tb[q * L + K + c]; });
    return u;
  };
  // The window at position q of the blocks at bs, about b = a.
  const auto window = [&](std::size_t q) __attribute__((always_inline)) {
    const auto u = suffix(cur, q);
    finish(q, s, t, u.first, u.second, b);
  };
  // The windows of one block from position j to `end`: its prefix sums
  // forwards and, where a next block follows within the run, this block's
  // suffix sums about the next block's anchor a (kn) backwards side by side.
  // each(upto) walks them: upto(stop, fn) takes the windows before `stop`
  // with fn(q) (a loop of its own for each fn).
  const auto walk_block = [&](const auto& each, std::size_t end, bool next, const Raw& kn)
      __attribute__((always_inline)) {
        std::size_t q = j;
        double w = static_cast<double>(j);
        double v = last;
        std::array<T, K> c{};
        std::array<T, W> e{};
        const bool side = next && j == 0;
        if (next) {
          store(nxt, p - 1, c, e);
          if (!side) {
            for (std::size_t m = p - 1; m > 0; --m) {
              add(channels(raw(m), kn), static_cast<double>(m), c, e);
              store(nxt, m - 1, c, e);
            }
          }
        }
        const auto upto = [&](std::size_t stop, const auto& fn) __attribute__((always_inline)) {
          stop = std::min(stop, end);
          if (side) {
            // Prefix forwards and suffix backwards side by side.
            for (const std::size_t both = std::min(stop, p - 1); q < both; ++q, w = w + 1.0, v = v - 1.0) {
              add(channels(raw(q), b), w, s, t);
              fn(q);
              add(channels(raw(p - 1 - q), kn), v, c, e);
              store(nxt, p - 2 - q, c, e);
            }
          }
          for (; q < stop; ++q, w = w + 1.0) {
            add(channels(raw(q), b), w, s, t);
            fn(q);
          }
        };
        each(upto);
      };
  // The windows of a block where a lane's two anchors differ, by kind (see
  // kApart); lanes whose anchors agree read the bits of `window`.
  const auto walk_apart = [&](const auto& upto) __attribute__((always_inline)) {
    if constexpr (kMoves) {
      const auto two = parted(a, b);
      const auto pick = [&](auto& to_, const auto& from_) __attribute__((always_inline)) {
        unroll<std::tuple_size_v<std::decay_t<decltype(to_)>>>(
            [&](auto c) __attribute__((always_inline)) { to_[c] = two ? to_[c] : from_[c]; });
      };
      Raw down, up;  // b - a and a - b
      unroll<I>([&](auto i) __attribute__((always_inline)) {
        down[i] = b[i] - a[i];
        up[i] = a[i] - b[i];
      });
      // About a, their rows of this block summed about a.
      upto(kReach, [&](std::size_t q) __attribute__((always_inline)) {
        std::array<T, K> ps{};
        std::array<T, W> pt{};
        for (std::size_t r = 0; r <= q; ++r) add(channels(raw(r), a), static_cast<double>(r), ps, pt);
        const auto u = suffix(cur, q);
        finish(q, ps, pt, u.first, u.second, a);
      });
      // About a, rows 0..q of this block moved from b.
      upto((p + 1) / 2, [&](std::size_t q) __attribute__((always_inline)) {
        std::array<T, K> ps = s;
        std::array<T, W> pt = t;
        const double n = static_cast<double>(q + 1);
        move(ps, pt, n, n * static_cast<double>(q) * 0.5, down);
        pick(ps, s);
        pick(pt, t);
        const auto u = suffix(cur, q);
        finish(q, ps, pt, u.first, u.second, a);
      });
      // About b, rows q+1..p-1 of the block before moved from a.
      upto(p - kReach, [&](std::size_t q) __attribute__((always_inline)) {
        const auto u = suffix(cur, q);
        std::array<T, K> us = u.first;
        std::array<T, W> ut = u.second;
        const double n = static_cast<double>(p - 1 - q);
        move(us, ut, n, static_cast<double>(p + q) * n * 0.5, up);
        pick(us, u.first);
        pick(ut, u.second);
        finish(q, s, t, us, ut, b);
      });
      // About b, their rows of the block before summed about b.
      upto(p, [&](std::size_t q) __attribute__((always_inline)) {
        std::array<T, K> us{};
        std::array<T, W> ut{};
        unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] -= p; });
        for (std::size_t m = p - 1; m > q; --m) add(channels(raw(m), b), static_cast<double>(m), us, ut);
        unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] += p; });
        finish(q, s, t, us, ut, b);
      });
    }
  };
  const auto walk_plain = [&](const auto& upto) __attribute__((always_inline)) { upto(p, window); };
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const bool final = blk + 1 == blocks;
    const std::size_t end = N == 1 && final ? to - bs[0] : p;
    // A lane's next block has windows walked only within the run.
    const bool next = !final;
    Raw kn{};
    if (next) {
      unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] += p; });
      kn = anchored ? anchor(false, true) : shifts(0);
      unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] -= p; });
    }
    if (anchored && any(parted(a, b)))
      walk_block(walk_apart, end, next, kn);
    else
      walk_block(walk_plain, end, next, kn);
    unroll<N>([&](auto l) __attribute__((always_inline)) { bs[l] += p; });
    if (next) {
      std::swap(cur, nxt);
      a = kn;
      b = a;
      if (anchored) b = anchor(true, (N == 1 && blk + 2 == blocks ? to - bs[0] : p) > kReach);
    }
    s = {};
    t = {};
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
// k)), in place.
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
    lanes::run<double, I, K, W>(in, offset, p, {from - phase}, 1, phase, end, from, sc, channels, emit, move,
                                out);
    at = end;
  }
  // Four stretches of whole blocks, then the rest one block at a time.
  const std::size_t whole = (to - at) / p;
  const std::size_t per = p <= lanes::kMaxLanesPeriod ? whole / lanes::kLanes : 0;
  if (per > 0) {
    const std::size_t len = per * p;
    lanes::run<Lanes, I, K, W>(in, offset, p, {at, at + len, at + 2 * len, at + 3 * len}, per, 0, to, from, sc,
                               channels, emit, move, out);
    at += lanes::kLanes * len;
  }
  if (at < to)
    lanes::run<double, I, K, W>(in, offset, p, {at}, (to - at + p - 1) / p, 0, to, from, sc, channels, emit, move,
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
