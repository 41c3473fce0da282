#pragma once
// Sums over sliding windows of p rows that carry nothing from row to row.
//
// A sum carried along the rows (the entering value added, the leaving one
// subtracted) keeps the rounding of every value that ever passed through it:
// once a large value has left, the sum is off by about that value's last
// digit for good, and sums of squares cancel outright at high price levels.
// Here the rows are cut into blocks of p rows; the window ending at position
// j of a block is positions j+1..p-1 of the block before (a suffix sum) and
// positions 0..j of its own block (a prefix sum). Both partial sums hold only
// rows of that window, so a window's sum is the sum of its own p values,
// whatever came before: its error is that of adding p numbers, over series
// of any length, and a missing or infinite value reaches exactly the windows
// that hold it.
//
// The spread takes every value of a block relative to the block's first
// value (a value of every window that ends in the block): the sums of these
// deviations and of their squares hold no large common part, so the variance
// formed from them does not cancel at any price level. Where that one value
// lies far from the rest of a window (a bad tick on a block's first row),
// the window takes its sums about another value it holds, formed once a
// block ("Windows formed again" below).
//
// A continuation needs the position of its first row within its block (the
// phase) and the p - 1 rows before that row: it forms the same partial sums
// in the same order, so it gives the batch's bits. The batch's state is the
// phase of the row after its last one.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <tuple>
#include <utility>

#include "core/numeric.h"
#include "core/rescale.h"
#include "core/rowvec.h"

namespace pelmo::compute::blocks {

// Helpers of the row loops, always inlined, so that the runs compiled for
// wider lanes take them in.
#define PELMO_ROW_INLINE __attribute__((always_inline)) inline

// The position of `row` within its block, blocks starting at row `origin`.
inline std::size_t phase_of(std::size_t row, std::size_t origin, std::size_t p) { return (row - origin) % p; }

// A saved phase read back: none unless it is a whole number below p.
inline bool read_phase(double saved, std::size_t p, std::size_t& phase) {
  std::uint64_t n = 0;
  if (!core::whole_u64(saved, n) || n >= p) return false;
  phase = n;
  return true;
}

// The shift of a block: its first value, or 0 when that is missing or
// infinite (every window of the block holds that value and shows it).
inline double shift_of(double first) { return std::isfinite(first) ? first : 0.0; }

// Whether the windows of p rows ending at rows asked in increasing order
// hold only zeros: the last row looked at that holds another value (a
// missing one too) is kept, the first window asked looked at whole and
// each later one from the row after the last looked at, so a run of
// windows costs O(p) once and O(1) a window after.
class ZeroRows {
 public:
  explicit ZeroRows(std::size_t p) : p_(p) {}
  template <class Load>
  bool all_zero(const Load& load, std::size_t i) {
    const std::size_t lo = i + 1 - p_;
    if (seen_ < lo) seen_ = lo, last_ = 0;
    for (; seen_ <= i; ++seen_)
      if (load(seen_) != 0.0) last_ = seen_ + 1;
    return last_ <= lo;
  }
  // After a window of zeros asked: the first row from the one after it
  // before `end` that is not 0 (else end); the windows ending before it
  // hold only zeros.
  template <class Load>
  std::size_t zeros_until(const Load& load, std::size_t end) {
    while (seen_ < end && load(seen_) == 0.0) ++seen_;
    return std::min(seen_, end);
  }

