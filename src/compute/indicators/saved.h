#pragma once
// Reading the fields of a saved state back (not a public interface): a
// continuation is handed whatever floats a record holds, so every count,
// flag and offset is checked before it is used.

#include <cmath>
#include <cstddef>

namespace pelmo::compute::indicators::saved {

// A saved count: none (false) unless a whole number from 0 to `most`.
inline bool read_count(double v, std::size_t most, std::size_t& out) {
  if (!(v >= 0.0) || v >= 18446744073709551616.0 || v != std::floor(v)) return false;
  const auto n = static_cast<std::size_t>(v);
  if (n > most) return false;
  out = n;
  return true;
}

// A saved flag: 0 or 1.
inline bool read_flag(double v, bool& out) {
  if (v != 0.0 && v != 1.0) return false;
  out = v == 1.0;
  return true;
}

}  // namespace pelmo::compute::indicators::saved
