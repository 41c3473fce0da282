// The frame-wide reductions that give one value per column of every dtype:
// truth (any, all) and the labels of the extremes (idxmax, idxmin).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/column/reduce.h"
#include "core/error.h"
#include "stream/frame.h"

namespace pelmo::stream {

ColumnValues PyDataFrame::bool_reduce(bool all) const {
  const VisibleFrame v = visible_frame();
  ColumnValues out;
  core::RowVec<std::uint8_t> flags;
  flags.reserve(v->width());
  for (std::size_t i = 0; i < v->width(); ++i) {
    out.names.push_back(v->names()[i]);
    flags.push_back(core::reduce::truth(v->column_at(i), all) ? 1 : 0);
  }
  out.values = core::Column::bool_(std::move(flags));
  return out;
}

ColumnValues PyDataFrame::idx_extreme(bool maximum) const {
  const VisibleFrame v = visible_frame();
  ColumnValues out;
  core::RowVec<std::size_t> positions;
  positions.reserve(v->width());
  for (std::size_t i = 0; i < v->width(); ++i) {
    const std::optional<std::size_t> p = core::reduce::arg_extreme(v->column_at(i), maximum);
    if (!p) throw PelmoError::value("Encountered all NA values");
    out.names.push_back(v->names()[i]);
    positions.push_back(*p);
  }
  out.values = v->index().take(positions).to_column();
  return out;
}

}  // namespace pelmo::stream
