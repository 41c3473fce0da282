#pragma once
// A pandas DataFrame as the data of a frame: its columns in the forms the
// column conversion reads, and its row index.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "stream/frame.h"
#include "python/frame/record.h"

namespace pelmo::python::convert {

namespace py = pybind11;

// What a pandas frame becomes before the frame is built.
struct PandasFrameData {
  // Column name -> data, in pandas' order; a kept index comes first under
  // its name (a data column of that name takes its place).
  py::dict columns;
  // The column that becomes the row index; none for a pandas RangeIndex.
  std::optional<std::string> index_name;
  // The zone text of a zone-aware datetime index.
  std::optional<std::string> index_tz;
};

// Reads a pandas frame through pandas' public API (pandas is imported on the
// first call). Raises pandas' own errors as they are, and ValueError for two
// columns whose names are equal as text.
PandasFrameData read_pandas_frame(py::handle pdf);

// The frame of a pandas frame: its columns through the ordinary constructor,
// a kept index set by set_index, and its zone attached without moving any
// instant. No window, no time frame. Raises the first failing step's error.
PyDataFrame frame_from_pandas(py::handle pdf);

}  // namespace pelmo::python::convert
