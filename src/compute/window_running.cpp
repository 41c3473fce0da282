// Window kernels kept up to date in O(1) per row: sums and means, the
// window extremum, distinct counts, first / last present positions and
// the exponentially weighted covariance.
#include <bit>
#include <cmath>
#include <cstring>

#include "compute/window.h"
#include "compute/window_blocks.h"
#include "compute/window_internal.h"

namespace pelmo::compute::window {

using detail::gate;
using detail::kInf;
using detail::kNaN;
using detail::window_capacity;
using detail::window_start;

namespace {

// An expanding window (no row ever leaves): one running sum of the finite
// values, compensated for the rounding of every addition, so that it is the
// correctly rounded sum but for a few ulps however many rows it has taken
// in; infinities are counted beside it.
template <bool kMean>
core::RowVec<double> growing_sum(std::span<const double> v, std::uint64_t g) {
  const std::size_t n = v.size();
  core::RowVec<double> out(n);
  double s = 0.0, c = 0.0;
  std::uint64_t count = 0, pos_inf = 0, neg_inf = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    count += x == x ? 1 : 0;
    pos_inf += x == kInf ? 1 : 0;
    neg_inf += x == -kInf ? 1 : 0;
    const double a = std::isfinite(x) ? x : 0.0;
    // s + a exactly as t + the error e (Knuth's two-sum).
    const double t = s + a;
    const double z = t - s;
    c = c + ((s - (t - z)) + (a - z));
    s = t;
    double total = std::isfinite(s) ? s + c : s;  // past the largest float the sum stays infinite
    if (pos_inf != 0 || neg_inf != 0) total = pos_inf == 0 ? -kInf : neg_inf == 0 ? kInf : kNaN;
    out[i] = count < g ? kNaN : kMean ? total / static_cast<double>(count) : total;
  }
  return out;
}

// A sliding window of p rows: each window's sum from its own values (see
// window_blocks.h), missing values taken as 0 and counted.
template <bool kMean>
core::RowVec<double> sliding_sum(std::span<const double> v, std::size_t p, std::uint64_t g) {
  const std::size_t n = v.size();
  core::RowVec<double> out(n);
  const double* d = v.data();
  blocks::PlainScratch sc(p);
  const double pf = static_cast<double>(p);
  if (blocks::count_missing(d, n) == 0) {
    // Every window holds min(row + 1, p) values.
    blocks::walk_plain([d](std::size_t r) { return d[r]; }, p, 0, n, 0, true, out.data(), sc,
                        [&](std::size_t row, std::size_t count, double* o) {
                          // The first rows hold row + 1 values.
                          std::size_t t = 0;
                          for (; t < count && row + t + 1 < p; ++t) {
                            const std::uint64_t k = row + t + 1;
                            o[t] = k < g ? kNaN : kMean ? o[t] / static_cast<double>(k) : o[t];
                          }
                          if (p < g)
                            std::fill(o + t, o + count, kNaN);
                          else if (kMean)
                            blocks::divide(o + t, count - t, pf);
                        });
    return out;
  }
  std::uint64_t present = 0;
  blocks::walk_plain([d](std::size_t r) { return d[r] == d[r] ? d[r] : 0.0; }, p, 0, n, 0, true, out.data(), sc,
                      [&](std::size_t row, std::size_t count, double* o) {
                        for (std::size_t t = 0; t < count; ++t) {
                          const std::size_t i = row + t;
                          present += d[i] == d[i] ? 1 : 0;
                          if (i >= p) present -= d[i - p] == d[i - p] ? 1 : 0;
                          o[t] = present < g ? kNaN : kMean ? o[t] / static_cast<double>(present) : o[t];
                        }
                      });
  return out;
}

template <bool kMean>
core::RowVec<double> running_sum(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods) {
  if (window == 0) return core::RowVec<double>(v.size(), kNaN);
  const std::uint64_t g = gate(min_periods);
  if (window >= v.size()) return growing_sum<kMean>(v, g);
  return sliding_sum<kMean>(v, static_cast<std::size_t>(window), g);
}

// Open-addressing multiset of 64-bit patterns with linear probing and
// backward-shift deletion, sized once for a window so no row allocates.
class BitsMultiset {
 public:
  explicit BitsMultiset(std::size_t max_items) {
    std::size_t cap = 4;
    while (cap < 2 * max_items + 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    counts_.assign(cap, 0);
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  }

  void add(std::uint64_t key) {
    std::size_t p = home(key);
    while (keys_[p] != kEmpty && keys_[p] != key) p = (p + 1) & mask_;
    if (keys_[p] == kEmpty) {
      keys_[p] = key;
      ++distinct_;
    }
    ++counts_[p];
  }

  void remove(std::uint64_t key) {
    std::size_t p = home(key);
    while (keys_[p] != key) {
      if (keys_[p] == kEmpty) return;  // not stored: nothing to remove
      p = (p + 1) & mask_;
    }
    if (--counts_[p] != 0) return;
    --distinct_;
    // Pull later entries of the probe run back into the hole when their home
    // does not lie cyclically between the hole and their current place.
    std::size_t hole = p;
    for (std::size_t j = (p + 1) & mask_; keys_[j] != kEmpty; j = (j + 1) & mask_) {
      const std::size_t h = home(keys_[j]);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      keys_[hole] = keys_[j];
      counts_[hole] = counts_[j];
      hole = j;
    }
    keys_[hole] = kEmpty;
    counts_[hole] = 0;
  }

  std::size_t distinct() const { return distinct_; }

 private:
  // A NaN pattern: missing values are never stored.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>(((key ^ (key >> 32)) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> counts_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t distinct_ = 0;
};

}  // namespace

core::RowVec<double> sum(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return running_sum<false>(values, window, min_periods);
}

core::RowVec<double> mean(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  return running_sum<true>(values, window, min_periods);
}

namespace {

// The window extremum by blocks of `window` rows: a window ending in block b
// starts in block b - 1, so its extremum combines the extremum of a suffix of
// block b - 1 with that of a prefix of block b. Both come from one loop per
// block, a chain forwards and one backwards, branch-free. A missing value
// enters the picks as the extremum's neutral value (-inf for the maximum); a
// window whose only candidate is that neutral value holds no present value
// and is cut by the count gate, or holds the infinity itself.
//
// Among equal values the latest row wins, as when a monotonic queue drops
// every earlier value not beyond the new one: this decides between -0.0 and
// +0.0.
template <bool kMin>
struct Pick {
  static constexpr double kNeutral = kMin ? kInf : -kInf;
  // `later` from a later row than `earlier`; written so that it compiles to
  // one min / max instruction.
  static double later_wins(double later, double earlier) {
    if constexpr (kMin) return earlier < later ? earlier : later;
    return earlier > later ? earlier : later;
  }
  // Scanning backwards: the earlier value replaces the held one only when
  // strictly beyond it.
  static double earlier_if_beyond(double earlier, double held) {
    if constexpr (kMin) return earlier < held ? earlier : held;
    return earlier > held ? earlier : held;
  }
  static double clean(double x) { return x != x ? kNeutral : x; }
};

// 1 for a present value, 0 for a missing one.
inline std::uint64_t present(double x) { return x == x ? 1 : 0; }

// NaN when `cut`, else x, by masking bits: a conditional expression here
// compiles to a branch, which mispredicts when missing values are scattered.
inline double unless_cut(double x, bool cut) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(cut);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(x) & ~mask) |
                               (std::bit_cast<std::uint64_t>(kNaN) & mask));
}

