#pragma once
// Continuation of cached directive columns, part two: continuing a column over
// appended rows from its saved state.
//
// The contract: continuing from the state after row k - 1 gives, bit for bit,
// the batch values of the whole frame at rows k onward and the state the batch
// holds after its last row. The state passed in is left alone, so the forming
// bar of a live frame can be continued from one committed state as often as
// it changes.
//
// Nothing here throws a PelmoError: an input that cannot be read, a tree or
// state that cannot be continued and a row out of range all give none, and
// the caller recomputes. Running out of memory propagates.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/rowvec.h"
#include "directive/types.h"

namespace pelmo::directive::resume {

// Values of rows start..height-1 (a float64 column, or a bool one for an
// expression whose result is bool) and the state after the last row; the
// empty state for a row-wise command.
struct Continued {
  core::Column values;
  core::RowVec<double> state;
};

// Continues `node` from `state`, the state after row start - 1. `rows_cut` is
// the number of rows cut from the front of the frame since the state was
// taken (positions held by maxindex and minindex states are rebased by it).
// An expression over commands with a state form continues each of them from
// its own state (the expression's state holds theirs in the tree's order). A
// stateful command gives none for start 0, a start past the end or a state
// shorter than its layout; start equal to the height gives no values and the
// state unchanged. A row-wise command evaluates rows start onward and reads
// no state.
std::optional<Continued> execute_resume(const core::DataFrame& frame, const Node& node,
                                        std::span<const double> state, std::size_t start, std::size_t rows_cut);

}  // namespace pelmo::directive::resume
