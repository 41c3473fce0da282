#pragma once
// The Python class "Row": one row of a frame, as a one-row core frame (the
// row's cells under the frame's column names, and its one label).

#include <pybind11/pybind11.h>

#include "core/dataframe.h"

namespace pelmo::python {

namespace py = pybind11;

struct PyRow {
  core::DataFrame frame;
};

py::object make_row(core::DataFrame one_row);
bool is_row(py::handle obj);
// The row's one-row frame; the caller checked is_row.
const core::DataFrame& row_frame(py::handle obj);

}  // namespace pelmo::python
