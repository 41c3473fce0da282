/*
 * Smooths a series inside its own storage, either by one recursive average started from a seed
 * value or by two seeded averages in a chain, whose final states are returned.
 */
#include "compute/indicators/composite_detail.h"

#include "compute/indicators/detail.h"

namespace pelmo::compute::indicators::detail {

namespace k = kernels;

PELMO_FMA_CLONES
void sma_seeded_in_place(core::RowVec<double>& x, std::size_t period, k::SeededStep step) {
  const std::size_t n = x.size();
  k::SmaSeed seed{period, 0, 0.0};
  std::size_t j = 0;
  bool seeded = false;
  // A period of 0 skips the loop, so the whole series becomes NaN, as it does when the seed never
  // completes.
  for (; j < n && period != 0; ++j) {
    const double v = x[j];
    x[j] = kNaN;
    if (seed.feed(v)) {
      seeded = true;
      break;
    }
  }
  if (!seeded) {
    std::fill(x.begin(), x.end(), kNaN);
    return;
  }
  double y = seed.value();
  x[j] = y;
  if (step.rule == k::SeededStep::Rule::Ema) {
    // Each x[i] is read as input before its slot takes the result.
    for (std::size_t i = j + 1; i < n; ++i) x[i] = y = k::ema_step(y, x[i], step.c0);
  } else {
    const k::WilderCoef wc{step.c0, step.c1};
    for (std::size_t i = j + 1; i < n; ++i) x[i] = y = k::wilder_step(y, x[i], wc);
  }
}

PELMO_FMA_CLONES
Ema2End ema2_in_place(core::RowVec<double>& x, std::size_t period) {
  const double alpha = k::ema_alpha(period);
  k::SeededEmaStage s1(period, alpha), s2(period, alpha);
  for (double& v : x) v = s2.feed(s1.feed(v));
  return {s1.y, s2.y, s2.seeded};
}

}  // namespace pelmo::compute::indicators::detail