 private:
  std::size_t p_;
  std::size_t seen_ = 0;  // rows before it looked at
  std::size_t last_ = 0;  // 1 + the last row looked at not 0 (0: none)
};

// Scratch of one walk: two suffix buffers of p + 1 and, for the spread,
// four of 2 (p + 1) and the sums, the sums of squares and the centres of one
// block's windows (walk); made when first asked for, the room of the sums
// of a spread's windows about other values (finish_centred); and the rows
// of zeros finish_centred has looked at.
struct Scratch {
  core::RowVec<double> buf;
  core::RowVec<double> other;
  ZeroRows zeros;  // the windows of zeros among those finish_centred asks about
  explicit Scratch(std::size_t p, bool spread) : buf((spread ? 11 : 2) * (p + 1)), zeros(p) {}
  double* others(std::size_t p) {
    if (other.size() < 20 * (p + 1)) other.resize(20 * (p + 1));
    return other.data();
  }
};

// ---- The bounds of a spread's sums ------------------------------------------

// Whether a window's sum of squared deviations q (about the value k) holds
// its spread: q lies where every square that counts is a normal number and
// at most `most`, or q is 0 about a value so far from 0 that any other
// value of the window would leave a normal square (the window is flat).
// T is a double or a vector of lanes (always inlined: see walk_lanes).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class T>
PELMO_ROW_INLINE auto square_sums_hold(const T& q, const T& k, double most) {
  constexpr double kLeast = 0x1p-900, kFlatAbout = 0x1p-450;
  return ((q >= kLeast) & (q <= most)) | ((q == 0.0) & ((k >= kFlatAbout) | (k <= -kFlatAbout)));
}
#pragma GCC diagnostic pop

// The bounds of the test, for windows of p rows. most: the largest sum of
// squares s2 that holds (with it the square of the deviations' sum, at most
// about p s2, stays finite too). lean: the sums about a shift k lose at most
// 4 bits to cancellation (p var >= s2 / 16, or (k - mean)^2 <= 15 var)
// where s1^2 <= lean s2.
struct SpreadBounds {
  double pf, most, lean;
  explicit SpreadBounds(std::size_t p)
      : pf(static_cast<double>(p)), most(std::numeric_limits<double>::max() / (2.0 * pf)), lean(pf * 0.9375) {}
};

// Between a window's sums about its block's shift k (a1, a2) and those
// about its other value (q1, q2): `take`, the other sums, where those about
// k lean and hold their squares and the others hold the spread; `need`,
// where neither is taken as it is and the window needs settling (see
// settle). kSquares: the sums about k tested as form_again tests them,
// else their lean alone. T is a double or a vector of lanes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <bool kSquares, class T>
PELMO_ROW_INLINE auto pick_other(const T& a1, const T& a2, const T& q1, const T& q2, const SpreadBounds& b,
                                 double k) {
  constexpr double kLeast = 0x1p-900;
  const auto lk = a1 * a1 > a2 * b.lean;
  const auto take = lk & (a2 >= kLeast) & (a2 <= b.most) & (q2 >= kLeast) & (q2 <= b.most) & !(q1 * q1 > q2 * b.lean);
  const auto finite = a1 - a1 == 0.0;
  if constexpr (kSquares) {
    const auto need = ((square_sums_hold(a2, T{} + k, b.most) == 0) | lk) & finite;
    return std::pair{take, need & !take};
  } else {
    return std::pair{take, lk & finite & !take};
  }
}
#pragma GCC diagnostic pop

// The values a window of block position j may take its sums about besides
// its block's shift: 0, the value two rows before the block (held by the
// windows at j < p - 2); 1, the block's value two rows before its end (held
// by the last two, j >= p - 2); 2, the block's third value (held from j = 2
// on), tried where the first the window holds fails too. Two rows off the
// block's first row, so that one bad price, which spoils the two log returns
// beside it, spoils the shift or the other values, not both.
inline constexpr int kOthers = 3;
inline bool other_held(int which, std::size_t j, std::size_t p) {
  if (which == 0) return j + 2 < p;
  if (which == 1) return p >= 3 && j + 2 >= p;
  return j > 1;
}
inline std::size_t other_row(int which, std::size_t block_start, std::size_t p) {
  if (which == 0) return block_start - 2;
  if (which == 1) return block_start + p - 2;
  return block_start + 2;
}
// The first other value the window at block position j holds, else kOthers.
inline int first_other(std::size_t j, std::size_t p) {
  for (int which = 0; which < kOthers; ++which)
    if (other_held(which, j, p)) return which;
  return kOthers;
}

// ---- Walks --------------------------------------------------------------------

// The windows of one block that a spread walk hands over: those ending at
// rows [row, row + count), the first at block position `phase`, with the
// sums of their deviations from `shift` (s1) and of their squares (s2); or,
// with `centre`, each row's sums about centre[t]. `settled`: the sums are
// those each window settles on, to be finished as they are (the walk formed
// a leaning block's sums about the other values beside its own and picked
// between them, see walk).
struct SpreadRun {
  std::size_t row, count, phase;
  double shift;
  const double* s1;
  const double* s2;
  const double* centre = nullptr;
  bool settled = false;
};

// Walks the rows [from, to): the block of `from` starts at from - phase
// (phase < p). With `first`, that block has no block before it (its rows
// get the sums of the block's rows up to them: partial windows); otherwise
// rows from - p + 1 on are read. `load(r)` is the value of row r.
//
// Plain sums: for each block the walk writes, for its rows in [from, to),
// the sum of the window to s1[row - from], then calls done(row, count, 0,
// s1 run, nullptr) for runs of at least kRun rows, so the caller can finish
// them while they are in cache; short runs let the processor finish one
// run (a division, say) while it walks the next. Shift: the sums of each
// block's windows about the block's shift go to scratch runs, handed to
// done(SpreadRun) (s1 is not written); without Centres the caller reads
// no mean, and a settled run comes without the value each window settled
// about. Every sum is formed by the same additions in the same order
// whichever way its block is walked.
inline constexpr std::size_t kRun = 32;

// Two doubles side by side: each lane performs the operations a double
// alone would, so the bits do not depend on the lane.
typedef double SpreadPair __attribute__((vector_size(16)));
// The least and the largest of two pairs, lane by lane; where a lane of
// either is NaN, b's lane (a NaN in b passes on).
PELMO_ROW_INLINE SpreadPair pair_min(SpreadPair a, SpreadPair b) {
#if defined(__SSE2__)
  return __builtin_ia32_minpd(a, b);
#else
  return SpreadPair{a[0] < b[0] ? a[0] : b[0], a[1] < b[1] ? a[1] : b[1]};
#endif
}
PELMO_ROW_INLINE SpreadPair pair_max(SpreadPair a, SpreadPair b) {
#if defined(__SSE2__)
  return __builtin_ia32_maxpd(a, b);
#else
  return SpreadPair{a[0] > b[0] ? a[0] : b[0], a[1] > b[1] ? a[1] : b[1]};
#endif
}
// The lanes of a comparison of two pairs as bits (lane 0 the lowest).
template <class Mask>
PELMO_ROW_INLINE unsigned pair_signs(const Mask& m) {
#if defined(__SSE2__)
  return static_cast<unsigned>(__builtin_ia32_movmskpd(reinterpret_cast<SpreadPair>(m)));
#else
  return (m[0] != 0 ? 1u : 0u) | (m[1] != 0 ? 2u : 0u);
#endif
}

template <bool Shift, bool Centres = true, class Load, class Done>
void walk(const Load& load, std::size_t p, std::size_t from, std::size_t to, std::size_t phase, bool first,
          double* s1, Scratch& sc, Done&& done) {
  if (from >= to) return;
  using Pair = SpreadPair;
  // Suffix sums of the block before (`suf`, [p] = 0) and of this block
  // (`nxt`, for the next), swapped as blocks pass. A table whose block
  // formed them about the next block's first other value too (where the
  // walk forms those, below; other_at gives their order) holds two a
  // position: [2m] about the next block's shift, [2m + 1] about that value.
  const std::size_t w = (Shift ? 2 : 1) * (p + 1);
  double* suf1 = sc.buf.data();
  double* nxt1 = suf1 + w;
  double* suf2 = Shift ? nxt1 + w : nullptr;
  double* nxt2 = Shift ? suf2 + w : nullptr;
  double* run1 = Shift ? nxt2 + w : nullptr;          // sums of deviations of this block's windows
  double* run2 = Shift ? run1 + (p + 1) : nullptr;    // and of their squares
  double* centre = Shift ? run2 + (p + 1) : nullptr;  // the value each of its windows settles about
  bool osuf = false;  // suf holds the block before's suffix sums about this block's first other value, two a position
  const auto stride = [&]() -> std::size_t { return Shift && osuf ? 2 : 1; };  // suf's sums a position
  const SpreadBounds bounds(p);
  std::size_t bs = from - phase;
  std::size_t j = phase;
  double k = Shift ? shift_of(load(bs)) : 0.0;
  const auto dev = [&](double x, double shift) {
    if constexpr (Shift) return x - shift;
    return x;
  };
  // The suffix sums of the block at b, about `shift`, positions p-1 down to
  // 1, one a position.
  const auto suffix = [&](std::size_t b, double shift, double* c1, double* c2) {
    double c = 0.0, e = 0.0;
    for (std::size_t m = p - 1; m > 0; --m) {
      const double u = dev(load(b + m), shift);
      c = c + u;
      c1[m] = c;
      if constexpr (Shift) {
        e = e + u * u;
        c2[m] = e;
      }
    }
  };
  const auto close_table = [&](double* c1, double* c2) {
    const std::size_t L = stride();
    for (std::size_t l = 0; l < L; ++l) {
      c1[L * p + l] = 0.0;
      if constexpr (Shift) c2[L * p + l] = 0.0;
    }
  };
  // The block before: its positions j+1..p-1 are in the first window.
  close_table(suf1, suf2);
  {
    double a = 0.0, b = 0.0;
    for (std::size_t m = p - 1; m > j; --m) {
      if (!first) {
        const double d = dev(load(bs - p + m), k);
        a = a + d;
        if constexpr (Shift) b = b + d * d;
      }
      suf1[m] = a;
      if constexpr (Shift) suf2[m] = b;
    }
  }
  // This block's rows before `from`.
  double a = 0.0, b = 0.0;
  for (std::size_t r = bs; r < from; ++r) {
    const double d = dev(load(r), k);
    a = a + d;
    if constexpr (Shift) b = b + d * d;
  }
  std::size_t held = from;  // plain sums: the first row not yet handed to done
  const auto hand = [&](std::size_t row, std::size_t end, double shift, double* o, double* o2, bool last,
                        bool settled) {
    if constexpr (Shift) {
      done(SpreadRun{row, end - row, j, shift, o, o2, settled && Centres ? centre : nullptr, settled});
    } else if (end - held >= kRun || last) {
      done(held, end - held, 0.0, s1 + (held - from), nullptr);
      held = end;
    }
  };
  for (;;) {
    const std::size_t end = std::min(bs + p, to);
    const bool next = bs + p < to;  // a block follows: its windows need this block's suffix sums
    const double kn = Shift && next ? shift_of(load(bs + p)) : 0.0;
    double* o = Shift ? run1 + j : s1 + (bs + j - from);
    double* o2 = Shift ? run2 + j : nullptr;
    bool settled = false;  // this block's windows hold the sums each settles on
    bool ahead = false;    // nxt holds this block's suffix sums about the next block's first other value
    if (next && j == 0) {
      // A whole block: its prefix forwards and its suffix (for the next
      // block, about the next shift) backwards, two chains side by side.
      // Where its first window's sums lean (a tick on its first row, say),
      // the next block is likely to lean too (ticks on every block's first
      // row, a session's opening print): the block's suffix sums about the
      // next block's first other value are formed beside them (`ahead`);
      // and where the block before did so, its windows' sums about their
      // other values are formed too and each window's pick made as
      // merge_others makes it (`own`, the chains two lanes wide). Other
      // blocks' windows take them as finish_centred forms them.
      bool lean0 = false;
      if constexpr (Shift) {
        const double d = dev(load(bs), k), s0 = (0.0 + d) + suf1[stride()], q0 = (0.0 + d * d) + suf2[stride()];
        lean0 = s0 * s0 > q0 * bounds.lean && s0 - s0 == 0.0 && p >= 4;
      }
      ahead = lean0;
      const bool own = lean0 && osuf;
      const double cn = ahead ? load(other_row(1, bs, p)) : 0.0;
      const double dl = ahead ? load(bs + p - 1) - cn : 0.0, dl2 = dl * dl;
      // kIn: suf holds two sums a position; kAhead: so does nxt.
      const auto plain = [&](auto in_c, auto ahead_c) {
        constexpr std::size_t In = decltype(in_c)::value ? 2 : 1, Out = decltype(ahead_c)::value ? 2 : 1;
        double c = 0.0, e = 0.0, sa = 0.0, sb = 0.0;
        for (std::size_t t = 0; t < p; ++t) {
          const double d = dev(load(bs + t), k);
          a = a + d;
          o[t] = a + suf1[In * (t + 1)];
          const double y = load(bs + p - 1 - t);
          const double u = dev(y, kn);
          c = c + u;
          nxt1[Out * (p - 1 - t)] = c;
          if constexpr (Shift) {
            b = b + d * d;
            o2[t] = b + suf2[In * (t + 1)];
            e = e + u * u;
            nxt2[Out * (p - 1 - t)] = e;
          }
          if constexpr (Out == 2) {
            // Positions p-2 down to 0 about cn, the last position added
            // to each suffix sum after them.
            if (t > 0) {
              const double v = y - cn;
              sa = sa + v;
              sb = sb + v * v;
              nxt1[2 * (p - 1 - t) + 1] = sa + dl;
              nxt2[2 * (p - 1 - t) + 1] = sb + dl2;
            }
          }
        }
      };
      if constexpr (Shift) {
        if (own) {
          std::uint64_t hard = 0;  // a window needs settling
          const double c0 = load(other_row(0, bs, p));
          const Pair centres = {k, c0}, next_centres = {kn, cn}, tail = {0.0, dl}, tail2 = {0.0, dl2};
          constexpr double kLeast = 0x1p-900;
          Pair pa = {a, 0.0}, pb = {b, 0.0}, sa = {0.0, 0.0}, sb = {0.0, 0.0};
          Pair low = {kLeast, kLeast}, high = {kLeast, kLeast};  // of the sums of squares taken
          // A window flat about k holds its sum of squares of 0 (square_sums_hold).
          const bool flat_holds = square_sums_hold(0.0, k, bounds.most);
          // Row t: kHead, the first (the suffix's other chain starts at the
          // next); kPick, a window about c0 (the last two are picked after).
          const auto step = [&](std::size_t t, auto head_c, auto pick_c) __attribute__((always_inline)) {
            constexpr bool kHead = decltype(head_c)::value, kPick = decltype(pick_c)::value;
            const double x = load(bs + t);
            const Pair d = Pair{x, x} - centres;
            pa = pa + d;
            pb = pb + d * d;
            Pair w1, w2;
            std::memcpy(&w1, suf1 + 2 * (t + 1), sizeof w1);
            std::memcpy(&w2, suf2 + 2 * (t + 1), sizeof w2);
            w1 = pa + w1;
            w2 = pb + w2;
            const double y = load(bs + p - 1 - t);
            if constexpr (kHead) {
              const double u = y - kn;
              sa = Pair{sa[0] + u, 0.0};
              sb = Pair{sb[0] + u * u, 0.0};
              nxt1[2 * (p - 1)] = sa[0];
              nxt2[2 * (p - 1)] = sb[0];
              nxt1[2 * (p - 1) + 1] = 0.0;
              nxt2[2 * (p - 1) + 1] = 0.0;
            } else {
              const Pair u = Pair{y, y} - next_centres;
              sa = sa + u;
              sb = sb + u * u;
              const Pair s = sa + tail, q = sb + tail2;
              std::memcpy(nxt1 + 2 * (p - 1 - t), &s, sizeof s);
              std::memcpy(nxt2 + 2 * (p - 1 - t), &q, sizeof q);
            }
            if constexpr (kPick) {
              // The pick of pick_other, both lanes' lean tested at once:
              // the sums about c0 where those about k lean and these do
              // not, else those about k; a window needs settling where
              // both lean. The bounds of the sums of squares taken (about
              // k, and about c0 beside them where those are taken: see
              // pick_other) are tested for the block after (where one
              // fails, the block is settled as a block whose window needs
              // it); a sum of 0 that holds about k (square_sums_hold)
              // stands in as kLeast, and a missing or infinite one fails
              // them (the block is then settled the standard way).
              const unsigned leans = pair_signs(w1 * w1 > w2 * bounds.lean);
              if (leans == 1) {
                o[t] = w1[1];
                o2[t] = w2[1];
                if constexpr (Centres) centre[t] = c0;
                low = pair_min(low, w2);
                high = pair_max(high, w2);
              } else {
                o[t] = w1[0];
                o2[t] = w2[0];
                if constexpr (Centres) centre[t] = k;
                hard |= leans == 3 ? 1 : 0;
                const Pair q = {w2[0] == 0.0 && flat_holds ? kLeast : w2[0], kLeast};
                low = pair_min(low, q);
                high = pair_max(high, q);
              }
            } else {
              o[t] = w1[0];
              o2[t] = w2[0];
            }
          };
          using T = std::true_type;
          using F = std::false_type;
          step(0, T{}, T{});
          for (std::size_t t = 1; t + 2 < p; ++t) step(t, F{}, T{});
          step(p - 2, F{}, F{});
          step(p - 1, F{}, F{});
          // The last two windows about cn: its suffix chain to position 0,
          // then the row each holds besides.
          const double v = load(bs - 1) - cn;
          const double q[2][2] = {{sa[1] + v, sb[1] + v * v}, {sa[1] + dl, sb[1] + dl2}};
          for (std::size_t r = 0; r < 2; ++r) {
            const std::size_t at = p - 2 + r;
            const auto [take, need] = pick_other<true>(o[at], o2[at], q[r][0], q[r][1], bounds, k);
            if (take) o[at] = q[r][0], o2[at] = q[r][1];
            if constexpr (Centres) centre[at] = take ? cn : k;
            hard |= need ? 1 : 0;
          }
          settled = true;
          if (pair_signs(low >= kLeast) != 3 || pair_signs(high <= bounds.most) != 3) hard = 1;
          if (hard != 0) {
            // A window none of whose sums hold as they are (two bad ticks
            // on the block's first rows, say): the block's windows hand
            // their sums about the shift, by the same additions, to be
            // settled.
            double f = 0.0, g = 0.0;
            for (std::size_t t = 0; t < p; ++t) {
              const double d = dev(load(bs + t), k);
              f = f + d;
              o[t] = f + suf1[2 * (t + 1)];
              g = g + d * d;
              o2[t] = g + suf2[2 * (t + 1)];
            }
            settled = false;
          }
        } else {
          using T = std::true_type;
          using F = std::false_type;
          if (osuf)
            ahead ? plain(T{}, T{}) : plain(T{}, F{});
          else
            ahead ? plain(F{}, T{}) : plain(F{}, F{});
        }
      } else {
        plain(std::false_type{}, std::false_type{});
      }
    } else {
      const std::size_t L = stride();
      for (std::size_t t = j; bs + t < end; ++t) {
        const double d = dev(load(bs + t), k);
        a = a + d;
        o[t - j] = a + suf1[L * (t + 1)];
        if constexpr (Shift) {
          b = b + d * d;
          o2[t - j] = b + suf2[L * (t + 1)];
        }
      }
      if (next) suffix(bs, kn, nxt1, nxt2);
    }
    osuf = ahead;
    hand(bs + j, end, k, o, o2, !next, settled);
    if (!next) break;
    std::swap(suf1, nxt1);
    if constexpr (Shift) std::swap(suf2, nxt2);
    close_table(suf1, suf2);
    bs += p;
    j = 0;
    a = 0.0;
    b = 0.0;
    k = kn;
  }
}

// The sums of the one window ending at row i, whose position in its block
// is `phase`, formed exactly as walk forms them (rows i - p + 1 .. i are
// read): for a continuation that steps one row at a time.
struct WindowSums {
  double shift;
  double s1;
  double s2;
};
template <bool Shift, class Load>
WindowSums window_at(const Load& load, std::size_t p, std::size_t i, std::size_t phase) {
  const std::size_t bs = i - phase;
  const double k = Shift ? shift_of(load(bs)) : 0.0;
  const auto dev = [&](double x) {
    if constexpr (Shift) return x - k;
    return x;
  };
  double a = 0.0, b = 0.0;
  for (std::size_t m = p - 1; m > phase; --m) {
    const double d = dev(load(bs - p + m));
    a = a + d;
    if constexpr (Shift) b = b + d * d;
  }
  double c = 0.0, e = 0.0;
  for (std::size_t r = bs; r <= i; ++r) {
    const double d = dev(load(r));
    c = c + d;
    if constexpr (Shift) e = e + d * d;
  }
  return {k, c + a, Shift ? e + b : 0.0};
}

// ---- Several sums of one window, plain and weighted by position -----------
//
// A window statistic that needs more than one sum of the same rows (a
// weighted average's weighted and plain sums, the five co-sums of a
// correlation, the two flows of a money-flow index) forms all of them by the
// scheme above in one walk: K channels per row, the first W of which are also
// summed weighted by the row's position in its window (0 for the oldest row,
// p - 1 for the newest).
//
// Every term of a window is taken about the shift of the block the window
// ends in: a row's channels are load(row, shift) with shift = shift_at(first
// row of that block), any small value type (one shift, or one per input).
// Sums of deviations, of their squares and of their products then hold no
// large common part, so no digit is lost at any price level.
//
// Position weights come from block sums: in the window ending at position j
// of its block, a row of the block before at position m > j has weight
// m - j - 1, a row of its own block at position t <= j weight p - 1 - j + t.
// With the suffix sums (from m on) of v and of m v over the block before and
// the prefix sums (up to t) of v and of t v over its own block, the weighted
// sum is (T + (p - 1 - j) A) + (U - (j + 1) B) for the prefix sums A, T and
// the suffix sums B, U at m = j + 1: each term holds rows of that window only.
template <std::size_t K, std::size_t W>
struct Sums {
  std::array<double, K> s{};  // plain sums of the channels
  std::array<double, W> m{};  // position-weighted sums of the first W channels
};

// Scratch of one walk_sums: the suffix sums of two blocks.
template <std::size_t K, std::size_t W>
struct SumsScratch {
  core::RowVec<double> buf;
  explicit SumsScratch(std::size_t p) : buf(2 * (K + W) * (p + 1)) {}
};

namespace sums_detail {

// The sums of a window ending at block position j from the prefix sums of
// its block (a, t) and the suffix sums of the block before at j + 1, read
// from column `col` of a table of `stride` columns per sum.
template <std::size_t K, std::size_t W>
PELMO_ROW_INLINE Sums<K, W> combine(std::size_t p, std::size_t j, const std::array<double, K>& a,
                                    const std::array<double, W>& t, const double* suf, std::size_t stride,
                                    std::size_t col) {
  Sums<K, W> r;
  for (std::size_t c = 0; c < K; ++c) r.s[c] = a[c] + suf[c * stride + col];
  if constexpr (W > 0) {
    const double lead = static_cast<double>(p - 1 - j), lag = static_cast<double>(j + 1);
    for (std::size_t c = 0; c < W; ++c) {
      const double b = suf[c * stride + col], u = suf[(K + c) * stride + col];
      r.m[c] = (t[c] + lead * a[c]) + (u - lag * b);
    }
  }
  return r;
}

// Adds row values v at block position `pos` to the running sums (a, t).
template <std::size_t K, std::size_t W>
PELMO_ROW_INLINE void add(const std::array<double, K>& v, std::size_t pos, std::array<double, K>& a,
                                std::array<double, W>& t) {
  for (std::size_t c = 0; c < K; ++c) a[c] = a[c] + v[c];
  if constexpr (W > 0) {
    const double w = static_cast<double>(pos);
    for (std::size_t c = 0; c < W; ++c) t[c] = t[c] + w * v[c];
  }
}

// Stores the running sums (a, t) as the suffix sums at position m.
template <std::size_t K, std::size_t W>
PELMO_ROW_INLINE void store(double* suf, std::size_t stride, std::size_t m, const std::array<double, K>& a,
                                  const std::array<double, W>& t) {
  for (std::size_t c = 0; c < K; ++c) suf[c * stride + m] = a[c];
  for (std::size_t c = 0; c < W; ++c) suf[(K + c) * stride + m] = t[c];
}

}  // namespace sums_detail

// Walks the windows ending at rows [from, to), the block of `from` starting
// at from - phase (phase < p); rows from - p + 1 on are read. Calls
// emit(row, shift, sums) for each window in row order.
template <std::size_t K, std::size_t W, class ShiftAt, class Load, class Emit>
void walk_sums(const ShiftAt& shift_at, const Load& load, std::size_t p, std::size_t from, std::size_t to,
               std::size_t phase, SumsScratch<K, W>& sc, Emit&& emit) {
  if (from >= to) return;
  using Shift = decltype(shift_at(std::size_t{0}));
  const std::size_t stride = p + 1;
  constexpr std::size_t L = K + W;
  double* suf = sc.buf.data();
  double* nxt = suf + L * stride;
  std::size_t bs = from - phase;
  std::size_t j = phase;
  Shift k = shift_at(bs);
  std::array<double, K> a{};
  std::array<double, W> t{};
  // The block before: its positions j+1..p-1 are in the first window.
  sums_detail::store<K, W>(suf, stride, p, a, t);
  for (std::size_t m = p - 1; m > j; --m) {
    sums_detail::add<K, W>(load(bs - p + m, k), m, a, t);
    sums_detail::store<K, W>(suf, stride, m, a, t);
  }
  a = {};
  t = {};
  // This block's rows before `from`.
  for (std::size_t r = bs; r < from; ++r) sums_detail::add<K, W>(load(r, k), r - bs, a, t);
  for (;;) {
    const std::size_t end = std::min(bs + p, to);
    const bool next = bs + p < to;
    for (std::size_t q = j; bs + q < end; ++q) {
      sums_detail::add<K, W>(load(bs + q, k), q, a, t);
      emit(bs + q, k, sums_detail::combine<K, W>(p, q, a, t, suf, stride, q + 1));
    }
    if (!next) break;
    // This block's suffix sums about the next block's shift.
    const Shift kn = shift_at(bs + p);
    std::array<double, K> c{};
    std::array<double, W> e{};
    sums_detail::store<K, W>(nxt, stride, p, c, e);
    for (std::size_t m = p - 1; m > 0; --m) {
      sums_detail::add<K, W>(load(bs + m, kn), m, c, e);
      sums_detail::store<K, W>(nxt, stride, m, c, e);
    }
    std::swap(suf, nxt);
    bs += p;
    j = 0;
    a = {};
    t = {};
    k = kn;
  }
}

// The sums of the one window ending at row i, whose position in its block
// is `phase`, formed exactly as walk_sums forms them (rows i - p + 1 .. i
// are read): for a continuation that steps one row at a time.
template <std::size_t K, std::size_t W, class ShiftAt, class Load>
Sums<K, W> sums_at(const ShiftAt& shift_at, const Load& load, std::size_t p, std::size_t i, std::size_t phase) {
  using Shift = decltype(shift_at(std::size_t{0}));
  const std::size_t bs = i - phase;
  const Shift k = shift_at(bs);
  std::array<double, K> a{};
  std::array<double, W> t{};
  // The suffix sums of the block before at phase + 1: column 1 of a table
  // of two columns per sum.
  std::array<double, 2 * (K + W)> suf{};
  for (std::size_t m = p - 1; m > phase; --m) sums_detail::add<K, W>(load(bs - p + m, k), m, a, t);
  sums_detail::store<K, W>(suf.data(), 2, 1, a, t);
  a = {};
  t = {};
  for (std::size_t r = bs; r <= i; ++r) sums_detail::add<K, W>(load(r, k), r - bs, a, t);
  return sums_detail::combine<K, W>(p, phase, a, t, suf.data(), 2, 1);
}

// ---- Plain sums, one row at a time ---------------------------------------
//
// The plain sums of K channels over windows of p rows, the rows fed one at
// a time: blocks of p rows from the first row fed. Each push returns the
// sums of the window ending at the row pushed, by the additions of
// walk_sums<K, 0> with a shift of 0 and its origin at the first row fed, in
// the same order, so that the two give the same bits. Until p rows have
// been fed the window holds only the rows fed so far. For a kernel that
// steps several windows side by side, or reads the sums inside a loop of
// its own over the rows. The rows and the suffix sums live in a scratch of
// the walk's, which it zeroes and which must outlive it; the rest is a few
// scalars, which a local RowSums keeps in registers.
template <std::size_t K>
class RowSums {
 public:
  RowSums(std::size_t p, SumsScratch<K, 0>& sc) : p_(p), q_(0), rows_(sc.buf.data()), suf_(sc.buf.data() + K * p) {
    std::fill(sc.buf.begin(), sc.buf.end(), 0.0);
  }

