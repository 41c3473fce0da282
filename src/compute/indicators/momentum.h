#pragma once
// Momentum and rate of change of one column, TRIX (resumable), and the bar
// oscillators: balance of power, CCI, IMI, MFI, Williams %R, the ultimate
// oscillator and the Aroon lines (each but the balance of power with a state
// form: its values and state from one pass, and its continuation).
//
// Calling convention as in trend.h. Where a function takes several inputs,
// the result has the length of the one named in its comment and the others
// are read as missing past their end. Nothing here throws.

#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::momentum {

using Values = std::span<const double>;
using State = core::RowVec<double>;

// Against the value n bars back (b); NaN on bars 0..n-1 and for n >= length.
// The ratio forms read 0 where b is exactly zero (a NaN b gives NaN).
inline double mom_at(double x, double b) { return x - b; }
inline double roc_at(double x, double b) { return b == 0.0 ? 0.0 : (x / b - 1.0) * 100.0; }
inline double rocp_at(double x, double b) { return b == 0.0 ? 0.0 : x / b - 1.0; }
inline double rocr_at(double x, double b) { return b == 0.0 ? 0.0 : x / b; }
inline double rocr100_at(double x, double b) { return b == 0.0 ? 0.0 : x / b * 100.0; }
core::RowVec<double> mom(Values values, std::size_t n);      // x - b
core::RowVec<double> roc(Values values, std::size_t n);      // (x / b - 1) * 100
core::RowVec<double> rocp(Values values, std::size_t n);     // x / b - 1
core::RowVec<double> rocr(Values values, std::size_t n);     // x / b
core::RowVec<double> rocr100(Values values, std::size_t n);  // x / b * 100

// One-bar rate of change (in percent) of a triple exponential average seeded
// with the mean of each stage's first n present inputs. Its state after any
// bar (none included), kTrixStateLen floats: [bars taken from the first
// present one on, up to 3n - 2 (the seeding phase; past it the stages
// step)], then each stage's seeded state [taken, value] (kernels.h), zeros
// before the first bar. The continuation reads no bar before `start`.
inline constexpr std::size_t kTrixStateLen = 7;
core::RowVec<double> trix(Values values, std::size_t n);
// The series and the state after the last bar, from one pass.
BatchState trix_with_state(Values values, std::size_t n);
// Bars start.. and the state after the last; none for a state it cannot read.
std::optional<ResumeResult> trix_resume(Values values, std::size_t n, std::size_t start,
                                        std::span<const double> state);
// One bar of trix_resume in place: the value of bar `index`, the state then
// the one after it.
std::optional<double> trix_step_in_place(Values values, std::size_t n, std::size_t index, std::span<double> state);

// (close - open) / (high - low), 0 for a range that is not above 0 (a NaN
// range gives NaN); as long as close. The range is one difference of two
// prices, zero exactly when they are equal, whatever their unit.
inline double bop_at(double open, double high, double low, double close) {
  const double d = high - low;
  return d <= 0.0 ? 0.0 : (close - open) / d;
}
core::RowVec<double> bop(Values open, Values high, Values low, Values close);
// Commodity channel index over the typical price; as long as close. Its
// state (see window_resume.h): [phase, rows seen up to n - 1], [NaN, NaN]
// once a missing typical price has ended it; the continuation reads the
// n - 1 rows before start again.
core::RowVec<double> cci(Values high, Values low, Values close, std::size_t n);
BatchState cci_with_state(Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> cci_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state);
// Intraday momentum index; as long as close. State as CCI's, ended by a
// missing open or close.
core::RowVec<double> imi(Values open, Values close, std::size_t n);
BatchState imi_with_state(Values open, Values close, std::size_t n);
std::optional<ResumeResult> imi_resume(Values open, Values close, std::size_t n, std::size_t start,
                                       std::span<const double> state);
// Money flow index; as long as close. Its state after any bar (none
// included): [position of the next flow in its block of n, flows taken so
// far up to n, or -1 before the first bar], [NaN, NaN] once a missing flow
// has ended it. The continuation reads the n bars before `start` again.
core::RowVec<double> mfi(Values high, Values low, Values close, Values volume, std::size_t n);
BatchState mfi_with_state(Values high, Values low, Values close, Values volume, std::size_t n);
// Bars start.. and the state after the last; none for a state it cannot read.
std::optional<ResumeResult> mfi_resume(Values high, Values low, Values close, Values volume, std::size_t n,
                                       std::size_t start, std::span<const double> state);
// Williams %R; as long as close. Its extremes are carried from row to row
// (path dependent): its state is [rows seen up to n, the rows from the kept
// highest high to the next row (0 before the first window), its value, the
// same for the lowest low]; the continuation reads the n - 1 rows before
// start again.
core::RowVec<double> willr(Values high, Values low, Values close, std::size_t n);
BatchState willr_with_state(Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> willr_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                         std::span<const double> state);
// Ultimate oscillator, weights 4, 2, 1 for the p1, p2, p3 sums; as long as
// close. Its state: [the phase of each period's sums (blocks from bar 1 on),
// rows seen up to max(p1, p2, p3) + 1, a missing pressure in each period's
// sums (0 or 1), a missing true range in each]; the continuation reads the
// max(p1, p2, p3) rows before start again.
core::RowVec<double> ultosc(Values high, Values low, Values close, std::size_t p1, std::size_t p2, std::size_t p3);
BatchState ultosc_with_state(Values high, Values low, Values close, std::size_t p1, std::size_t p2, std::size_t p3);
std::optional<ResumeResult> ultosc_resume(Values high, Values low, Values close, std::size_t p1, std::size_t p2,
                                          std::size_t p3, std::size_t start, std::span<const double> state);
// Aroon lines over the last n + 1 bars; up as long as high, down as long as
// low, the oscillator as long as high. Their extremes are carried as Williams
// %R's: state [rows seen up to n + 1, then the place of the highest high
// (up, the oscillator) and of the lowest low (down, the oscillator)]; the
// continuation reads the n rows before start again.
core::RowVec<double> aroon_up(Values high, std::size_t n);
core::RowVec<double> aroon_down(Values low, std::size_t n);
core::RowVec<double> aroonosc(Values high, Values low, std::size_t n);
BatchState aroon_up_with_state(Values high, std::size_t n);
BatchState aroon_down_with_state(Values low, std::size_t n);
BatchState aroonosc_with_state(Values high, Values low, std::size_t n);
std::optional<ResumeResult> aroon_up_resume(Values high, std::size_t n, std::size_t start,
                                            std::span<const double> state);
std::optional<ResumeResult> aroon_down_resume(Values low, std::size_t n, std::size_t start,
                                              std::span<const double> state);
std::optional<ResumeResult> aroonosc_resume(Values high, Values low, std::size_t n, std::size_t start,
                                            std::span<const double> state);

}  // namespace pelmo::compute::indicators::momentum
