#pragma once
// The cached in-place fold plan of a time-frame frame: which frame column
// takes which bar column, and how, when a finer bar of the forming period is
// folded into the last row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dataframe.h"
#include "core/dtype.h"
#include "time/aggregate.h"

namespace pelmo::time {

// The effect of a column's aggregator on the forming row.
enum class FoldOp : std::uint8_t { Keep = 0, Overwrite = 1, Max = 2, Min = 3, Add = 4 };

constexpr FoldOp fold_op(Agg agg) noexcept {
  switch (agg) {
    case Agg::First: return FoldOp::Keep;
    case Agg::Last: return FoldOp::Overwrite;
    case Agg::Max: return FoldOp::Max;
    case Agg::Min: return FoldOp::Min;
    case Agg::Sum: return FoldOp::Add;
  }
  return FoldOp::Overwrite;
}

struct FoldStep {
  std::size_t frame_pos = 0;
  std::size_t bar_pos = 0;
  FoldOp op = FoldOp::Keep;
};

struct FoldPlan {
  // The frame's column dtypes when the plan was built.
  std::vector<core::DType> kinds;
  // The bar's column names, in order.
  std::vector<std::string> bar_names;
  // One step per frame column the bar also has, in frame-column order.
  std::vector<FoldStep> steps;
  // The very name list of the frame the plan was built against. Any change
  // of the frame's columns gives the frame a new list, so pointer identity
  // is enough to tell the plan still fits.
  std::shared_ptr<const core::NameList> names;

  // Whether the plan fits this frame and this bar as they are now.
  bool usable_for(const core::DataFrame& frame, const core::DataFrame& bar) const;
};

// The plan for folding bars shaped like `bar` into `frame`; none when a
// column the bar carries is neither numeric nor datetime (those bars
// re-aggregate). A frame column the bar lacks gets no step and keeps its
// value, so it never stands in the way.
std::optional<FoldPlan> build_fold_plan(const core::DataFrame& frame, const core::DataFrame& bar, const AggSpec& aggs);

}  // namespace pelmo::time
