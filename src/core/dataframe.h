#pragma once
// DataFrame: named typed columns of one height over a shared row Index, plus
// the records of the frame's cached directive columns.
//
// The name list, the name map and the index are shared by reference count
// between a frame and every frame derived from it by a row operation, copy,
// cast or zone change, and are made exclusive before they change. Columns
// share their buffers the same way. The computed map belongs to the frame
// value and is copied with it.
//
// Every operation that can fail checks first and changes nothing on error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/column.h"
#include "core/dataframe/computed.h"
#include "core/dtype.h"
#include "core/fxhash.h"
#include "core/index.h"

namespace pelmo::core {

using NameList = std::vector<std::string>;
// Position of each name in the columns; a repeated name maps to its last position.
using NameMap = std::unordered_map<std::string, std::size_t, FxStrHash, StrEq>;
using RenameMap = std::unordered_map<std::string, std::string, FxStrHash, StrEq>;

// One cell of a row pushed onto a frame, read by its column's dtype: `f` for
// float64 and float32, `i` for int64, int32, bool (0 false) and
// datetime64[ns] (nanoseconds), `s` for str (viewed, copied by the push).
// A missing cell has `present` false; its value fields are not read.
struct RowCell {
  double f = 0.0;
  std::int64_t i = 0;
  std::string_view s{};
  bool present = true;
};

// The label of a pushed row: none for the frame's next number (a range
// index's next position, or one past an integer index's last label), an
// integer (int64 label or datetime nanoseconds) or a text.
using RowLabel = std::variant<std::monostate, std::int64_t, std::string_view>;

// A one-row column of `dtype` holding the cell (see RowCell).
Column column_of_cell(DType dtype, const RowCell& cell);

template <class T>
struct RowMajor {
  RowVec<T> data;  // element (r, c) at r * cols + c
  std::size_t rows = 0;
  std::size_t cols = 0;
};

class DataFrame {
 public:
  // No columns, height 0, an unnamed empty Range index.
  DataFrame();
  // Checks, in order: as many names as columns, every column of the first
  // column's length, the index (when given) of that length. Without an index
  // the frame gets an unnamed Range of its height. Repeated names are kept.
  DataFrame(std::vector<std::string> names, std::vector<Column> columns, std::optional<Index> index = std::nullopt);

  // A frame sharing the parent's names and name map over new columns and a
  // new index; checks nothing (the callers keep the invariants). Without
  // columns the height is the index length.
  static DataFrame same_schema(const DataFrame& parent, std::vector<Column> columns, Index index);

  std::size_t height() const noexcept { return height_; }
  std::size_t width() const noexcept { return columns_.size(); }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  const Column& column_at(std::size_t position) const { return columns_.at(position); }
  const NameList& names() const noexcept { return *names_; }
  const NameMap& name_map() const noexcept { return *name_map_; }
  const Index& index() const noexcept { return *index_; }
  // The shared index itself, for series that share it with this frame.
  std::shared_ptr<const Index> index_shared() const noexcept { return index_; }
  bool shares_names_with(const DataFrame& o) const noexcept { return names_ == o.names_; }
  // A share of the name list: equal to a later frame's list by pointer
  // exactly while no column was added, renamed or removed in between.
  std::shared_ptr<const NameList> names_shared() const noexcept { return names_; }

  const Column& column(std::string_view name) const;
  bool has_column(std::string_view name) const;
  std::optional<std::size_t> position_of(std::string_view name) const;
  // Replaces the column of an existing name in place, or adds a new name last.
  void set_column(std::string name, Column column);

  DataFrame select(std::span<const std::string> names) const;
  DataFrame rename(const RenameMap& renames) const;
  DataFrame clone() const { return *this; }
  // Heights, names, index labels (not kinds, names or zones) and columns.
  bool equals(const DataFrame& other) const;

  RowMajor<double> to_row_major_f64() const;
  RowMajor<std::int64_t> to_row_major_i64() const;

