/*
 * Turns vectors and columns into NumPy arrays, and applies the fill and dtype rules for missing
 * cells. owner_of moves a vector to the heap and ties its lifetime to a capsule, and the owned_*
 * functions wrap that memory as an array. Masks exist only when a cell is missing, and fill_na
 * does nothing without both a mask and a value, so exports can chain these steps without testing
 * first.
 */
#include "python/interchange/numpy_out.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "python/convert/convert.h"
#include "python/convert/to_python.h"
#include "python/module/args.h"
#include "python/module/errors.h"

namespace pelmo::python {

namespace {

// The heap vector is never resized after this, so data stays valid until the capsule is destroyed.
// The deleter must cast back to the same RowVec<T> that was allocated.
template <class T>
py::capsule owner_of(core::RowVec<T>&& values, T*& data) {
  auto* heap = new core::RowVec<T>(std::move(values));
  data = heap->data();
  return py::capsule(heap, [](void* p) { delete static_cast<core::RowVec<T>*>(p); });
}

// The stored values of a column in its own dtype (a datetime column as its
// instants), missing or not.
py::object stored_values(const core::Column& column) {
  return column.visit([&](const auto& c) -> py::object {
    using C = std::decay_t<decltype(c)>;
    if constexpr (std::is_same_v<C, core::StrCol>) {
      return convert::column_to_numpy(column);
    } else if constexpr (std::is_same_v<C, core::DatetimeCol>) {
      // Copied because the column's buffer may be shared, while fill_na writes into the array it
      // is given.
      core::RowVec<std::int64_t> v(c.values.begin(), c.values.end());
      return owned_array(std::move(v), column.len()).attr("astype")("datetime64[ns]");
    } else if constexpr (std::is_same_v<C, core::BoolCol>) {
      core::RowVec<std::uint8_t> v(column.len());
      for (std::size_t r = 0; r < v.size(); ++r) v[r] = c.values[r] != 0;
      return owned_bool_array(std::move(v), column.len());
    } else {
      using T = std::decay_t<decltype(c.values[0])>;
      core::RowVec<T> v(c.values.begin(), c.values.end());
      return owned_array(std::move(v), column.len());
    }
  });
}

}  // namespace

// rows must match the vector's length, which is not checked. Passing a base makes pybind11 use the
// memory in place; without one it would copy.
template <class T>
py::array_t<T> owned_array(core::RowVec<T>&& values, std::size_t rows) {
  T* data = nullptr;
  py::capsule base = owner_of(std::move(values), data);
  return py::array_t<T>({static_cast<py::ssize_t>(rows)}, data, base);
}

template <class T>
py::array_t<T> owned_array(core::RowVec<T>&& values, std::size_t rows, std::size_t cols) {
  T* data = nullptr;
  py::capsule base = owner_of(std::move(values), data);
  return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, data, base);
}

// The template bodies live only in this source file, so each element type used elsewhere needs a
// line here or the program fails to link.
template py::array_t<double> owned_array(core::RowVec<double>&&, std::size_t);
template py::array_t<float> owned_array(core::RowVec<float>&&, std::size_t);
template py::array_t<std::int64_t> owned_array(core::RowVec<std::int64_t>&&, std::size_t);
template py::array_t<std::int32_t> owned_array(core::RowVec<std::int32_t>&&, std::size_t);
template py::array_t<double> owned_array(core::RowVec<double>&&, std::size_t, std::size_t);
template py::array_t<std::int64_t> owned_array(core::RowVec<std::int64_t>&&, std::size_t, std::size_t);

py::array owned_bool_array(core::RowVec<std::uint8_t>&& values, std::size_t rows, std::size_t cols, bool two_d) {
  std::uint8_t* data = nullptr;
  py::capsule base = owner_of(std::move(values), data);
  // two_d is a separate flag because cols == 0 is a valid width: it tells shape (rows, 0) from
  // (rows,). The empty strides make pybind11 compute C-contiguous ones.
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows)};
  if (two_d) shape.push_back(static_cast<py::ssize_t>(cols));
  return py::array(py::dtype("bool"), shape, {}, data, base);
}

