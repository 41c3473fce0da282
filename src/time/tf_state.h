#pragma once
// The time-frame state of a frame whose rows are bars of one interval.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/dataframe.h"
#include "time/aggregate.h"
#include "time/fold_plan.h"
#include "time/time_frame.h"

namespace pelmo::time {

// The fold op of each data column of a frame (DataFrame::data_positions),
// for bars given by value; made for one name list, data layout and dtypes.
struct BarFold {
  std::shared_ptr<const core::NameList> names;
  std::vector<std::size_t> data;
  std::vector<core::DType> kinds;
  std::vector<FoldOp> ops;
};

struct TfState {
  // The period key of the forming row; computed from the last raw bar of
  // `base` when the fold first needs it.
  std::optional<std::int64_t> forming_key;
  // The raw bars folded into the forming row so far, in arrival order. While
  // present the frame's last row is still forming.
  std::optional<core::DataFrame> base;
  AggSpec aggs;
  TimeFrame tf;
  // The cached in-place fold plan; absent until a bar is folded in place, and
  // whenever the frame's columns allow none.
  std::optional<FoldPlan> plan = std::nullopt;
  // The ops of bars given by value; absent until the first such bar folds.
  std::optional<BarFold> bar_fold = std::nullopt;
};

}  // namespace pelmo::time
