#pragma once
// Trend indicators: single-stage and cascaded moving averages, MACD, the
// parabolic SAR and Kaufman's adaptive average.
//
// Calling convention: inputs are equally long float sequences (NaN is the
// missing value), the batch result has the input length with NaN on warm-up
// rows. The continuations repeat the batch's floating-point operations in the
// same order, so continuing from a state reproduces the batch bit for bit.
//
// Nothing here throws. Inputs that break a caller's contract are answered
// without reading out of bounds: a start row past the end gives no values, a
// state shorter than its layout gives NaN values and the state unchanged, and
// unequal input lengths are computed over the common length.

#include <bit>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/rowvec.h"

#include "compute/kernels.h"
#include "compute/window_stand.h"

namespace pelmo::compute::indicators {

using Values = std::span<const double>;
using State = core::RowVec<double>;

namespace ma {

core::RowVec<double> ema(Values x, std::size_t period);
core::RowVec<double> smma(Values x, std::size_t period);

// The state forms of ema and smma: their state after any row (none
// included) is the seeded recursion's [taken, value] (kernels.h); the
// series and that state from one pass; rows start.. from the state after
// row start - 1 ([0, 0] at start 0), none for a state that is not one.
BatchState ema_with_state(Values x, std::size_t period);
std::optional<ResumeResult> ema_continue(Values x, std::size_t period, std::size_t start,
                                         std::span<const double> state);
BatchState smma_with_state(Values x, std::size_t period);
std::optional<ResumeResult> smma_continue(Values x, std::size_t period, std::size_t start,
                                          std::span<const double> state);

// The state forms below (*_with_state: the batch and its state after the
// last row from one pass, the state set after any number of rows;
// *_continue: rows start.. from the state after row start - 1, reading
// only the rows the command reads back, none for a state it cannot read)
// keep what the batch's rules read of the rows before: where the window
// blocks stand (blocks::Stand, window_stand.h), whether a missing value has
// ended the series, the averages a later stage reads again.

core::RowVec<double> wma(Values x, std::size_t period);
// The averages of rows [start, n) of x from where they stood before start
// (blocks from the first present row, a missing value after it ending the
// series), to out[0 ..); returns where they stand after the last row. Rows
// from start - at.back(period) on are read.
blocks::Lead wma_run(Values x, std::size_t period, std::size_t start, blocks::Lead at, double* out);
// Row index of wma from its state after the row before, the state left as
// after it (the period - 1 rows before it read); none for a state it cannot
// read.
std::optional<double> wma_step_in_place(Values x, std::size_t period, std::size_t index, std::span<double> state);
// [the first-present stand (blocks::Lead)]; reads period - 1 rows back.
BatchState wma_with_state(Values x, std::size_t period);
std::optional<ResumeResult> wma_continue(Values x, std::size_t period, std::size_t start,
                                         std::span<const double> state);
// The state wma_continue leaves after rows [start, n) (the rows `missing`
// has read), written over `state`, without forming their values: for an
// average no row asks a value of. False, the state as it was, where the
// continuation would refuse it.
bool wma_skip(std::size_t period, std::size_t start, std::span<double> state, const blocks::Missing& missing);
core::RowVec<double> hma(Values x, std::size_t period);
// [the half-period and the full-period averages' stands at the row the last
// average reads back to, the rows from there to the next one, the last
// average's stand]; reads period + round(sqrt(period)) - 2 rows back.
BatchState hma_with_state(Values x, std::size_t period);
std::optional<ResumeResult> hma_continue(Values x, std::size_t period, std::size_t start,
                                         std::span<const double> state);
core::RowVec<double> alma(Values x, std::size_t period, double offset, double sigma);
// [rows taken, up to period - 1]; reads period - 1 rows back.
BatchState alma_with_state(Values x, std::size_t period, double offset, double sigma);
std::optional<ResumeResult> alma_continue(Values x, std::size_t period, double offset, double sigma,
                                          std::size_t start, std::span<const double> state);
core::RowVec<double> swma(Values x);
// [rows taken, up to 3]; reads 3 rows back.
BatchState swma_with_state(Values x);
std::optional<ResumeResult> swma_continue(Values x, std::size_t start, std::span<const double> state);
core::RowVec<double> vwma(Values close, Values volume, std::size_t period);
// [the stand of its windows from row 0], [NaN] once a missing close or
// volume has ended the series; reads period - 1 rows back.
BatchState vwma_with_state(Values close, Values volume, std::size_t period);
std::optional<ResumeResult> vwma_continue(Values close, Values volume, std::size_t period, std::size_t start,
                                          std::span<const double> state);
core::RowVec<double> bbi(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4);
// [the stands of the four averages]; reads the longest period - 1 rows back.
BatchState bbi_with_state(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4);
std::optional<ResumeResult> bbi_continue(Values x, std::size_t p1, std::size_t p2, std::size_t p3, std::size_t p4,
                                         std::size_t start, std::span<const double> state);

}  // namespace ma

namespace cascade {

// Chains of seeded exponential stages. Their state after any row (none
// included) is each stage's seeded state [taken, value] (kernels.h), the
// first stage's first: 4 floats for dema, 6 for tema, 12 for t3 (which do
// not depend on the volume factor); [0, ..] before the first row. The
// continuation reads no row before `start`. *_with_state is the series and
// its state after the last row from one pass, *_resume the rows start.. from
// the state after row start - 1 (none for a state that is not one),
// *_step_in_place one row of it in place.
core::RowVec<double> dema(Values x, std::size_t period);
BatchState dema_with_state(Values x, std::size_t period);
std::optional<ResumeResult> dema_resume(Values x, std::size_t period, std::size_t start,
                                        std::span<const double> state);

core::RowVec<double> tema(Values x, std::size_t period);
BatchState tema_with_state(Values x, std::size_t period);
std::optional<ResumeResult> tema_resume(Values x, std::size_t period, std::size_t start,
                                        std::span<const double> state);

core::RowVec<double> t3(Values x, std::size_t period, double volume_factor);
BatchState t3_with_state(Values x, std::size_t period, double volume_factor);
std::optional<ResumeResult> t3_resume(Values x, std::size_t period, double volume_factor, std::size_t start,
                                      std::span<const double> state);
std::optional<double> dema_step_in_place(Values x, std::size_t period, std::size_t index, std::span<double> state);
std::optional<double> tema_step_in_place(Values x, std::size_t period, std::size_t index, std::span<double> state);
std::optional<double> t3_step_in_place(Values x, std::size_t period, double volume_factor, std::size_t index,
                                       std::span<double> state);
// The periods lo .. hi of one average (their states laid end to end) each
// one row of value x on, as *_step_in_place steps them, where every stage
// of every period has seeded: period `pick`'s value; none, nothing stepped,
// where one has not.
std::optional<double> dema_seeded_each(double x, std::size_t lo, std::size_t hi, std::size_t pick,
                                       std::span<double> states);
std::optional<double> tema_seeded_each(double x, std::size_t lo, std::size_t hi, std::size_t pick,
                                       std::span<double> states);
std::optional<double> t3_seeded_each(double x, double volume_factor, std::size_t lo, std::size_t hi, std::size_t pick,
                                     std::span<double> states);

core::RowVec<double> trima(Values x, std::size_t period);
// [the phases of the next row among the inner blocks (from the first
// present row) and the outer ones (from the first inner sum)] once a window
// has filled, before that [the first-present stand over the period
// (blocks::Lead), 0], [NaN, NaN] once ended; reads period - 1 rows back.
BatchState trima_with_state(Values x, std::size_t period);
std::optional<ResumeResult> trima_continue(Values x, std::size_t period, std::size_t start,
                                           std::span<const double> state);
// Row index from the state after the row before, the state left as after it
// (the period - 1 rows before it read); none for a state it cannot read.
std::optional<double> trima_step_in_place(Values x, std::size_t period, std::size_t index, std::span<double> state);
// Whether trima_continue (and trima_step_in_place) takes `state` at row
// `start`.
bool trima_state_fits(std::size_t period, std::size_t start, std::span<const double> state);
// As wma_skip, for the triangular average.
bool trima_skip(std::size_t period, std::size_t start, std::span<double> state, const blocks::Missing& missing);

}  // namespace cascade

namespace macd {

// The line is ema(fast) - ema(slow) for any pair of periods (a fast period
// longer than the slow one included): its first value is at the later seed.
core::RowVec<double> macd_line(Values x, std::size_t fast, std::size_t slow);
core::RowVec<double> macd(Values x, std::size_t fast, std::size_t slow);
core::RowVec<double> macd_signal(Values x, std::size_t fast, std::size_t slow, std::size_t signal);
core::RowVec<double> macd_histogram(Values x, std::size_t fast, std::size_t slow, std::size_t signal);

// The state after any row (none included): the seeded states [taken,
// value] (kernels.h) of the fast and the slow average, 4 floats, and for the
// signal line and the histogram (which share it) the signal average's after
// them, 6 floats; zeros before the first row. The continuation reads no row
// before `start`. *_with_state is the series and its state after the last
// row from one pass, *_resume the rows start.. from the state after row
// start - 1 (none for a state that is not one), *_step_in_place one row of it
// in place. A signal period of 0 has none of these.
BatchState macd_with_state(Values x, std::size_t fast, std::size_t slow);
BatchState macd_signal_with_state(Values x, std::size_t fast, std::size_t slow, std::size_t signal, bool histogram);
std::optional<ResumeResult> macd_resume(Values x, std::size_t fast, std::size_t slow, std::size_t start,
                                        std::span<const double> state);
std::optional<ResumeResult> macd_signal_resume(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                               bool histogram, std::size_t start, std::span<const double> state);
std::optional<double> macd_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t index,
                                         std::span<double> state);
std::optional<double> macd_signal_step_in_place(Values x, std::size_t fast, std::size_t slow, std::size_t signal,
                                                bool histogram, std::size_t index, std::span<double> state);

}  // namespace macd