  PELMO_ROW_INLINE std::array<double, K> push(const std::array<double, K>& v) {
    // Row by row, the channels of a row side by side (two channels in one
    // register: the same additions, lane by lane).
    if constexpr (K == 2) {
      return push_pair(v);
    } else {
      return push_each(v);
    }
  }

  // Goes on at position q (< p) of a block as though every row before had
  // been pushed, from the rows the windows ahead still hold: before(m), the
  // channels of position m of the block before (read for q < m < p; zero in
  // a first block, which has none), and own(m), those of position m < q of
  // this block. The sums then come out with the bits of an unbroken run.
  template <class Before, class Own>
  void restart(std::size_t q, Before&& before, Own&& own) {
    for (std::size_t m = 0; m < p_; ++m) {
      const std::array<double, K> v = m > q ? before(m) : std::array<double, K>{};
      for (std::size_t c = 0; c < K; ++c) rows_[m * K + c] = v[c];
    }
    // The next push closes that block: its suffix sums are formed as a walk
    // forms them (those at positions up to q are never read again).
    q_ = p_;
    for (std::size_t m = 0; m < q; ++m) push(own(m));
  }

 private:
  PELMO_ROW_INLINE std::array<double, K> push_each(const std::array<double, K>& v) {
    if (q_ == p_) {
      // A new block: the suffix sums of the one just filled.
      std::array<double, K> e{};
      for (std::size_t m = p_ - 1; m > 0; --m) {
#pragma GCC unroll 8
        for (std::size_t c = 0; c < K; ++c) {
          e[c] = e[c] + rows_[m * K + c];
          suf_[m * K + c] = e[c];
        }
      }
      a_ = {};
      q_ = 0;
    }
    std::array<double, K> out;
#pragma GCC unroll 8
    for (std::size_t c = 0; c < K; ++c) {
      rows_[q_ * K + c] = v[c];
      a_[c] = a_[c] + v[c];
      out[c] = a_[c] + suf_[(q_ + 1) * K + c];
    }
    ++q_;
    return out;
  }

