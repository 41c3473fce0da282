// Order statistics over a window: median, quantile, rank and mode, each in
// O(log window) per row (amortised), plus the mean absolute deviation of a
// window that never loses a row.
//
// The rows are cut into chunks of `window` rows (one chunk when the window is
// not shorter than the input). While the rows of chunk c are processed, every
// window lies inside chunks c - 1 and c, so those rows, sorted once, are the
// only candidates: each present row owns one slot of that sorted list and the
// window is the set of occupied slots, counted by a Fenwick tree. Inserting
// and removing a row flips one slot, the k-th smallest is a descent of the
// tree and the number of values below a value a prefix count. Every chunk is
// sorted once and merged with its predecessor, O(window log window) per chunk.
#include <algorithm>
#include <bit>
#include <cmath>

#include "compute/window.h"
#include "compute/window_internal.h"
#include "core/numeric.h"

namespace pelmo::compute::window {

using detail::gate;
using detail::kNaN;

namespace {

constexpr std::size_t kNone = ~std::size_t{0};

// Fenwick tree over slots 0 .. m - 1.
template <class T>
class Fenwick {
 public:
  void reserve(std::size_t m) { tree_.reserve(m + 1); }

  // Linear-time build from per-slot values.
  template <class F>
  void build(std::size_t m, F value_of) {
    m_ = m;
    tree_.assign(m + 1, T{});
    for (std::size_t p = 1; p <= m; ++p) tree_[p] += value_of(p - 1);
    for (std::size_t p = 1; p <= m; ++p) {
      const std::size_t q = p + (p & (~p + 1));
      if (q <= m) tree_[q] += tree_[p];
    }
    top_ = m == 0 ? 0 : std::bit_floor(m);
  }

  void add(std::size_t slot, T delta) {
    for (std::size_t p = slot + 1; p <= m_; p += p & (~p + 1)) tree_[p] += delta;
  }
  void sub(std::size_t slot, T delta) {
    for (std::size_t p = slot + 1; p <= m_; p += p & (~p + 1)) tree_[p] -= delta;
  }

  // Total over slots [0, slots).
  T prefix(std::size_t slots) const {
    T s{};
    for (std::size_t p = slots; p > 0; p &= p - 1) s += tree_[p];
    return s;
  }

  // The smallest slot whose prefix total (inclusive) exceeds k; for a counting
  // tree, the slot of the k-th smallest element (0-based).
  std::size_t find(T k) const {
    std::size_t pos = 0;
    for (std::size_t step = top_; step != 0; step >>= 1) {
      if (pos + step <= m_ && tree_[pos + step] <= k) {
        pos += step;
        k -= tree_[pos];
      }
    }
    return pos;
  }

 private:
  std::vector<T> tree_;
  std::size_t m_ = 0;
  std::size_t top_ = 0;
};

// The window's present values as occupied slots of the sorted candidate list.
class OrderedWindow {
 public:
  struct Step {
    bool rebuilt = false;
    std::size_t removed = kNone;   // slot freed by the leaving row
    std::size_t inserted = kNone;  // slot taken by the entering row
  };

  // with_groups: also number the runs of equal values (rank and mode).
  OrderedWindow(std::span<const double> values, std::uint64_t window, bool with_groups)
      : v_(values),
        window_(window),
        chunk_(std::max<std::size_t>(detail::window_capacity(window, values.size()), 1)),
        with_groups_(with_groups) {
    const std::size_t cap = std::min(2 * chunk_, std::max<std::size_t>(v_.size(), 1));
    cur_.reserve(chunk_);
    prev_.reserve(chunk_);
    order_.reserve(cap);
    sval_.reserve(cap);
    present_.reserve(cap);
    if (with_groups_) {
      group_.reserve(cap);
      group_start_.reserve(cap + 1);
    }
    slot_.assign(cap, 0);
    count_.reserve(cap);
  }

