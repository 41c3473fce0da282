#include "stream/ops.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/column/cast.h"
#include "core/column/missing.h"
#include "core/column/reduce.h"
#include "core/column/transform.h"
#include "core/error.h"
#include "core/stats.h"
#include "core/text.h"

namespace pelmo::stream {

namespace frame_ops {

namespace {

std::string num(std::size_t n) { return std::to_string(n); }

bool is_float(core::DType d) noexcept { return d == core::DType::F64 || d == core::DType::F32; }
bool is_text_or_time(core::DType d) noexcept { return d == core::DType::Str || d == core::DType::Datetime; }

bool same_or_equal_index(const core::DataFrame& a, const core::DataFrame& b) {
  return a.index_shared() == b.index_shared() || a.index() == b.index();
}

}  // namespace

core::RowVec<std::size_t> mask_positions(std::span<const std::uint8_t> mask, std::size_t start) {
  const auto n = static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; }));
  core::RowVec<std::size_t> out(n);
  std::size_t k = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) out[k++] = start + i;
  }
  return out;
}

core::RowVec<std::uint8_t> missing_flags(const core::Column& column, bool missing) {
  if (const auto* f = column.get_if<core::F64Col>()) return core::nan_flags(f->values.view(), missing);
  const std::size_t n = column.len();
  const std::uint8_t when_missing = missing ? 1 : 0;
  const std::uint8_t when_present = missing ? 0 : 1;
  core::RowVec<std::uint8_t> out(n);
  column.visit([&](const auto& c) {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, core::F64Col> || std::is_same_v<C, core::F32Col>) {
      const auto values = c.values.view();
      for (std::size_t i = 0; i < n; ++i) out[i] = values[i] != values[i] ? when_missing : when_present;
    } else if constexpr (std::is_same_v<C, core::DatetimeCol>) {
      const auto values = c.values.view();
      for (std::size_t i = 0; i < n; ++i) out[i] = values[i] == core::NaT ? when_missing : when_present;
    } else {
      const core::Bitmap* bits = c.validity.bitmap();
      if (bits == nullptr) {
        std::fill(out.begin(), out.end(), when_present);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = bits->get(i) ? when_present : when_missing;
      }
    }
  });
  return out;
}

bool all_set(std::span<const std::uint8_t> mask) noexcept {
  return std::all_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; });
}

namespace {

bool is_numeric(core::DType d) noexcept { return !is_text_or_time(d); }

// The narrowest dtype that holds every value of both: bool < int32 < int64
// < float64 and bool < float32 < float64, float32 with an integer dtype
// float64 (as a float64 column written through loc keeps ints, float32 and
// bools). None where text or instants meet another dtype.
std::optional<core::DType> common_dtype(core::DType a, core::DType b) noexcept {
  using core::DType;
  if (a == b) return a;
  if (!is_numeric(a) || !is_numeric(b)) return std::nullopt;
  if (a == DType::F64 || b == DType::F64) return DType::F64;
  if (a == DType::F32 || b == DType::F32) return a == DType::Bool || b == DType::Bool ? DType::F32 : DType::F64;
  if (a == DType::I64 || b == DType::I64) return DType::I64;
  return DType::I32;
}

// Whether every present value of `rows` survives a cast to `target` (a
// dtype common_dtype gave): only int64 values beyond 2^53 round, into float64.
bool converts_exactly(const core::Column& rows, core::DType target) noexcept {
  const auto* ints = rows.get_if<core::I64Col>();
  if (ints == nullptr || !is_float(target)) return true;
  const auto values = ints->values.view();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double d = static_cast<double>(values[i]);
    if (ints->validity.is_valid(i) && !(d < 0x1p63 && static_cast<std::int64_t>(d) == values[i])) return false;
  }
  return true;
}

// The raw bars of the forming period's column `name`; null when the frame
// has no forming period or its bars lack the column.
const core::Column* forming_rows(const PyDataFrame& f, std::string_view name) {
  if (!f.tf || !f.tf->base) return nullptr;
  const auto pos = f.tf->base->position_of(name);
  return pos ? &f.tf->base->column_at(*pos) : nullptr;
}

