#pragma once
// Several sums of the same windows at once, plain and weighted by position:
// by walks of blocks (walk_sums), for one window (sums_at), and one row at
// a time (RowSums). The blocks and the order of additions are plain.h's.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "compute/blocks/plain.h"
#include "core/rowvec.h"

namespace pelmo::compute::blocks {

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

}  // namespace pelmo::compute::blocks
