#pragma once
// The row logic of item assignment and of the frame-wide helpers (compare,
// where / mask), without Python: the binding converts the keys and scalars
// and calls these. Every write checks and builds all it writes first, so a
// refusal leaves the frame unchanged; a written column is always new storage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/column/ops.h"
#include "core/dataframe.h"
#include "core/dtype.h"
#include "core/rowvec.h"
#include "stream/frame.h"

namespace pelmo::stream::frame_ops {

// The positions where the mask is set, ascending, each moved on by `start`.
core::RowVec<std::size_t> mask_positions(std::span<const std::uint8_t> mask, std::size_t start);
bool all_set(std::span<const std::uint8_t> mask) noexcept;
// One flag per row: set where the cell is missing (`missing`) or present.
core::RowVec<std::uint8_t> missing_flags(const core::Column& column, bool missing);

// ---- Item assignment --------------------------------------------------------

// A column value of `df[name] = value` fitted to the frame: a value that
// fills every physical row (`whole`, a scalar's column) or a frame without
// hidden rows takes it as it is; otherwise it must have the visible length
// and becomes a column of the physical height behind whose visible rows are
// the hidden rows of the column `name` (missing for a new name). An
// existing column of a live frame (windowed or with a time frame) takes a
// dtype that holds both its own values and the written ones (ints written
// over float64 make float64), so that no row the write does not reach is
// lost and the bars the frame took before still fit; where no dtype does
// (text over numbers), refused with a Type error naming the column, unless
// those rows hold nothing.
core::Column fit_to_window(const PyDataFrame& f, std::string_view name, core::Column value, bool whole = false);

// Writes a whole column by name (new names go last). Overwriting an existing
// name makes it a plain column, the user's (no longer one a cut left behind),
// resets every other cached column, and gives the forming period's raw bars
// of it the column's dtype; a new name resets nothing.
void write_column(PyDataFrame& f, std::string name, core::Column column);

// A column a cut left behind of a cached one, written whole by the user
// (every visible row), is the user's own from then on.
void forget_left_behind(PyDataFrame& f, std::string_view name);

// Refuses a row mask whose length is not the visible length.
void check_row_mask(const PyDataFrame& f, std::size_t mask_len);

// Refuses a mask frame of another shape (width, and physical height against
// the visible length) or with a column that is not bool.
void check_cell_mask(const PyDataFrame& f, const core::DataFrame& mask);

// One value written into the given rows of the column at `column`.
struct CellWrite {
  std::size_t column = 0;
  std::span<const std::size_t> rows;
  core::Column value;  // one row, or one per selected row
};

// The mask write of a windowed frame: every written column is built first,
// then installed; each written column loses its cached-column record and
// every other record is reset. No writes: nothing changes.
void write_cells(PyDataFrame& f, std::span<const CellWrite> writes);

// ---- Comparison and where / mask -------------------------------------------

// Frame against frame: same names in the same order, equal indexes, then
// column by column.
std::vector<core::Column> compare_frames(const core::DataFrame& left, const core::DataFrame& right,
                                         core::CompareOp op);

// The cond frame of where / mask checked against the visible view `v` and
// its columns put in v's order (by name when the order differs).
core::DataFrame align_cond(const core::DataFrame& v, const core::DataFrame& cond);

// The dtype of a column of dtype `column` whose replaced cells take a fill of
// dtype `fill`.
core::DType where_dtype(core::DType column, core::DType fill) noexcept;

// The frame a helper of `source` returns: the view's names and index over
// `columns`; its rows are numbered as the source's are.
PyDataFrame result_frame(const PyDataFrame& source, const core::DataFrame& view, std::vector<core::Column> columns);

}  // namespace pelmo::stream::frame_ops
