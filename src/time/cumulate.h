#pragma once
// Resampling a frame's rows into a coarser time frame as a new time-frame
// frame whose last period stays open for bars appended later.

#include <optional>

#include "core/dataframe.h"
#include "time/aggregate.h"
#include "time/tf_state.h"
#include "time/time_frame.h"

namespace pelmo::time {

enum class CumulateMode : std::uint8_t {
  Copy,       // the target is the frame's own interval: the frame is copied
  Aggregate,  // the rows are resampled into the target
};

// What resampling a frame of interval `source` (none: the frame has no
// interval) into `target` does. Throws PelmoError (Value) when bars of the
// source cannot be resampled into the target.
CumulateMode cumulate_mode(std::optional<TimeFrame> source, TimeFrame target);

struct Cumulated {
  // One bar per period, the open period last; the rows' data columns, plain
  // (their cached directive columns are left out).
  core::DataFrame frame;
  // The interval and aggregators, with the raw rows of the open period as
  // the base that later bars fold into.
  TfState state;
};

// Resamples the data columns of `rows` into bars of `tf`. Throws PelmoError (Value) for empty
// rows, a non-datetime index, NaT or decreasing labels; (Type) for max, min
// or sum of an unsupported dtype.
Cumulated cumulate(const core::DataFrame& rows, AggSpec aggs, TimeFrame tf);

}  // namespace pelmo::time
