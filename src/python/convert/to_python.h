#pragma once
// Cells, labels, columns and indexes leaving the system as Python and NumPy
// values. Missing cells never become None one at a time: a missing bool,
// integer, text or datetime cell is NA, a missing float its NaN.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/column.h"
#include "core/index.h"
#include "core/rowvec.h"

namespace pelmo::python::convert {

namespace py = pybind11;

// The kinds of convert::numpy_scalar, in the order of the cached types.
enum class NumpyKind : std::uint8_t { Float64 = 0, Float32 = 1, Bool = 2, Int64 = 3, Int32 = 4 };

// A reduction result: one of the five values that have a NumPy scalar.
using ReductionValue = std::variant<double, float, std::int64_t, std::int32_t, bool>;

// One cell as a plain Python value; `row` is below the column's length.
py::object scalar_to_py(const core::Column& column, std::size_t row);
// One cell as a NumPy scalar where NumPy has one, else as scalar_to_py.
py::object np_scalar_to_py(const core::Column& column, std::size_t row);
// One label of an index as a plain Python value. A range index answers the
// position unchecked, a string index None past its end.
py::object label_to_py(const core::Index& index, std::size_t row);
// A reduction result as a NumPy scalar.
py::object scalar_to_numpy(const ReductionValue& value);
// A Python float, bool or int boxed into the cached NumPy type of `kind`.
py::object numpy_scalar(NumpyKind kind, py::handle value);

// A new one-dimensional NumPy array owning a copy of the column's values.
py::object column_to_numpy(const core::Column& column);
// A new one-dimensional NumPy array of the index's labels (a datetime
// index gives its UTC instants).
py::object index_to_numpy(const core::Index& index);
// array.astype(dtype), refusing an integer dtype for a column with missing
// values.
py::object astype_checked(py::handle array, const core::Column& column, std::string_view dtype);
// Whether NumPy's dtype of the text is a signed or unsigned integer dtype.
bool is_integer_dtype(std::string_view dtype);
// One flag per row of [start, end): 1 where the row's validity bit is clear.
core::RowVec<std::uint8_t> missing_mask(const core::Column& column, std::size_t start, std::size_t end);

}  // namespace pelmo::python::convert
