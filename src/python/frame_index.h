#pragma once
// Key and value readings shared by the frame and series indexers.

#include <pybind11/pybind11.h>

namespace pelmo::python::frame_index {

namespace py = pybind11;

// True for what stands for a missing cell: None, NA, a float NaN (or an
// object whose float conversion is NaN), or an object of a type named
// "NAType" (another library's missing-value marker).
bool is_na_like_py(py::handle value);

}  // namespace pelmo::python::frame_index