  // ---- Rows -------------------------------------------------------------
  // Positions below the height (the callers check). No records carried over.
  DataFrame take(std::span<const std::size_t> positions) const;
  // The rows offset + r kept by the mask, as take() of them would give.
  DataFrame filter(const RowMask& mask, std::size_t offset = 0) const;
  // Rows of the clamped range, records re-based.
  DataFrame slice(std::size_t start, std::size_t end) const;
  // Rows of the clamped range, no records.
  DataFrame slice_data(std::size_t start, std::size_t end) const;
  DataFrame filter_mask(std::span<const std::uint8_t> mask) const;
  // filter(mask) of a mask as long as the frame, else Shape "boolean mask
  // length {} != frame height {}".
  DataFrame filter_mask(const RowMask& mask) const;
  DataFrame filter_mask(std::span<const bool> mask) const;
  // Grows the frame by other's rows. A column other lacks is padded (cached
  // directive columns with NaN or present false, others with missing rows);
  // columns only other has are ignored. On error the frame is unchanged.
  void append(const DataFrame& other);
  // Grows the frame by one row in place, as append() of a one-row frame
  // holding the data columns would, without making one: `cells` holds one
  // cell per data column (each column without a cached-directive record),
  // in column order; cached directive columns are padded as append() pads
  // them; the index takes `label` (refusals as Index::extend's). On error
  // the frame is unchanged. Amortised O(1): the buffers grow at their tip.
  void push_row(std::span<const RowCell> cells, const RowLabel& label);
  // The one-row frame of those cells and that label, as push_row() would add
  // it: the data columns' names and dtypes, the label as an index of this
  // frame's kind (a datetime label in its zone), the index's name.
  DataFrame row_frame(std::span<const RowCell> cells, const RowLabel& label) const;
  // Writes `values` (one value, or one per row) into the given rows of the
  // column at `column_position`, in place when this frame alone holds the
  // column's buffers (copy-on-write otherwise); resets the records as a user
  // write does (also for no rows). A refusal changes nothing.
  void assign_positions(std::size_t column_position, std::span<const std::size_t> rows, Column values);
  // assign_positions() of the rows start .. start + count - 1, written as one
  // block.
  void assign_block(std::size_t column_position, std::size_t start, std::size_t count, Column values);
  // The column at a position for writing cells in place (through the
  // buffers' copy-on-write); the caller keeps its dtype and length.
  Column& column_at_mut(std::size_t position) { return columns_.at(position); }
  // Cuts every column back to its first n rows (n <= height) and puts
  // `index` (of n labels) in place: the undo of rows grown by a call that
  // failed later. Column cuts move nothing and allocate nothing.
  void restore_height(std::size_t n, Index index);

  // ---- Cached directive column records -----------------------------------
  const ComputedMap& computed() const noexcept { return computed_; }
  // Direct access for the streaming frame, which inserts records and
  // replaces their resume states by name.
  ComputedMap& computed_mut() noexcept { return computed_; }
  bool is_computed(std::string_view name) const;
  // The positions of the data columns (the columns without a cached-directive
  // record), ascending. Remembered with the name list and the record names it
  // was made for, and checked against them on each call by comparing the
  // names in order (no hashing, no allocation while they stay the same).
  // The span lives until the next call on a changed frame.
  std::span<const std::size_t> data_positions() const;
  bool has_stale_computed() const noexcept;
  // Whether a stale record was made stale by a write into the frame's
  // columns (ComputedMeta::written_over) rather than by appended rows only.
  bool has_stale_after_write() const noexcept;
  // The saved state (a view into the record) and the rows cut; none without
  // a record or without a state.
  std::optional<std::pair<std::span<const double>, std::size_t>> computed_resume_state(std::string_view name) const;
  void update_computed_tail(std::string_view name, std::size_t start, const Column& tail);
  void update_computed_f64_value(std::string_view name, std::size_t row, double value);
  void invalidate_computed_on_write(std::string_view name);

  // ---- Casts, index and zones --------------------------------------------
  // Casts named columns; entries apply in the given order.
  DataFrame astype(std::span<const std::pair<std::string, DType>> dtypes) const;
  DataFrame set_index(std::string_view key) const;
  DataFrame set_index_tz(Tz tz) const;
  DataFrame tz_localize(Tz tz) const;
  DataFrame tz_convert(Tz tz) const;

 private:
  struct Bare {};
  explicit DataFrame(Bare) {}  // fields filled in by the caller
  DataFrame with_index(Index index) const;

  std::vector<Column> columns_;
  std::shared_ptr<NameList> names_;
  std::shared_ptr<NameMap> name_map_;
  std::shared_ptr<Index> index_;
  ComputedMap computed_;
  std::size_t height_ = 0;
  // What data_positions() found last (shared by copies; replaced, never
  // changed). Holding the name list makes a change of the columns give the
  // frame a new list, so the pointer tells whether the columns still fit.
  struct DataLayout {
    std::shared_ptr<const NameList> names;
    std::vector<std::string> records;  // record names in the map's order
    std::vector<std::size_t> data;
  };
  mutable std::shared_ptr<const DataLayout> layout_;
};

}  // namespace pelmo::core