  using Pair = double __attribute__((vector_size(16)));
  static Pair load_pair(const double* x) {
    Pair r;
    std::memcpy(&r, x, sizeof r);
    return r;
  }
  static void store_pair(double* x, Pair v) { std::memcpy(x, &v, sizeof v); }

  PELMO_ROW_INLINE std::array<double, 2> push_pair(const std::array<double, 2>& v) {
    if (q_ == p_) {
      Pair e = {0.0, 0.0};
      for (std::size_t m = p_ - 1; m > 0; --m) {
        e = e + load_pair(rows_ + 2 * m);
        store_pair(suf_ + 2 * m, e);
      }
      pair_ = Pair{0.0, 0.0};
      q_ = 0;
    }
    const Pair x = {v[0], v[1]};
    store_pair(rows_ + 2 * q_, x);
    pair_ = pair_ + x;
    const Pair out = pair_ + load_pair(suf_ + 2 * (q_ + 1));
    ++q_;
    return {out[0], out[1]};
  }

  std::size_t p_;
  std::size_t q_;              // rows of the current block fed so far
  std::array<double, K> a_{};  // their sums
  Pair pair_ = {0.0, 0.0};     // the same, two channels
  double* rows_;               // their values
  double* suf_;                // suffix sums of the block before, [p] = 0
};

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

// The values of one window from its sums, the one definition of each (the
// runs below and every one-row continuation use these).

// The population variance (s2 - s1 s1 / p) / p, never below 0 (NaN stays).
// (A value below 0 is cleared on its bits: a pick the compiler may turn
// into a branch keeps a run of rows from going in lanes.)
PELMO_ROW_INLINE double variance_of(double s1, double s2, double pf) {
  const double v = (s2 - (s1 * s1) / pf) / pf;
  const std::uint64_t drop = std::uint64_t{0} - static_cast<std::uint64_t>(v < 0.0);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & ~drop);
}
// The mean: the shift plus the mean deviation from it.
PELMO_ROW_INLINE double mean_of(double shift, double s1, double pf) { return shift + s1 / pf; }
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

