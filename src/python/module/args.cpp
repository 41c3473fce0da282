#include "python/args.h"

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
    if (out[i] != nullptr) {
      fail(PyExc_TypeError, std::string(function) + "() got multiple values for argument '" + key_text + "'");
    }
    out[i] = args[nargs + k];
  }
  std::size_t i = 0;
  for (const char* name : names) {
    if (i < required && out[i] == nullptr) {
      fail(PyExc_TypeError, std::string(function) + "() missing required argument '" + name + "'");
    }
    ++i;
  }
}

}  // namespace pelmo::python
