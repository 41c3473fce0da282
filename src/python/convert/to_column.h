#pragma once
// Python data into typed columns: whole sequences and arrays, the masked
// (values, mask, dtype name) form, and the one-row fields of a bar.

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/dtype.h"

namespace pelmo::python::coerce {

namespace py = pybind11;

// The one conversion of Python data into a column; the dtype follows from
// the data alone. Raises the Python exception of a refusal.
core::Column pyany_to_column(py::handle value);

// The (values, mask, dtype name) form; none when the tuple is not in it.
std::optional<core::Column> masked_typed_column(py::handle tuple);

// Decimals, oversized ints and lists of date-like items; none when no
// special case applies.
std::optional<core::Column> list_special_cases(py::handle list);

// Bool and int64 columns whose absent items are missing rows (stored false
// and 0).
core::Column option_bool_column(const std::vector<std::optional<bool>>& items);
core::Column option_i64_column(const std::vector<std::optional<std::int64_t>>& items);

// A one-row column of exactly `dtype` from one bar field.
core::Column bar_scalar_to_column(py::handle value, core::DType dtype);
// bar_cell below of any field but a float for a float column.
core::RowCell bar_cell_other(py::handle value, core::DType dtype);
// The same field as one cell of `dtype` (core::column_of_cell of it is that
// column); a str cell views the text of `value`, which must outlive it. A
// float for a float column, a live bar's common field, is read at the
// caller: the cell is written where it goes, without a call.
inline core::RowCell bar_cell(py::handle value, core::DType dtype) {
  PyObject* obj = value.ptr();
  if ((dtype == core::DType::F64 || dtype == core::DType::F32) && PyFloat_CheckExact(obj)) {
    const double f = PyFloat_AS_DOUBLE(obj);
    return core::RowCell{f, 0, {}, !std::isnan(f)};  // a NaN is the missing marker: stored as the dtype's NaN
  }
  return bar_cell_other(value, dtype);
}
// A bar's label for a datetime index in `zone`: a missing marker gives a
// missing cell; texts without an offset and naive datetimes are wall-clock
// times in the zone (refused as tz_localize refuses one the zone skips or
// repeats); a datetime column's field is this in the naive zone.
core::RowCell bar_instant_cell(py::handle value, const core::Tz& zone);
// The integer of an int column's bar field.
std::int64_t bar_int(py::handle value);

}  // namespace pelmo::python::coerce
