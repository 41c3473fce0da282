#pragma once
// The carried extreme of a trailing window with its position (not a public
// interface): the extreme and its row are carried from row to row and the
// window is scanned afresh only when that row leaves it, or at the first
// window. A fresh scan starts with the window's oldest value and keeps the
// earliest (Latest = false) or the latest (Latest = true) of equal extremes;
// a carried step takes the newest value when it reaches the kept one (the
// latest tie). Missing values never win, except that a missing value at the
// oldest row of a fresh scan stays the extreme until it leaves the window.
//
// On a steadily moving series the extreme leaves the window every row. The
// fresh scans are then answered by WindowExtreme in amortised constant time,
// so the whole pass is linear whatever the period.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/rowvec.h"

namespace pelmo::compute::indicators::detail {

template <bool Max>
inline bool improves(double kept, double x) {  // x strictly beyond the kept value
  if constexpr (Max) return kept < x;
  else return kept > x;
}

template <bool Max>
inline bool reaches(double kept, double x) {  // x at or beyond the kept value
  if constexpr (Max) return kept <= x;
  else return kept >= x;
}

// The earliest (or latest) extreme of a window of `period` rows, ignoring
// missing values, in amortised constant time. Rows are cut into blocks of
// `period` rows; a window spans the tail of one block and the head of the
// next, so its extreme is the better of the block tail's (kept per row,
// computed backwards once per block) and the block head's (a running extreme,
// extended forwards). Both are computed only for blocks where a rescan
// happens, and windows only move forwards, so every row is looked at a
// bounded number of times whatever the period.
template <bool Max, bool Latest>
class WindowExtreme {
 public:
  WindowExtreme(std::span<const double> x, std::size_t period) : x_(x), p_(period) {}

  // Rows s..i with i = s + period - 1, at least one present (x[s] is).
  // Calls come with non-decreasing i. Returns the row of the extreme.
  std::size_t find(std::size_t s, std::size_t i) {
    if (head_first_ == kNone || i >= head_first_ + p_) {
      head_first_ = i - i % p_;  // blocks start at multiples of the period
      head_next_ = head_first_;
      head_best_ = kNone;
      head_value_ = kNaN;
    }
    // The kept value is NaN while nothing is kept, so one comparison takes
    // any present value first and then the values that win the tie rule.
    for (; head_next_ <= i; ++head_next_) {
      const double v = x_[head_next_];
      const bool take = Latest ? !improves<Max>(v, head_value_) : !reaches<Max>(v, head_value_);
      if (!std::isnan(v) && take) {
        head_best_ = head_next_;
        head_value_ = v;
      }
    }
    if (s >= head_first_) return head_best_;  // s starts the block: the head is the window
    const std::size_t tail_first = head_first_ - p_;
    if (tail_first != tail_first_) fill_tail(tail_first);
    const std::size_t a = tail_[s - tail_first];
    if (head_best_ == kNone || a == kNone) return a == kNone ? head_best_ : a;
    const bool head_wins = Latest ? reaches<Max>(x_[a], head_value_) : improves<Max>(x_[a], head_value_);
    return head_wins ? head_best_ : a;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  void fill_tail(std::size_t first) {
    if (tail_.empty()) tail_.resize(p_);  // sized on first use only
    tail_first_ = first;
    std::size_t best = kNone;
    double best_value = kNaN;  // NaN while nothing is kept
    for (std::size_t j = first + p_; j-- > first;) {
      const double v = x_[j];
      // Walking backwards, an equal value is earlier: it wins only when the
      // earliest is wanted.
      const bool take = Latest ? !reaches<Max>(v, best_value) : !improves<Max>(v, best_value);
      if (!std::isnan(v) && take) {
        best = j;
        best_value = v;
      }
      tail_[j - first] = best;
    }
  }

  std::span<const double> x_;
  std::size_t p_;
  std::vector<std::size_t> tail_;
  std::size_t tail_first_ = kNone, head_first_ = kNone, head_next_ = 0, head_best_ = kNone;
  double head_value_ = kNaN;
};

struct Kept {
  std::size_t pos;
  double value;
};

// The carried extreme over consecutive windows of `period` rows ending at
// rows period-1, period, ... (1 <= period <= x.size()).
template <bool Max, bool Latest>
class CarriedExtreme {
 public:
  CarriedExtreme(std::span<const double> x, std::size_t period) : x_(x), p_(period), window_(x, period) {}

  // Goes on from the extreme kept after the row before the next call's:
  // with `fresh` the next call scans its window afresh, as at the first
  // window or once the kept extreme has left it.
  void resume(Kept k, bool fresh) {
    k_ = k;
    fresh_ = fresh;
  }
  const Kept& kept() const { return k_; }

  // The extreme of the window ending at row i; calls with consecutive i.
  Kept next(std::size_t i) {
    const std::size_t s = i + 1 - p_;
    if (fresh_ || k_.pos < s) {
      fresh_ = false;
      k_.pos = std::isnan(x_[s]) ? s : window_.find(s, i);
      k_.value = x_[k_.pos];
    } else {
      // Selects rather than branches: on real prices whether the new row
      // takes over is close to a coin toss.
      const double v = x_[i];
      const bool take = reaches<Max>(k_.value, v);
      k_.pos = take ? i : k_.pos;
      k_.value = take ? v : k_.value;
    }
    return k_;
  }