namespace sar {

// State [is long, acceleration factor, EP, SAR, last high, last low].
core::RowVec<double> sar(Values high, Values low, double acceleration, double maximum);
// The full state, set after any rows: [-1 before the first row, 0 after it
// (the fields then hold its high and low as the last ones), 1 once the
// recursion runs] followed by the six fields above. The SAR with it; the
// continuation from the full state after row start - 1 (start 0 with the
// state of no rows gives the batch), which reads no row before `start`; one
// row of it in place. None for a state they cannot read or a start past the
// end.
BatchState sar_with_full_state(Values high, Values low, double acceleration, double maximum);
std::optional<ResumeResult> sar_resume_full(Values high, Values low, double acceleration, double maximum,
                                            std::size_t start, std::span<const double> state);
std::optional<double> sar_step_full(Values high, Values low, double acceleration, double maximum, std::size_t index,
                                    std::span<double> state);

// Parameters of the extended variant, in the directive's order.
struct SarExtParams {
  double start_value = 0.0;
  double offset_on_reverse = 0.0;
  double long_init = 0.02;
  double long_step = 0.02;
  double long_max = 0.2;
  double short_init = 0.02;
  double short_step = 0.02;
  double short_max = 0.2;
};

// State [is long, long factor, short factor, EP, SAR, last high, last low].
// Output is positive while long and negated while short.
core::RowVec<double> sarext(Values high, Values low, const SarExtParams& params);
// The full state, [count as the SAR's, then the seven fields above], and its
// forms as the SAR's; the start value counts while the first two rows come.
BatchState sarext_with_full_state(Values high, Values low, const SarExtParams& params);
std::optional<ResumeResult> sarext_resume_full(Values high, Values low, const SarExtParams& params,
                                               std::size_t start, std::span<const double> state);
std::optional<double> sarext_step_full(Values high, Values low, const SarExtParams& params, std::size_t index,
                                       std::span<double> state);

}  // namespace sar