// ---- Windows formed again --------------------------------------------------
//
// The sums about the block's shift do not hold the spread of two kinds of
// window (of finite values):
// - its squares leave the normal doubles: for values whose spread is beyond
//   about 1e150 the sum of the squared deviations, or the square of their
//   sum, passes the largest double, and below about 1e-150 the squares lose
//   their digits, though the variance itself may be a normal number;
// - the shift lies far from the rest of the window (a bad tick on a block's
//   first row, a jump just after it): the variance is then the difference
//   of two sums that agree in their leading digits, which it loses (up to
//   log2(p) bits).
// The first are formed again about the same value from their deviations
// scaled by 2^-e, e the exponent of the largest, by the additions the walk
// makes: the scaling is exact, so such a window reads what its sums would
// give had they stayed normal numbers, scaled back (inf where the variance
// itself passes the largest double), and prices scaled by a power of two
// read the same bits times that power wherever they stay normal numbers.
// The second take their sums about another value that the window holds:
// the value two rows before its block (held by every window of the block
// but its last two), the block's value two rows before its end (held by
// those two) or, where the first fails too, the block's third value (held
// by every window but its first two). The batch forms the first two once
// for the block's windows that need them (O(p) a block, as the block's own
// sums): beside the block's own where its first window leans and the block
// before, leaning too, left its suffix sums about them (a tick on every
// block's first row: the two sets of sums then go two lanes wide, and each
// window's pick is made where they are formed), else by a walk of their own
// after the block's; the one-row step forms them for its window. Only a
// window about all of whose values the sums lean (two bad ticks on the
// first rows of a block, a jump between them) is formed again about its
// value nearest its mean (O(p) a window). A window of zeros, whose squares
// look like those of values too small to square, reads the bits its re-form
// gives it without one (zero_candidate). The lean test compares sums that
// a power of two scales alike, so it decides alike at any scale; and which
// sums a window takes is decided from the window's own values by sums that
// the batch and every continuation form alike, so all read the same bits.

