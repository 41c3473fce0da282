#pragma once
// Sums over sliding windows of p rows that carry nothing from row to row.
//
// A sum carried along the rows (the entering value added, the leaving one
// subtracted) keeps the rounding of every value that ever passed through it:
// once a large value has left, the sum is off by about that value's last
// digit for good. Here the rows are cut into blocks of p rows; the window
// ending at position j of a block is positions j+1..p-1 of the block before
// (a suffix sum) and positions 0..j of its own block (a prefix sum). Both
// partial sums hold only rows of that window, so a window's sum is the sum
// of its own p values, whatever came before: its error is that of adding p
// numbers, over series of any length, and a missing or infinite value
// reaches exactly the windows that hold it.
//
// The order of additions, which every road to a window's sum keeps: the
// block before's positions p-1 down to j+1 (the suffix chain), the block's
// own positions 0 up to j (the prefix chain), then prefix + suffix.
//
// A continuation needs the position of its first row within its block (the
// phase) and the p - 1 rows before that row: it forms the same partial sums
// in the same order, so it gives the batch's bits. The batch's state is the
// phase of the row after its last one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/numeric.h"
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

// The walk hands its sums over in runs of at least this many rows, so the
// caller finishes them while they are in cache; short runs let the
// processor finish one run (a division, say) while it walks the next.
inline constexpr std::size_t kRun = 32;

// The suffix sums of the block before (`before`, [p] = 0) and of the
// current block (`next`, for the block after), swapped as blocks pass.
struct PlainScratch {
  core::RowVec<double> buf;
  double* before;
  double* next;
  explicit PlainScratch(std::size_t p) : buf(2 * (p + 1)), before(buf.data()), next(buf.data() + p + 1) {}
};

// Walks the windows ending at rows [from, to): the block of `from` starts at
// from - phase (phase < p). With `first`, that block has no block before it
// (its rows get the sums of the block's rows up to them: partial windows);
// otherwise rows from - p + 1 on are read. `load(r)` is the value of row r.
// The sum of the window ending at row r goes to s1[r - from]; done(row,
// count, run) is called for runs of them (see kRun) in row order.
template <class Load, class Done>
void walk_plain(const Load& load, std::size_t p, std::size_t from, std::size_t to, std::size_t phase, bool first,
                double* s1, PlainScratch& sc, Done&& done) {
  if (from >= to) return;
  double* suf = sc.before;
  double* nxt = sc.next;
  std::size_t bs = from - phase;
  std::size_t j = phase;
  // The block before: its positions j+1..p-1 are in the first window.
  suf[p] = 0.0;
  double a = 0.0;
  for (std::size_t m = p - 1; m > j; --m) {
    if (!first) a = a + load(bs - p + m);
    suf[m] = a;
  }
  // This block's rows before `from`.
  a = 0.0;
  for (std::size_t r = bs; r < from; ++r) a = a + load(r);
  std::size_t held = from;  // the first row not yet handed to done
  for (;;) {
    const std::size_t end = std::min(bs + p, to);
    const bool next = bs + p < to;  // a block follows: its windows need this block's suffix sums
    double* o = s1 + (bs + j - from);
    if (next && j == 0) {
      // A whole block: its prefix forwards and its suffix backwards, two
      // chains side by side.
      double c = 0.0;
      for (std::size_t t = 0; t < p; ++t) {
        a = a + load(bs + t);
        o[t] = a + suf[t + 1];
        c = c + load(bs + p - 1 - t);
        nxt[p - 1 - t] = c;
      }
    } else {
      for (std::size_t t = j; bs + t < end; ++t) {
        a = a + load(bs + t);
        o[t - j] = a + suf[t + 1];
      }
      if (next) {
        double c = 0.0;
        for (std::size_t m = p - 1; m > 0; --m) {
          c = c + load(bs + m);
          nxt[m] = c;
        }
      }
    }
    if (end - held >= kRun || !next) {
      done(held, end - held, s1 + (held - from));
      held = end;
    }
    if (!next) break;
    std::swap(suf, nxt);
    suf[p] = 0.0;
    bs += p;
    j = 0;
    a = 0.0;
  }
}

// The sum of the one window ending at row i, whose position in its block is
// `phase`, formed exactly as walk_plain forms it (rows i - p + 1 .. i are
// read): for a continuation that steps one row at a time.
template <class Load>
double window_sum(const Load& load, std::size_t p, std::size_t i, std::size_t phase) {
  const std::size_t bs = i - phase;
  double suffix = 0.0;
  for (std::size_t m = p - 1; m > phase; --m) suffix = suffix + load(bs - p + m);
  double prefix = 0.0;
  for (std::size_t r = bs; r <= i; ++r) prefix = prefix + load(r);
  return prefix + suffix;
}

}  // namespace pelmo::compute::blocks
