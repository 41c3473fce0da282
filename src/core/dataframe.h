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
  // Rows of the clamped range, records re-based.
  DataFrame slice(std::size_t start, std::size_t end) const;
  // Rows of the clamped range, no records.
  DataFrame slice_data(std::size_t start, std::size_t end) const;
  DataFrame filter_mask(std::span<const std::uint8_t> mask) const;
  DataFrame filter_mask(std::span<const bool> mask) const;
  // Grows the frame by other's rows. A column other lacks is padded (cached
  // directive columns with NaN or present false, others with missing rows);
  // columns only other has are ignored. On error the frame is unchanged.
  void append(const DataFrame& other);
  // Writes `values` (one value, or one per row) into the given rows of the
  // column at `column_position`, in place when this frame alone holds the
  // column's buffers (copy-on-write otherwise); resets the records as a user
  // write does (also for no rows). A refusal changes nothing.
  void assign_positions(std::size_t column_position, std::span<const std::size_t> rows, Column values);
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
  bool has_stale_computed() const noexcept;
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
};

}  // namespace pelmo::core
