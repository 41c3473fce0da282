#pragma once
// Channel, trend, pivot and composite indicators: the accumulative swing
// index, supertrend, Williams accumulation/distribution and the Keltner band
// (each resumable from a small state), the Keltner width and the two squeeze
// measures, the pivot levels (floor pivots, CDP, MIKE, Ichimoku) and the
// composite oscillators built from window sums and averages.
//
// Calling convention as for the trend indicators (trend.h): the result has
// the length of the input named below, shorter other inputs are read as
// missing past their end, warm-up rows are NaN. The continuations repeat the
// batch arithmetic, so continuing from a state reproduces the batch bit for
// bit.
//
// States:
//   ASI           [bars seen (0 or 1), running total, last close, last open]
//   supertrend    set after any rows, the ATR's seed included:
//                 [-1 before the first row, else the present true ranges
//                  taken (at most the period), their sum while fewer are
//                  taken, the ATR after; direction, upper band, lower band
//                  (NaN until the ATR seeds and where the trend is
//                  unknown), last close]
//   WAD           [running total, last close]
// ASI and WAD keep theirs after any number of bars, none included, and
// continue from it with the batch's bits (start 0 with the initial state is
// the batch); none for a state they cannot read or a start past the end.
//
// Nothing here throws.

#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::group_b {

using Values = std::span<const double>;
using State = core::RowVec<double>;

// ---- channels and trends (results as long as close) ---------------------------

// 0 at bar 0, then the running total of the swing index.
core::RowVec<double> asi(Values open, Values high, Values low, Values close, double limit_move);
inline constexpr std::size_t kAsiStateLen = 4;
BatchState asi_with_state(Values open, Values high, Values low, Values close, double limit_move);
std::optional<ResumeResult> asi_resume(Values open, Values high, Values low, Values close, double limit_move,
                                       std::size_t start, std::span<const double> state);
// One row of each continuation in place: the value at row i, the state then
// the state after it; none for a row past an input's end or a state that
// does not fit.
std::optional<double> asi_step_in_place(Values open, Values high, Values low, Values close, double limit_move,
                                        std::size_t i, std::span<double> state);

// The band on the side opposite the trend, or the direction (+1 / -1).
core::RowVec<double> supertrend(Values high, Values low, Values close, double multiplier, std::size_t period,
                                bool direction);
// The line (or direction) and its full state; the continuation from the
// full state after row start - 1 (start 0 with the state of no rows gives the
// batch), which reads the close of the row before `start`; one row of it in
// place. None for a state they cannot read or a start past the end.
BatchState supertrend_with_full_state(Values high, Values low, Values close, double multiplier, std::size_t period,
                                      bool direction);
std::optional<ResumeResult> supertrend_resume_full(Values high, Values low, Values close, double multiplier,
                                                   std::size_t period, bool direction, std::size_t start,
                                                   std::span<const double> state);
std::optional<double> supertrend_step_full(Values high, Values low, Values close, double multiplier,
                                           std::size_t period, bool direction, std::size_t i,
                                           std::span<double> state);

// 0 at bar 0, then the running total of accumulation/distribution.
core::RowVec<double> wad(Values high, Values low, Values close);
inline constexpr std::size_t kWadStateLen = 2;
BatchState wad_with_state(Values high, Values low, Values close);
std::optional<ResumeResult> wad_resume(Values high, Values low, Values close, std::size_t start,
                                       std::span<const double> state);
std::optional<double> wad_step_in_place(Values high, Values low, Values close, std::size_t i,
                                        std::span<double> state);

// EMA of the close +/- multiplier * ATR. Its state after any bar (none
// included), kKeltnerStateLen floats: the seeded states [taken, value]
// (kernels.h) of the average of the closes and of the ATR, the ATR's
// `taken` -1 before the first bar (which has no true range); the initial
// state is [0, 0, -1, 0]. The continuation reads the close of bar start - 1.
inline constexpr std::size_t kKeltnerStateLen = 4;
core::RowVec<double> keltner_band(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                                  std::size_t atr_period, bool upper);
// The channel's two parts: bars start.. of the average into e and of the ATR
// into t (close.size() - start each) from the state after bar start - 1,
// `state` left as the one after the last bar; false, nothing written, for a
// state that is not one. Every line of the channel is formed from these.
bool keltner_parts(Values close, Values high, Values low, std::size_t ema_period, std::size_t atr_period,
                   std::size_t start, std::span<double> state, double* e, double* t);
// The band and its state after the last bar, from one pass.
BatchState keltner_band_with_state(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                                   std::size_t atr_period, bool upper);
// Bars start.. and the state after the last; none for a state it cannot read.
std::optional<ResumeResult> keltner_band_resume(Values close, Values high, Values low, double multiplier,
                                                std::size_t ema_period, std::size_t atr_period, bool upper,
                                                std::size_t start, std::span<const double> state);
