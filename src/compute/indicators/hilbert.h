#pragma once
// Hilbert-transform cycle indicators: dominant cycle period and phase, phasor,
// sine wave, instantaneous trend line, trend mode and the MESA adaptive moving
// average, with their saved states and continuations.
//
// Every line runs the engine of hilbert_engine.h once from bar 12 on. The
// first W rows of a line are NaN, W being its warm-up (32 for the period,
// phasor and MAMA lines, 63 for the others); the whole line is NaN when the
// input has W rows or fewer.
//
// A state is a flat float vector: the 43 floats of the serialised engine
// (the missing-price mark, the ring slot, the bars stepped up to 6, the
// three filters that follow the detrender, the period and phasor values, the
// in-phase delays), then the line's own floats:
//   engine only (period, phasor)   43
//   engine and phase (phase, sine) 95: [43] previous phase, [44] ring slot of
//                                  the next price, [45..94] the 50 ring slots
//   MAMA                           46: [43] MAMA, [44] FAMA, [45] previous phase
//   trend line                     46: [43..45] the trend means of the last
//                                  three bars, newest first
//   trend mode                     100: [43..94] as the phase kind, [95..97]
//                                  as the trend line's means, [98] days in
//                                  trend, [99] the phase of the last bar
// The smoothed prices, the detrender and the trend means are read from the
// column's own rows at each bar, so nothing else of the prices is kept.
// Integers are stored as floats and read back saturating (NaN reads as 0).
//
// A continuation takes the whole column x (the engine reads x[t - 9 .. t],
// the trend means up to 50 prices, and the parity of the absolute row t),
// the first new row `start` and the state after row start - 1, and returns
// the values of rows start..L-1 with the new state. `parity` is the parity of
// the rows cut from the front of x since the state was saved: row t of x is
// then the bar t + parity of the state's count. Rows below the line's warm-up are NaN, as in the batch. Every
// continuation from start >= 13 (>= 50 for the trend line and trend mode)
// equals the batch bit for bit.
// A state these functions cannot use (too short, a ring slot out of range)
// or a start below the limit gives nothing; a start at or past the end gives
// no values and the state as read.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "core/rowvec.h"

#include "compute/indicators/hilbert_engine.h"
#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::hilbert {

using engine::DcPhase;
using engine::DFT_TWIDDLE;
using engine::HilbertVar;
using engine::HtCoreBar;
using engine::HtCoreState;

inline constexpr std::size_t kPeriodWarmup = 32;  // period, phasor, MAMA
inline constexpr std::size_t kPhaseWarmup = 63;   // phase, sine, trend line, trend mode

inline constexpr std::size_t kPhaseStateLen = engine::kCoreStateLen + 2 + engine::kPhaseRing;
inline constexpr std::size_t kMamaStateLen = engine::kCoreStateLen + 3;
inline constexpr std::size_t kTrendlineStateLen = engine::kCoreStateLen + 3;
inline constexpr std::size_t kTrendmodeStateLen = kPhaseStateLen + 5;

// The phase of the MESA average's cycle in degrees from its in-phase and
// quadrature parts at a bar of the given price: atan(q1 / i1), and 0 where
// the in-phase part is none. It is none where it is 0, where it is within
// 2^-40 of the quadrature part, and where both parts are within 2^-44 of the
// price (a few hundred units in its last place). An input that holds still
// but for its last digits (a line pinned at its top, say) leaves parts of
// those digits only, whose signs would pick a phase at random; they are
// none, at any unit of the prices, as the parts of an input that holds
// still exactly are. A missing part gives NaN (0 where the in-phase part is
// 0).
inline double mesa_phase(double i1, double q1, double price) {
  const double fine = 0x1p-44 * std::fabs(price);
  const bool none = i1 == 0.0 || std::fabs(i1) <= 0x1p-40 * std::fabs(q1) ||
                    (std::fabs(i1) <= fine && std::fabs(q1) <= fine);
  return none ? 0.0 : std::atan(q1 / i1) * engine::kRadToDeg;
}

// ---- Batch lines --------------------------------------------------------------

core::RowVec<double> ht_dcperiod(std::span<const double> x);
core::RowVec<double> ht_dcphase(std::span<const double> x);
// The in-phase line, or the quadrature line when `quadrature` is set.
core::RowVec<double> ht_phasor_line(std::span<const double> x, bool quadrature);
// The sine line and the lead sine line (the phase advanced by 45 degrees).
std::pair<core::RowVec<double>, core::RowVec<double>> ht_sine(std::span<const double> x);
core::RowVec<double> ht_trendline(std::span<const double> x);
// 1.0 (trend) or 0.0 (cycle); NaN where the trend line is NaN.
core::RowVec<double> ht_trendmode(std::span<const double> x);
// MAMA, or FAMA when `fama` is set.
core::RowVec<double> mama_line(std::span<const double> x, bool fama, double fast_limit, double slow_limit);

// ---- Final states (nothing for 12 rows or fewer) ------------------------------

std::optional<core::RowVec<double>> ht_core_state(std::span<const double> x);
std::optional<core::RowVec<double>> ht_dcphase_final_state(std::span<const double> x);
std::optional<core::RowVec<double>> mama_state(std::span<const double> x, double fast_limit, double slow_limit);
// mama_line and mama_state in one pass.
BatchState mama_with_state(std::span<const double> x, bool fama, double fast_limit, double slow_limit);
// Each cycle line with the final state of its state form, from one pass.
BatchState ht_dcperiod_with_state(std::span<const double> x);
BatchState ht_phasor_with_state(std::span<const double> x, bool quadrature);
BatchState ht_dcphase_with_state(std::span<const double> x);
BatchState ht_sine_with_state(std::span<const double> x, bool lead);
BatchState ht_trendline_with_state(std::span<const double> x);
BatchState ht_trendmode_with_state(std::span<const double> x);
std::optional<core::RowVec<double>> ht_trendline_state(std::span<const double> x);
std::optional<core::RowVec<double>> ht_trendmode_state(std::span<const double> x);

// ---- Continuations ------------------------------------------------------------

// The engine from its first floats; nothing when start < 13, the state is
// shorter than the engine's floats or its ring slot is above 2.
std::optional<HtCoreState> ht_core_resume_setup(std::span<const double> state, std::size_t start,
                                                std::size_t parity = 0);

std::optional<ResumeResult> ht_dcperiod_resume(std::span<const double> x, std::size_t start,
                                               std::span<const double> state, std::size_t parity = 0);
std::optional<ResumeResult> ht_phasor_resume(std::span<const double> x, bool quadrature, std::size_t start,
                                             std::span<const double> state, std::size_t parity = 0);
std::optional<ResumeResult> ht_dcphase_resume(std::span<const double> x, std::size_t start,
                                              std::span<const double> state, std::size_t parity = 0);
std::optional<ResumeResult> ht_sine_resume(std::span<const double> x, bool lead, std::size_t start,
                                           std::span<const double> state, std::size_t parity = 0);
std::optional<ResumeResult> mama_resume(std::span<const double> x, bool fama, std::size_t start,
                                        std::span<const double> state, double fast_limit, double slow_limit,
                                        std::size_t parity = 0);
std::optional<ResumeResult> ht_trendline_resume(std::span<const double> x, std::size_t start,
                                                std::span<const double> state, std::size_t parity = 0);
std::optional<ResumeResult> ht_trendmode_resume(std::span<const double> x, std::size_t start,
                                                std::span<const double> state, std::size_t parity = 0);

}  // namespace pelmo::compute::indicators::hilbert
