#pragma once
// In-place forms of the seeded recursions for the composite indicators, so
// that a chain of averages reuses one row-sized buffer (not a public interface).

#include <cstddef>

#include "core/rowvec.h"

#include "compute/kernels.h"

namespace pelmo::compute::indicators::detail {

// kernels::sma_seeded of x with the step, written over x.
void sma_seeded_in_place(core::RowVec<double>& x, std::size_t period, kernels::SeededStep step);

// kernels::ema_seeded applied twice with the same period, written over x;
// returns the two stages after the last row and whether the second seeded.
struct Ema2End {
  double y1, y2;
  bool seeded;
};
Ema2End ema2_in_place(core::RowVec<double>& x, std::size_t period);

}  // namespace pelmo::compute::indicators::detail
