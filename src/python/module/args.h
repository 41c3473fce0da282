#pragma once
// Argument extraction shared by the binding functions.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

namespace pelmo::python {

namespace py = pybind11;

// The UTF-8 text of a `str` argument (a str subclass counts; bytes do not).
// Anything else is a TypeError naming the function and the parameter. The
// view lives as long as the object.
std::string_view str_arg(py::handle obj, const char* function, const char* parameter);

// The UTF-8 text of a `str` value inside an argument (a dict key, a list
// item). Anything else is a TypeError "{what} must be str, not {type}". The
// view lives as long as the object.
std::string_view str_value(py::handle obj, const char* what);

// Refuses anything but a dict (or a subclass) with the TypeError
// "{function}() argument '{parameter}' must be dict, not {type}".
void require_dict(py::handle obj, const char* function, const char* parameter);

}  // namespace pelmo::python

namespace pelmo::python {

// Binds the arguments of a fast-call method to its parameters by position or
// keyword: out[i] is the argument of names[i] (borrowed) or null when an
// optional one is not given. Raises the interpreter's usual TypeErrors.
void bind_args(const char* function, std::initializer_list<const char*> names, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace pelmo::python