template <bool kMin>
core::RowVec<double> extremum_blocks(std::span<const double> v, std::uint64_t window, std::uint64_t min_periods) {
  using P = Pick<kMin>;
  const std::size_t n = v.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  const double* d = v.data();
  double* o = out.data();
  if (window >= n) {
    // No row ever leaves: the running extremum.
    double m = P::kNeutral;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      count += present(d[i]);
      m = P::later_wins(P::clean(d[i]), m);
      o[i] = unless_cut(m, count < g);
    }
    return out;
  }
  const std::size_t p = static_cast<std::size_t>(window);
  core::RowVec<double> bufs(2 * p);
  double* prev = bufs.data();     // prev[j]: extremum of rows j .. p - 1 of the previous block
  double* cur = bufs.data() + p;  // the same for the current block
  std::size_t prev_missing = 0;   // missing values of the previous block
  for (std::size_t bs = 0; bs < n; bs += p) {
    const std::size_t len = std::min(p, n - bs);
    const double* blk = d + bs;
    double* ob = o + bs;
    // Missing values of the block, counted first (a loop that vectorises) so
    // that a block without any runs the picks without cleaning.
    std::size_t missing = 0;
    for (std::size_t j = 0; j < len; ++j) missing += blk[j] != blk[j] ? 1 : 0;
    const auto picks = [&](auto clean) {
      double pm = P::kNeutral, sm = P::kNeutral;
      if (bs == 0) {
        for (std::size_t j = 0; j < len; ++j) {
          ob[j] = pm = P::later_wins(clean(blk[j]), pm);
          sm = P::earlier_if_beyond(clean(blk[len - 1 - j]), sm);
          cur[len - 1 - j] = sm;
        }
      } else {
        for (std::size_t j = 0; j < len; ++j) {
          pm = P::later_wins(clean(blk[j]), pm);
          // The window ending at the block's last row is the block itself.
          ob[j] = j + 1 < p ? P::later_wins(pm, prev[j + 1]) : pm;
          sm = P::earlier_if_beyond(clean(blk[len - 1 - j]), sm);
          cur[len - 1 - j] = sm;
        }
      }
    };
    if (missing == 0)
      picks([](double x) { return x; });
    else
      picks([](double x) { return P::clean(x); });
    // The count gate, applied while the block is in cache. The window of the
    // block's row j is rows j + 1 .. p - 1 of the previous block and rows
    // 0 .. j of this one; without missing values in either it holds
    // min(bs + j + 1, p) present values, else the count slides.
    if (missing == 0 && prev_missing == 0) {
      std::size_t cut = 0;
      if (g > p)
        cut = len;
      else if (bs == 0)
        cut = static_cast<std::size_t>(g - 1);
      std::fill(ob, ob + cut, kNaN);
    } else if (bs == 0) {
      std::uint64_t count = 0;
      for (std::size_t j = 0; j < len; ++j) {
        count += present(blk[j]);
        ob[j] = unless_cut(ob[j], count < g);
      }
    } else {
      const double* left = blk - p;  // row bs + j - p leaves as row bs + j enters
      std::uint64_t count = p - prev_missing;
      for (std::size_t j = 0; j < len; ++j) {
        count = count + present(blk[j]) - present(left[j]);
        ob[j] = unless_cut(ob[j], count < g);
      }
    }
    prev_missing = missing;
    std::swap(prev, cur);
  }
  return out;
}

}  // namespace

