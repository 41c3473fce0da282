#pragma once
// What the indicators' state forms share (not a public interface): reading
// the fields of a saved state back (a continuation is handed whatever floats
// a record holds, so every count, flag and offset is checked before it is
// used), and the batch as the continuation from the state before any row.

#include <cmath>
#include <cstddef>
#include <utility>

#include "compute/kernels.h"
#include "core/numeric.h"

namespace pelmo::compute::indicators::saved {

// A saved count: none (false) unless a whole number from 0 to `most`.
inline bool read_count(double v, std::size_t most, std::size_t& out) {
  std::uint64_t n = 0;
  if (!core::whole_u64(v, n) || n > most) return false;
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
