#pragma once
// ComputedMeta: the record a frame keeps for each cached directive column,
// keyed by the column's name (the directive's canonical text).
//
// rows_covered below the frame height means the column is stale; rows_cut
// counts the rows sliced off the front since the column was computed (the
// index-of-extreme continuations turn saved row numbers into current rows
// with it).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fxhash.h"
#include "core/rowvec.h"

namespace pelmo::core {

struct ComputedMeta {
  // The indicator's state after the last covered row; none when the column
  // can only be recomputed.
  std::optional<RowVec<double>> resume_state;
  std::size_t lookback = 0;
  std::size_t rows_covered = 0;
  std::size_t rows_cut = 0;

  friend bool operator==(const ComputedMeta&, const ComputedMeta&) = default;
};

using ComputedMap = std::unordered_map<std::string, ComputedMeta, FxStrHash, StrEq>;

}  // namespace pelmo::core