 private:
  std::span<const double> x_;
  std::size_t p_;
  WindowExtreme<Max, Latest> window_;
  Kept k_{0, std::numeric_limits<double>::quiet_NaN()};
  bool fresh_ = true;
};

// What a CarriedExtreme<Max, false> over x keeps after x's last row, for x
// without missing values (period <= x.size()), from its last rows alone.
// After any row it keeps the earliest or the latest extreme of the window:
// a fresh scan takes the earliest, a step that takes the new row the
// latest, and a step that does not keeps either. Started afresh on both
// some rows before the last, the two runs bracket the batch's, which is in
// one of them there; where they end alike, so does the batch. Otherwise the
// start moves back (to the first window at most, where the batch starts
// with a fresh scan).
template <bool Max>
Kept carried_final(std::span<const double> x, std::size_t period) {
  const std::size_t len = x.size();
  for (std::size_t tail = 2 * period;; tail *= 2) {
    const std::size_t from = len - std::min(len, tail) < period - 1 ? period - 1 : len - std::min(len, tail);
    CarriedExtreme<Max, false> earliest(x, period), latest(x, period);
    earliest.next(from);
    if (from == period - 1) {
      for (std::size_t i = from + 1; i < len; ++i) earliest.next(i);
      return earliest.kept();
    }
    // The latest extreme of the window ending at `from`.
    std::size_t at = from + 1 - period;
    for (std::size_t i = at + 1; i <= from; ++i) at = reaches<Max>(x[at], x[i]) ? i : at;
    latest.resume(Kept{at, x[at]}, false);
    for (std::size_t i = from + 1; i < len; ++i) {
      earliest.next(i);
      latest.next(i);
    }
    if (earliest.kept().pos == latest.kept().pos) return earliest.kept();
  }
}

// A carried extreme in a continuation's state: the rows from the kept one
// to the row after the last (1 .. period; period and more: it leaves the
// window at that row) and its value; [0, NaN] before the first window.
struct CarriedPlace {
  double offset;
  double value;
};
inline constexpr CarriedPlace kNoWindowYet{0.0, std::numeric_limits<double>::quiet_NaN()};

// The place of the extreme kept at row `pos` with the next row `next`.
inline CarriedPlace carried_place(const Kept& k, std::size_t next) {
  return {static_cast<double>(next - k.pos), k.value};
}

// A saved place read back: false unless its offset is a whole number in
// 1 .. period (0 before the first window, with `any` false).
inline bool read_carried_place(double offset, std::size_t period, bool any) {
  if (!any) return offset == 0.0;
  std::uint64_t n = 0;
  return core::whole_u64(offset, n) && n >= 1 && n <= period;
}

// Puts a carried extreme back at the row `next` (its windows' rows read
// from row 0 of its span on, next >= period - 1): a kept extreme that leaves
// the window at `next` is scanned for afresh there, as the batch does.
template <bool Max, bool Latest>
void restore_carried(CarriedExtreme<Max, Latest>& e, const CarriedPlace& at, std::size_t next, std::size_t period,
                     bool any) {
  const auto offset = static_cast<std::size_t>(at.offset);
  if (!any || offset >= period) {
    e.resume(Kept{0, std::numeric_limits<double>::quiet_NaN()}, true);
    return;
  }
  e.resume(Kept{next - offset, at.value}, false);
}

// A missing value or a negative zero: where these occur, which of equal
// extremes a scan keeps can show in a result.
inline bool unplain(double v) {
  return v != v || std::bit_cast<std::uint64_t>(v) == std::uint64_t{0x8000000000000000};
}

// The highest high and the lowest low of every window of n rows (1 <= n <=
// length of high, low at least as long), handed to emit(i, hh, ll) for each
// row i >= n - 1 in order, valid only where high and low hold no missing
// value and no negative zero: the extremes are then the same whichever of
// equal values a scan would keep. Returns false when that turns out not to
// hold; what was emitted is then meaningless.
//
// Rows are cut into blocks of n; a window ending in a block starts in the
// block before it, so its extremes join that block's suffix extremes with the
// running prefix extremes of its own block. The prefixes and the suffixes of
// a block are computed in one loop, so the four dependency chains overlap,
// and each row costs the same whatever n is.
template <class Emit>
bool block_extremes(std::span<const double> high, std::span<const double> low, std::size_t n, Emit&& emit) {
  const std::size_t len = high.size();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Suffix extremes of the previous and the current block, high and low of
  // a row side by side.
  core::RowVec<double> bufs(4 * n);
  double* prev = bufs.data();
  double* cur = prev + 2 * n;
  bool bad = false;
  for (std::size_t bs = 0; bs < len; bs += n) {
    const std::size_t m = std::min(n, len - bs);
    const double *bh = high.data() + bs, *bl = low.data() + bs;
    double ph = -kInf, pl = kInf, sh = -kInf, sl = kInf;
    for (std::size_t j = 0; j < m; ++j) {
      const double vh = bh[j], vl = bl[j];
      bad |= unplain(vh) | unplain(vl);
      ph = vh > ph ? vh : ph;
      pl = vl < pl ? vl : pl;
      if (bs != 0 && j + 1 < n) {
        const double qh = prev[2 * j + 2], ql = prev[2 * j + 3];
        emit(bs + j, qh > ph ? qh : ph, ql < pl ? ql : pl);
      } else if (j + 1 == n) {
        emit(bs + j, ph, pl);  // the window is the block itself
      }
      const std::size_t r = m - 1 - j;
      const double uh = bh[r], ul = bl[r];
      sh = uh > sh ? uh : sh;
      sl = ul < sl ? ul : sl;
      cur[2 * r] = sh;
      cur[2 * r + 1] = sl;
    }
    std::swap(prev, cur);
  }
  return !bad;
}

}  // namespace pelmo::compute::indicators::detail
