#pragma once
// Volume and flow composites: the Elder force index, the price volume trend,
// the negative and positive volume indices, the true strength index and the
// mass index (each resumable from a small state), and the recomputed Chaikin
// money flow, detrended price oscillator, ease of movement, Know Sure Thing,
// psychological line, choppiness index and Connors RSI.
//
// Calling convention as for the trend indicators (trend.h): the result has
// the length of the first price input named below, shorter other inputs are
// read as missing past their end, warm-up rows are NaN. The continuations
// repeat the batch arithmetic, so continuing from a final state reproduces
// the batch bit for bit on input without missing values.
//
// Each resumable one keeps a state after any number of rows, none
// included, and continues from it with the batch's bits over rows start..
// (start 0 with the initial state is the batch). The states hold what the
// rules read of the rows before (a seed's count and sum, the last inputs, a
// flag for the first bar), never a row number:
//   force index          [forces taken into the seed (n once seeded), their
//                         sum or the average, last close]
//   price volume trend   [bars seen (0 or 1), running total, last close]
//   volume index         [index, last close, last volume]
//   true strength index  [for each of the four averages (EMA_r of the
//                         change, EMA_s of that, EMA_r of the absolute
//                         change, EMA_s of that) the values taken into its
//                         seed (its period once seeded) and their sum or the
//                         average; last close]
//   mass index           [the two averages of the range as they were after
//                         bar n bars before the next (each its count and sum
//                         or value; before any such bar, as before the
//                         first), the phase of the ratios' window blocks,
//                         bars seen up to n - 1]
// The mass index reads the n - 1 bars before start again: their ratios are
// formed anew from the averages of n bars before, so that its state does
// not grow with n. The others read none.
//
// Nothing here throws. A continuation gives none for a state it cannot read
// (wrong size, a field out of its range) and for a start past the end; the
// one-row steps (for the compiled refresh) give none likewise.

#include <cstddef>
#include <optional>
#include <span>

#include "core/rowvec.h"

#include "compute/kernels.h"  // ResumeResult

