#pragma once
// Growing a live frame: rows appended through the core frame or folded into
// a time-frame frame's forming period, then the windowed trim. Python-free:
// errors are PelmoError.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/dataframe.h"
#include "stream/frame.h"
#include "time/fold.h"

namespace pelmo::stream {

// Refuses the first of `names` that is not a column of the frame (Value).
void require_no_new_columns(const core::NameMap& columns, std::span<const std::string> names);

// Brings every stale cached directive column of the frame up to date.
using RefreshAll = std::function<void(PyDataFrame&)>;

// Appends `rows` (all or nothing): folded into the forming period of a
// time-frame frame, else through the core append, which leaves the cached
// directive columns stale. A windowed frame that reaches twice its kept rows
// then refreshes its stale columns and is cut back to the last `retain`
// rows (a time-frame frame's forming period is kept besides them, and not
// counted); a failing refresh undoes the append (rows, index, records and
// time-frame state as before the call) and ends the call.
void append_rows(PyDataFrame& f, const core::DataFrame& rows, const time::ContinueFn& resume,
                 const RefreshAll& refresh);

// One bar given by value, appended as append_rows() appends the one-row
// frame of it (DataFrame::row_frame) but without making one where it can:
// `cells` holds a cell per data column of the frame in column order, and
// `label` the bar's label (none when the frame numbers its rows). Written
// straight into the columns, or folded into a time-frame frame's forming
// row; then the windowed trim, as there. All or nothing, as there.
void append_bar(PyDataFrame& f, std::span<const core::RowCell> cells, const core::RowLabel& label,
                const time::ContinueFn& resume, const RefreshAll& refresh);

// Whether the windowed trim is due: height (without a forming period) at
// least 2 x retain, compared without overflow.
bool trim_due(const PyDataFrame& f) noexcept;

}  // namespace pelmo::stream
