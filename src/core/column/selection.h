#pragma once
// Order statistics of float64 values by sampled brackets: a sorted sample
// brackets the wanted ranks between two of its values, and one branch-free
// pass keeps the values within the bracket and counts those below it, so the
// ranks are then looked for among a small share of the values.

#include <cstddef>
#include <span>

#include "core/isa.h"

namespace pelmo::core::selection {

// Values sampled: `kChunks` runs of `kChunkRows` consecutive rows spread
// evenly (runs read whole cache lines).
inline constexpr std::size_t kChunkRows = 16;

// The counts of one pass.
struct PassCounts {
  std::size_t kept = 0;     // values within [lo, hi], written out in order
  std::size_t below = 0;    // values below lo
  std::size_t present = 0;  // values that are not NaN
};

// One pass over x[0..n): the values within [lo, hi] are written to out, in
// order; out must have room for `kept` + 8 values, which n + 8 always is.
// NaN is never kept nor below. Vector instructions where the processor has
// them; every copy gives the same result.
PassCounts bracket_pass(const double* x, std::size_t n, double lo, double hi, double* out,
                        Isa isa = best_isa()) noexcept;

// The bounds [lo, hi] from a sorted sample of m values, likely to enclose the
// values at fractions f_lo <= f_hi of the sampled values (-inf and +inf where
// the sample ends).
struct Bounds {
  double lo, hi;
};
Bounds bracket_bounds(std::span<const double> sorted_sample, double f_lo, double f_hi) noexcept;

// The values at `ranks` (ascending, each below n) of v[0..n) sorted ascending
// (v holds no NaN), written to out; v is reordered. Of tied values such as
// -0.0 and 0.0 either may be given.
void select_ranks(double* v, std::size_t n, std::span<const std::size_t> ranks, double* out);

}  // namespace pelmo::core::selection
