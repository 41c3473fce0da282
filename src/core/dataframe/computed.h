#pragma once
// ComputedMeta: the record a frame keeps for each cached directive column,
// keyed by the column's name (the directive's canonical text).
//
// rows_covered below the frame height means the column is stale; rows_cut
// counts the rows sliced off the front since the column was computed (the
// index-of-extreme continuations turn saved row numbers into current rows
// with it).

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
  // Set by a slice whose rows hold values read from rows before it (rows
  // were cut from the front) and that keeps no state to continue them: it
  // ended before the rows covered, or cut rows the refresh reads back. The
  // next refresh computes the column over the frame's rows, every row
  // written, so the column never mixes two histories.
  bool history_cut = false;
  // The rows before the first stale row that the column's refresh reads
  // (what its rules read before those travels in the state); it may exceed
  // the lookback. A slice that cuts any of them cannot continue the state.
  std::size_t reach = 0;

  // Records are equal by what they say of the column; the compiled step is
  // a cache of it.
  friend bool operator==(const ComputedMeta& a, const ComputedMeta& b) {
    return a.resume_state == b.resume_state && a.lookback == b.lookback && a.rows_covered == b.rows_covered &&
           a.rows_cut == b.rows_cut && a.reach == b.reach && a.history_cut == b.history_cut;
  }
};

using ComputedMap = std::unordered_map<std::string, ComputedMeta, FxStrHash, StrEq>;

}  // namespace pelmo::core
