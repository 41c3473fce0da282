// Item access of "Series": s[key] reads a cell or a new series by mask,
// position, slice or label; s[key] = value writes by mask or position.

#include <string>

#include "core/error.h"
#include "python/module/borrow.h"
#include "python/module/errors.h"
#include "python/frame/frame_index.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"
#include "python/convert/to_python.h"

namespace pelmo::python {

namespace {

namespace ss = series_support;
using core::RowVec;

void check_mask_length(std::size_t mask_len, std::size_t n) {
  if (mask_len != n)
    raise_error(PyExc_ValueError,
                "boolean mask length " + std::to_string(mask_len) + " != series length " + std::to_string(n));
}

RowVec<std::size_t> true_positions(const RowVec<std::uint8_t>& mask) {
  std::size_t k = 0;
  for (auto m : mask) k += m;
  RowVec<std::size_t> rows(k);
  std::size_t j = 0;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != 0) rows[j++] = i;
  return rows;
}

// An integer key's row in a series of n rows (negative from the end);
// outside it, however large, an IndexError.
std::size_t row_of(std::int64_t value, bool overflow, std::size_t n) {
  const auto count = static_cast<std::int64_t>(n);
  std::int64_t p = value;
  if (!overflow && p < 0) p += count;
  if (overflow || p < 0 || p >= count) raise_error(PyExc_IndexError, "index out of range");
  return static_cast<std::size_t>(p);
}

// A key the interpreter's integer conversion accepts, as a row of a series
// of n rows; any such integer is a position, so one outside the series
// (however large) is an IndexError. None: the key is no integer.
std::optional<std::size_t> position_key(PyObject* key, std::size_t n) {
  if (!PyLong_Check(key) && !PyIndex_Check(key)) return std::nullopt;
  const auto r = ss::read_index(key);
  if (!r) return std::nullopt;
  return row_of(r->value, r->overflow, n);
}

py::object get_item(const PySeries& s, py::handle key) {
  const std::size_t n = s.column.len();
  PyObject* obj = key.ptr();
  // A plain int is a position and nothing else: read it before the mask
  // forms, whose type tests cost more than the read.
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);  // an int itself: no hook, no failure
    return convert::np_scalar_to_py(s.column, row_of(v, overflow != 0, n));
  }
  if (auto mask = ss::bool_mask_rows(key)) {
    check_mask_length(mask->len, n);
    return make_series(ss::filter_rows(s, *mask));
  }
  if (auto row = position_key(obj, n)) return convert::np_scalar_to_py(s.column, *row);
  if (Py_TYPE(obj) == &PySlice_Type) return make_series(ss::slice_series(s, key));
  std::optional<std::size_t> row;
  try {
    row = s.index->position_of(scalar::parse_label(key, s.index->kind()));
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
  if (!row) raise_error(PyExc_KeyError, "label not found");
  return convert::np_scalar_to_py(s.column, *row);
}

PyObject* mp_subscript(PyObject* self, PyObject* key) {
  return guarded([&] {
    const PySeries& s = series_of(self);
    SharedBorrow borrow(s);
    return get_item(s, key).release().ptr();
  });
}

void set_item(PySeries& s, py::handle key, py::handle value) {
  const std::size_t n = s.column.len();
  RowVec<std::size_t> rows;
  if (auto mask = ss::bool_mask_key(key, &s)) {
    check_mask_length(mask->size(), n);
    rows = true_positions(*mask);
  } else if (auto row = position_key(key.ptr(), n)) {
    rows.assign(1, *row);
  } else {
    raise_error(PyExc_TypeError, "Series assignment takes a boolean mask or an integer position");
  }
  if (rows.empty()) return;  // the value is not examined
  const core::Column cell = frame_index::scalar_to_column(value, s.column.dtype());
  try {
    // In place once the series holds its buffers alone: repeated writes
    // into one series copy its column at most once.
    s.column.scatter_in_place(rows, cell);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

int mp_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  if (value == nullptr) {
    set_error(PyExc_NotImplementedError, "can't delete item");
    return -1;
  }
  PyObject* done = guarded([&]() -> PyObject* {
    PySeries& s = series_of(self);
    // Held until the write is over: the key and value conversions may run
    // Python code that must not see the series half written.
    ExclusiveGuard borrow(s.borrow);
    set_item(s, key, value);
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

}  // namespace

void set_item_slots(PyHeapTypeObject* heap) {
  heap->as_mapping.mp_subscript = mp_subscript;
  heap->as_mapping.mp_ass_subscript = mp_ass_subscript;
}

}  // namespace pelmo::python
