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
// A state is kept after any number of rows, none included, and holds what
// the rules read of the rows before: no row number. It is a flat float
// vector: the 43 floats of the serialised engine (the missing-price mark,
// the ring slot, the rows seen (counted to 65, then kept at 64 or 65 by
// their parity: the priming bars, the warm-ups, the trend span and the
// parity of each bar read no more), the three filters that follow the
// detrender, the period and phasor values, the in-phase delays), then the
// line's own floats:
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
//
// A continuation takes the whole column x (the engine reads x[t - 9 .. t],
// the trend means up to 50 prices: its reach is 9 rows before start, 49 for
// the trend line and trend mode), the first new row `start` and the state
// after row start - 1, and returns the values of rows start..L-1 with the
// new state, bit for bit with the batch; start 0 with the initial state is
// the batch. A state these functions cannot use (a size not the line's, a
// field out of its range, fewer rows before start than it reads) or a start
// past the end gives nothing.

#include <cmath>
#include <cstddef>
#include <cstdint>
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

// ---- The lines and their state forms ---------------------------------------------

enum class CycleLine : std::uint8_t {
  DcPeriod,
  InPhase,
  Quadrature,
  DcPhase,
  Sine,
  LeadSine,
  TrendLine,
  TrendMode,
  Mama,
  Fama,
};
// The floats of the line's state; the rows before start its continuation
// reads.
std::size_t cycle_state_len(CycleLine line);
std::size_t cycle_reach(CycleLine line);
// The line over x (MAMA and FAMA with the given limits) and its state after
// the last row.
BatchState cycle_with_state(std::span<const double> x, CycleLine line, double fast_limit = 0.5,
                            double slow_limit = 0.05);
std::optional<ResumeResult> cycle_resume(std::span<const double> x, CycleLine line, std::size_t start,
                                         std::span<const double> state, double fast_limit = 0.5,
                                         double slow_limit = 0.05);
// One row of cycle_resume in place: the value at row i, the state then the
// state after it.
std::optional<double> cycle_step_in_place(std::span<const double> x, CycleLine line, std::size_t i,
                                          std::span<double> state, double fast_limit = 0.5,
                                          double slow_limit = 0.05);

// ---- Batch lines ----------------------------------------------------------------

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

}  // namespace pelmo::compute::indicators::hilbert
