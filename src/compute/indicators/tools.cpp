#include "compute/indicators/tools.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace pelmo::compute::indicators {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Callers pass inputs of one length; a shorter one is read as missing past
// its end instead of out of bounds.
std::span<const double> fit(std::span<const double> x, std::size_t n, std::vector<double>& buf) {
  if (x.size() >= n) return x.first(n);
  buf.assign(x.begin(), x.end());
  buf.resize(n, kNaN);
  return buf;
}

// Candidate rows of the current window for a fresh scan: increasing rows
// whose values never improve on an earlier one (equal values stay, so the
// front is the earliest extreme). Missing values are never candidates. Each
// row enters and leaves once, which keeps the scan linear whatever the period.
class Candidates {
 public:
  explicit Candidates(std::size_t capacity) : ring_(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {
    mask_ = ring_.size() - 1;
  }
  bool empty() const { return size_ == 0; }
  std::size_t front() const { return ring_[head_]; }
  std::size_t back() const { return ring_[(head_ + size_ - 1) & mask_]; }
  void pop_front() {
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  void pop_back() { --size_; }
  void push_back(std::size_t row) {
    ring_[(head_ + size_) & mask_] = row;
    ++size_;
  }

 private:
  std::vector<std::size_t> ring_;
  std::size_t mask_ = 0, head_ = 0, size_ = 0;
};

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

template <bool Max>
inline void enter(Candidates& q, std::span<const double> x, std::size_t row) {
  const double v = x[row];
  if (std::isnan(v)) return;
  while (!q.empty() && improves<Max>(x[q.back()], v)) q.pop_back();
  q.push_back(row);
}

struct Kept {
  std::size_t pos;
  double value;
};

// Rows start..n-1 of the index-of-extreme scan from the kept extreme k.
// A row rescans when it is the first and `rescan` is set, or when the kept
// extreme has left the window; a rescan is the earliest strict extreme of
// the window, except that a missing value at the window's start stays the
// extreme. Other rows only compare the new value (the latest tie wins).
// Writes offset + position per row to out (when given).
template <bool Max>
Kept scan(std::span<const double> x, std::size_t period, std::size_t start, Kept k, bool rescan,
          std::uint64_t offset, double* out) {
  const std::size_t n = x.size();
  Candidates q(period);
  for (std::size_t j = start + 1 - period; j < start; ++j) enter<Max>(q, x, j);
  for (std::size_t i = start; i < n; ++i) {
    const std::size_t s = i + 1 - period;
    while (!q.empty() && q.front() < s) q.pop_front();
    enter<Max>(q, x, i);
    if (rescan || k.pos < s) {
      rescan = false;
      k.pos = (std::isnan(x[s]) || q.empty()) ? s : q.front();
      k.value = x[k.pos];
    } else if (reaches<Max>(k.value, x[i])) {
      k.pos = i;
      k.value = x[i];
    }
    if (out) out[i - start] = static_cast<double>(offset + k.pos);
  }
  return k;
}

template <bool Max>
std::vector<double> index_of_extreme(std::span<const double> x, std::size_t period) {
  std::vector<double> out(x.size(), kNaN);
  if (period == 0 || period > x.size()) return out;
  scan<Max>(x, period, period - 1, Kept{0, kNaN}, true, 0, out.data() + (period - 1));
  return out;
}

template <bool Max>
std::optional<std::vector<double>> index_of_extreme_final(std::span<const double> x, std::size_t period) {
  if (period == 0 || period > x.size()) return std::nullopt;
  const Kept k = scan<Max>(x, period, period - 1, Kept{0, kNaN}, true, 0, nullptr);
  return std::vector<double>{static_cast<double>(k.pos), k.value};
}

template <bool Max>
std::optional<std::pair<std::vector<double>, std::vector<double>>> index_of_extreme_resume(
    std::span<const double> x, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  const std::size_t n = x.size();
  if (period == 0 || start + 1 < period || start > n || state.size() < 2) return std::nullopt;
  const double saved = state[0];
  // Saturating conversion: negative or NaN is 0, beyond the range the largest.
  std::uint64_t abs_pos = 0;
  if (saved >= 18446744073709551616.0) abs_pos = std::numeric_limits<std::uint64_t>::max();
  else if (saved > 0.0) abs_pos = static_cast<std::uint64_t>(saved);
  // The saved extreme is a row before start in the current rows. When it was
  // cut from the front (or the state names no such row) it is gone: instead
  // of reporting whatever row now stands at its place, the window is scanned
  // afresh, which is what an uncut input would have done since the extreme
  // has left the window anyway.
  const bool gone = !(saved >= 0.0) || abs_pos < rows_cut || abs_pos - rows_cut >= start;
  Kept k{gone ? 0 : static_cast<std::size_t>(abs_pos - rows_cut), state[1]};
  if (start == n) {
    std::vector<double> same{gone ? saved : static_cast<double>(rows_cut + k.pos), k.value};
    return std::pair{std::vector<double>{}, std::move(same)};
  }
  std::vector<double> out(n - start);
  k = scan<Max>(x, period, start, k, gone, rows_cut, out.data());
  return std::pair{std::move(out), std::vector<double>{static_cast<double>(rows_cut + k.pos), k.value}};
}

}  // namespace

namespace math_ops {

std::vector<double> sum(std::span<const double> values, std::size_t period) {
  const std::size_t len = values.size();
  std::vector<double> out(len, kNaN);
  if (period == 0 || period > len) return out;
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < period; ++k) s = s + values[k];
  for (std::size_t i = period - 1; i < len; ++i) {
    s = s + values[i];
    out[i] = s;
    s = s - values[i + 1 - period];
  }
  return out;
}

std::vector<double> maxindex(std::span<const double> values, std::size_t period) {
  return index_of_extreme<true>(values, period);
}
std::vector<double> minindex(std::span<const double> values, std::size_t period) {
  return index_of_extreme<false>(values, period);
}
std::optional<std::vector<double>> maxindex_final_state(std::span<const double> values, std::size_t period) {
  return index_of_extreme_final<true>(values, period);
}
std::optional<std::vector<double>> minindex_final_state(std::span<const double> values, std::size_t period) {
  return index_of_extreme_final<false>(values, period);
}
std::optional<std::pair<std::vector<double>, std::vector<double>>> maxindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  return index_of_extreme_resume<true>(values, period, start, rows_cut, state);
}
std::optional<std::pair<std::vector<double>, std::vector<double>>> minindex_resume(
    std::span<const double> values, std::size_t period, std::size_t start, std::uint64_t rows_cut,
    std::span<const double> state) {
  return index_of_extreme_resume<false>(values, period, start, rows_cut, state);
}

}  // namespace math_ops