core::RowVec<double> extremum(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                             bool is_min) {
  return is_min ? extremum_blocks<true>(values, window, min_periods)
                : extremum_blocks<false>(values, window, min_periods);
}

core::RowVec<double> nunique(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  BitsMultiset set(window_capacity(window, n));
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= window) {
      const double x = values[i - window];
      if (!std::isnan(x)) {
        set.remove(std::bit_cast<std::uint64_t>(x));
        --count;
      }
    }
    const double x = values[i];
    if (!std::isnan(x)) {
      set.add(std::bit_cast<std::uint64_t>(x));
      ++count;
    }
    if (count >= g) out[i] = static_cast<double>(set.distinct());
  }
  return out;
}

core::RowVec<EdgePosition> edge_positions(std::span<const std::uint8_t> present, std::uint64_t window,
                                         std::uint64_t min_periods, bool last) {
  const std::size_t n = present.size();
  core::RowVec<EdgePosition> out(n, EdgePosition{false, 0});
  if (window == 0) return out;
  const std::uint64_t g = gate(min_periods);
  std::uint64_t count = 0;
  std::size_t first = 0;        // no present row of the window lies before it
  std::size_t latest = 0;       // the latest present row so far
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= window && present[i - window] != 0) --count;
    if (present[i] != 0) {
      ++count;
      latest = i;
    }
    if (count < g) continue;
    if (last) {
      out[i] = {true, latest};
    } else {
      // count >= 1 guarantees a present row between the window start and i.
      first = std::max<std::size_t>(first, window_start(i, window));
      while (present[first] == 0) ++first;
      out[i] = {true, first};
    }
  }
  return out;
}

core::RowVec<EdgePosition> edge_positions(const std::vector<bool>& present, std::uint64_t window,
                                         std::uint64_t min_periods, bool last) {
  core::RowVec<std::uint8_t> bytes(present.begin(), present.end());
  return edge_positions(std::span<const std::uint8_t>(bytes), window, min_periods, last);
}

}  // namespace pelmo::compute::window
