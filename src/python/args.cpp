/*
 * Refuses a non-str argument with a TypeError, then borrows the UTF-8 buffer Python keeps inside
 * the str, so nothing is copied; a text that cannot be encoded raises Python's own error.
 */
#include "python/args.h"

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

}  // namespace pelmo::python
