#pragma once
// Volume indicators: the accumulation/distribution line, its oscillator,
// on-balance volume and the intraday intensity.
//
// The three cumulative indicators come with a final state and a
// continuation so that a cached column can be extended over appended bars;
// continuing from a final state reproduces the batch values bit for bit.
// States: AD [ad], OBV [obv, last close], ADOSC [ad, fast average,
// slow average].

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::volume {

// Running sum of the money flows; no warm-up. The result is as long as close.
core::RowVec<double> ad(std::span<const double> high, std::span<const double> low,
                       std::span<const double> close, std::span<const double> volume);
std::optional<core::RowVec<double>> ad_final_state(std::span<const double> high, std::span<const double> low,
                                                  std::span<const double> close,
                                                  std::span<const double> volume);
// Bars start..last from the AD of bar start - 1; start 0 continues from the
// given state as if it came before bar 0.
ResumeResult ad_resume(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                       std::span<const double> volume, std::size_t start, std::span<const double> state);
std::optional<double> ad_resume_one(std::span<const double> high, std::span<const double> low,
                                    std::span<const double> close, std::span<const double> volume,
                                    std::size_t row, std::span<const double> state);

// One row of ad_resume in place: the value at `row`, the state then the
// state after it; none for a row past an input's end or a short state.
std::optional<double> ad_step_in_place(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, std::span<const double> volume,
                                       std::size_t row, std::span<double> state);

core::RowVec<double> obv(std::span<const double> close, std::span<const double> volume);
std::optional<core::RowVec<double>> obv_final_state(std::span<const double> close,
                                                   std::span<const double> volume);
ResumeResult obv_resume(std::span<const double> close, std::span<const double> volume, std::size_t start,
                        std::span<const double> state);
std::optional<double> obv_resume_one(std::span<const double> close, std::span<const double> volume,
                                     std::size_t row, std::span<const double> state);

// Fast minus slow exponential average of the AD line, both started at the
// first AD value; values from bar max(fast, slow) - 1 on.
core::RowVec<double> adosc(std::span<const double> high, std::span<const double> low,
                          std::span<const double> close, std::span<const double> volume, std::size_t fast,
                          std::size_t slow);
std::optional<core::RowVec<double>> adosc_final_state(std::span<const double> high, std::span<const double> low,
                                                     std::span<const double> close,
                                                     std::span<const double> volume, std::size_t fast,
                                                     std::size_t slow);
BatchState adosc_with_state(std::span<const double> high, std::span<const double> low,
                            std::span<const double> close, std::span<const double> volume, std::size_t fast,
                            std::size_t slow);
// The state is kept from bar 0 on (a short input has one); the bars of the
// warm-up stay NaN in the continuation as in the batch, whatever the row it
// starts from.
ResumeResult adosc_resume(
    std::span<const double> high, std::span<const double> low, std::span<const double> close,
    std::span<const double> volume, std::size_t fast, std::size_t slow, std::size_t start,
    std::span<const double> state);
// One row of adosc_resume in place, as ad_step_in_place.
std::optional<double> adosc_step_in_place(std::span<const double> high, std::span<const double> low,
                                          std::span<const double> close, std::span<const double> volume,
                                          std::size_t fast, std::size_t slow, std::size_t row,
                                          std::span<double> state);

// Per-bar intensity ((2 close - high - low) / range) * volume; 0 for a range
// that is not above 0.
core::RowVec<double> iii(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::span<const double> volume);

}  // namespace pelmo::compute::indicators::volume
