// Item writes through the frame's accessors: df.loc[rows, col] = v,
// df.iloc[rows, col] = v, df.at[label, col] = v and df.iat[i, j] = v. One
// existing column is written at visible rows; every key and value is read
// and converted before the first byte changes, under the frame's exclusive
// hold (a Python hook of the key or value that touches the same frame gets
// the borrow's RuntimeError). On success the written column turns plain and
// every other cached column is reset to be recomputed in full.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "python/frame/class.h"
#include "python/frame/frame_index.h"
#include "python/frame/indexers.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "stream/ops.h"

namespace pelmo::python {

namespace {

using core::RowVec;

// The slot's result: 0, or -1 with the exception set.
template <class Body>
int write_slot(PyObject* value, Body&& body) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_NotImplementedError, "can't delete item");
    return -1;
  }
  PyObject* done = guarded([&]() -> PyObject* {
    body();
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// Whether the visible rows `rows` are every visible row (of which there are
// some): a write of them is a whole-column write.
bool every_visible_row(const PyDataFrame& f, std::span<const std::size_t> rows) {
  const std::size_t n = f.visible_len();
  if (n == 0 || rows.size() < n) return false;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::size_t r : rows)
    if (r < n) seen[r] = 1;
  return std::all_of(seen.begin(), seen.end(), [](std::uint8_t s) { return s != 0; });
}

// Moves visible rows to physical ones and writes the value column. Written
// whole, a column a cut left behind is the user's, as after df[name] = v.
void write(PyDataFrame& f, std::size_t column, RowVec<std::size_t> rows, core::Column value) {
  const bool whole = every_visible_row(f, rows);
  const std::size_t start = f.visible_start();
  if (start != 0)
    for (auto& r : rows) r += start;
  try {
    f.frame.assign_positions(column, rows, std::move(value));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
  if (whole) frame_ops::forget_left_behind(f, f.frame.names()[column]);
}

// Writes the value column over the visible rows [a, b) as one block.
void write_block(PyDataFrame& f, std::size_t column, std::pair<std::size_t, std::size_t> rows, core::Column value) {
  try {
    f.frame.assign_block(column, f.visible_start() + rows.first, rows.second - rows.first, std::move(value));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
  if (rows.first == 0 && rows.second == f.visible_len() && rows.second > 0)
    frame_ops::forget_left_behind(f, f.frame.names()[column]);
}

}  // namespace

int loc_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return write_slot(value, [&] {
    FrameExclusive f(frame_of(parent_of<DataFrameLoc>(self)));
    f->require_fresh();
    const auto [row_key, col_key] = frame_index::split_row_col(key, "loc");
    if (!PyUnicode_Check(col_key.ptr())) raise_error(PyExc_TypeError, "loc assignment column must be a single column name");
    if (const auto block = frame_index::loc_block(row_key, f->frame.index(), f->visible_start())) {
      const std::size_t column = frame_index::column_position(f->frame, frame_index::text_of(col_key.ptr()));
      core::Column cells =
          frame_index::resolve_assignment(value, f->frame.column_at(column).dtype(), block->second - block->first);
      return write_block(*f, column, *block, std::move(cells));
    }
    RowVec<std::size_t> rows = frame_index::loc_positions(row_key, f->frame.index(), f->visible_start());
    const std::size_t column = frame_index::column_position(f->frame, frame_index::text_of(col_key.ptr()));
    core::Column cells =
        frame_index::resolve_assignment(value, f->frame.column_at(column).dtype(), rows.size());
    write(*f, column, std::move(rows), std::move(cells));
  });
}

int iloc_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return write_slot(value, [&] {
    FrameExclusive f(frame_of(parent_of<DataFrameILoc>(self)));
    f->require_fresh();
    const auto [row_key, col_key] = frame_index::split_row_col(key, "iloc");
    // The interpreter's own integer conversion and its errors.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(col_key.ptr()));
    if (!index) throw py::error_already_set();
    const long long j = PyLong_AsLongLong(index.ptr());
    if (j == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    const std::size_t column = frame_index::wrap_position(j, f->frame.width());
    if (const auto block = frame_index::iloc_block(row_key, f->visible_len())) {
      core::Column cells =
          frame_index::resolve_assignment(value, f->frame.column_at(column).dtype(), block->second - block->first);
      return write_block(*f, column, *block, std::move(cells));
    }
    RowVec<std::size_t> rows = frame_index::iloc_positions(row_key, f->visible_len());
    core::Column cells =
        frame_index::resolve_assignment(value, f->frame.column_at(column).dtype(), rows.size());
    write(*f, column, std::move(rows), std::move(cells));
  });
}

int at_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return write_slot(value, [&] {
    const auto [label, name] = at_key(key);
    FrameExclusive f(frame_of(parent_of<DataFrameAt>(self)));
    f->require_fresh();
    const core::Index& index = f->frame.index();
    const std::size_t start = f->visible_start();
    const auto row = index.position_of(scalar::parse_label(label, index.kind()), start);
    if (!row) raise_error(PyExc_KeyError, "label not found");
    const std::size_t column = frame_index::column_position(f->frame, name);
    core::Column cell = frame_index::scalar_to_column(value, f->frame.column_at(column).dtype());
    write(*f, column, RowVec<std::size_t>{*row - start}, std::move(cell));
  });
}

int iat_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  return write_slot(value, [&] {
    const auto [i, j] = iat_key(key);
    FrameExclusive f(frame_of(parent_of<DataFrameIat>(self)));
    f->require_fresh();
    const std::size_t row = frame_index::wrap_position(i, f->visible_len());
    const std::size_t column = frame_index::wrap_position(j, f->frame.width());
    core::Column cell = frame_index::scalar_to_column(value, f->frame.column_at(column).dtype());
    write(*f, column, RowVec<std::size_t>{row}, std::move(cell));
  });
}

}  // namespace pelmo::python
