#pragma once
// Volume indicators: the accumulation/distribution line, its oscillator,
// on-balance volume and the intraday intensity.
//
// The three cumulative indicators keep a state after any number of bars,
// none included, and continue from it with the batch's bits over bars
// start.. (start 0 with the initial state is the batch); none for a state
// they cannot read or a start past the end. They read no bar before start.
// States:
//   AD     [ad]
//   OBV    [bars seen (0 or 1), obv, last close]
//   ADOSC  [bars seen, up to the first with a value (at least 1), ad, fast
//          average, slow average]

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::volume {

using Values = std::span<const double>;

// Running sum of the money flows; no warm-up. The result is as long as close.
core::RowVec<double> ad(Values high, Values low, Values close, Values volume);
inline constexpr std::size_t kAdStateLen = 1;
BatchState ad_with_state(Values high, Values low, Values close, Values volume);
std::optional<ResumeResult> ad_resume(Values high, Values low, Values close, Values volume, std::size_t start,
                                      std::span<const double> state);
// One row of each continuation in place: the value at `row`, the state then
// the state after it; none for a row past an input's end or a state that
// does not fit.
std::optional<double> ad_step_in_place(Values high, Values low, Values close, Values volume, std::size_t row,
                                       std::span<double> state);

// The volume of the first bar, then the running total of the volume signed
// by the close's move.
core::RowVec<double> obv(Values close, Values volume);
inline constexpr std::size_t kObvStateLen = 3;
BatchState obv_with_state(Values close, Values volume);
std::optional<ResumeResult> obv_resume(Values close, Values volume, std::size_t start, std::span<const double> state);
std::optional<double> obv_step_in_place(Values close, Values volume, std::size_t row, std::span<double> state);

// Fast minus slow exponential average of the AD line, both started at the
// first AD value; values from bar max(fast, slow) - 1 on.
core::RowVec<double> adosc(Values high, Values low, Values close, Values volume, std::size_t fast, std::size_t slow);
inline constexpr std::size_t kAdoscStateLen = 4;
BatchState adosc_with_state(Values high, Values low, Values close, Values volume, std::size_t fast, std::size_t slow);
std::optional<ResumeResult> adosc_resume(Values high, Values low, Values close, Values volume, std::size_t fast,
                                         std::size_t slow, std::size_t start, std::span<const double> state);
std::optional<double> adosc_step_in_place(Values high, Values low, Values close, Values volume, std::size_t fast,
                                          std::size_t slow, std::size_t row, std::span<double> state);

// Per-bar intensity ((2 close - high - low) / range) * volume; 0 for a range
// that is not above 0.
core::RowVec<double> iii(std::span<const double> high, std::span<const double> low,
                        std::span<const double> close, std::span<const double> volume);

}  // namespace pelmo::compute::indicators::volume