// One bar of keltner_band_resume in place: the value of bar `i`, the state
// then the one after it.
std::optional<double> keltner_band_step_in_place(Values close, Values high, Values low, double multiplier,
                                                 std::size_t ema_period, std::size_t atr_period, bool upper,
                                                 std::size_t i, std::span<double> state);

// Channel width 2 * multiplier * ATR / EMA; NaN where the EMA is exactly 0.
core::RowVec<double> kcw(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                         std::size_t atr_period);
// The width from the channel's state after any bar (keltner_parts', none
// included): the batch with it from one pass, and bars start.. from it (the
// close of bar start - 1 read); none for a state it cannot read.
BatchState kcw_with_full_state(Values close, Values high, Values low, double multiplier, std::size_t ema_period,
                               std::size_t atr_period);
std::optional<ResumeResult> kcw_resume_full(Values close, Values high, Values low, double multiplier,
                                            std::size_t ema_period, std::size_t atr_period, std::size_t start,
                                            std::span<const double> state);
// One row of kcw_resume_full in place: the width at row i, the state then
// the state after it; none where kcw_resume_full gives none.
std::optional<double> kcw_step_in_place(Values close, Values high, Values low, double multiplier,
                                        std::size_t ema_period, std::size_t atr_period, std::size_t i,
                                        std::span<double> state);

// 1 where the Bollinger band lies inside the Keltner channel, else 0.
core::RowVec<double> ttm_squeeze_on(Values high, Values low, Values close, double bollinger_multiplier,
                                    double keltner_multiplier, std::size_t period);
// Linear regression of the close's distance from the channel midpoint; as
// long as high. The regression runs from the distance's first present row.
core::RowVec<double> ttm_squeeze_momentum(Values high, Values low, Values close, std::size_t period);
// That distance: the close less the mean of the window's mid-range and its
// simple average (blocks from the first row); NaN for a period of 0 or
// longer than the input.
core::RowVec<double> ttm_squeeze_distance(Values high, Values low, Values close, std::size_t period);
// Rows start.. of the mark and of the distance, the close's blocks at
// `phase` for row start (and the variance ended for good by a missing close
// before it when `ended`); the mark reads the `period` rows before start
// (start >= period), the distance the period - 1 before. None for a start
// or phase out of range.
std::optional<core::RowVec<double>> ttm_squeeze_on_rows(Values high, Values low, Values close,
                                                        double bollinger_multiplier, double keltner_multiplier,
                                                        std::size_t period, std::size_t start, std::size_t phase,
                                                        bool ended);
std::optional<core::RowVec<double>> ttm_squeeze_distance_rows(Values high, Values low, Values close,
                                                              std::size_t period, std::size_t start,
                                                              std::size_t phase);

// ---- levels (as long as high; chikou as long as close) --------------------------

// Selectors: pivot 0 PP, 1 R1, 2 S1, 3 R2, 4 S2, 5 R3, 6 S3 (any other: S2);
// CDP 0 CDP, 1 AH, 2 NH, 3 NL, 4 AL (any other: NH); MIKE 0 weak, 1 mid,
// 2 strong resistance, 3 weak, 4 mid, 5 strong support (any other: mid
// support); Ichimoku 0 tenkan, 1 kijun, 2 senkou A, 3 senkou B, 4 chikou (any
// other: all NaN).
core::RowVec<double> pivot_points(Values high, Values low, Values close, int selector);
core::RowVec<double> cdp(Values high, Values low, Values close, int selector);
core::RowVec<double> mike(Values high, Values low, Values close, std::size_t n, int selector);
core::RowVec<double> ichimoku(Values high, Values low, Values close, std::size_t tenkan, std::size_t kijun,
                              std::size_t senkou_b, int selector);
// values[i - n] at bar i >= n, NaN before.
core::RowVec<double> shift_forward(Values values, std::size_t n);

// ---- composite oscillators --------------------------------------------------

core::RowVec<double> relative_vigor(Values open, Values high, Values low, Values close, std::size_t n);
core::RowVec<double> relative_vigor_signal(Values open, Values high, Values low, Values close, std::size_t n);
// The window commands' states below (see window_resume.h): [phase, rows
// seen up to the rows the continuation reads before start again]; those
// rows: n + 2 for the relative vigor line, n + 5 for its signal, n - 1 for
// WVAD and BRAR's AR, n for VR, the vortex lines and BRAR's BR.
BatchState relative_vigor_with_state(Values open, Values high, Values low, Values close, std::size_t n, bool signal);
std::optional<ResumeResult> relative_vigor_resume(Values open, Values high, Values low, Values close, std::size_t n,
                                                  bool signal, std::size_t start, std::span<const double> state);