namespace kama {

// A window's volatility is summed over blocks of block_len(p) changes (the
// largest power of two not above p): the changes of its row's block up to
// it, then those before the block down to the window's first. Periods of one
// block length whose blocks stand alike share both sums (kama_level_*).
inline std::size_t block_len(std::size_t period) { return period == 0 ? 1 : std::bit_floor(period); }

// The state after any row (none included), kStateLen floats: [rows taken
// from the first present one on, up to p + 1 (p + 1 once the average runs),
// the average (0 in the warm-up), where the next row stands in its block].
// In the warm-up the last is 0 where the blocks start at the series' first
// change (kama's own), or 1 + the next row's place where the caller placed
// them (kama_placed). The continuation reads the p rows before `start` (in
// the warm-up, those from the first present one). *_with_state is the
// series and its state after the last row from one pass, *_resume the rows
// start.. from the state after row start - 1 (none for a state that is not
// one), *_step_in_place one row of it in place.
inline constexpr std::size_t kStateLen = 3;
core::RowVec<double> kama(Values x, std::size_t period);
BatchState kama_with_state(Values x, std::size_t period);
std::optional<ResumeResult> kama_resume(Values x, std::size_t period, std::size_t start,
                                        std::span<const double> state);
std::optional<double> kama_step_in_place(Values x, std::size_t period, std::size_t index, std::span<double> state);
// The state before row 0 whose blocks place row 0 at `phase` (taken modulo
// the block length), and the series with its state from it.
State kama_placed_state(std::size_t period, std::size_t phase);
BatchState kama_placed(Values x, std::size_t period, std::size_t phase);

// The periods lo .. hi of one block length B (B <= lo <= hi < 2B) stepped
// together, their states (kStateLen floats each) laid end to end, from what
// they share while their blocks stand alike, the level: [where the next row
// stands in its block, the sum of that block's changes before it, then the
// chains of the block before it and of the one before that, each B + 1
// floats (the sums of its last j changes, j = 0 .. B; 0 past those the
// block's rows read)], kama_level_len(hi) floats. Each period's step adds
// them to its row's change: values of kama's bits.
inline std::size_t kama_level_len(std::size_t hi) { return 4 + 2 * block_len(hi); }
// The level for the row after x's last, standing at `phase` of its block.
void kama_level_of(Values x, std::size_t hi, std::size_t phase, std::span<double> level);
// Whether kama_level_step steps at row index of n rows: every state one
// kama_step_in_place steps whose blocks stand as the level's.
bool kama_level_ready(std::size_t n, std::size_t lo, std::size_t hi, std::size_t index,
                      std::span<const double> level, std::span<const double> states);
// Row index over every period and the level, in place (after kama_level_ready
// says they step); the value of period `pick`, NaN where it is not among them.
double kama_level_step(Values x, std::size_t lo, std::size_t hi, std::size_t index, std::size_t pick,
                       std::span<double> level, std::span<double> states);

}  // namespace kama

}  // namespace pelmo::compute::indicators