[[noreturn]] void refuse_kept_rows(std::string_view name, core::DType column, core::DType value) {
  throw PelmoError::type("cannot write a " + core::dtype_str(value) + " column over " + core::debug_quote(name) +
                         " (" + core::dtype_str(column) +
                         "): the frame keeps rows of it that the write does not reach (behind its window, or the raw "
                         "bars of its forming period), and no dtype holds both their values and the written ones "
                         "\xe2\x80\x94 write the values under a new name, or convert them to " +
                         core::dtype_str(column) + " first");
}

// The dtype an existing column of a live frame (windowed or with a time
// frame) takes from a whole-column write of dtype `value`: one that holds
// its own dtype's values and the written ones, so that the rows the write
// does not reach (`hidden`, and the forming period's raw bars) keep their
// values and the bars the frame took before still fit. Where none does, the
// value's dtype when those rows hold nothing; else refused.
core::DType written_dtype(const PyDataFrame& f, std::string_view name, const core::Column& column,
                          const core::Column& hidden, core::DType value) {
  const core::Column* raw = forming_rows(f, name);
  if (const auto common = common_dtype(column.dtype(), value)) {
    if (converts_exactly(hidden, *common) && (raw == nullptr || converts_exactly(*raw, *common))) return *common;
  } else if (hidden.count() == 0 && (raw == nullptr || raw->count() == 0)) {
    return value;
  }
  refuse_kept_rows(name, column.dtype(), value);
}

// `rows` as `dtype`: cast, or missing rows where the dtypes do not meet
// (written_dtype allows that only for rows that hold nothing).
core::Column rows_as(const core::Column& rows, core::DType dtype) {
  if (!common_dtype(rows.dtype(), dtype)) return core::Column::na_of(dtype, rows.len());
  return core::cast(rows, dtype);
}

}  // namespace

core::Column fit_to_window(const PyDataFrame& f, std::string_view name, core::Column value, bool whole) {
  const std::size_t start = whole ? 0 : f.visible_start();
  if (start != 0 && value.len() != f.visible_len()) {
    throw PelmoError::value("length of values (" + num(value.len()) + ") does not match the window length (" +
                            num(f.visible_len()) + ")");
  }
  const auto pos = f.frame.position_of(name);
  if (!pos) {
    // A new name has no hidden values: its hidden rows are missing.
    if (start == 0) return value;
    core::Column out = core::Column::na_of(value.dtype(), start);
    out.append(value);
    return out;
  }
  // Elsewhere the column takes the value's dtype; a live frame keeps every
  // row the write does not reach (the user wrote the rows they see, and the
  // margin behind them is what the cached columns warm up over: a missing
  // row there would end a running sum for good).
  if (!f.window && !f.tf) return value;
  const core::Column& column = f.frame.column_at(*pos);
  const core::Column hidden = column.slice(0, start);
  const core::DType dtype = written_dtype(f, name, column, hidden, value.dtype());
  if (start == 0) return value.dtype() == dtype ? value : core::cast(value, dtype);
  core::Column out = rows_as(hidden, dtype);
  out.append(value.dtype() == dtype ? value : core::cast(value, dtype));
  return out;
}

void write_column(PyDataFrame& f, std::string name, core::Column column) {
  const bool existed = f.frame.has_column(name);
  // The forming period's raw bars take the column's dtype, so that the bars
  // folded into it next still append onto them.
  std::optional<core::Column> raw;
  if (const core::Column* rows = existed ? forming_rows(f, name) : nullptr; rows && rows->dtype() != column.dtype())
    raw = rows_as(*rows, column.dtype());
  f.frame.set_column(name, std::move(column));
  if (raw) f.tf->base->set_column(name, std::move(*raw));
  if (!existed) return;
  f.frame.invalidate_computed_on_write(name);
  forget_left_behind(f, name);
}

void forget_left_behind(PyDataFrame& f, std::string_view name) {
  // A column a cut left behind of a cached one is the user's once written
  // whole: a directive reads it by name, and a bar must give it as any data
  // column.
  std::erase_if(f.dropped_records, [&](const PyDataFrame::DroppedRecord& d) { return d.name == name; });
}

