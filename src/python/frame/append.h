#pragma once
// The bar dict of DataFrame.append.

#include <pybind11/pybind11.h>

#include "core/dataframe.h"
#include "stream/frame.h"
#include "python/frame/record.h"

namespace pelmo::python {

namespace py = pybind11;

// The one-row frame of a bar dict: a value for every data column of the
// frame (its cached directive columns excepted), in the frame's order and
// dtypes, and the label under the index's name unless the frame numbers its
// rows. Every check runs before anything is built; refusals are Python
// exceptions.
core::DataFrame bar_from_dict(const PyDataFrame& f, py::handle dict);

}  // namespace pelmo::python
