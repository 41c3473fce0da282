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

// The hidden rows of the column `name` as a column of dtype `dtype`: the
// rows themselves, or converted when every one of them converts back to
// itself (int64 rows into float64 below 2^53, say); none when the frame has
// no such column or some row would change.
std::optional<core::Column> hidden_rows(const core::DataFrame& frame, std::string_view name, std::size_t start,
                                        core::DType dtype) {
  const auto pos = frame.position_of(name);
  if (!pos) return std::nullopt;
  core::Column rows = frame.column_at(*pos).slice(0, start);
  if (rows.dtype() == dtype) return rows;
  if (is_text_or_time(rows.dtype()) || is_text_or_time(dtype)) return std::nullopt;
  try {
    core::Column converted = core::cast(rows, dtype);
    if (!core::cast(converted, rows.dtype()).equals(rows)) return std::nullopt;
    return converted;
  } catch (const PelmoError&) {
    return std::nullopt;  // a row the dtype cannot hold at all
  }
}

}  // namespace

core::Column fit_to_window(const PyDataFrame& f, std::string_view name, core::Column value) {
  const std::size_t start = f.visible_start();
  if (start == 0) return value;
  const std::size_t visible = f.visible_len();
  if (value.len() != visible) {
    throw PelmoError::value("length of values (" + num(value.len()) + ") does not match the window length (" +
                            num(visible) + ")");
  }
  // A column the frame has keeps the values of its hidden rows, as a write
  // through loc, iloc or a cell does: the user wrote every row they see, and
  // the margin behind them is what the cached columns warm up over (a
  // missing row there would end a running sum for good). A new name has no
  // hidden values: its hidden rows are missing.
  std::optional<core::Column> hidden = hidden_rows(f.frame, name, start, value.dtype());
  core::Column out = hidden ? std::move(*hidden) : core::Column::na_of(value.dtype(), start);
  out.append(value);
  return out;
}

void write_column(PyDataFrame& f, std::string name, core::Column column) {
  const bool existed = f.frame.has_column(name);
  f.frame.set_column(name, std::move(column));
  if (!existed) return;
  f.frame.invalidate_computed_on_write(name);
  // A column a cut left behind of a cached one is the user's now: a
  // directive reads it by name, and a bar must give it as any data column.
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
