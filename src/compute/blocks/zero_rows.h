#pragma once
// Windows that hold only zeros. Their sums about their block's shift (0, a
// value of theirs) are +0, which their squares cannot tell from the sums of
// deviations whose squares underflow (values near 1e-170): the squares test
// marks them. Their re-form about the same value at scale 0 (their largest
// deviation is 0) forms the same sums: they hold. Where a window is known to
// hold only zeros it is finished from them at once (the same bits), without
// a pass over its rows (a column of zeros: a volume, a spread that does not
// move).

#include <algorithm>
#include <cstddef>

namespace pelmo::compute::blocks {

// Sums a window of zeros has; its rows then decide.
inline bool zero_candidate(double k, double s1, double s2) { return k == 0.0 && s1 == 0.0 && s2 == 0.0; }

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

}  // namespace pelmo::compute::blocks
