#pragma once
// The commit of a time-frame frame's cached directive columns at a period's
// close: which columns continue from their saved state, and how.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/dataframe.h"
#include "directive/types.h"
#include "stream/frame.h"
#include "time/fold.h"

namespace pelmo::stream {

// Whether a cached column of this tree is advanced over a closing row from
// its saved state reading the frame itself: a bare command name, or one
// command whose inputs are all its default columns. Expressions and explicit
// inputs read names as columns, so they are advanced over the plain columns.
bool commits_from_state(const directive::Node& node);

// The continuation of the cached column `name` from `state` over rows
// start .. height - 1; none when it does not parse or cannot be continued
// from this state.
std::optional<time::Continuation> continue_cached_column(const core::DataFrame& frame, std::string_view name,
                                                         std::span<const double> state, std::size_t start,
                                                         std::size_t rows_cut);
// The same on a frame whose columns `left` names are not columns to a
// directive (LeftBehind, stream/refresh.h).
std::optional<time::Continuation> continue_cached_column_beside(const core::DataFrame& frame, std::string_view name,
                                                                std::span<const double> state, std::size_t start,
                                                                std::size_t rows_cut,
                                                                std::span<const PyDataFrame::DroppedRecord> left);

}  // namespace pelmo::stream
