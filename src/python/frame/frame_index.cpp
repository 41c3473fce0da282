/*
 * Reads single Python values as typed one-row columns and prepares the values that indexed
 * assignments write. resolve_assignment decides whether a value is a scalar or a whole column;
 * scalars go on to scalar_to_column, which asks is_na_like_py first and only then looks at the
 * target dtype. scatter_scalar takes the same scalar path and writes the one cell at many
 * positions. The readers here refuse a value by setting a Python error and throwing, so no
 * half-converted column is returned.
 */
#include "python/frame/frame_index.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "core/tz.h"
#include "python/convert/convert.h"
#include "python/convert/to_column.h"
#include "python/module/errors.h"
#include "python/scalar/scalar.h"
#include "python/series/series.h"
#include "python/series/series_support.h"

namespace pelmo::python::frame_index {

namespace {

// The type's own name: a static type's tp_name carries its module
// ("pandas._libs.missing.NAType"), a heap type's is bare.
bool type_named(PyObject* obj, const char* name) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return std::strcmp(dot != nullptr ? dot + 1 : full, name) == 0;
}

}  // namespace

bool is_na_like_py(py::handle value) {
  PyObject* obj = value.ptr();
  if (obj == Py_None) return true;
  if (obj == scalar::na().ptr()) return true;
  // A float is decided here, subclasses included, and does not reach the type name test at the
  // end.
  if (PyFloat_Check(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
  // PyFloat_AsDouble refuses a str with a TypeError, so text skips the attempt and goes straight
  // to the type name test.
  if (!PyUnicode_Check(obj)) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both the error marker and an ordinary value, so only a pending error tells a failed
    // conversion from an object worth -1.
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
      clear_refusal();  // no float value: not missing
    } else if (std::isnan(v)) {
      return true;
    }
  }
  return type_named(obj, "NAType");
}

namespace {

[[noreturn]] void refuse(const char* text) {
  set_error(PyExc_TypeError, text);
  throw py::error_already_set();
}

double number_of(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  if (auto v = series_support::as_f64(obj)) return *v;
  refuse("expected a number");
}

[[noreturn]] void refuse_integer(const std::string& text, core::DType dtype) {
  raise_error(PyExc_TypeError, "value " + text + " does not fit " + core::dtype_str(dtype));
}

// The interpreter's own text of an integer beyond 64 bits; past its limit on
// decimal digits, the hexadecimal one.
std::string wide_integer_text(PyObject* obj) {
  // Py_NewRef makes both branches yield an owned reference, which reinterpret_steal then releases
  // once.
  auto index = py::reinterpret_steal<py::object>(PyLong_CheckExact(obj) ? Py_NewRef(obj) : PyNumber_Index(obj));
  if (!index) throw py::error_already_set();
  auto text = py::reinterpret_steal<py::object>(PyObject_Str(index.ptr()));
  // The digit limit covers decimal text but not bases that are powers of two, so base 16 still
  // succeeds for an integer of any length.
  if (!text) {
    clear_refusal();
    text = py::reinterpret_steal<py::object>(PyNumber_ToBase(index.ptr(), 16));
    if (!text) throw py::error_already_set();
  }
  return std::string(text_of(text.ptr()));
}

}  // namespace

