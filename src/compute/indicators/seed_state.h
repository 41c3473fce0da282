#pragma once
// The count a recursion keeps in its state through its seed (not a public
// interface): -1 before the first row, else the values taken so far, capped
// where the recursion's rules stop reading it. A state never holds a row
// number, so a count is all it keeps of where it stands.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace pelmo::compute::indicators::seed {

// The largest count a state holds exactly: a frame never has more rows.
inline constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 53;

// a + b and a * b, saturating (a cap past kMaxCount is never reached).
inline constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
inline constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// A count as its state slot holds it: before the first row, or the values
// taken (at most the cap).
struct Count {
  bool started = false;
  std::uint64_t taken = 0;

  double saved() const noexcept { return started ? static_cast<double>(taken) : -1.0; }
};

// The count a slot holds; false for anything but -1 or a whole number from 0
// to `cap`.
inline bool read_count(double saved, std::uint64_t cap, Count& out) noexcept {
  if (saved == -1.0) {
    out = Count{};
    return true;
  }
  // The cap as a float is exact (at most 2^53), and so is a count below it
  // taken through int64.
  const double top = static_cast<double>(static_cast<std::int64_t>(cap < kMaxCount ? cap : kMaxCount));
  if (!(saved >= 0.0) || !(saved <= top)) return false;
  const auto taken = static_cast<std::int64_t>(saved);
  if (static_cast<double>(taken) != saved) return false;
  out = Count{true, static_cast<std::uint64_t>(taken)};
  return true;
}

// The first row of a recursion over the changes from the row before: it has
// none, and no value. Returns the row after it, or `start` where the count
// has started already or there is no row.
inline std::size_t pass_first_row(Count& c, std::size_t start, std::size_t end, double* out) {
  if (c.started || start >= end) return start;
  if (out) out[0] = std::numeric_limits<double>::quiet_NaN();
  c.started = true;
  return start + 1;
}

// Takes a present value into a seed's sum; true when it is the `period`-th,
// the sum then their mean.
inline bool take(Count& c, double& sum, double x, std::uint64_t period) {
  if (std::isnan(x)) return false;
  sum += x;
  if (++c.taken != period) return false;
  sum = sum / static_cast<double>(period);
  return true;
}

}  // namespace pelmo::compute::indicators::seed