// As long as high.
core::RowVec<double> stoch_momentum(Values high, Values low, Values close, std::size_t n, std::size_t s);
core::RowVec<double> stoch_momentum_signal(Values high, Values low, Values close, std::size_t n, std::size_t s,
                                           std::size_t g);
// The line from the states of its four seeded recursions after any row
// (kStochMomentumStateLen floats: [taken, value] of the distance, its
// second average, the range and its second average; all 0 at the first
// row): the batch with that state from one pass, and rows start.. from it
// (the n - 1 rows before start read); none for a state it cannot read.
inline constexpr std::size_t kStochMomentumStateLen = 8;
BatchState stoch_momentum_with_full_state(Values high, Values low, Values close, std::size_t n, std::size_t s);
std::optional<ResumeResult> stoch_momentum_resume_full(Values high, Values low, Values close, std::size_t n,
                                                       std::size_t s, std::size_t start,
                                                       std::span<const double> state);
// Row i's value from the state after row i - 1, the state left as after row i
// (the n - 1 rows before i read); none for a state it cannot read.
std::optional<double> stoch_momentum_step_in_place(Values high, Values low, Values close, std::size_t n,
                                                  std::size_t s, std::size_t i, std::span<double> state);
core::RowVec<double> vr(Values close, Values volume, std::size_t n);
BatchState vr_with_state(Values close, Values volume, std::size_t n);
std::optional<ResumeResult> vr_resume(Values close, Values volume, std::size_t n, std::size_t start,
                                      std::span<const double> state);
// Simple average over n times n: NaN unless all n values are present.
core::RowVec<double> rolling_sum(Values values, std::size_t n);
core::RowVec<double> dkx(Values open, Values high, Values low, Values close);
core::RowVec<double> dkx_ma(Values open, Values high, Values low, Values close, std::size_t n);
// The state forms of dkx, dkx_ma and coppock (the batch and its state from
// one pass, set after any number of rows; the continuation from the state
// after row start - 1, none for a state it cannot read):
//   dkx      [the line's first-present stand (blocks::Lead)]; reads 19 rows back;
//   dkx_ma   [the line's stand at the row the average reads back to, the
//            rows from there to the next one, the average's stand
//            (blocks::Stand)]; reads n + 18 rows back;
//   coppock  [rows taken, up to the longer rate's period, the average's
//            first-present stand]; reads w - 1 + max(r1, r2) rows back.
BatchState dkx_with_state(Values open, Values high, Values low, Values close);
std::optional<ResumeResult> dkx_continue(Values open, Values high, Values low, Values close, std::size_t start,
                                         std::span<const double> state);
BatchState dkx_ma_with_state(Values open, Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> dkx_ma_continue(Values open, Values high, Values low, Values close, std::size_t n,
                                            std::size_t start, std::span<const double> state);
core::RowVec<double> wvad(Values open, Values high, Values low, Values close, Values volume, std::size_t n);
BatchState wvad_with_state(Values open, Values high, Values low, Values close, Values volume, std::size_t n);
std::optional<ResumeResult> wvad_resume(Values open, Values high, Values low, Values close, Values volume,
                                        std::size_t n, std::size_t start, std::span<const double> state);
// +VI (plus) or -VI; as long as high.
core::RowVec<double> vortex(Values high, Values low, Values close, std::size_t n, bool plus);
BatchState vortex_with_state(Values high, Values low, Values close, std::size_t n, bool plus);
std::optional<ResumeResult> vortex_resume(Values high, Values low, Values close, std::size_t n, bool plus,
                                          std::size_t start, std::span<const double> state);
// As long as open.
core::RowVec<double> brar_ar(Values open, Values high, Values low, std::size_t n);
BatchState brar_ar_with_state(Values open, Values high, Values low, std::size_t n);
std::optional<ResumeResult> brar_ar_resume(Values open, Values high, Values low, std::size_t n, std::size_t start,
                                           std::span<const double> state);
// As long as high.
core::RowVec<double> brar_br(Values high, Values low, Values close, std::size_t n);
BatchState brar_br_with_state(Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> brar_br_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                           std::span<const double> state);
core::RowVec<double> coppock(Values close, std::size_t w, std::size_t r1, std::size_t r2);
BatchState coppock_with_state(Values close, std::size_t w, std::size_t r1, std::size_t r2);
std::optional<ResumeResult> coppock_continue(Values close, std::size_t w, std::size_t r1, std::size_t r2,
                                             std::size_t start, std::span<const double> state);

}  // namespace pelmo::compute::indicators::group_b
