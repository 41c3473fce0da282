#pragma once
// Argument extraction shared by the binding functions.

#include <pybind11/pybind11.h>

#include <cstdint>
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

// A Python bool or a NumPy bool scalar. Anything else (0 and 1 included) is
// the TypeError "{function}() argument '{parameter}' must be bool, not {type}".
bool bool_arg(py::handle obj, const char* function, const char* parameter);

// An integer through the interpreter's `__index__` (NumPy integers count; a
// float does not): a refusal is the TypeError "{function}() argument
// '{parameter}' must be int, not {type}", a value outside the signed 64-bit
// (32-bit) range the OverflowError "{function}() argument '{parameter}' is out
// of range". Never wraps.
std::int64_t i64_arg(py::handle obj, const char* function, const char* parameter);
std::int32_t i32_arg(py::handle obj, const char* function, const char* parameter);
// The same for a count: a non-negative integer of at most 64 bits; a negative
// one is the same OverflowError.
std::uint64_t u64_arg(py::handle obj, const char* function, const char* parameter);

// A float as it is, else the interpreter's float conversion (`__float__`,
// `__index__`; no text): a refusal, None included, is the TypeError
// "{function}() argument '{parameter}' must be float, not {type}".
double f64_arg(py::handle obj, const char* function, const char* parameter);

}  // namespace pelmo::python

namespace pelmo::python {

// Binds the arguments of a fast-call method to its parameters by position or
// keyword: out[i] is the argument of names[i] (borrowed) or null when an
// optional one is not given. Raises the interpreter's usual TypeErrors.
void bind_args(const char* function, std::initializer_list<const char*> names, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace pelmo::python
