#pragma once
// Folding finer bars into the forming period of a time-frame frame.
//
// A bar of the forming period is folded into the last row (in place through
// the frame's fold plan, or by re-aggregating the period's raw bars); a bar
// of a later period first brings the cached directive columns over the
// closing row from their saved states, then opens a new row labelled with
// its period start.
//
// A call is all or nothing: every check runs before the first write, and a
// failure while folding (an allocation, a core refusal) restores the frame's
// rows, its last row's cells, its cached-column records and the time-frame
// state exactly as they were.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"
#include "time/tf_state.h"

namespace pelmo::time {

// The values of a cached directive column continued from its saved state over
// rows start .. height - 1, with the state after the last of them.
struct Continuation {
  core::Column values;  // its first value belongs to row `start`
  core::RowVec<double> state;
};

// Continues the cached column `name` of `frame` from `state` (taken `rows_cut`
// rows ago) from row `start`; none when that column cannot be continued so
// (then its saved state is dropped and it will be recomputed).
using ContinueFn = std::function<std::optional<Continuation>(
    const core::DataFrame& frame, std::string_view name, std::span<const double> state, std::size_t start,
    std::size_t rows_cut)>;

// Checks `rows` against the frame and its state without changing anything:
// a datetime index, no NaT, time order from the reference instant, each
// column's dtype equal to the frame column's of that name, each max, min and
// sum aggregator applicable to its column. Throws PelmoError.
void check_fold_rows(const core::DataFrame& frame, const TfState& tf, const core::DataFrame& rows);

// Folds `rows` into `frame` (all or nothing; see above). Throws PelmoError
// (or std::bad_alloc) with frame and state unchanged.
void fold_append(core::DataFrame& frame, TfState& tf, const core::DataFrame& rows, const ContinueFn& resume);

// Folds one bar given by value (a cell per data column of the frame, and its
// label) as fold_append() folds the one-row frame of it
// (DataFrame::row_frame).
void fold_bar(core::DataFrame& frame, TfState& tf, std::span<const core::RowCell> cells,
              const core::RowLabel& label, const ContinueFn& resume);

// Folds row `bar_row` of `bar` into row `row` of `target` by `op`; both of one
// dtype. A missing float is NaN and loses max and min;
// a missing integer or NaT cell of the bar leaves max, min and sum as they
// are, and a missing cell of the row takes the bar's value. Bits that would
// not change are not written. Returns whether anything was written.
bool fold_cell(core::Column& target, std::size_t row, const core::Column& bar, std::size_t bar_row, FoldOp op);
// The same for one cell given by value (core::RowCell). Bool and str columns
// take Keep and Overwrite only, a str column in its last row only.
bool fold_value(core::Column& target, std::size_t row, const core::RowCell& value, FoldOp op);

}  // namespace pelmo::time