  // Moves the window to row i (rows are visited in order from 0): rebuilds at
  // a chunk start, then removes row i - window and inserts row i.
  Step advance(std::size_t i) {
    Step st;
    if (i == next_rebuild_) {
      rebuild(i);
      next_rebuild_ = i + chunk_;
      st.rebuilt = true;
    }
    if (i >= window_) {
      const std::size_t r = i - window_;
      if (!std::isnan(v_[r])) {
        const std::size_t s = slot_[r - base_];
        count_.sub(s, 1);
        present_[s] = 0;
        --size_;
        st.removed = s;
      }
    }
    if (!std::isnan(v_[i])) {
      const std::size_t s = slot_[i - base_];
      count_.add(s, 1);
      present_[s] = 1;
      ++size_;
      st.inserted = s;
    }
    return st;
  }

  std::size_t size() const { return size_; }
  std::size_t slots() const { return sval_.size(); }
  double value(std::size_t slot) const { return sval_[slot]; }
  bool present(std::size_t slot) const { return present_[slot] != 0; }
  const core::RowVec<double>& values() const { return sval_; }

  // The k-th smallest present value (0-based, k < size()).
  double kth(std::size_t k) const { return sval_[count_.find(k)]; }
  // Present values in slots [0, slots).
  std::size_t count_below(std::size_t slots) const { return count_.prefix(slots); }
  std::size_t slot_of(std::size_t row) const { return slot_[row - base_]; }

  // Slots of equal values form a group (compared with ==, so 0.0 and -0.0 are
  // one group); groups are numbered in ascending order of value.
  std::size_t groups() const { return group_start_.size() - 1; }
  std::size_t group_of(std::size_t slot) const { return group_[slot]; }
  std::size_t group_begin(std::size_t g) const { return group_start_[g]; }
  std::size_t group_end(std::size_t g) const { return group_start_[g + 1]; }

 private:
  struct Entry {
    double value;
    std::size_t row;
    bool operator<(const Entry& o) const { return value < o.value || (value == o.value && row < o.row); }
  };

  void rebuild(std::size_t i) {
    const std::size_t n = v_.size();
    prev_.swap(cur_);
    if (i == 0) prev_.clear();
    cur_.clear();
    const std::size_t end = std::min(n, i + chunk_);
    for (std::size_t r = i; r < end; ++r)
      if (!std::isnan(v_[r])) cur_.push_back({v_[r], r});
    std::sort(cur_.begin(), cur_.end());
    order_.resize(prev_.size() + cur_.size());
    std::merge(prev_.begin(), prev_.end(), cur_.begin(), cur_.end(), order_.begin());
    base_ = i >= chunk_ ? i - chunk_ : 0;
    const std::size_t m = order_.size();
    sval_.resize(m);
    present_.resize(m);
    for (std::size_t s = 0; s < m; ++s) {
      const std::size_t r = order_[s].row;
      sval_[s] = order_[s].value;
      slot_[r - base_] = s;
      // At a chunk start the window of the previous row is the previous chunk.
      present_[s] = r < i ? 1 : 0;
    }
    if (with_groups_) {
      group_.resize(m);
      group_start_.clear();
      for (std::size_t s = 0; s < m; ++s) {
        if (s == 0 || sval_[s] != sval_[s - 1]) group_start_.push_back(s);
        group_[s] = group_start_.size() - 1;
      }
      group_start_.push_back(m);
    }
    count_.build(m, [this](std::size_t s) { return std::size_t{present_[s]}; });
  }