core::Column scalar_to_column(py::handle value, core::DType dtype) {
  using core::Column;
  using core::DType;
  using core::RowVec;
  // This comes before the dtype switch, so None or NaN gives a missing cell even where a bool or a
  // string is expected.
  if (is_na_like_py(value)) return Column::na_of(dtype, 1);
  PyObject* obj = value.ptr();
  switch (dtype) {
    case DType::F64:
      return Column::f64(RowVec<double>(1, number_of(obj)));
    case DType::F32:
      return Column::f32(RowVec<float>(1, static_cast<float>(number_of(obj))));
    case DType::Bool: {
      // PyObject_IsTrue accepts nearly any object, so without this test the text "no" would be
      // stored as true.
      if (!series_support::is_bool_scalar(obj)) refuse("expected a bool");
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) throw py::error_already_set();
      return Column::bool_(RowVec<std::uint8_t>(1, static_cast<std::uint8_t>(truth)));
    }
    case DType::I64:
    case DType::I32: {
      // An integer is refused here by its own digits when the column cannot
      // hold it: through a float it would print rounded (2**70 as
      // 1180591620717411300000), and one just below -2**63 would round into
      // the range and be written as another value.
      if (auto r = series_support::read_index(obj)) {
        using I32 = std::numeric_limits<std::int32_t>;
        if (r->overflow) refuse_integer(wide_integer_text(obj), dtype);
        if (dtype == DType::I64) return Column::i64(RowVec<std::int64_t>(1, r->value));
        // The int64 case has already returned, so this range test concerns int32 alone: 2147483648
        // is refused here but stored in an int64 column.
        if (r->value < I32::min() || r->value > I32::max()) refuse_integer(std::to_string(r->value), dtype);
        return Column::i32(RowVec<std::int32_t>(1, static_cast<std::int32_t>(r->value)));
      }
      // A value such as 2.5 comes back as an F64 cell, so callers must not assume that the result
      // has the dtype they asked for.
      return Column::f64(RowVec<double>(1, number_of(obj)));
    }
    case DType::Datetime:
      return Column::datetime(RowVec<std::int64_t>(1, convert::parse_ts_in_tz(value, core::Tz())));
    case DType::Str: {
      if (!PyUnicode_Check(obj)) refuse("expected a string");
      return Column::str_with({std::string(text_of(obj))}, core::Validity());
    }
  }
  refuse("expected a number");
}

core::Column scatter_scalar(const core::Column& column, std::span<const std::size_t> positions, py::handle value) {
  if (positions.empty()) return column;
  const core::Column cell = scalar_to_column(value, column.dtype());
  try {
    // The cell may be F64 while the column holds integers; whether it can be written is judged
    // here, and the core's refusal is turned into a Python exception.
    return column.scatter(positions, cell);
  } catch (const PelmoError& e) {
    throw pyerr(e);
  }
}

std::pair<py::handle, py::handle> split_row_col(py::handle key, const char* name) {
  PyObject* obj = key.ptr();
  const std::string n(name);
  // Both returned handles are borrowed from the tuple, so they can be used only while the key is
  // alive.
  if (!PyTuple_Check(obj))
    raise_error(PyExc_TypeError,
                n + " assignment needs a (rows, column) key, e.g. df." + n + "[mask, 'col'] = value");
  if (PyTuple_GET_SIZE(obj) != 2) raise_error(PyExc_TypeError, n + " assignment key must be (rows, column)");
  return {PyTuple_GET_ITEM(obj, 0), PyTuple_GET_ITEM(obj, 1)};
}

// A scalar gives one row whatever n is, and the caller spreads it over the selected rows. A sized
// value is not spread: 5 suits three rows, while [5] is refused as 1 value for 3 rows.
core::Column resolve_assignment(py::handle value, core::DType dtype, std::size_t n) {
  PyObject* obj = value.ptr();
  // A str has a `__len__` too, so it must be taken out before the probe below, or "abc" would be
  // treated as a collection of values.
  if (PyUnicode_Check(obj)) return scalar_to_column(value, dtype);
  // No `__len__`: a scalar.
  PyObject* len = PyObject_GetAttrString(obj, "__len__");
  if (len == nullptr) {
    // The failed lookup leaves a Python error pending, which has to be gone before the scalar
    // reading calls the interpreter again.
    clear_missing_attribute();
    return scalar_to_column(value, dtype);
  }
  Py_DECREF(len);
  core::Column column;
  if (is_series(value)) {
    const PySeries& s = series_of(value);
    // The borrow lasts while the column is copied out of the series and ends before the length
    // check.
    SharedBorrow borrow(s);
    column = s.column;
  } else {
    column = coerce::pyany_to_column(value);
  }
  if (column.len() != n)
    raise_error(PyExc_ValueError,
                "cannot assign " + std::to_string(column.len()) + " values to " + std::to_string(n) + " selected rows");
  return column;
}

std::string_view text_of(PyObject* obj) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &len);
  // A str holding a lone surrogate has no UTF-8 form; that encoding error is passed on unchanged.
  if (text == nullptr) throw py::error_already_set();
  return {text, static_cast<std::size_t>(len)};
}

std::size_t column_position(const core::DataFrame& frame, std::string_view name) {
  const auto p = frame.position_of(name);
  if (!p) raise_error(PyExc_KeyError, "column " + core::debug_quote(name) + " not found");
  return *p;
}

}  // namespace pelmo::python::frame_index
