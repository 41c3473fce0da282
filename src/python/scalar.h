#pragma once
// The scalar classes of the module: the missing-value marker NA.

#include <pybind11/pybind11.h>

namespace pelmo::python {

namespace py = pybind11;

// Native type of "NAType": no fields; its one instance is `NA`.
struct NaType {};

namespace scalar {

// The NA singleton (a new reference), created on first use and kept for the
// life of the process.
py::object na();

}  // namespace scalar

}  // namespace pelmo::python
