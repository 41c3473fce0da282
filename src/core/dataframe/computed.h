#pragma once
// ComputedMeta: the record a frame keeps for each cached directive column,
// keyed by the column's name (the directive's canonical text).
//
// rows_covered below the frame height means the column is stale; rows_cut
// counts the rows sliced off the front since the column was computed (the
// index-of-extreme continuations turn saved row numbers into current rows
// with it). The record says where its state stands and whether a slice of
// the frame may carry it on, so that a slice, a copy or a refresh reads
// that from the record alone.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fxhash.h"
#include "core/rowvec.h"

namespace pelmo::core {

// A cached column's compiled refresh: made and run by the directive engine,
// kept here with the record. Immutable once made, so copies of a record
// share it; it checks itself against the frame it runs on.
class LiveStep {
 public:
  virtual ~LiveStep() = default;
};

struct ComputedMeta {
  // The indicator's state after the last covered row; none when the column
  // can only be recomputed.
  std::optional<RowVec<double>> resume_state;
  std::size_t lookback = 0;
  std::size_t rows_covered = 0;
  std::size_t rows_cut = 0;
  // Made at the first refresh that can use it; none until then.
  std::shared_ptr<const LiveStep> live_step;
  // Set where the column's rows hold values read from rows before the frame
  // (rows were cut from the front) that nothing can continue: a slice that
  // ended before the state's stand or cut rows its refresh reads back, or a
  // cut frame's column that lost its state. The next refresh computes the
  // column over the frame's rows, every row written, so the column never
  // mixes two histories.
  bool history_cut = false;
  // The rows before the state's stand that the column's refresh reads (what
  // its rules read before those travels in the state); it may exceed the
  // lookback. For a column without a state whose tree keeps something
  // between rows, every row: nothing but the rows from the first one can
  // form it again. A slice that cuts any of them cannot carry the column on.
  std::size_t reach = 0;
  // The covered rows at the end that the state has not stepped over: 1 for
  // a time-frame period still forming when its row was written (its value
  // stepped from the state of the rows before, which stays there until the
  // period closes), else 0. The state stands after row
  // rows_covered - rows_past_state - 1; a refresh of new rows steps it over
  // these rows again, which gives them the bits they hold.
  std::size_t rows_past_state = 0;

  // Records are equal by what they say of the column; the compiled step is
  // a cache of it.
  friend bool operator==(const ComputedMeta& a, const ComputedMeta& b) {
    return a.resume_state == b.resume_state && a.lookback == b.lookback && a.rows_covered == b.rows_covered &&
           a.rows_cut == b.rows_cut && a.rows_past_state == b.rows_past_state && a.reach == b.reach &&
           a.history_cut == b.history_cut;
  }
};

using ComputedMap = std::unordered_map<std::string, ComputedMeta, FxStrHash, StrEq>;

}  // namespace pelmo::core