// Whether a window whose sums about its shift k are s1 and s2 is formed
// again: its values are finite (s1 is), and its squares do not hold its
// spread or the shift lies far from its other values.
PELMO_ROW_INLINE bool form_again(double s1, double s2, double k, const SpreadBounds& b) {
  return (!square_sums_hold(s2, k, b.most) | (s1 * s1 > s2 * b.lean)) & (s1 - s1 == 0.0);
}

// A window's sums about a value c of it: of its deviations from c (s1) and
// of their squares (s2), the deviations scaled by 2^-e.
struct Centred {
  double centre, s1, s2;
  int e;
};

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

// x - c scaled by 2^-e (exact wherever it stays a normal number).
PELMO_ROW_INLINE double deviation_from(double x, double c, int e) {
  return e == 0 ? x - c : core::rescale::scaled(x - c, e);
}

// The sums about c of the window ending at row i, at block position j, its
// deviations scaled by 2^-e, formed as the walk forms a window's sums: the
// block before's positions p-1 down to j+1, its own block's 0 up to j, the
// two added.
template <class Load>
Centred sums_about(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c, int e) {
  const std::size_t bs = i - j;
  double a = 0.0, b = 0.0;
  for (std::size_t m = p - 1; m > j; --m) {
    const double d = deviation_from(load(bs - p + m), c, e);
    a = a + d;
    b = b + d * d;
  }
  double s = 0.0, q = 0.0;
  for (std::size_t r = bs; r <= i; ++r) {
    const double d = deviation_from(load(r), c, e);
    s = s + d;
    q = q + d * d;
  }
  return {c, s + a, q + b, e};
}

// A window's sums about c (s1, s2, formed as the walk forms them), formed
// again from its deviations scaled where their squares leave the normal
// doubles (about the same value, by the same additions).
template <class Load>
Centred held_sums(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c, double s1, double s2,
                  const SpreadBounds& b) {
  if (square_sums_hold(s2, c, b.most)) return {c, s1, s2, 0};
  const std::size_t lo = i + 1 - p;
  const auto at = [&](std::size_t q) { return load(lo + q); };
  return sums_about(load, p, i, j, c, core::rescale::exponent_of(core::rescale::largest_deviation(p, at, c)).value_or(0));
}

// Whether sums about a value hold the window's spread: that value lies
// within about 4 deviations of the mean (at most 4 bits are lost).
PELMO_ROW_INLINE bool leans(double s1, double s2, const SpreadBounds& b) { return s1 * s1 > s2 * b.lean; }

// The window ending at row i formed again about its value nearest `mean`
// (the first of equals), from its deviations scaled by 2^-e, e the exponent
// of the largest. Some value lies within a deviation of the mean, so at
// most 1 bit is lost to cancellation; and where one value lies far from the
// rest, the others' deviations from it are small beside its own, so their
// squares add without rounding away its digits.
template <class Load>
Centred centred_again(const Load& load, std::size_t p, std::size_t i, double mean) {
  const std::size_t lo = i + 1 - p;
  const auto at = [&](std::size_t q) { return load(lo + q); };
  double c = at(0);
  for (std::size_t q = 1; q < p; ++q)
    if (std::fabs(at(q) - mean) < std::fabs(c - mean)) c = at(q);
  const int e = core::rescale::exponent_of(core::rescale::largest_deviation(p, at, c)).value_or(0);
  double a = 0.0, b = 0.0;
  for (std::size_t q = 0; q < p; ++q) {
    const double d = core::rescale::scaled(at(q) - c, e);
    a = a + d;
    b = b + d * d;
  }
  return {c, a, b, e};
}

