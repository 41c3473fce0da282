#include "python/frame_index.h"

#include <cmath>
#include <cstring>

#include "python/scalar.h"

namespace pelmo::python::frame_index {

namespace {

// The type's own name: a static type's tp_name carries its module
// ("pandas._libs.missing.NAType"), a heap type's is bare.
bool type_named(PyObject* obj, const char* name) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return std::strcmp(dot != nullptr ? dot + 1 : full, name) == 0;
}

}  // namespace

bool is_na_like_py(py::handle value) {
  PyObject* obj = value.ptr();
  if (obj == Py_None) return true;
  if (obj == scalar::na().ptr()) return true;
  if (PyFloat_Check(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
  if (!PyUnicode_Check(obj)) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
    } else if (std::isnan(v)) {
      return true;
    }
  }
  return type_named(obj, "NAType");
}

}  // namespace pelmo::python::frame_index