void check_row_mask(const PyDataFrame& f, std::size_t mask_len) {
  if (mask_len != f.visible_len()) {
    throw PelmoError::value("boolean mask length " + num(mask_len) + " != frame height " + num(f.visible_len()));
  }
}

void check_cell_mask(const PyDataFrame& f, const core::DataFrame& mask) {
  if (mask.width() != f.frame.width() || mask.height() != f.visible_len()) {
    throw PelmoError::value("df[mask] = v: `mask` must have the same shape as the frame");
  }
  for (const core::Column& c : mask.columns()) {
    if (c.dtype() != core::DType::Bool) {
      throw PelmoError::type("df[mask] = v: `mask` must be a boolean frame, got a " + core::dtype_str(c.dtype()) +
                             " column");
    }
  }
}

void write_cells(PyDataFrame& f, std::span<const CellWrite> writes) {
  if (writes.empty()) return;
  const core::DataFrame& old = f.frame;
  std::vector<core::Column> columns = old.columns();
  std::vector<std::uint8_t> written(columns.size(), 0);
  for (const CellWrite& w : writes) {
    if (w.column >= columns.size()) {
      throw PelmoError::shape("column position " + num(w.column) + " is out of range (width " +
                              num(columns.size()) + ")");
    }
    if (w.value.len() != 1 && w.value.len() != w.rows.size()) {
      throw PelmoError::shape("cannot assign " + num(w.value.len()) + " values to " + num(w.rows.size()) +
                              " selected rows");
    }
    for (std::size_t r : w.rows) {
      if (r >= old.height()) {
        throw PelmoError::shape("row position " + num(r) + " is out of range (height " + num(old.height()) + ")");
      }
    }
    columns[w.column] = columns[w.column].scatter(w.rows, w.value);
    written[w.column] = 1;
  }
  // Everything is built: install, then drop the written columns' records and
  // reset the others, as one user write per column would.
  core::DataFrame next = core::DataFrame::same_schema(old, std::move(columns), old.index());
  next.computed_mut() = old.computed();
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != 0) next.invalidate_computed_on_write(next.names()[i]);
  }
  f.frame = std::move(next);
}

std::vector<core::Column> compare_frames(const core::DataFrame& left, const core::DataFrame& right,
                                         core::CompareOp op) {
  if (left.names() != right.names()) throw PelmoError::value("cannot compare DataFrames with different columns");
  if (!same_or_equal_index(left, right)) {
    throw PelmoError::value(
        "operands have different indexes; pelmo aligns by position, not by label \xe2\x80\x94 reindex or slice them "
        "to a common index first");
  }
  std::vector<core::Column> out;
  out.reserve(left.width());
  for (std::size_t i = 0; i < left.width(); ++i) {
    out.push_back(core::compare(left.column_at(i), right.column_at(i), op));
  }
  return out;
}

core::DataFrame align_cond(const core::DataFrame& v, const core::DataFrame& cond) {
  if (cond.width() != v.width() || cond.height() != v.height()) {
    throw PelmoError::value("where/mask: `cond` must have the same shape as the frame");
  }
  core::DataFrame aligned;
  if (cond.names() == v.names()) {
    aligned = cond;
  } else {
    std::vector<std::string_view> a(v.names().begin(), v.names().end());
    std::vector<std::string_view> b(cond.names().begin(), cond.names().end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) throw PelmoError::value("where/mask: `cond` columns must match the frame's columns by name");
    aligned = cond.select(v.names());
  }
  if (!same_or_equal_index(aligned, v)) throw PelmoError::value("where/mask: `cond` index must equal the frame's index");
  for (const core::Column& c : aligned.columns()) {
    if (c.dtype() != core::DType::Bool) {
      throw PelmoError::type("where/mask: `cond` must be a boolean frame, got a " + core::dtype_str(c.dtype()) +
                             " column");
    }
  }
  return aligned;
}

core::DType where_dtype(core::DType column, core::DType fill) noexcept {
  using core::DType;
  if (is_float(column) || fill == column) return column;
  if (is_float(fill) || is_text_or_time(column) || is_text_or_time(fill)) return DType::F64;
  if (column == DType::I64 || fill == DType::I64) return DType::I64;
  return DType::I32;
}