  std::span<const double> v_;
  std::uint64_t window_;
  std::size_t chunk_;
  bool with_groups_;
  std::size_t next_rebuild_ = 0;
  std::size_t base_ = 0;                // row of slot_[0]
  std::size_t size_ = 0;                // present values in the window
  std::vector<Entry> cur_, prev_;       // present rows of a chunk, sorted
  std::vector<Entry> order_;            // candidates, sorted
  core::RowVec<double> sval_;            // value of each slot, ascending
  std::vector<std::uint8_t> present_;   // slot occupied by the window
  std::vector<std::size_t> group_;      // group of each slot
  std::vector<std::size_t> group_start_;
  std::vector<std::size_t> slot_;       // slot of row base_ + j
  Fenwick<std::size_t> count_;
};

// a + f * (b - a), except that two equal infinities give that infinity rather
// than inf - inf, and two finite values whose distance overflows their
// weighted sum.
double lerp(double a, double b, double f) {
  if (a == b && std::isinf(a)) return a;
  return core::interpolate(a, b, f);
}

enum class Interp { Linear, Lower, Higher, Nearest, Midpoint };

Interp parse_interp(std::string_view s) {
  if (s == "lower") return Interp::Lower;
  if (s == "higher") return Interp::Higher;
  if (s == "nearest") return Interp::Nearest;
  if (s == "midpoint") return Interp::Midpoint;
  return Interp::Linear;
}

template <Interp kInterp>
core::RowVec<double> quantile_impl(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                                  double q) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0 || std::isnan(q)) return out;
  q = std::clamp(q, 0.0, 1.0);
  const std::uint64_t g = gate(min_periods);
  OrderedWindow win(values, window, false);
  for (std::size_t i = 0; i < n; ++i) {
    win.advance(i);
    const std::size_t k = win.size();
    if (k < g) continue;
    const double p = static_cast<double>(k - 1) * q;
    const double fl = std::floor(p);
    const std::size_t lo = std::min(static_cast<std::size_t>(fl), k - 1);
    const std::size_t hi = std::min(static_cast<std::size_t>(std::ceil(p)), k - 1);
    const double f = p - fl;
    const double a = win.kth(lo);
    const double b = hi == lo ? a : win.kth(hi);
    if constexpr (kInterp == Interp::Lower) {
      out[i] = a;
    } else if constexpr (kInterp == Interp::Higher) {
      out[i] = b;
    } else if constexpr (kInterp == Interp::Nearest) {
      out[i] = f > 0.5 ? b : f < 0.5 ? a : (lo % 2 == 0 ? a : b);
    } else if constexpr (kInterp == Interp::Midpoint) {
      out[i] = core::midpoint(a, b);
    } else {
      out[i] = lerp(a, b, f);
    }
  }
  return out;
}

// Leftmost maximum over per-group counts, for the mode.
class MaxTree {
 public:
  void build(std::size_t groups, const OrderedWindow& win) {
    size_ = std::bit_ceil(std::max<std::size_t>(groups, 1));
    t_.assign(2 * size_, 0);
    for (std::size_t s = 0; s < win.slots(); ++s)
      if (win.present(s)) ++t_[size_ + win.group_of(s)];
    for (std::size_t p = size_ - 1; p >= 1; --p) t_[p] = std::max(t_[2 * p], t_[2 * p + 1]);
  }
  void add(std::size_t group, bool up) {
    std::size_t p = size_ + group;
    if (up)
      ++t_[p];
    else
      --t_[p];
    for (p >>= 1; p >= 1; p >>= 1) t_[p] = std::max(t_[2 * p], t_[2 * p + 1]);
  }
  // The first group holding the largest count.
  std::size_t leftmost_max() const {
    std::size_t p = 1;
    while (p < size_) p = t_[2 * p] >= t_[2 * p + 1] ? 2 * p : 2 * p + 1;
    return p - size_;
  }

 private:
  std::size_t size_ = 1;
  std::vector<std::size_t> t_;
};

}  // namespace

core::RowVec<double> median(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  OrderedWindow win(values, window, false);
  for (std::size_t i = 0; i < n; ++i) {
    win.advance(i);
    const std::size_t k = win.size();
    if (k < g) continue;
    const double p = static_cast<double>(k - 1) * 0.5;
    const std::size_t lo = (k - 1) / 2;
    const std::size_t hi = k / 2;
    const double a = win.kth(lo);
    const double b = hi == lo ? a : win.kth(hi);
    out[i] = lerp(a, b, p - static_cast<double>(lo));
  }
  return out;
}

core::RowVec<double> quantile(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                             std::string_view interpolation, double q) {
  switch (parse_interp(interpolation)) {
    case Interp::Lower:
      return quantile_impl<Interp::Lower>(values, window, min_periods, q);
    case Interp::Higher:
      return quantile_impl<Interp::Higher>(values, window, min_periods, q);
    case Interp::Nearest:
      return quantile_impl<Interp::Nearest>(values, window, min_periods, q);
    case Interp::Midpoint:
      return quantile_impl<Interp::Midpoint>(values, window, min_periods, q);
    case Interp::Linear:
      break;
  }
  return quantile_impl<Interp::Linear>(values, window, min_periods, q);
}

