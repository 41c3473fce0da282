#pragma once
// Key and value readings shared by the frame and series indexers.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>

#include "core/column.h"
#include "core/dataframe.h"
#include "core/dtype.h"

namespace pelmo::python::frame_index {

namespace py = pybind11;

// True for what stands for a missing cell: None, NA, a float NaN (or an
// object whose float conversion is NaN), or an object of a type named
// "NAType" (another library's missing-value marker).
bool is_na_like_py(py::handle value);

// The rows a Python slice selects, its bounds already resolved against the
// frame's height: the row range for step 1 (records kept and re-based as the
// core slice keeps them), else the strided rows in the slice's order.
core::DataFrame positional_slice(const core::DataFrame& frame, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step);

// One Python value as a one-row column for a write into a column of
// `dtype`: a missing-like value gives a missing cell; otherwise the value
// must suit the dtype ("expected a number" / "a bool" / "a string", or the
// datetime reading's own error). Integer targets answer an integer that
// leaves their range, or a float, as int64 or float64: the write checks it.
core::Column scalar_to_column(py::handle value, core::DType dtype);

// A new column equal to `column` with `value` written at every position;
// with no positions the column itself, the value not examined.
core::Column scatter_scalar(const core::Column& column, std::span<const std::size_t> positions, py::handle value);

}  // namespace pelmo::python::frame_index