namespace transform {

std::vector<double> avgprice(std::span<const double> open_in, std::span<const double> high_in,
                             std::span<const double> low_in, std::span<const double> close) {
  const std::size_t n = close.size();
  std::vector<double> bo, bh, bl;
  const auto open = fit(open_in, n, bo), high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (open[i] + high[i] + low[i] + close[i]) * 0.25;
  return out;
}

std::vector<double> medprice(std::span<const double> high, std::span<const double> low_in) {
  const std::size_t n = high.size();
  std::vector<double> bl;
  const auto low = fit(low_in, n, bl);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (high[i] + low[i]) * 0.5;
  return out;
}

std::vector<double> typprice(std::span<const double> high_in, std::span<const double> low_in,
                             std::span<const double> close) {
  const std::size_t n = close.size();
  std::vector<double> bh, bl;
  const auto high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (high[i] + low[i] + close[i]) / 3.0;
  return out;
}

std::vector<double> wclprice(std::span<const double> high_in, std::span<const double> low_in,
                             std::span<const double> close) {
  const std::size_t n = close.size();
  std::vector<double> bh, bl;
  const auto high = fit(high_in, n, bh), low = fit(low_in, n, bl);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (high[i] + low[i] + (close[i] + close[i])) * 0.25;
  return out;
}

}  // namespace transform

namespace tools {

std::vector<std::uint8_t> style(bool bearish, std::span<const double> open, std::span<const double> close_in) {
  const std::size_t n = open.size();
  std::vector<double> bc;
  const auto close = fit(close_in, n, bc);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = bearish ? open[i] > close[i] : close[i] > open[i];
  return out;
}

std::vector<double> change(std::span<const double> values, std::size_t n) {
  const std::size_t len = values.size();
  std::vector<double> out(len, kNaN);
  if (n == 0 || n > len) return out;
  for (std::size_t i = n - 1; i < len; ++i) {
    const double base = values[i + 1 - n];
    // A base near zero (or missing) has no meaningful relative change.
    if (std::fabs(base) > 1e-10) out[i] = values[i] / base - 1.0;
  }
  return out;
}

std::vector<std::uint8_t> repeat(std::span<const std::uint8_t> flags, std::size_t n) {
  const std::size_t len = flags.size();
  std::vector<std::uint8_t> out(len, 0);
  if (n == 0) return out;
  // Length of the run of true flags ending at each row.
  std::size_t run = 0;
  for (std::size_t i = 0; i < len; ++i) {
    run = flags[i] != 0 ? run + 1 : 0;
    out[i] = run >= n;
  }
  return out;
}

std::vector<std::uint8_t> increase(std::span<const double> values, std::size_t n, std::int32_t direction) {
  const std::size_t len = values.size();
  std::vector<std::uint8_t> out(len, 0);
  if (n >= len) return out;
  const double dir = static_cast<double>(direction);
  const double first_prev = direction == 1 ? -kInf : kInf;
  // Row i holds when its first value passes against the infinite start and
  // each of its n steps passes; a count of passing steps ending at each row
  // makes that one comparison per row.
  std::size_t run = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) run = (values[i] - values[i - 1]) * dir > 0.0 ? run + 1 : 0;
    if (i >= n && run >= n && (values[i - n] - first_prev) * dir > 0.0) out[i] = 1;
  }
  return out;
}

}  // namespace tools
}  // namespace pelmo::compute::indicators
