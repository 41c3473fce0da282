#pragma once
// The frame side of the frame window objects: the copy of a frame's visible
// rows taken when the object is made, and the per-column loop of each
// statistic over that copy.

#include <functional>

#include "core/column.h"
#include "core/dataframe.h"
#include "stream/frame.h"

namespace pelmo::stream {

struct WindowSnapshot {
  // The visible rows: handle copies of the columns (buffers, names and index
  // shared, records copied) for an unbounded frame, the sliced rows for a
  // windowed one.
  core::DataFrame frame;
  // Whether any cached directive column of the frame (all its kept rows) was
  // stale when the copy was taken. The slice of a windowed frame may drop the
  // record of a stale column whose warm-up exceeds the visible rows, so the
  // copy's own records cannot tell.
  bool stale = false;
  // ... and whether a write into its columns made some of them stale.
  bool stale_after_write = false;
};

WindowSnapshot window_snapshot(const PyDataFrame& source);

// One statistic over every column of the copy: the stale guard (the copy's
// records, or staleness at creation), then per column in order the refusal
// of str and datetime64[ns] data and the operation. The first failure ends
// the call. The result is a plain frame (no window, time frame or records)
// of the copy's names over a copy of its index; a copy with rows but no
// columns fails with the core frame's "index length {} != frame height 0".
PyDataFrame frame_window(const WindowSnapshot& snapshot,
                         const std::function<core::Column(const core::Column&)>& operation);

}  // namespace pelmo::stream
