#pragma once
// Column selections given as lists of names.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "core/dataframe.h"

namespace pelmo::python {

namespace py = pybind11;

// The positions of a sequence of column names, in the given order: a name
// the frame holds twice resolves to its last position, a name given twice is
// selected twice, the first name the frame lacks is the KeyError "column
// \"{}\" not found". A lone str, or an item that is no str, is a TypeError
// naming `function`'s `parameter`.
std::vector<std::size_t> column_positions(const core::DataFrame& frame, py::handle names, const char* function,
                                          const char* parameter);

}  // namespace pelmo::python