namespace pelmo::compute::indicators::group_a {

using Values = std::span<const double>;
using State = core::RowVec<double>;

// (close[i] - close[i - 1]) * volume[i]; NaN at bar 0.
core::RowVec<double> efi_raw(Values close, Values volume);
// Exponential average of the raw force over n.
core::RowVec<double> efi(Values close, Values volume, std::size_t n);
inline constexpr std::size_t kEfiStateLen = 3;
BatchState efi_with_state(Values close, Values volume, std::size_t n);
std::optional<ResumeResult> efi_resume(Values close, Values volume, std::size_t n, std::size_t start,
                                       std::span<const double> state);
// One row of each continuation in place: the value at row i, the state then
// the state after it; none for a row past an input's end or a state that
// does not fit.
std::optional<double> efi_step_in_place(Values close, Values volume, std::size_t n, std::size_t i,
                                        std::span<double> state);

// 0 at bar 0, then the running total of relative change times volume.
core::RowVec<double> pvt(Values close, Values volume);
inline constexpr std::size_t kPvtStateLen = 3;
BatchState pvt_with_state(Values close, Values volume);
std::optional<ResumeResult> pvt_resume(Values close, Values volume, std::size_t start, std::span<const double> state);
std::optional<double> pvt_step_in_place(Values close, Values volume, std::size_t i, std::span<double> state);

// 1000 at bar 0; moves with the close on bars whose volume fell (negative
// index) or rose (positive index).
core::RowVec<double> volume_index(Values close, Values volume, bool negative);
inline constexpr std::size_t kVolumeIndexStateLen = 3;
BatchState volume_index_with_state(Values close, Values volume, bool negative);
std::optional<ResumeResult> volume_index_resume(Values close, Values volume, std::size_t start,
                                                std::span<const double> state, bool negative);
std::optional<double> volume_index_step_in_place(Values close, Values volume, bool negative, std::size_t i,
                                                 std::span<double> state);

// 100 * EMA_s(EMA_r(change)) / EMA_s(EMA_r(|change|)).
core::RowVec<double> tsi(Values close, std::size_t r, std::size_t s);
inline constexpr std::size_t kTsiStateLen = 9;
BatchState tsi_with_state(Values close, std::size_t r, std::size_t s);
std::optional<ResumeResult> tsi_resume(Values close, std::size_t r, std::size_t s, std::size_t start,
                                       std::span<const double> state);
std::optional<double> tsi_step_in_place(Values close, std::size_t r, std::size_t s, std::size_t i,
                                        std::span<double> state);
// The same with the averages' factors ar = ema_alpha(r) and as =
// ema_alpha(s) worked out by the caller, once.
std::optional<double> tsi_step_in_place(Values close, std::size_t r, std::size_t s, double ar, double as,
                                        std::size_t i, std::span<double> state);

// Window sum over n of the ratio of the single and double 9-bar exponential
// averages of the range; the result is as long as high.
core::RowVec<double> mass_index(Values high, Values low, std::size_t n);
// Its state after any row: the two averages, where the window's blocks
// stand and the bars seen, then, for a period up to kMassCarriedCap + 1, the
// ratios of the last n bars by their position in the window's blocks (slot
// j the last one at position j, NaN where no bar has stood yet: a bar takes
// the slot of the one that leaves its window; mass_index_state_len(n)
// floats); over a longer period the averages are those after the window's
// first bar less one, and a step forms the window's ratios again from them.
inline constexpr std::size_t kMassIndexStateLen = 6;
inline constexpr std::size_t kMassCarriedCap = std::size_t{1} << 16;
std::size_t mass_index_state_len(std::size_t n);
BatchState mass_index_with_state(Values high, Values low, std::size_t n);
std::optional<ResumeResult> mass_index_resume(Values high, Values low, std::size_t n, std::size_t start,
                                              std::span<const double> state);
std::optional<double> mass_index_step_in_place(Values high, Values low, std::size_t n, std::size_t i,
                                               std::span<double> state);

// Window sum of the money flow volume over the window sum of the volume; a
// bar without range (high - low not positive) has no money flow.
core::RowVec<double> cmf(Values high, Values low, Values close, Values volume, std::size_t n);
// Its state (see window_resume.h): [phase, rows seen up to n - 1], [NaN,
// NaN] once a missing money flow or volume has ended it; the continuation
// reads the n - 1 rows before start again.
BatchState cmf_with_state(Values high, Values low, Values close, Values volume, std::size_t n);
std::optional<ResumeResult> cmf_resume(Values high, Values low, Values close, Values volume, std::size_t n,
                                       std::size_t start, std::span<const double> state);
// close[i - n/2 - 1] - SMA_n(close)[i].
core::RowVec<double> dpo(Values close, std::size_t n);
// Its state form: [where the average's blocks stand (blocks::Stand)], set
// after any number of rows; the continuation reads max(n - 1, n/2 + 1) rows
// back (none for a state it cannot read).
BatchState dpo_with_state(Values close, std::size_t n);
std::optional<ResumeResult> dpo_continue(Values close, std::size_t n, std::size_t start, std::span<const double> state);
// SMA_n of the midpoint move per unit of volume (in 1e8) over the range;
// the result is as long as high.
core::RowVec<double> emv(Values high, Values low, Values volume, std::size_t n);
// Its state: [phase, rows seen up to n]; the continuation reads the n rows
// before start again. So for psy and chop below.
BatchState emv_with_state(Values high, Values low, Values volume, std::size_t n);
std::optional<ResumeResult> emv_resume(Values high, Values low, Values volume, std::size_t n, std::size_t start,
                                       std::span<const double> state);
// Weighted sum of four smoothed rates of change (fixed parameters).
core::RowVec<double> kst(Values close);
// Its state form: [rows taken up to 45, the phases of the next row among
// the blocks of 10 and of 15 rows]; the continuation reads 44 rows back.
BatchState kst_with_state(Values close);
std::optional<ResumeResult> kst_continue(Values close, std::size_t start, std::span<const double> state);
// 100 * SMA_n of the rising-bar flag.
core::RowVec<double> psy(Values close, std::size_t n);
BatchState psy_with_state(Values close, std::size_t n);
std::optional<ResumeResult> psy_resume(Values close, std::size_t n, std::size_t start, std::span<const double> state);
// 100 * log10(sum of true range / (highest high - lowest low)) / log10(n).
core::RowVec<double> chop(Values high, Values low, Values close, std::size_t n);
BatchState chop_with_state(Values high, Values low, Values close, std::size_t n);
std::optional<ResumeResult> chop_resume(Values high, Values low, Values close, std::size_t n, std::size_t start,
                                        std::span<const double> state);
// Mean of the RSI of the close, the RSI of the up/down streak and the percent
// rank of the one-bar change among the p_rank bars before it.
core::RowVec<double> crsi(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank);
// Its state after any row, none included (kCrsiStateLen floats): the full
// states of the RSI of the close and of the streak's RSI, the streak, and
// the rows seen up to p_rank + 1. The batch with it from one pass, and rows
// start.. from it (the p_rank + 1 closes before start read); none for a
// state it cannot read.
inline constexpr std::size_t kCrsiStateLen = 8;
BatchState crsi_with_full_state(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank);
std::optional<ResumeResult> crsi_resume_full(Values close, std::size_t p_rsi, std::size_t p_streak,
                                             std::size_t p_rank, std::size_t start, std::span<const double> state);
// Row i's value from the state after row i - 1, the state left as after row i
// (the p_rank + 1 closes up to i read); none for a state it cannot read.
std::optional<double> crsi_step_in_place(Values close, std::size_t p_rsi, std::size_t p_streak, std::size_t p_rank,
                                        std::size_t i, std::span<double> state);

}  // namespace pelmo::compute::indicators::group_a