// The sums about c, the `which` other value of the block starting at bs,
// of its windows at positions [lo, hi] (each holding it), formed as
// other_at forms each, in one pass over the rows for them all: the pair of
// position j to o1[j - lo], o2[j - lo] (suf1, suf2: p + 1 each; not read
// for 1).
template <class Load>
void others_of(const Load& load, std::size_t p, std::size_t bs, std::size_t lo, std::size_t hi, int which, double c,
               double* suf1, double* suf2, double* o1, double* o2) {
  if (lo > hi) return;
  if (which == 1) {
    double f = 0.0, g = 0.0;
    for (std::size_t m = p - 1; m-- > 0;) {
      const double d = load(bs + m) - c;
      f = f + d;
      g = g + d * d;
    }
    for (std::size_t j = lo; j <= hi; ++j) {
      const double v = load(j + 2 == p ? bs - 1 : bs + p - 1) - c;
      o1[j - lo] = f + v;
      o2[j - lo] = g + v * v;
    }
    return;
  }
  // The block before's suffix sums from position lo + 1 on.
  double f = 0.0, g = 0.0;
  if (which == 0) {
    const double v = load(bs - 1) - c, v2 = v * v;
    for (std::size_t m = p - 2; m > lo; --m) {
      const double d = load(bs - p + m) - c;
      f = f + d;
      g = g + d * d;
      suf1[m] = f + v;
      suf2[m] = g + v2;
    }
  } else {
    suf1[p] = 0.0;
    suf2[p] = 0.0;
    for (std::size_t m = p - 1; m > lo; --m) {
      const double d = load(bs - p + m) - c;
      f = f + d;
      g = g + d * d;
      suf1[m] = f;
      suf2[m] = g;
    }
  }
  double s = 0.0, q = 0.0;
  for (std::size_t t = 0; t <= hi; ++t) {
    const double d = load(bs + t) - c;
    s = s + d;
    q = q + d * d;
    if (t >= lo) o1[t - lo] = s + suf1[t + 1], o2[t - lo] = q + suf2[t + 1];
  }
}

// The sums about c, the window's `which` other value, of the window ending
// at row i at block position j (where it holds that value), in the order
// the walk forms them beside its own:
// - 0 (c two rows before the block, windows j < p - 2): the block before's
//   positions p-2 down to j+1, its position p-1 added after them (its
//   suffix sums, formed once for the block's windows), then the block's
//   positions 0 up to j, the two added;
// - 1 (c at position p-2, windows j >= p - 2): the block's positions p-2
//   down to 0, then the row before the block (j = p-2) or the block's last
//   (j = p-1);
// - 2: as sums_about forms them.
template <class Load>
std::pair<double, double> other_at(const Load& load, std::size_t p, std::size_t i, std::size_t j, int which,
                                   double c) {
  const std::size_t bs = i - j;
  if (which == 0) {
    double f = 0.0, g = 0.0;
    for (std::size_t m = p - 2; m > j; --m) {
      const double d = load(bs - p + m) - c;
      f = f + d;
      g = g + d * d;
    }
    const double v = load(bs - 1) - c;
    const double a1 = f + v, a2 = g + v * v;
    double s = 0.0, q = 0.0;
    for (std::size_t r = bs; r <= i; ++r) {
      const double d = load(r) - c;
      s = s + d;
      q = q + d * d;
    }
    return {s + a1, q + a2};
  }
  if (which == 1) {
    std::pair<double, double> o;
    others_of(load, p, bs, j, j, 1, c, nullptr, nullptr, &o.first, &o.second);
    return o;
  }
  const Centred w = sums_about(load, p, i, j, c, 0);
  return {w.s1, w.s2};
}

// The sums that hold the spread of the window ending at row i, at block
// position j, whose sums about its block's shift k are s1 and s2: those
// (scaled where their squares leave the normal doubles), else its sums
// about the other values it holds, in turn (other(which, c) gives the pair
// about c, formed as other_at forms them), else the window formed again
// about its value nearest its mean. A missing or infinite value shows in
// the sums as they are.
template <class Load, class Other>
Centred settle(const Load& load, std::size_t p, std::size_t i, std::size_t j, double k, double s1, double s2,
               const SpreadBounds& b, Other&& other) {
  if (!(s1 - s1 == 0.0)) return {k, s1, s2, 0};
  const Centred w = held_sums(load, p, i, j, k, s1, s2, b);
  if (!leans(w.s1, w.s2, b)) return w;
  for (int which = 0; which < kOthers; ++which) {
    if (!other_held(which, j, p)) continue;
    const double c = load(other_row(which, i - j, p));
    const auto [a1, a2] = other(which, c);
    const Centred v = held_sums(load, p, i, j, c, a1, a2, b);
    if (!leans(v.s1, v.s2, b)) return v;
  }
  return centred_again(load, p, i, w.centre + core::rescale::scaled_back(w.s1 / b.pf, w.e));
}

// A window whose values are all 0 (or -0): its block's shift k is one of
// them and its sums about k are +0, which its squares cannot tell from the
// sums of deviations whose squares underflow (values near 1e-170), so
// form_again marks it. Its re-form (held_sums, at scale 0 as its largest
// deviation is 0) forms the same sums about the same value and finds them
// not leaning: they hold. Where the window is known to hold only zeros it
// is finished from them at once (the same bits), without the passes over
// its rows (a column of zeros: a volume, a spread that does not move).
// zero_candidate: sums such a window has; its rows then decide.
PELMO_ROW_INLINE bool zero_candidate(double k, double s1, double s2) { return k == 0.0 && s1 == 0.0 && s2 == 0.0; }

// The sums window_at<true> forms for the window ending at row i (at block
// position j < p - 2), those other_at forms about its first other value c,
// and whether its values are all 0 (ZeroRows), in one pass over its rows
// (the same additions, side by side: a live bar's window costs one pass
// whichever it takes).
struct WindowAndOther {
  WindowSums w;
  std::pair<double, double> other;
  bool zeros;
};
template <class Load>
WindowAndOther window_and_other(const Load& load, std::size_t p, std::size_t i, std::size_t j, double c) {
  const std::size_t bs = i - j;
  const double k = shift_of(load(bs));
  double a = 0.0, b = 0.0, f = 0.0, g = 0.0;
  bool other = false;  // a value that is not 0 (a missing one too)
  {
    const double x = load(bs - 1), d = x - k;
    a = a + d;
    b = b + d * d;
    other |= x != 0.0;
  }
  for (std::size_t m = p - 2; m > j; --m) {
    const double x = load(bs - p + m), d = x - k, h = x - c;
    a = a + d;
    b = b + d * d;
    f = f + h;
    g = g + h * h;
    other |= x != 0.0;
  }
  const double v = load(bs - 1) - c;
  f = f + v;
  g = g + v * v;
  double s = 0.0, q = 0.0, u = 0.0, w = 0.0;
  for (std::size_t r = bs; r <= i; ++r) {
    const double x = load(r), d = x - k, h = x - c;
    s = s + d;
    q = q + d * d;
    u = u + h;
    w = w + h * h;
    other |= x != 0.0;
  }
  return {WindowSums{k, s + a, q + b}, {u + f, w + g}, !other};
}

// The window ending at row i (at block position `phase`): from the sums
// window_at forms, or from the sums that hold its spread.
template <class Load>
Spread spread_at(const Load& load, std::size_t p, std::size_t i, std::size_t phase) {
  const SpreadBounds b(p);
  const bool first = other_held(0, phase, p);
  WindowAndOther at{};
  if (first)
    at = window_and_other(load, p, i, phase, load(other_row(0, i - phase, p)));
  else
    at.w = window_at<true>(load, p, i, phase);
  const WindowSums& w = at.w;
  if (!form_again(w.s1, w.s2, w.shift, b) ||
      (zero_candidate(w.shift, w.s1, w.s2) && (first ? at.zeros : ZeroRows(p).all_zero(load, i))))
    return {mean_of(w.shift, w.s1, b.pf), variance_of(w.s1, w.s2, b.pf), 0};
  return spread_of(settle(load, p, i, phase, w.shift, w.s1, w.s2, b,
                          [&](int which, double c) {
                            return first && which == 0 ? at.other : other_at(load, p, i, phase, which, c);
                          }),
                   b.pf);
}

