#pragma once
// The count a recursion keeps in its state through its seed (not a public
// interface): -1 before the first row, else the values taken so far, capped
// where the recursion's rules stop reading it. A state never holds a row
// number, so a count is all it keeps of where it stands.

#include <cmath>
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
  const double top = static_cast<double>(cap < kMaxCount ? cap : kMaxCount);
  if (!(saved >= 0.0) || !(saved <= top) || saved != std::floor(saved)) return false;
  out = Count{true, static_cast<std::uint64_t>(saved)};
  return true;
}

}  // namespace pelmo::compute::indicators::seed
