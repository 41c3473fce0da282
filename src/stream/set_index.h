#pragma once
// A frame's row index made from one of its columns.

#include <string_view>

#include "stream/frame.h"

namespace pelmo::stream {

// A new frame of the visible rows whose row index is the column `key` (which
// leaves the data columns), with no window, no time frame and no cached
// column records. A frame with stale cached directive columns is refused
// first; then the core's index rules apply (datetime, int64 and str columns
// only, no missing and no duplicate labels). Throws PelmoError.
PyDataFrame set_index(const PyDataFrame& frame, std::string_view key);

}  // namespace pelmo::stream