std::optional<py::array> missing_mask_1d(const core::Column& column) {
  if (column.null_count() == 0) return std::nullopt;
  core::RowVec<std::uint8_t> mask(column.len());
  for (std::size_t r = 0; r < mask.size(); ++r) mask[r] = !column.is_valid(r);
  return owned_bool_array(std::move(mask), column.len());
}

std::optional<py::array> missing_mask_2d(const core::DataFrame& frame) {
  bool any = false;
  for (const core::Column& c : frame.columns()) any = any || c.null_count() != 0;
  if (!any) return std::nullopt;
  const std::size_t rows = frame.height(), cols = frame.width();
  core::RowVec<std::uint8_t> mask(rows * cols);
  for (std::size_t j = 0; j < cols; ++j) {
    const core::Column& c = frame.column_at(j);
    // Filled column by column but laid out row-major to match the matrices: with 2 columns, row 1
    // of column 0 is at index 2.
    for (std::size_t r = 0; r < rows; ++r) mask[r * cols + j] = !c.is_valid(r);
  }
  return owned_bool_array(std::move(mask), rows, cols, true);
}

py::object fill_na(py::object array, const std::optional<py::array>& mask, py::handle na_value) {
  // The assignment changes the array in place, so callers must pass one that shares no memory with
  // a column.
  if (mask && na_value) array.attr("__setitem__")(*mask, na_value);
  return array;
}

bool is_float_name(std::string_view dtype) {
  if (dtype.find("float") != std::string_view::npos || dtype == "double" || dtype == "single" || dtype == "f32" ||
      dtype == "f64") {
    return true;
  }
  // Spellings such as "f8", "d", "longdouble", "complex128" and "bool" are
  // floats (or read as floats) to NumPy: never through the integer channel.
  py::object kind;
  try {
    kind = convert::numpy_module().attr("dtype")(py::str(dtype.data(), dtype.size())).attr("kind");
  } catch (py::error_already_set& e) {
    if (!is_refusal(e)) throw;
    return false;  // NumPy's own error comes from the astype later
  }
  // The kind letter settles it: "f8" gives "f" and takes the float channel, while "int32" gives
  // "i" and does not.
  const std::string k = py::str(kind);
  return k == "f" || k == "c" || k == "b";
}

ToNumpyArgs to_numpy_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  bind_args("to_numpy", {"dtype", "na_value"}, 0, args, nargs, kwnames, a);
  ToNumpyArgs out;
  if (a[0] != nullptr && a[0] != Py_None) out.dtype = std::string(str_arg(a[0], "to_numpy", "dtype"));
  // A borrowed handle, valid only while the caller's arguments are alive. None counts as not
  // given, so it cannot serve as a fill value.
  if (a[1] != nullptr && a[1] != Py_None) out.na_value = a[1];
  return out;
}

py::object series_to_numpy(const core::Column& column, const std::optional<std::string>& dtype, py::handle na_value) {
  // Nothing to fill. Without na_value, astype_checked also receives the column; with one, no cell
  // is missing here and a plain cast is enough.
  if (!na_value || column.null_count() == 0) {
    py::object array = convert::column_to_numpy(column);
    if (!dtype) return array;
    if (na_value) return array.attr("astype")(*dtype);
    return convert::astype_checked(array, column, *dtype);
  }
  const auto mask = missing_mask_1d(column);
  // Starts from the column's own dtype, fills, then casts: int64 cells 5 and missing, with
  // na_value -1 and dtype "int32", become 5 and -1 in int64 and then in int32.
  if (dtype) return fill_na(stored_values(column), mask, na_value).attr("astype")(*dtype);
  return fill_na(convert::column_to_numpy(column), mask, na_value);
}

}  // namespace pelmo::python
