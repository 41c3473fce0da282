#pragma once
// Key and value readings shared by the frame and series indexers.

#include <pybind11/pybind11.h>

#include "core/dataframe.h"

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

}  // namespace pelmo::python::frame_index
