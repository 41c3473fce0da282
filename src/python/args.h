#pragma once
// Argument extraction shared by the binding functions.

#include <pybind11/pybind11.h>

#include <string_view>

namespace pelmo::python {

namespace py = pybind11;

// The UTF-8 text of a `str` argument (a str subclass counts; bytes do not).
// Anything else is a TypeError naming the function and the parameter. The
// view lives as long as the object.
std::string_view str_arg(py::handle obj, const char* function, const char* parameter);

}  // namespace pelmo::python
