/*
 * Reads Python call arguments into C++ values, or leaves a Python exception pending and throws it
 * as error_already_set. bind_args sorts positional and keyword arguments into parameter slots; the
 * typed readers take one object each. The number readers let the interpreter convert, then replace
 * its TypeError with one naming the function and parameter, while unrelated errors from a
 * conversion hook pass through. The text readers return views into the str object.
 */
#include "python/module/args.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace pelmo::python {

std::string_view str_arg(py::handle obj, const char* function, const char* parameter) {
  if (!PyUnicode_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, parameter,
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  // A str holding a lone surrogate has no UTF-8 form; the encoder then returns null with
  // UnicodeEncodeError pending.
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

std::string_view str_value(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

void require_dict(py::handle obj, const char* function, const char* parameter) {
  if (PyDict_Check(obj.ptr())) return;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be dict, not %s", function, parameter,
               Py_TYPE(obj.ptr())->tp_name);
  throw py::error_already_set();
}

namespace {

[[noreturn]] void wrong_kind(py::handle obj, const char* function, const char* parameter, const char* kind) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", function, parameter, kind,
               Py_TYPE(obj.ptr())->tp_name);
  throw py::error_already_set();
}

[[noreturn]] void out_of_range(const char* function, const char* parameter) {
  PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range", function, parameter);
  throw py::error_already_set();
}

bool is_numpy_bool(PyObject* obj) {
  // The type's name is compared so that NumPy need not be imported; NumPy 1 calls the scalar
  // numpy.bool_ and NumPy 2 numpy.bool.
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

bool bool_arg(py::handle obj, const char* function, const char* parameter) {
  PyObject* o = obj.ptr();
  if (PyBool_Check(o)) return o == Py_True;
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }
  wrong_kind(obj, function, parameter, "bool");
}

std::int64_t i64_arg(py::handle obj, const char* function, const char* parameter) {
  PyObject* o = obj.ptr();
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // On overflow the call returns -1 with no exception set, so the flag is tested first; a plain
    // -1 is an error only if an exception is pending.
    if (overflow != 0) out_of_range(function, parameter);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  PyObject* index = PyNumber_Index(o);
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    wrong_kind(obj, function, parameter, "int");
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  // Released before the checks, since each of them may throw and would leak the reference.
  Py_DECREF(index);
  if (overflow != 0) out_of_range(function, parameter);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::int32_t i32_arg(py::handle obj, const char* function, const char* parameter) {
  const std::int64_t v = i64_arg(obj, function, parameter);
  // 2147483648 fits in 64 bits but is refused here, before the cast could change it.
  if (v < INT32_MIN || v > INT32_MAX) out_of_range(function, parameter);
  return static_cast<std::int32_t>(v);
}

std::uint64_t u64_arg(py::handle obj, const char* function, const char* parameter) {
  PyObject* o = obj.ptr();
  // Both branches yield a new reference for the steal to own: an int gets an extra one, and other
  // objects give the result of __index__.
  auto index = py::reinterpret_steal<py::object>(PyLong_Check(o) ? py::handle(o).inc_ref().ptr() : PyNumber_Index(o));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    wrong_kind(obj, function, parameter, "int");
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // All 64 bits set is both the error mark and a valid count: 18446744073709551615 is returned
  // when no exception is pending, while -5 leaves an OverflowError that is reworded below.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    out_of_range(function, parameter);
  }
  return v;
}

double f64_arg(py::handle obj, const char* function, const char* parameter) {
  PyObject* o = obj.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  // Text is refused before the conversion, as a str or bytes subclass could define __float__ and
  // be accepted.
  if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o)) wrong_kind(obj, function, parameter, "float");
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    wrong_kind(obj, function, parameter, "float");
  }
  return v;
}

}  // namespace pelmo::python

namespace pelmo::python {

void bind_args(const char* function, std::initializer_list<const char*> names, std::size_t required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t count = names.size();
  const auto fail = [](PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
  };
  if (static_cast<std::size_t>(nargs) > count) {
    fail(PyExc_TypeError, std::string(function) + "() takes at most " + std::to_string(count) + " argument" +
                              (count == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  // Null marks a slot as not given, which the duplicate and missing checks below both rely on.
  for (std::size_t i = 0; i < count; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* key_text = PyUnicode_AsUTF8(key);
    if (key_text == nullptr) throw py::error_already_set();
    std::size_t i = 0;
    for (const char* name : names) {
      if (std::strcmp(name, key_text) == 0) break;
      ++i;
    }
    if (i == count) {
      fail(PyExc_TypeError, std::string(function) + "() got an unexpected keyword argument '" + key_text + "'");
    }
    // With names a and b, a call (1, a=2) fills out[0] by position, then finds a at i = 0 again
    // and fails.
    if (out[i] != nullptr) {
      fail(PyExc_TypeError, std::string(function) + "() got multiple values for argument '" + key_text + "'");
    }
    // Keyword values follow the positional ones in args: with nargs = 2, the first keyword's value
    // is args[2].
    out[i] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    // Checked after the keywords, since a required parameter may be given by name; the first one
    // missing is reported.
    if (i < required && out[i] == nullptr) {
      fail(PyExc_TypeError, std::string(function) + "() missing required argument '" + name + "'");
    }
    ++i;
  }
}

}  // namespace pelmo::python