PyDataFrame result_frame(const PyDataFrame& source, const core::DataFrame& view, std::vector<core::Column> columns) {
  // A view with rows but no columns keeps its rows: the height is the index's.
  PyDataFrame out{std::nullopt, std::nullopt,
                  columns.empty() ? core::DataFrame::same_schema(view, {}, view.index())
                                  : core::DataFrame(view.names(), std::move(columns), view.index())};
  out.range_origin = source.range_origin;
  return out;
}

}  // namespace frame_ops

void PyDataFrame::rebuild_with(std::vector<core::Column> columns) {
  frame = core::DataFrame(frame.names(), std::move(columns), frame.index());
}

PyDataFrame PyDataFrame::with_columns(std::vector<core::Column> columns) const {
  const VisibleFrame v = visible_frame();
  return frame_ops::result_frame(*this, *v, std::move(columns));
}

PyDataFrame PyDataFrame::map_cols(const ColumnStep& step) const {
  require_fresh();
  const VisibleFrame v = visible_frame();
  std::vector<core::Column> out;
  out.reserve(v->width());
  for (const core::Column& c : v->columns()) out.push_back(step(c));
  return frame_ops::result_frame(*this, *v, std::move(out));
}

PyDataFrame PyDataFrame::mask_na(bool isna) const {
  const VisibleFrame v = visible_frame();
  std::vector<core::Column> out;
  out.reserve(v->width());
  for (const core::Column& c : v->columns()) out.push_back(core::Column::bool_(frame_ops::missing_flags(c, isna)));
  return frame_ops::result_frame(*this, *v, std::move(out));
}

PyDataFrame PyDataFrame::fill_dir(bool forward) const {
  require_fresh();
  const VisibleFrame v = visible_frame();
  std::vector<core::Column> out;
  out.reserve(v->width());
  for (const core::Column& c : v->columns()) out.push_back(core::fill_dir(c, forward));
  return frame_ops::result_frame(*this, *v, std::move(out));
}

PyDataFrame PyDataFrame::corr_cov(PairStat stat) const {
  require_fresh();
  const VisibleFrame v = visible_frame();
  std::vector<std::string> names;
  // Float64 columns are read in place; the others through their float view.
  std::vector<core::RowVec<double>> converted;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < v->width(); ++i) {
    const core::DType d = v->column_at(i).dtype();
    if (d == core::DType::F64 || d == core::DType::F32 || d == core::DType::I64 || d == core::DType::I32) {
      names.push_back(v->names()[i]);
      picked.push_back(i);
      if (d != core::DType::F64) converted.push_back(v->column_at(i).to_f64_vec());
    }
  }
  std::vector<std::span<const double>> values;
  std::size_t next = 0;
  for (const std::size_t i : picked) {
    const core::Column& c = v->column_at(i);
    if (const auto* f = c.get_if<core::F64Col>())
      values.push_back(f->values.view());
    else
      values.push_back(converted[next++]);
  }
  const std::size_t k = names.size();
  std::vector<core::RowVec<double>> cells(k, core::RowVec<double>(k));
  if (stat == &core::stats::corr || stat == &core::stats::cov) {
    // The two built statistics share one fused pass over all columns.
    const core::RowVec<double> m = core::reduce::pair_matrix(
        values, stat == &core::stats::corr ? core::reduce::PairStat::Corr : core::reduce::PairStat::Cov);
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t i = 0; i < k; ++i) cells[i][j] = m[j * k + i];
  } else {
    // Any other statistic is assumed symmetric: each pair is computed once.
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t c = r; c < k; ++c) {
        const double s = stat(values[r], values[c]);
        cells[c][r] = s;
        cells[r][c] = s;
      }
    }
  }
  std::vector<core::Column> columns;
  columns.reserve(k);
  for (auto& cell : cells) columns.push_back(core::Column::f64(std::move(cell)));
  core::Index index = core::Index::strs(names);
  return PyDataFrame{std::nullopt, std::nullopt, core::DataFrame(std::move(names), std::move(columns), std::move(index))};
}

}  // namespace pelmo::stream
