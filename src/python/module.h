#pragma once

#include <pybind11/pybind11.h>

namespace pelmo::python {

// Fills the freshly created module: options, exception translation, classes,
// functions and attributes.
void build_module(pybind11::module_& m);

}  // namespace pelmo::python
