#pragma once
// What the indicators' state forms share (not a public interface): reading
// the fields of a saved state back (a continuation is handed whatever floats
// a record holds, so every count, flag and offset is checked before it is
// used), and the batch as the continuation from the state before any row.

#include <cmath>
#include <cstddef>
#include <utility>

#include "compute/kernels.h"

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

// A continuation from the state before any row as the batch with its state.
inline BatchState as_batch(ResumeResult r) { return {std::move(r.values), std::move(r.state)}; }

}  // namespace pelmo::compute::indicators::saved