core::RowVec<double> rank(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods,
                         std::string_view method, bool ascending, bool pct) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  const int how = method == "min" ? 0 : method == "max" ? 1 : 2;
  OrderedWindow win(values, window, true);
  for (std::size_t i = 0; i < n; ++i) {
    win.advance(i);
    if (std::isnan(values[i])) continue;
    const std::size_t k = win.size();
    if (k < g) continue;
    const std::size_t grp = win.group_of(win.slot_of(i));
    const std::size_t less = win.count_below(win.group_begin(grp));
    const std::size_t leq = win.count_below(win.group_end(grp));
    const double lowest = ascending ? static_cast<double>(less + 1) : static_cast<double>(k - leq + 1);
    const double highest = ascending ? static_cast<double>(leq) : static_cast<double>(k - less);
    double r = how == 0 ? lowest : how == 1 ? highest : (lowest + highest) * 0.5;
    if (pct) r /= static_cast<double>(k);
    out[i] = r;
  }
  return out;
}

core::RowVec<double> mode(std::span<const double> values, std::uint64_t window, std::uint64_t min_periods) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (window == 0 || n == 0) return out;
  const std::uint64_t g = gate(min_periods);
  OrderedWindow win(values, window, true);
  MaxTree counts;
  for (std::size_t i = 0; i < n; ++i) {
    const OrderedWindow::Step st = win.advance(i);
    if (st.rebuilt) {
      counts.build(win.groups(), win);
    } else {
      if (st.removed != kNone) counts.add(win.group_of(st.removed), false);
      if (st.inserted != kNone) counts.add(win.group_of(st.inserted), true);
    }
    if (win.size() < g) continue;
    // The group's first value inside the window: its slots hold equal values,
    // but 0.0 and -0.0 share a group and the first slot may lie outside.
    out[i] = win.kth(win.count_below(win.group_begin(counts.leftmost_max())));
  }
  return out;
}

core::RowVec<double> detail::dev_growing(std::span<const double> values, std::uint64_t min_periods) {
  const std::size_t n = values.size();
  core::RowVec<double> out(n, kNaN);
  if (n == 0) return out;
  const std::uint64_t window = kExpanding;
  const std::uint64_t g = gate(min_periods);
  OrderedWindow win(values, window, false);
  // Sums of (value - ref) per occupied slot, ref the finite value nearest the
  // middle of the sorted input, so the sums stay near the scale of the
  // deviations (the mean lies within one mean deviation of the median). Rows
  // only ever enter: a tree that also removed rows would keep the rounding of
  // a large value that has left, and small values after it would drown in it.
  Fenwick<double> sums;
  double ref = 0.0;
  const auto offset = [&](std::size_t s) {
    const double x = win.value(s);
    return std::isfinite(x) ? x - ref : 0.0;
  };
  std::uint64_t infinities = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isinf(values[i])) ++infinities;
    const OrderedWindow::Step st = win.advance(i);
    if (st.rebuilt) {
      ref = 0.0;
      const std::size_t m = win.slots();
      for (std::size_t d = 0; d < m; ++d) {
        // Nearest finite candidate to the middle.
        const std::size_t a = m / 2 + d, b = m / 2 - std::min(d, m / 2);
        if (a < m && std::isfinite(win.value(a))) {
          ref = win.value(a);
          break;
        }
        if (std::isfinite(win.value(b))) {
          ref = win.value(b);
          break;
        }
      }
      sums.build(m, [&](std::size_t s) { return win.present(s) ? offset(s) : 0.0; });
    } else {
      if (st.inserted != kNone) sums.add(st.inserted, offset(st.inserted));
    }
    const std::size_t k = win.size();
    if (k < g || infinities != 0) continue;
    const double kf = static_cast<double>(k);
    const double total = sums.prefix(win.slots());
    const double mo = total / kf;  // window mean - ref
    const double m = ref + mo;
    const auto& sv = win.values();
    const std::size_t pos = static_cast<std::size_t>(std::lower_bound(sv.begin(), sv.end(), m) - sv.begin());
    const double below_n = static_cast<double>(win.count_below(pos));
    const double below_sum = sums.prefix(pos);
    const double below = std::max(0.0, below_n * mo - below_sum);
    const double above = std::max(0.0, (total - below_sum) - (kf - below_n) * mo);
    out[i] = (below + above) / kf;
  }
  return out;
}

}  // namespace pelmo::compute::window
