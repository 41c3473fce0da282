// Item assignment `df[key] = value`: a whole column by name, or one value
// into the rows or cells a boolean mask selects. Every value is converted
// and every new column built before the first write, so a refusal (or a
// conversion hook that raises) leaves the frame and its records unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "python/frame/class.h"
#include "python/frame/helpers.h"
#include "python/frame/frame_index.h"
#include "stream/ops.h"
#include "python/frame/record.h"
#include "python/series/series.h"
#include "python/series/series_support.h"
#include "python/convert/to_column.h"

namespace pelmo::python {

namespace {

// NumPy arrays convert to float when they hold one element; as a value they
// are columns, never scalars. NumPy scalars (no dimension) are scalars.
bool is_array(PyObject* obj) {
  if (PyFloat_Check(obj) || PyLong_Check(obj)) return false;
  PyObject* ndim = PyObject_GetAttrString(obj, "ndim");
  if (ndim == nullptr) {
    clear_missing_attribute();
    return false;
  }
  const long n = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : 0;
  Py_DECREF(ndim);
  if (n == -1 && PyErr_Occurred()) clear_refusal();
  return n > 0;
}

// The column of `df[name] = value` before it is fitted to the window; a
// scalar already has the physical height.
struct ColumnValue {
  core::Column column;
  bool scalar = false;
};

ColumnValue column_value(py::handle value, std::size_t height) {
  PyObject* obj = value.ptr();
  if (is_series(value)) {
    const PySeries& s = series_of(value);
    SharedBorrow hold(s);
    return {s.column, false};
  }
  if (series_support::is_bool_scalar(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw py::error_already_set();
    return {core::Column::bool_(core::RowVec<std::uint8_t>(height, static_cast<std::uint8_t>(truth))), true};
  }
  if (!PyUnicode_Check(obj) && !is_array(obj)) {
    const double x = PyFloat_AsDouble(obj);
    if (!(x == -1.0 && PyErr_Occurred())) {
      return {core::Column::f64(core::RowVec<double>(height, x)), true};
    }
    // No float conversion: try the value as column data. An error raised by
    // the value's own conversion code is the caller's and goes up unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return {coerce::pyany_to_column(value), false};
}

void assign_column(PyDataFrame& f, py::handle key, py::handle value) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &len);
  if (text == nullptr) throw py::error_already_set();
  std::string name(text, static_cast<std::size_t>(len));
  ColumnValue v = column_value(value, f.physical_height());
  core::Column column = frame_ops::fit_to_window(f, name, std::move(v.column), v.scalar);
  frame_ops::write_column(f, std::move(name), std::move(column));
}

// After a mask write: a column whose mask selected every visible row was
// written whole, and is the user's.
void forget_written_whole(PyDataFrame& f, std::size_t column, std::span<const std::uint8_t> mask) {
  if (!mask.empty() && frame_ops::all_set(mask)) frame_ops::forget_left_behind(f, f.frame.names()[column]);
}

// A row mask over the visible rows: the value into every column's selected
// rows. A windowed frame keeps its records' bookkeeping per written column;
// an unbounded frame is rebuilt, so every cached column becomes plain.
void write_row_mask(PyDataFrame& f, std::span<const std::uint8_t> mask, py::handle value) {
  frame_ops::check_row_mask(f, mask.size());
  const core::RowVec<std::size_t> rows = frame_ops::mask_positions(mask, f.visible_start());
  const auto& columns = f.frame.columns();
  if (f.window) {
    if (rows.empty()) return;
    std::vector<frame_ops::CellWrite> writes;
    writes.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      writes.push_back({j, rows, frame_index::scalar_to_column(value, columns[j].dtype())});
    }
    frame_ops::write_cells(f, writes);
    return;
  }
  std::vector<core::Column> out;
  out.reserve(columns.size());
  for (const core::Column& c : columns) out.push_back(frame_index::scatter_scalar(c, rows, value));
  f.rebuild_with(std::move(out));
}

void assign_row_mask(PyDataFrame& f, std::span<const std::uint8_t> mask, py::handle value) {
  write_row_mask(f, mask, value);
  for (std::size_t j = 0; j < f.frame.width(); ++j) forget_written_whole(f, j, mask);
}

// A mask frame: column j of the mask selects the cells of column j.
void assign_cell_mask(PyDataFrame& f, const PyDataFrame& mask, py::handle value) {
  frame_ops::check_cell_mask(f, mask.frame);
  const std::size_t start = f.visible_start();
  const auto& columns = f.frame.columns();
  std::vector<core::RowVec<std::uint8_t>> selected;
  std::vector<core::RowVec<std::size_t>> rows;
  selected.reserve(columns.size());
  rows.reserve(columns.size());
  auto select = [&](std::size_t j) {
    selected.push_back(series_support::bool_mask_vec(mask.frame.column_at(j)));
    rows.push_back(frame_ops::mask_positions(selected.back(), start));
  };
  if (f.window) {
    std::vector<frame_ops::CellWrite> writes;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      select(j);
      if (rows.back().empty()) continue;
      writes.push_back({j, rows.back(), frame_index::scalar_to_column(value, columns[j].dtype())});
    }
    frame_ops::write_cells(f, writes);
  } else {
    std::vector<core::Column> out;
    out.reserve(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
      select(j);
      out.push_back(frame_index::scatter_scalar(columns[j], rows.back(), value));
    }
    f.rebuild_with(std::move(out));
  }
  for (std::size_t j = 0; j < selected.size(); ++j) forget_written_whole(f, j, selected[j]);
}

// The key as a row mask, then as a mask frame, then as a column name.
void setitem(PyDataFrame& f, py::handle key, py::handle value) {
  if (auto mask = series_support::bool_mask_key(key)) return assign_row_mask(f, *mask, value);
  std::optional<FrameShared> held;
  if (hold_readable_frame(held, key)) return assign_cell_mask(f, **held, value);
  if (PyUnicode_Check(key.ptr())) return assign_column(f, key, value);
  set_error(PyExc_TypeError, "DataFrame key must be a column name or a boolean mask");
  throw py::error_already_set();
}

int frame_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (value == nullptr) {
    set_error(PyExc_NotImplementedError, "can't delete item");
    return -1;
  }
  PyObject* done = guarded([&]() -> PyObject* {
    FrameExclusive f(frame_of(self));
    setitem(*f, key, value);
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

void assign_slots(PyHeapTypeObject* heap) { heap->as_mapping.mp_ass_subscript = frame_ass_subscript; }

const bool slots_added = add_frame_slots(&assign_slots);

}  // namespace

}  // namespace pelmo::python
