#pragma once
// The native value of "Series": one column, an optional name and a row index
// shared with the frame it came from.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/column/dt.h"
#include "core/dtype.h"
#include "core/index.h"
#include "python/module/borrow.h"

namespace pelmo::python {

namespace py = pybind11;

struct PySeries {
  core::Column column;
  std::optional<std::string> name;
  std::shared_ptr<const core::Index> index;
  mutable BorrowState borrow{};

  // Selection and fill behind where, mask and fillna: a new series keeping
  // the rows where mask is nonzero and filling the others from `fill` (a
  // null handle: no fill object, as None).
  static PySeries select_with(const PySeries& s, std::span<const std::uint8_t> mask, py::handle fill);
  // where (invert clear) and mask (invert set) with a bool condition column.
  static PySeries select_where(const PySeries& s, const core::Column& cond, py::handle fill, bool invert);
  // Rows start to end - 1 (start <= end <= length).
  static PySeries sliced(const PySeries& s, std::size_t start, std::size_t end);
  // The q-quantile of the column's present float values (ValueError unless
  // 0 <= q <= 1); NaN when none is present.
  static double quantile_f64(const core::Column& column, double q);
  // A float result as a NumPy scalar: float32 for a float32 column, else float64.
  static py::object box_float(core::DType dtype, double x);

  // The rows in value order: present rows by value (ties in row order, in
  // both directions), the missing rows after them ("last") or before them
  // ("first"), each block in row order. ValueError for another na_position.
  static PySeries sort_values(const PySeries& s, bool ascending, std::string_view na_position);
  // The counts of the present values, indexed by the values (unnamed;
  // float64 shares with `normalize`). ValueError without dropna, TypeError
  // for a float series.
  static PySeries value_counts(const PySeries& s, bool normalize, bool sort, bool ascending, bool dropna);
  // The most frequent values in order of first appearance, over a new range
  // index; empty when no value is present.
  static PySeries mode(const PySeries& s);
};

// The one way a series object comes into being.
py::object make_series(PySeries value);
// The same for a copy of a column under a name, without a PySeries between:
// the copies go straight into the object.
py::object make_series(const core::Column& column, const std::string& name, std::shared_ptr<const core::Index> index);
// Whether the object is a Series (subclasses included).
bool is_series(py::handle obj);
// The value of a Series object; the caller checked is_series.
PySeries& series_of(py::handle obj);

// A shared borrow of a series for the length of a call.
class SharedBorrow {
 public:
  explicit SharedBorrow(const PySeries& s) : s_(s) { acquire_shared(s_.borrow); }
  ~SharedBorrow() { s_.borrow.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  const PySeries& s_;
};

// The operator slots of the class's type object.
void set_operator_slots(PyHeapTypeObject* heap);
// The subscription slots: s[key] and s[key] = value.
void set_item_slots(PyHeapTypeObject* heap);
// The text slots: repr(s) and str(s).
void set_text_slots(PyHeapTypeObject* heap);

// Holders of a series copy: the datetime accessor and the two indexers.
struct PyDt {
  PySeries series;

  // The int64 series of field(reading) over the accessor's column (each
  // element read on the UTC scale, NaT missing), with the accessor's name
  // and index.
  template <class F>
  PySeries map_i64(F&& field) const {
    return PySeries{core::dt::map_i64(series.column, std::forward<F>(field)), series.name, series.index};
  }
};
struct PySeriesLoc {
  PySeries series;
};
struct PySeriesILoc {
  PySeries series;
};
// The item reads of the two indexers (mp_subscript).
PyObject* series_loc_subscript(PyObject* self, PyObject* key);
PyObject* series_iloc_subscript(PyObject* self, PyObject* key);

namespace series {

// The identity of a cell as text: none for a missing cell, else a dtype
// family mark and the value ("f" and the float64 bits in hex, "b" true or
// false, "i" an integer, "s" a text, "d" epoch nanoseconds).
std::optional<std::string> cell_key(const core::Column& column, std::size_t row);
// One flag per row, set where an equal cell (by cell_key) comes earlier
// (keep "first") or later (keep "last"); ValueError for any other keep.
core::RowVec<std::uint8_t> duplicated_mask_keep(const core::Column& column, std::string_view keep);
// Whether no cell is missing and the values never fall (increasing) or rise.
bool monotonic(const core::Column& column, bool increasing);
// The first min(n, length) rows.
PySeries slice_head(const PySeries& s, std::size_t n);

}  // namespace series

}  // namespace pelmo::python