// Finishing a walk's spread runs, several lanes wide where the processor
// allows (division and square root round alike in every width): each row's
// value from its sums as spread_at takes it where they hold; each returns
// whether a window of the run may be one to form again.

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

// The windows [0, n) of a run from its first that needs other sums: their
// sums about the shift k (s1, s2) and about their other value (o1, o2: c0,
// or c1 from the window at index `first1` on).
struct Others {
  const double *s1, *s2, *o1, *o2;
  std::size_t n, first1;
  double k, c0, c1;
  bool squares;  // see finish_centred
};
// Takes for each window the sums it settles on where they are one of the
// two (m1, m2 about ctr; pick_other): the other sums where those about the
// shift lean and hold their squares and the others hold the spread, else
// the shift's; hard[i] = 1 where the window needs the shift's sums formed
// again or other sums yet (settle). Returns whether one does.
bool merge_others(const Others& w, const SpreadBounds& b, double* m1, double* m2, double* ctr, double* hard);

// The sums of the windows at positions [lo, hi] of the block starting at
// bs about the first other value each holds (0 or 1; others_of): the pair
// of position j to o1[j], o2[j] (NaN where the window holds neither).
template <class Load>
void block_others(const Load& load, std::size_t p, std::size_t bs, std::size_t lo, std::size_t hi, double* suf1,
                  double* suf2, double* o1, double* o2) {
  const std::size_t end0 = p >= 3 ? std::min(hi + 1, p - 2) : lo;     // [lo, end0) about c0
  const std::size_t from1 = p >= 3 ? std::max(lo, p - 2) : hi + 1;    // [from1, hi] about c1
  if (lo < end0)
    others_of(load, p, bs, lo, end0 - 1, 0, load(other_row(0, bs, p)), suf1, suf2, o1 + lo, o2 + lo);
  if (from1 <= hi)
    others_of(load, p, bs, from1, hi, 1, load(other_row(1, bs, p)), suf1, suf2, o1 + from1, o2 + from1);
  for (std::size_t j = std::max(lo, end0); j < from1 && j <= hi; ++j)
    o1[j] = o2[j] = std::numeric_limits<double>::quiet_NaN();
}

// Finishes a run: finish(run) writes the rows of a run (one of the above)
// and says whether a window of it may need other sums (a settled run is
// finished as it is). Where one does, the windows from it on are finished
// again from the sums that hold each one's spread: those about its other
// value (block_others) where the sums about the shift lean and those do
// not (the rows of a tick on the block's first row, in lanes), and each
// other window that needs them settled and handed to again(t, w) for the
// run's t-th row (a window of zeros: see zero_candidate). Without
// `squares` the values are known to keep their squares within the normal
// doubles (log returns, say), and only the lean is tested.
template <class Load, class Finish, class Again>
void finish_centred(const Load& load, std::size_t p, const SpreadRun& run, const SpreadBounds& b, Scratch& sc,
                    Finish&& finish, Again&& again, bool squares = true) {
  if (run.settled) {
    finish(run);
    return;
  }
  if (!finish(run)) return;
  const double k = run.shift;
  const auto needs = [&](double s1, double s2) {
    return squares ? form_again(s1, s2, k, b) : leans(s1, s2, b) && s1 - s1 == 0.0;
  };
  // Windows of zeros hold their sums (zero_candidate): finish has taken
  // them, and a stretch of them is passed over as one (the rows looked at
  // kept from block to block).
  ZeroRows& zeros = sc.zeros;
  const auto zero = [&](std::size_t t) {
    return zero_candidate(k, run.s1[t], run.s2[t]) && zeros.all_zero(load, run.row + t);
  };
  std::size_t t0 = 0;
  while (t0 < run.count) {
    if (!needs(run.s1[t0], run.s2[t0])) {
      ++t0;
    } else if (zero(t0)) {
      t0 = zeros.zeros_until(load, run.row + run.count) - run.row;
    } else {
      break;
    }
  }
  if (t0 == run.count) return;
  const std::size_t bs = run.row - run.phase, lo = run.phase + t0, hi = run.phase + run.count - 1;
  const std::size_t n = run.count - t0, w = p + 1;
  double* room = sc.others(p);
  // (A block's windows: n <= p.)
  double *o1 = room, *o2 = room + w, *suf1 = room + 2 * w, *suf2 = room + 3 * w;
  double *m1 = room + 4 * w, *m2 = room + 5 * w, *ctr = room + 6 * w, *hard = room + 7 * w;
  const int one = other_held(0, lo, p) ? 0 : other_held(1, lo, p) ? 1 : kOthers;
  if (n == 1 && one != kOthers) {
    // One window (a live bar's): its sums about its other value straight,
    // by the same additions.
    std::tie(o1[lo], o2[lo]) = other_at(load, p, run.row + t0, lo, one, load(other_row(one, bs, p)));
  } else {
    block_others(load, p, bs, lo, hi, suf1, suf2, o1, o2);
  }
  // The first window about the block's value at p - 2.
  const std::size_t from1 = p >= 3 ? std::max(lo, p - 2) : hi + 1;
  const double c0 = other_held(0, lo, p) ? load(other_row(0, bs, p)) : 0.0;
  const double c1 = from1 <= hi ? load(other_row(1, bs, p)) : 0.0;
  const bool any = merge_others({run.s1 + t0, run.s2 + t0, o1 + lo, o2 + lo, n, std::min(from1, hi + 1) - lo, k, c0,
                                 c1, squares},
                                b, m1, m2, ctr, hard);
  finish(SpreadRun{run.row + t0, n, lo, k, m1, m2, ctr});
  if (!any) return;
  // The rest, one by one: the sums about each other value formed once for
  // the windows from the first that needs them.
  double* room2 = sc.others(p) + 8 * w;
  std::size_t from[kOthers] = {p, p, p};
  for (std::size_t u = 0; u < n; ++u) {
    if (hard[u] == 0.0) continue;
    const std::size_t t = t0 + u, j = lo + u;
    if (zero(t)) {
      again(t, Centred{k, run.s1[t], run.s2[t], 0});
      continue;
    }
    again(t, settle(load, p, run.row + t, j, k, run.s1[t], run.s2[t], b, [&](int which, double c) {
      double* p1 = room2 + which * 4 * w;
      double* p2 = p1 + w;
      if (from[which] == p) {
        from[which] = j;
        others_of(load, p, bs, j, which == 0 ? std::min(hi, p - 3) : hi, which, c, p2 + w, p2 + 2 * w, p1, p2);
      }
      return std::pair<double, double>{p1[j - from[which]], p2[j - from[which]]};
    }));
  }
}
template <class Load, class Finish, class Again>
void finish_spreads(const Load& load, std::size_t p, const SpreadRun& run, const SpreadBounds& b, Scratch& sc,
                    Finish&& finish, Again&& again) {
  finish_centred(load, p, run, b, sc, finish,
                 [&](std::size_t t, const Centred& w) { again(t, spread_of(w, b.pf)); });
}

}  // namespace pelmo::compute::blocks
